/*
 * Creates files of our own, fills them through their descriptors and flushes them and their
 * folders to the disk. A descriptor from createFileExclusively or createFileUnguessably is filled
 * by writeContent, copyContent or copyContentAndTimes, and syncAndClose takes it over and closes
 * it whatever happens. On macOS every flush tries F_FULLFSYNC before fsync. The two test hooks are
 * process-wide state that syncFolder reads on every call.
 */
#include "fs/filecontent.h"

#include "fs/descriptor.h"
#include "fs/filemodes.h"
#include "fs/filetree.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Function-local statics, so a hook exists before any caller sets it, whatever the order of static
// initialization.
std::function<void(const QString &)> &folderSyncHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

std::function<int(const QString &)> &folderSyncFault()
{
    static std::function<int(const QString &)> fault;
    return fault;
}

// fsync on macOS leaves the data in the drive's cache, where a power loss still takes it; only
// F_FULLFSYNC asks the drive to write it out. Some file systems (network volumes) refuse that.
bool flushToDisk(int fd)
{
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return ::fsync(fd) == 0;
}

// O_CREAT with O_EXCL fails with EEXIST when any entry, a link included, holds the name, so a
// descriptor returned is always of a file made by that open.
const int newFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

} // namespace

int createFileExclusively(const QString &path)
{
    // Clearing first is what lets O_EXCL succeed where a file stood; a folder there makes
    // clearName fail, and -1 returns with its errno.
    if (!clearName(path))
        return -1;
    return ::open(QFile::encodeName(path).constData(), newFileFlags, 0600);
}

int createFileUnguessably(const QString &prefix, QString *path)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Twelve letters: about 71 random bits, far beyond what anyone could put there in advance.
    const int length = 12;
    // Only a name already taken (EEXIST) leads to another draw; after 100 the call gives up with
    // errno still EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString candidate = prefix;
        // sizeof counts the closing NUL, so the bound is 62 and only letters and digits are drawn.
        for (int i = 0; i < length; ++i)
            candidate += QLatin1Char(
                letters[QRandomGenerator::system()->bounded(int(sizeof(letters)) - 1)]);
        const int fd = ::open(QFile::encodeName(candidate).constData(), newFileFlags, 0600);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    // write may take fewer bytes than asked; pointer and count advance by what it took. A size of
    // zero returns true at once.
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
    // in closes itself on every return below.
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

bool copyContentAndTimes(const QString &source, const struct stat &info, int fd, QString *reason)
{
    if (!copyContent(source, fd, reason))
        return false;
#ifdef __APPLE__
    // futimens takes the access time first and the modification time second.
    const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
    if (::futimens(fd, times) != 0)
        qDebug() << "Could not give the copy of" << source
                 << "its times:" << systemErrorText(errno);
    return true;
}

bool syncAndClose(int fd, QString *reason)
{
    // Ownership passes here, so fd is closed even when the flush fails; the quiet reset then keeps
    // the flush's errno for the report.
    Descriptor file(fd);
    if (flushToDisk(fd) && file.close())
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

void syncFolder(const QString &path)
{
    const Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) {
        qWarning() << "Could not open the folder" << path
                   << "to sync it:" << systemErrorText(errno);
        return;
    }
    // A nonzero value from the test hook fails the sync without calling flushToDisk.
    const int injected = folderSyncFault() ? folderSyncFault()(path) : 0;
    if (injected != 0 || !flushToDisk(fd.get())) {
        const int error = injected != 0 ? injected : errno;
        // Some file systems have nothing to sync for a folder and say so.
        if (error == EINVAL || error == ENOTSUP)
            qDebug() << "Folder not synced:" << path << systemErrorText(error);
        else
            qWarning() << "Could not sync the folder" << path << systemErrorText(error);
        return;
    }
    // The hook hears only of folders that were synced.
    if (folderSyncHook())
        folderSyncHook()(path);
}

void setFolderSyncHook(const std::function<void(const QString &folder)> &hook)
{
    folderSyncHook() = hook;
}

void setFolderSyncFault(const std::function<int(const QString &folder)> &fault)
{
    folderSyncFault() = fault;
}
