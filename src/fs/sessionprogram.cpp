#include "fs/sessionprogram.h"

#include "fs/confinement.h"
#include "fs/descriptor.h"
#include "fs/ownfile.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO in the program's place must not hold the updater in open().
const int programFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

QString tr(const char *text)
{
    return QCoreApplication::translate("SessionProgram", text);
}

QString joined(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Someone else's folder, or one others may write, could have its entries swapped after the
// check.
QString whyNotPrivateFolder(const struct stat &info)
{
    if (!S_ISDIR(info.st_mode))
        return nonRegularFileText(info.st_mode);
    if (info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(uint(info.st_uid));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to it");
    return QString();
}

// Why openat(folderFd, name) failed with error: a link says so, the system's text otherwise.
QString whyNotOpened(int folderFd, const QByteArray &name, int error)
{
    struct stat info;
    if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISLNK(info.st_mode))
        return nonRegularFileText(S_IFLNK);
    return systemErrorText(error);
}

} // namespace

namespace SessionProgram {

QString prepare(const QString &sessionFolder, const QString &name, QString *why)
{
    const QString path = name.startsWith(QLatin1Char('/')) ? name : joined(sessionFolder, name);
    const QString cannotRun = tr("Cannot run '%1'").arg(path);
    // Where the walk stopped, when that is not the program itself.
    const auto refuse = [&](const QString &at, const QString &reason) {
        const QString text
            = at == path ? cannotRun : tr("Cannot run '%1' through '%2'").arg(path, at);
        SystemError::report(why, withSystemReason(text, reason));
        return QString();
    };
    if (name.isEmpty()) {
        SystemError::report(why, tr("No program named in '%1'").arg(sessionFolder));
        return QString();
    }
    if (!PathConfinement::isSafeRelativePath(name)) {
        SystemError::report(why, PathConfinement::outsideText(path, sessionFolder));
        return QString();
    }

    // The session folder itself may be reached through a link (the temporary folder is one
    // on macOS); below it nothing is.
    Descriptor folder(
        ::open(QFile::encodeName(sessionFolder).constData(), folderFlags & ~O_NOFOLLOW));
    struct stat info;
    if (!folder.isOpen() || ::fstat(folder.get(), &info) != 0)
        return refuse(sessionFolder, systemErrorText(errno));
    QString reason = whyNotPrivateFolder(info);
    if (!reason.isEmpty())
        return refuse(sessionFolder, reason);

    const QStringList parts = name.split(QLatin1Char('/'));
    QString reached = sessionFolder;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        reached = joined(reached, parts.at(i));
        const QByteArray part = QFile::encodeName(parts.at(i));
        Descriptor next(::openat(folder.get(), part.constData(), folderFlags));
        if (!next.isOpen())
            return refuse(reached, whyNotOpened(folder.get(), part, errno));
        if (::fstat(next.get(), &info) != 0)
            return refuse(reached, systemErrorText(errno));
        reason = whyNotPrivateFolder(info);
        if (!reason.isEmpty())
            return refuse(reached, reason);
        folder = std::move(next);
    }

    const QByteArray last = QFile::encodeName(parts.last());
    const Descriptor program(::openat(folder.get(), last.constData(), programFlags));
    if (!program.isOpen())
        return refuse(path, whyNotOpened(folder.get(), last, errno));
    if (::fstat(program.get(), &info) != 0)
        return refuse(path, systemErrorText(errno));
    // With a second name the bit would reach a file that is also somewhere else.
    reason = whyNotPlainFileOfOurs(info);
    if (!reason.isEmpty())
        return refuse(path, reason);
    if (!(info.st_mode & S_IXUSR) && ::fchmod(program.get(), (info.st_mode & 07777) | S_IXUSR) != 0)
        return refuse(path, systemErrorText(errno));
    return path;
}

} // namespace SessionProgram
