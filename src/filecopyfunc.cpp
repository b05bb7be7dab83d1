#include "filecopyfunc.h"

#include "fs/filecontent.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>

bool keepFileAside(const QString &source, const QString &target, QString *reason)
{
    // The exact mode bits: run as root, a copy would get the owner's access from root's.
    return makeSecondName(source, target) || copyToFreshFile(source, target, reason);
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
        [&from](int fd, QString *why) { return copyContent(from, fd, why); });
}
