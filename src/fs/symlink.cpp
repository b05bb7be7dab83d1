#include "fs/symlink.h"

#include <QFile>

#include <cerrno>

#include <unistd.h>

bool makeSymlink(const QString &target, const QString &linkPath)
{
    if (target.isEmpty() || linkPath.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData())
        == 0;
}
