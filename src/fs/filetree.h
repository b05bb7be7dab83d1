// Removing a folder with everything below it, without ever following a link.
#ifndef FS_FILETREE_H
#define FS_FILETREE_H

#include <QString>

// What becomes of a link below the folder: never followed, it is removed like a file, or kept
// with every folder on the way to it (a link in a folder others could write may be theirs).
enum class LinksInTree { Remove, Keep };

// Removes the files and folders below the folder at path, and then the folder itself. Every
// step goes through the descriptor of the folder above, so a folder swapped for a link meanwhile
// is not entered. A link at path itself removes nothing. True when the folder is gone.
bool removeTree(const QString &path, LinksInTree links);

// Removes the name path itself: a link there, not what it leads to; never a folder. False with
// *reason (when not null) saying why.
bool removeName(const QString &path, QString *reason = nullptr);

// Removes the empty folder at path. False with *reason (when not null) saying why.
bool removeEmptyFolder(const QString &path, QString *reason = nullptr);

#endif // FS_FILETREE_H
