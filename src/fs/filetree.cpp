#include "fs/filetree.h"

#include "fs/descriptor.h"
#include "fs/systemerror.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int openFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the folder folderFd (which it closes), depth first.
void removeBelow(int folderFd, LinksInTree links)
{
    DIR *listing = ::fdopendir(folderFd);
    if (!listing) {
        Descriptor(folderFd).reset();
        return;
    }
    while (const struct dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (qstrcmp(name, ".") == 0 || qstrcmp(name, "..") == 0)
            continue;
        struct stat info;
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0
            || (S_ISLNK(info.st_mode) && links == LinksInTree::Keep))
            continue;
        if (S_ISDIR(info.st_mode)) {
            const int sub = ::openat(folderFd, name, openFolderFlags);
            if (sub < 0)
                continue;
            removeBelow(sub, links);
            ::unlinkat(folderFd, name, AT_REMOVEDIR);
        } else {
            ::unlinkat(folderFd, name, 0);
        }
    }
    ::closedir(listing);
}

} // namespace

bool removeTree(const QString &path, LinksInTree links)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QFileInfo info(clean);
    const Descriptor parent(
        ::open(QFile::encodeName(info.absolutePath()).constData(), openFolderFlags & ~O_NOFOLLOW));
    if (!parent.isOpen())
        return false;
    const QByteArray name = QFile::encodeName(info.fileName());
    const int folder = ::openat(parent.get(), name.constData(), openFolderFlags);
    if (folder < 0)
        return false;
    removeBelow(folder, links);
    return ::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0;
}

bool removeName(const QString &path, QString *reason)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0)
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
