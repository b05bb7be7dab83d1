#include "filerenametaskspecification.h"
#include "fs/filemodes.h"
#include "fs/folders.h"
#include "fs/noreplacemove.h"
#include "fs/systemerror.h"
#include "rollback.h"

#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &from, const QString &to,
                                                         RollbackDataList *rollbackList,
                                                         QObject *parent, double weight)
    : FastFileOpTaskSpecification(to, rollbackList, parent, weight)
    , sourceName(from)
{ }

FileRenameTaskSpecification::~FileRenameTaskSpecification() = default;

bool FileRenameTaskSpecification::doOp()
{
    // One level only. A folder that could not be made is why the rename fails.
    const QString targetDir = QFileInfo(path).path();
    QString folderReason;
    if (!QFileInfo::exists(targetDir))
        makeFolder(targetDir, FileModes::modeOf(FileModes::executable), &folderReason);

    // Not QFile::rename: across file systems it copies, and a copy cut short by a full disk
    // stays at the new name with no word of why.
    QString reason;
    if (!moveFileWithoutReplacing(sourceName, path, &reason)) {
        if (!folderReason.isEmpty())
            reason = folderReason;
        emit message(
            withSystemReason(tr("Could not rename '%1' to '%2'").arg(sourceName, path), reason));
        return false;
    }
    addRollbackRecord(RollbackData(RollbackData::FILE_RENAME, sourceName, path));
    return true;
}
