/*
 * Opens a path read-only and accepts it only when fstat on the opened descriptor shows a regular
 * file, so the check and later reads concern the same file even if the name changes meanwhile.
 * openRegularFileInto, isReadableRegularFile and readRegularFile all go through openRegularFile;
 * nonRegularFileText words the reason for each kind of file refused.
 */
#include "fs/regularfile.h"

#include "fs/descriptor.h"
#include "fs/systemerror.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

QString nonRegularFileText(mode_t mode)
{
    // Each mode has one file type; anything not matched falls through to the general text.
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder, not a regular file");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a regular file");
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link");
    return QStringLiteral("it is not a regular file");
}

int openRegularFile(const QString &path, int extraFlags, struct stat *info, QString *why)
{
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; a device is not read at all.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags);
    if (fd < 0) {
        const int error = errno;
        // open with O_NOFOLLOW fails with ELOOP on a link, so that case is worded as a symbolic
        // link rather than the system's text.
        SystemError::report(why,
                            error == ELOOP && (extraFlags & O_NOFOLLOW)
                                ? nonRegularFileText(S_IFLNK)
                                : systemErrorText(error));
        return -1;
    }
    Descriptor opened(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        SystemError::reportErrno(why, errno);
        return -1;
    }
    // A FIFO or device opened here is refused before any read.
    if (!S_ISREG(st.st_mode)) {
        SystemError::report(why, nonRegularFileText(st.st_mode));
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking is restored for reads of the regular file.
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (info)
        *info = st;
    return opened.release();
}

bool openRegularFileInto(const QString &path, QFile *file, qint64 *size, QString *why)
{
    struct stat info;
    Descriptor fd(openRegularFile(path, 0, &info, why));
    if (!fd.isOpen())
        return false;
    // With AutoCloseHandle the QFile closes the descriptor itself; release follows only a
    // successful open, so the descriptor has one owner.
    if (!file->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        SystemError::report(why, file->errorString());
        return false;
    }
    fd.release();
    if (size)
        *size = qint64(info.st_size);
    return true;
}

bool isReadableRegularFile(const QString &path, QString *why)
{
    // The descriptor is opened only to test the name and is not handed on.
    return Descriptor(openRegularFile(path, 0, nullptr, why)).isOpen();
}

bool readRegularFile(const QString &path, qint64 maxSize, QByteArray *bytes, QString *why,
                     int extraFlags, struct stat *info)
{
    struct stat st;
    const Descriptor fd(openRegularFile(path, extraFlags, &st, why));
    if (!fd.isOpen())
        return false;
    QByteArray content;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SystemError::reportErrno(why, errno);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        // With maxSize 100000, 65536 bytes held and another 65536 read, 131072 exceeds the limit
        // and fails before appending.
        if (content.size() + got > maxSize) {
            SystemError::report(why,
                                QStringLiteral("the file is larger than %1 bytes").arg(maxSize));
            ok = false;
            break;
        }
        content.append(buffer, int(got));
    }
    // *bytes and *info are written only on success.
    if (!ok)
        return false;
    *bytes = content;
    if (info)
        *info = st;
    return true;
}
