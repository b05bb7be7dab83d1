#include "fs/keptfile.h"

#include "fs/filecontent.h"
#include "fs/filemodes.h"
#include "fs/filetree.h"
#include "fs/noreplacemove.h"
#include "fs/ownfile.h"
#include "fs/regularfile.h"
#include "fs/secondname.h"
#include "fs/stephook.h"
#include "fs/symlink.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

StepHook &step()
{
    static StepHook hook;
    return hook;
}

// A new link at to with the text of the link at from, byte for byte. False with *reason.
bool copyLink(const QString &from, const QString &to, QString *reason)
{
    QByteArray text;
    if (!readSymlink(from, &text)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    if (::symlink(text.constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

// Moves from to the name to in one step: over what lies there, or only into a free name. The
// errno value of the failure, or 0.
int moveInto(const QString &from, const QString &to, bool free)
{
    if (free)
        return renameWithoutReplacing(from, to);
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0
        ? 0
        : errno;
}

// A FIFO, socket or device has no content to copy, and a new one made alike would be another
// node (a socket nobody listens on): it is kept only as a second name of itself, which a move
// back restores as it was. False with *reason where the volume allows none.
bool keepNode(const QString &installed, const QString &kept, const struct stat &info,
              QString *reason)
{
    const QByteArray to = QFile::encodeName(kept);
    if (::linkat(AT_FDCWD, QFile::encodeName(installed).constData(), AT_FDCWD, to.constData(), 0)
        != 0) {
        const int error = errno;
        const char *kind = S_ISFIFO(info.st_mode) ? "a FIFO"
            : S_ISSOCK(info.st_mode)              ? "a socket"
                                                  : "a device";
        SystemError::report(
            reason,
            withSystemReason(
                QStringLiteral("it is %1, which can only be kept aside on its own volume")
                    .arg(QLatin1String(kind)),
                systemErrorText(error)));
        errno = error;
        return false;
    }
    if (FileIdentity::at(kept) == FileIdentity::of(info))
        return true;
    // Something else took the name it was made for meanwhile.
    ::unlink(to.constData());
    SystemError::report(reason, QObject::tr("another file has taken its name"));
    return false;
}

// Keeps what lies at installed at kept (see KeptFile::keep); with onlyRegular a regular file only.
bool keepAside(const QString &installed, const QString &kept, bool onlyRegular, QString *reason)
{
    struct stat info;
    if (!clearName(kept, reason))
        return false;
    if (::lstat(QFile::encodeName(installed).constData(), &info) != 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    if (S_ISDIR(info.st_mode) || (onlyRegular && !S_ISREG(info.st_mode))) {
        SystemError::report(reason, nonRegularFileText(info.st_mode));
        return false;
    }
    if (S_ISLNK(info.st_mode))
        return copyLink(installed, kept, reason);
    if (!S_ISREG(info.st_mode))
        return keepNode(installed, kept, info, reason);
    // The exact mode bits: run as root, a plain copy would get the owner's access from root's.
    return makeSecondName(installed, kept) || copyToFreshFile(installed, kept, reason);
}

} // namespace

namespace KeptFile {

void setStepHook(const std::function<void(const char *step, const QString &path)> &hook)
{
    step().set(hook);
}

bool keep(const QString &installed, const QString &kept, QString *reason)
{
    return keepAside(installed, kept, false, reason);
}

bool keepRegularFile(const QString &installed, const QString &kept, QString *reason)
{
    return keepAside(installed, kept, true, reason);
}

bool putBack(const QString &kept, const QString &target, const FileIdentity &written,
             QString *reason, bool *takenByAnother)
{
    if (takenByAnother)
        *takenByAnother = false;
    const QByteArray from = QFile::encodeName(kept);
    const QByteArray to = QFile::encodeName(target);
    struct stat keptInfo;
    if (::lstat(from.constData(), &keptInfo) != 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    // Whether target still holds our new file (or nothing at all); asked again right before a
    // copy from another volume takes the name, as the copy takes a while.
    bool free = false;
    const auto stillOurs = [&](QString *why) {
        struct stat now;
        if (::lstat(to.constData(), &now) != 0) {
            if (errno != ENOENT) {
                SystemError::reportErrno(why, errno);
                return false;
            }
            free = true;
            return true;
        }
        free = false;
        if (written.known() && FileIdentity::of(now) != written) {
            if (takenByAnother)
                *takenByAnother = true;
            SystemError::report(why, QObject::tr("another file has taken its name"));
            return false;
        }
        return true;
    };
    if (!stillOurs(reason))
        return false;

    step()("put back", target);
    int error = moveInto(kept, target, free);
    if (error == 0)
        return true;
    if (error != EXDEV) {
        SystemError::reportErrno(reason, error);
        return false;
    }

    // Another volume: the name keeps the new file until a whole copy of the old one replaces it.
    step()("copy back", target);
    bool copied = false;
    if (S_ISLNK(keptInfo.st_mode)) {
        const QString scratch = WholeFile::scratchPathOf(target);
        if (!clearName(scratch, reason) || !copyLink(kept, scratch, reason))
            return false;
        copied = stillOurs(reason);
        if (copied) {
            error = moveInto(scratch, target, free);
            copied = error == 0;
            if (!copied)
                SystemError::reportErrno(reason, error);
        }
        if (!copied) {
            clearName(scratch);
            return false;
        }
    } else if (S_ISREG(keptInfo.st_mode)) {
        // The kind follows what lies at target when the copy starts; stillOurs checks it again.
        copied = copyWholeFile(kept, keptInfo, target, free ? WholeFile::New : WholeFile::Replace,
                               reason, stillOurs);
    } else {
        SystemError::report(reason, QObject::tr("not a regular file"));
        return false;
    }
    if (!copied)
        return false;
    step()("remove kept", kept);
    // The file is back; a kept copy left over in the session folder goes with that folder.
    if (::unlink(from.constData()) != 0)
        qDebug() << "KeptFile: could not remove" << kept << systemErrorText(errno);
    return true;
}

} // namespace KeptFile
