// A file's bytes through a descriptor, and a new file of ours to put them in.
#ifndef FS_FILECONTENT_H
#define FS_FILECONTENT_H

#include <QByteArray>
#include <QString>

#include <functional>

// Removes whatever lies at path without following it (a link, a FIFO, a second name of someone
// else's file); a folder stays. True when nothing lies there now, else false with errno set.
bool removeWhateverIsAt(const QString &path);

// Removes whatever lies at path as above and creates a new empty file there, 0600, that no one else
// can have opened. Returns its descriptor open for writing, or -1 with errno set.
int createFileExclusively(const QString &path);

// Writes all size bytes to fd, again after an interrupted call; false with errno set.
bool writeAll(int fd, const char *data, qint64 size);

// Copies the content of source through fd; false with *reason (when not null) on failure.
bool copyContent(const QString &source, int fd, QString *reason);
// bytes as the content written through fd.
bool writeContent(const QByteArray &bytes, int fd, QString *reason);

// Every byte written to fd on the disk (on macOS through the drive's cache too, where the file
// system can ask for that), and fd closed in any case. Some file systems report a full disk only
// when the data is flushed or the file closed.
bool syncAndClose(int fd, QString *reason);

// Copies the content of source into a new file at target (what lay there is removed first, not
// followed), mode 0600. Succeeds only when every byte reached the disk; a failed copy leaves no
// file at target.
bool copyToNewFile(const QString &source, const QString &target, QString *reason = nullptr);

// The entries of the folder at path (a name that was renamed, made or removed) on the disk once
// this returns, as syncAndClose puts a file's bytes there; best effort: a folder that cannot be
// opened or synced is passed over.
void syncFolder(const QString &path);

// For tests: called with the path of every folder that syncFolder has synced. Empty by default.
void setFolderSyncHook(const std::function<void(const QString &folder)> &hook);

#endif // FS_FILECONTENT_H
