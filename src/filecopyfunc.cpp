#include "filecopyfunc.h"

#include "fs/filecontent.h"
#include "fs/keptfile.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cerrno>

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
    if (keepSourceMode) {
        // A link is kept as it is, a dangling one too. A kept name of an earlier run may be a
        // second name of the source, so only the names are compared.
        if (QDir::cleanPath(source.absoluteFilePath())
            == QDir::cleanPath(target.absoluteFilePath()))
            return failWith(tr("it is the same file"));
        QString reason;
        const bool kept = onlyRegularFile
            ? KeptFile::keepRegularFile(sourcePath, targetPath, &reason)
            : KeptFile::keep(sourcePath, targetPath, &reason);
        return kept || failWith(reason);
    }
    // Never a copy that cannot happen, and never one of a file onto itself.
    if (!source.isFile())
        return failWith(!source.exists()     ? systemErrorText(ENOENT)
                            : source.isDir() ? systemErrorText(EISDIR)
                                             : tr("not a regular file"));
    if (target.exists() && source.canonicalFilePath() == target.canonicalFilePath())
        return failWith(tr("it is the same file"));
    // Through a scratch file: no half-written target remains, and the target ends up with the
    // mode of the file it replaces rather than that of the download.
    const QString from = sourcePath;
    return writeTargetThroughScratch(
        [&from](int fd, QString *why) { return copyContent(from, fd, why); });
}
