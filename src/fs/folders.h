// Making folders: one way to make one, one way to make a path of them, and one way of saying
// why it failed.
#ifndef FS_FOLDERS_H
#define FS_FOLDERS_H

#include <QString>

#include <functional>

#include <sys/types.h>

// Makes the folder at path, whose parent must be there, with mode whatever the umask. A folder
// made here that cannot take its mode is removed again: a failure leaves nothing behind. False
// with *reason (when not null) and errno set; EEXIST when anything lies at path already.
bool makeFolder(const QString &path, mode_t mode, QString *reason = nullptr);

// Like QDir::mkpath: makes path and every missing folder above it, each new one with mode;
// folders already there keep theirs, and one that someone else makes meanwhile is fine. True
// when path is a folder afterwards. False with *reason (when not null) saying why, and errno set;
// the reason names the folder when it is one above path.
bool makeFolderPath(const QString &path, mode_t mode, QString *reason = nullptr);

// For tests: called before each step of makeFolder, "mkdir" and "chmod", with the folder's path;
// a nonzero errno value it returns fails that step with it. Empty by default.
void setFolderFaultHook(const std::function<int(const char *step, const QString &path)> &hook);

#endif // FS_FOLDERS_H
