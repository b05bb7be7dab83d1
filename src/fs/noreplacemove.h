// Moving a file or folder to a name that must not be taken: what takes the name is never
// replaced (EEXIST), on every kind of volume.
#ifndef FS_NOREPLACEMOVE_H
#define FS_NOREPLACEMOVE_H

#include <QByteArray>
#include <QString>

#include <functional>

// Renames from to to without replacing what is at to; 0 or an errno value. In one step where
// the file system can; else by a second name made with link(), which never replaces, and the old
// name removed; on a volume that can do neither (FAT, exFAT, many network shares) to is looked
// at first and then renamed to, which leaves a moment in which a file that takes the name would
// be replaced.
int renameWithoutReplacing(const QString &from, const QString &to);

// Moves a file to a name that must not be taken. Across file systems the file is copied, with
// its whole mode, owner and times, and the old name removed after; a copy that fails leaves
// nothing at the new name.
bool moveFileWithoutReplacing(const QString &from, const QString &to, QString *reason = nullptr);

// For tests: the system calls of the ways above, to play a volume that cannot do one of them.
// Each returns 0 or an errno value; an empty one is the system's own.
struct NoReplaceMoveCalls
{
    std::function<int(const QByteArray &from, const QByteArray &to)> oneStep;
    std::function<int(const QByteArray &from, const QByteArray &to)> link;
};
void setNoReplaceMoveCalls(const NoReplaceMoveCalls &calls);

#endif // FS_NOREPLACEMOVE_H
