/*
 * Identifies files by device and inode, and opens files and folders only after checks made on the
 * opened descriptor show a regular file or folder owned by the effective user, so a name swapped
 * after the check cannot slip past. O_NOFOLLOW, O_NONBLOCK and O_NOCTTY keep a link, FIFO or
 * terminal at the name from being followed, waited on or taken as controlling terminal; O_NONBLOCK
 * is cleared once the file is known to be regular. Descriptors reach the caller through release()
 * only after every check passes.
 */
#include "fs/ownfile.h"

#include "fs/descriptor.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QFile>
#include <QObject>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

FileIdentity FileIdentity::of(const struct stat &info)
{
    // Two names of one file give equal identities; a different file put at the same name gives a
    // different one.
    FileIdentity identity;
    identity.device = quint64(info.st_dev);
    identity.inode = quint64(info.st_ino);
    return identity;
}

FileIdentity FileIdentity::at(const QString &path)
{
    struct stat info;
    // lstat describes a link itself, not its target; a failure gives an identity for which known()
    // is false.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return FileIdentity();
    return of(info);
}

bool isPlainFileOfOurs(const struct stat &info)
{
    return whyNotPlainFileOfOurs(info).isEmpty();
}

QString whyNotPlainFileOfOurs(const struct stat &info)
{
    if (!S_ISREG(info.st_mode))
        return nonRegularFileText(info.st_mode);
    // Compared with the effective user, the one the system checks access against.
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(uint(info.st_uid));
    // A file we make has one name; with more, someone else may reach it through the other.
    if (info.st_nlink != 1)
        return QStringLiteral("it has %1 links").arg(uint(info.st_nlink));
    return QString();
}

QString notOursText()
{
    return QObject::tr("another file took the scratch file's place while it was written");
}

int openPlainFileOfOurs(const QString &path, struct stat *info, QString *reason)
{
    struct stat opened;
    // O_NOFOLLOW makes a link at path fail instead of being opened through.
    Descriptor fd(openRegularFile(path, O_NOFOLLOW, &opened, reason));
    if (!fd.isOpen())
        return -1;
    const QString why = whyNotPlainFileOfOurs(opened);
    if (!why.isEmpty()) {
        SystemError::report(reason, why);
        return -1;
    }
    if (info)
        *info = opened;
    return fd.release();
}

int openFolderOfOurs(const QString &parent, const char *name, mode_t mode)
{
    const Descriptor parentFd(
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.isOpen())
        return -1;
    // A folder already there is checked below like a new one.
    (void)::mkdirat(parentFd.get(), name, mode);
    // Everything from here on goes through the descriptor: a folder swapped for a link after
    // the check is not followed.
    Descriptor fd(::openat(parentFd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0)
        return -1;
    // Someone else's folder, or one others may write: the system allowed it, we do not.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

bool giveFolderMode(const QString &path, mode_t mode)
{
    Descriptor fd(::open(QFile::encodeName(path).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod changes the folder actually opened, not whatever the name leads to later.
    return fd.isOpen() && ::fchmod(fd.get(), mode) == 0;
}

int openPlainFileOfOursIn(int folderFd, const QString &name, mode_t mode)
{
    Descriptor fd(::openat(folderFd, QFile::encodeName(name).constData(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           mode));
    struct stat st;
    // O_CREAT without O_EXCL reuses an existing file; ftruncate comes only after
    // isPlainFileOfOurs, so another user's file or one with a second name keeps its bytes.
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !isPlainFileOfOurs(st)
        || ::ftruncate(fd.get(), 0) != 0)
        return -1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags != -1)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

bool mayWrite(const QString &path, FileIdentity *file, QString *why)
{
    const Descriptor fd(::open(QFile::encodeName(path).constData(),
                               O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.isOpen()) {
        SystemError::reportErrno(why, errno);
        return false;
    }
    struct stat opened;
    *file = ::fstat(fd.get(), &opened) == 0 ? FileIdentity::of(opened) : FileIdentity();
    return true;
}
