/*
 * Decompresses a packed download into a target file as a slow file operation. The task creates a
 * FileUnpackFunc_lzma2. Its run gives the decompression engine a scratch path from
 * writeTargetThroughScratch. When the engine fails, unpackFile turns its saved system error, or
 * the lack of one, into a reason.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "fs/systemerror.h"
#include "lzma2container.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &source, const QString &target)
    : SlowFileOpFunc(source, target)
{ }

FileUnpackFunc_lzma2::~FileUnpackFunc_lzma2() = default;

bool FileUnpackFunc_lzma2::run()
{
    // A copy is taken because the lambda captures it by reference and runs inside
    // writeTargetThroughScratch; the output goes to the scratch path, not to the target.
    const QString source = sourcePath;
    return writeTargetThroughScratch([&source](const QString &scratch, QString *why) {
        return unpackFile(source, scratch, why);
    });
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &target, QString *reason)
{
    const QByteArray sourceName = source.toUtf8();
    const QByteArray targetName = target.toUtf8();
    // The engine names the system call that failed; errno itself is gone by the time it returns.
    int error = 0;
    // The engine works on byte paths; the UTF-8 arrays above must stay alive through the call.
    const bool result
        = quorpatch::DecompressFile(sourceName.constData(), targetName.constData(), &error);
    qDebug() << "unpackFile" << source << target << (result ? "true" : "false");
    if (!result)
        SystemError::report(reason, error != 0 ? systemErrorText(error) : damagedText());
    return result;
}

QString FileUnpackFunc_lzma2::damagedText()
{
    return tr("the packed file is damaged or incomplete");
}

// Only a source and a target are given; createFunc passes them on as sourcePath and targetPath.
FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList,
                                                                     const QString &source,
                                                                     const QString &target,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not unpack '%1' to '%2'").arg(source, target), rollbackList,
                              source, target, parent, weight)
{ }

FileUnpackTaskSpecification_lzma2::~FileUnpackTaskSpecification_lzma2() = default;

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    return new FileUnpackFunc_lzma2(sourcePath, targetPath);
}
