#include "filecopyfunc.h"

#include "fs/filecontent.h"
#include "fs/filemodes.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool linkOrCopyFile(const QString &source, const QString &target, QString *reason, bool *linked)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (linked)
        *linked = false;
    // Without following a link at source: only a plain file is kept by a second name.
    if ((::unlink(to.constData()) == 0 || errno == ENOENT)
        && ::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
        struct stat kept;
        if (::lstat(to.constData(), &kept) == 0 && S_ISREG(kept.st_mode)) {
            if (linked)
                *linked = true;
            return true;
        }
        ::unlink(to.constData());
    }
    // Another volume, or one without hard links (EXDEV, EPERM, ENOTSUP, EMLINK): the copy says
    // why when it fails too.
    return copyToNewFile(source, target, reason);
}

bool keepFileAside(const QString &source, const QString &target, QString *reason)
{
    bool linked = false;
    if (!linkOrCopyFile(source, target, reason, &linked))
        return false;
    // The exact mode bits: run as root, a copy would get the owner's access from root's.
    if (!linked && !FileModes::giveWholeModeOf(source, target, reason)) {
        QFile::remove(target);
        return false;
    }
    return true;
}

FileCopyFunc::FileCopyFunc(const QString &sourcePath, const QString &targetPath,
                           bool keepSourceMode)
    : SlowFileOpFunc(sourcePath, targetPath)
    , keepSourceMode(keepSourceMode)
{ }

FileCopyFunc::~FileCopyFunc() = default;

bool FileCopyFunc::run()
{
    qDebug() << "run" << sourcePath << targetPath;
    const QFileInfo source(sourcePath);
    const QFileInfo target(targetPath);
    // Never a copy that cannot happen, and never one of a file onto itself.
    if (!source.isFile())
        return failWith(!source.exists()     ? systemErrorText(ENOENT)
                            : source.isDir() ? systemErrorText(EISDIR)
                                             : tr("not a regular file"));
    if (target.exists() && source.canonicalFilePath() == target.canonicalFilePath())
        return failWith(tr("it is the same file"));
    if (keepSourceMode) {
        QString reason;
        return keepFileAside(sourcePath, targetPath, &reason) || failWith(reason);
    }
    // Through a scratch file: no half-written target remains, and the target ends up with the
    // mode of the file it replaces rather than that of the download.
    const QString from = sourcePath;
    return writeTargetThroughScratch(
        [&from](int fd, QString *why) { return copyIntoScratch(from, fd, why); });
}
