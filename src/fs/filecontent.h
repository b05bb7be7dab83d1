// A file's bytes through a descriptor, and a new file of ours to put them in.
#ifndef FS_FILECONTENT_H
#define FS_FILECONTENT_H

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/stat.h>

// Clears the name path (clearName: a link, a FIFO, a second name of someone else's file goes;
// a folder stays) and creates a new empty file there, 0600, that no one else can have opened.
// Returns its descriptor open for writing, or -1 with errno set.
int createFileExclusively(const QString &path);

// Creates a new empty file, 0600, under a name no one can guess: prefix followed by random
// letters, in prefix's folder. Nothing that lies there is removed, so what others may put in a
// shared folder never stops it. Returns its descriptor open for writing with *path set, or -1
// with errno set.
int createFileUnguessably(const QString &prefix, QString *path);

// Writes all size bytes to fd, again after an interrupted call; false with errno set.
bool writeAll(int fd, const char *data, qint64 size);

// Copies the content of source through fd; false with *reason (when not null) on failure.
bool copyContent(const QString &source, int fd, QString *reason);
// bytes as the content written through fd.
bool writeContent(const QByteArray &bytes, int fd, QString *reason);

// As copyContent, for a copy that stands in for the file source (info, its stat): fd then gets
// its access and modification times too. A copy that cannot take them is still whole, so that
// only goes to the log.
bool copyContentAndTimes(const QString &source, const struct stat &info, int fd, QString *reason);

// Every byte written to fd on the disk (on macOS through the drive's cache too, where the file
// system can ask for that), and fd closed in any case. Some file systems report a full disk only
// when the data is flushed or the file closed.
bool syncAndClose(int fd, QString *reason);

// The entries of the folder at path (a name that was renamed, made or removed) on the disk once
// this returns, as syncAndClose puts a file's bytes there; best effort: a folder that cannot be
// opened or synced is passed over, and the log names it and why.
void syncFolder(const QString &path);

// For tests: called with the path of every folder that syncFolder has synced. Empty by default.
void setFolderSyncHook(const std::function<void(const QString &folder)> &hook);
// For tests: called with each folder before it is synced; a nonzero errno value it returns fails
// that sync with it. Empty by default.
void setFolderSyncFault(const std::function<int(const QString &folder)> &fault);

#endif // FS_FILECONTENT_H
