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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int openFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder on the way down: how it is named in the folder above, which folder it is, and its
// subfolders not yet entered, from its one listing.
struct Level
{
    QByteArray name;
    FileIdentity identity;
    std::vector<QByteArray> subfolders;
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

struct Entry
{
    QByteArray name;
    unsigned char type;
};

// Whether the entry name of folderFd is a folder, asked without following a link; false with
// errno set when it cannot be told.
bool isFolderIn(int folderFd, const char *name, bool *folder)
{
    struct stat info;
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *folder = S_ISDIR(info.st_mode);
    return true;
}

// Removes the entry name of folderFd unless it is a folder, which then goes to level's
// subfolders. A link is removed, never followed.
void removeUnlessFolder(int folderFd, const char *name, unsigned char type,
                        std::vector<Level> &levels, FirstFailure &failure)
{
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN && !isFolderIn(folderFd, name, &folder)) {
        if (errno != ENOENT)
            failure.note(errno, levels, name);
        return;
    }
    if (!folder) {
        if (::unlinkat(folderFd, name, 0) == 0 || errno == ENOENT)
            return;
        // A folder put there since the listing: unlink refuses it (EISDIR, EPERM on macOS).
        const int error = errno;
        if (!isFolderIn(folderFd, name, &folder) || !folder) {
            failure.note(error, levels, name);
            return;
        }
    }
    levels.back().subfolders.emplace_back(name);
}

// Reads the folder folderFd once, removes every entry but its subfolders and keeps their names
// with its level. The whole listing is read before anything goes, since some file systems skip
// entries in a listing that changes under it; it is closed before the caller goes on.
void emptyLevel(int folderFd, std::vector<Level> &levels, FirstFailure &failure)
{
    const int listingFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR *listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (!listing) {
        failure.note(errno, levels, nullptr);
        if (listingFd >= 0)
            ::close(listingFd);
        return;
    }
    // The listing shares its position with folderFd.
    ::rewinddir(listing);
    std::vector<Entry> entries;
    errno = 0;
    while (const struct dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0)
            entries.push_back(Entry {QByteArray(name), entry->d_type});
        errno = 0;
    }
    if (errno != 0)
        failure.note(errno, levels, nullptr);
    ::closedir(listing);
    for (const Entry &entry : entries)
        removeUnlessFolder(folderFd, entry.name.constData(), entry.type, levels, failure);
}

// Enters the subfolder name of folder, which then holds it; a link or a file put in its place
// meanwhile is removed, not entered. False when it was not entered.
bool enter(Descriptor &folder, const QByteArray &name, std::vector<Level> &levels,
           FirstFailure &failure)
{
    Descriptor sub(::openat(folder.get(), name.constData(), openFolderFlags));
    struct stat info;
    if (sub.isOpen() && ::fstat(sub.get(), &info) == 0) {
        levels.push_back(Level {name, FileIdentity::of(info), {}});
        folder = std::move(sub);
        return true;
    }
    const int error = errno;
    bool isFolder = true;
    if (!sub.isOpen() && (error == ENOTDIR || error == ELOOP)
        && isFolderIn(folder.get(), name.constData(), &isFolder) && !isFolder) {
        if (::unlinkat(folder.get(), name.constData(), 0) != 0 && errno != ENOENT)
            failure.note(errno, levels, name.constData());
        return false;
    }
    if (error != ENOENT)
        failure.note(error, levels, name.constData());
    return false;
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
    // of descriptors. Going up is by "..", checked to be the folder we came down from. Each
    // folder is listed once, on the way down; its subfolders' names wait with its level.
    std::vector<Level> levels {Level {QByteArray(), FileIdentity::of(top), {}}};
    FirstFailure failure;
    emptyLevel(folder.get(), levels, failure);
    while (!levels.empty()) {
        std::vector<QByteArray> &waiting = levels.back().subfolders;
        if (!waiting.empty()) {
            const QByteArray next = std::move(waiting.back());
            waiting.pop_back();
            if (enter(folder, next, levels, failure))
                emptyLevel(folder.get(), levels, failure);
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
        const QByteArray done = levels.back().name;
        levels.pop_back();
        folder = std::move(up);
        if (::unlinkat(folder.get(), done.constData(), AT_REMOVEDIR) != 0)
            failure.note(errno, levels, done.constData());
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
