#include "fs/secondname.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool makeSecondName(const QString &source, const QString &target)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    // Without following a link at source: only a plain file is kept by a second name.
    if ((::unlink(to.constData()) != 0 && errno != ENOENT)
        || ::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) != 0)
        return false;
    struct stat kept;
    if (::lstat(to.constData(), &kept) == 0 && S_ISREG(kept.st_mode))
        return true;
    ::unlink(to.constData());
    return false;
}
