#include "fs/filecontent.h"

#include "fs/descriptor.h"
#include "fs/filemodes.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool removeWhateverIsAt(const QString &path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

int createFileExclusively(const QString &path)
{
    if (!removeWhateverIsAt(path))
        return -1;
    return ::open(QFile::encodeName(path).constData(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool copyContent(const QString &source, int fd, QString *reason)
{
    // A FIFO would hold the copy in open() and a device feed it without end.
    const Descriptor in(openRegularFile(source, 0, nullptr, reason));
    if (!in.isOpen())
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SystemError::reportErrno(reason, errno);
            return false;
        }
        if (got == 0)
            return true;
        if (!writeAll(fd, buffer, got)) {
            SystemError::reportErrno(reason, errno);
            return false;
        }
    }
}

bool writeContent(const QByteArray &bytes, int fd, QString *reason)
{
    if (writeAll(fd, bytes.constData(), bytes.size()))
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

bool syncAndClose(int fd, QString *reason)
{
    Descriptor file(fd);
    if (::fsync(fd) == 0 && file.close())
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

bool copyToNewFile(const QString &source, const QString &target, QString *reason)
{
    const int fd = createFileExclusively(target);
    if (fd < 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    Descriptor file(fd);
    if (!copyContent(source, fd, reason) || !syncAndClose(file.release(), reason)) {
        QFile::remove(target);
        return false;
    }
    return true;
}

void syncFolder(const QString &path)
{
    const Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.isOpen())
        ::fsync(fd.get());
}
