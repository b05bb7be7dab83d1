// Removing names and folders without ever following a link.
#ifndef FS_FILETREE_H
#define FS_FILETREE_H

#include <QString>

// Removes the files, links and folders below the folder at path, and then the folder itself. A
// link is removed like a file, never followed. Every
// step goes through the descriptor of the folder it is in, so a folder swapped for a link
// meanwhile is not entered; no descriptor is held per level, so any depth can be removed. Each
// folder is listed once, so the time grows with what the tree holds, however wide or deep.
// A link at path itself removes nothing. True when the folder is gone, else false with errno
// set to the first reason something stayed (the debug log names its path).
bool removeTree(const QString &path);

// The two removals of a single name: a link there, not what it leads to; never a folder.
// removeName is for a name that must be there: a missing one fails. clearName is for a name
// that must be free afterwards: nothing there is fine. Both false with *reason (when not null)
// saying why, and errno set.
bool removeName(const QString &path, QString *reason = nullptr);
bool clearName(const QString &path, QString *reason = nullptr);

// Removes the empty folder at path. False with *reason (when not null) saying why.
bool removeEmptyFolder(const QString &path, QString *reason = nullptr);

#endif // FS_FILETREE_H
