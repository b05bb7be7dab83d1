// Symbolic links the updater makes itself.
#ifndef FS_SYMLINK_H
#define FS_SYMLINK_H

#include <QString>

#include <functional>

// Makes a symbolic link at linkPath that leads to target, kept as given: a relative target is
// resolved from the link's own folder. Never replaces what lies at linkPath (EEXIST). False with
// errno set.
bool makeSymlink(const QString &target, const QString &linkPath);

// The text of the symbolic link at path, byte for byte, not followed. False with errno set
// (ENAMETOOLONG for a text longer than a path may be).
bool readSymlink(const QString &path, QByteArray *text);

// Whether linkPath holds a symbolic link whose text is target, byte for byte.
bool symlinkLeadsTo(const QString &linkPath, const QString &target);

// Puts a link to target at linkPath in one step: the link is made under a scratch name beside it
// and renamed over what lies there (a link, a FIFO, a file), so that the name never stands empty
// nor without a link. A folder there refuses it. False with *reason and linkPath as it was.
bool replaceWithSymlink(const QString &target, const QString &linkPath, QString *reason = nullptr);

// For tests: called on the calling thread just before each call that makes or moves a link
// ("make link", "move link"), with the name it makes.
void setSymlinkStepHook(const std::function<void(const char *step, const QString &path)> &hook);

#endif // FS_SYMLINK_H
