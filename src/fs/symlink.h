// Symbolic links the updater makes itself.
#ifndef FS_SYMLINK_H
#define FS_SYMLINK_H

#include <QString>

// Makes a symbolic link at linkPath that leads to target, kept as given: a relative target is
// resolved from the link's own folder. Never replaces what lies at linkPath (EEXIST). False with
// errno set.
bool makeSymlink(const QString &target, const QString &linkPath);

#endif // FS_SYMLINK_H
