#include "fs/filetree.h"

#include "fs/descriptor.h"
#include "fs/ownfile.h"
#include "fs/systemerror.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int openFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder on the way down: how it is named in the folder above, which folder it is, and its
// subfolders that could not be removed (not entered again).
struct Level
{
    QByteArray name;
    FileIdentity identity;
    std::set<QByteArray> stays;
};

// The first thing that stayed, for the caller's errno and the log.
struct FirstFailure
{
    int error = 0;
    QByteArray where;

    void note(int errnum, const std::vector<Level> &levels, const char *name)
    {
        if (error != 0)
            return;
        error = errnum;
        for (size_t i = 1; i < levels.size(); ++i)
            where += '/' + levels[i].name;
        if (name)
            where += '/' + QByteArray(name);
    }
};

// Removes every entry of the folder folderFd but its subfolders, and names the first subfolder
// not yet tried; empty when none is left. The listing is closed before the caller goes on.
QByteArray emptyLevel(int folderFd, std::vector<Level> &levels, FirstFailure &failure)
{
    const int listingFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR *listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (!listing) {
        failure.note(errno, levels, nullptr);
        if (listingFd >= 0)
            ::close(listingFd);
        return QByteArray();
    }
    // The listing shares its position with folderFd: it starts over each time.
    ::rewinddir(listing);
    QByteArray next;
    while (const struct dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        struct stat info;
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                failure.note(errno, levels, name);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (::unlinkat(folderFd, name, 0) != 0 && errno != ENOENT)
                failure.note(errno, levels, name);
        } else if (next.isEmpty() && levels.back().stays.count(name) == 0) {
            next = name;
        }
    }
    ::closedir(listing);
    return next;
}

} // namespace

bool removeTree(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(clean);
    Descriptor parent(
        ::open(QFile::encodeName(info.absolutePath()).constData(), openFolderFlags & ~O_NOFOLLOW));
    if (!parent.isOpen())
        return false;
    const QByteArray topName = QFile::encodeName(info.fileName());
    Descriptor folder(::openat(parent.get(), topName.constData(), openFolderFlags));
    struct stat top;
    if (!folder.isOpen() || ::fstat(folder.get(), &top) != 0)
        return false;
    // Only the folder being emptied is held open, not one per level: a deep tree would run out
    // of descriptors. Going up is by "..", checked to be the folder we came down from.
    std::vector<Level> levels {Level {QByteArray(), FileIdentity::of(top), {}}};
    FirstFailure failure;
    while (!levels.empty()) {
        const QByteArray next = emptyLevel(folder.get(), levels, failure);
        if (!next.isEmpty()) {
            Descriptor sub(::openat(folder.get(), next.constData(), openFolderFlags));
            struct stat subInfo;
            if (!sub.isOpen() || ::fstat(sub.get(), &subInfo) != 0) {
                failure.note(errno, levels, next.constData());
                levels.back().stays.insert(next);
                continue;
            }
            levels.push_back(Level {next, FileIdentity::of(subInfo), {}});
            folder = std::move(sub);
            continue;
        }
        if (levels.size() == 1)
            break;
        Descriptor up(::openat(folder.get(), "..", openFolderFlags));
        struct stat upInfo;
        if (!up.isOpen() || ::fstat(up.get(), &upInfo) != 0
            || FileIdentity::of(upInfo) != levels[levels.size() - 2].identity) {
            // Moved elsewhere meanwhile: what now lies above is not ours to empty.
            failure.note(up.isOpen() ? ESTALE : errno, levels, "..");
            break;
        }
        const Level done = levels.back();
        levels.pop_back();
        folder = std::move(up);
        if (::unlinkat(folder.get(), done.name.constData(), AT_REMOVEDIR) != 0) {
            failure.note(errno, levels, done.name.constData());
            levels.back().stays.insert(done.name);
        }
    }
    folder.reset();
    if (::unlinkat(parent.get(), topName.constData(), AT_REMOVEDIR) == 0)
        return true;
    const int error = failure.error != 0 ? failure.error : errno;
    qDebug() << "Could not remove" << clean + QFile::decodeName(failure.where)
             << systemErrorText(error);
    errno = error;
    return false;
}

bool removeName(const QString &path, QString *reason)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

bool clearName(const QString &path, QString *reason)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

bool removeEmptyFolder(const QString &path, QString *reason)
{
    if (::rmdir(QFile::encodeName(path).constData()) == 0)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}
