/*
 * Task side of a one-file operation. connectFunc hands the worker the target's mode settings and
 * connects its two report signals as queued, and the slots store what arrives. runDone then takes
 * both values and resets them. On success it appends a FILE_CREATE rollback record naming the
 * produced file; on failure it emits errorText joined with the worker's reason.
 */
#include "slowfileopspecification.h"

#include "fs/systemerror.h"
#include "rollback.h"
#include "slowfileopfunc.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString &errorText,
                                                 RollbackDataList *rollbackList,
                                                 const QString &sourcePath,
                                                 const QString &targetPath, QObject *parent,
                                                 double weight)
    : SlowFileOpSpecification(errorText, rollbackList, sourcePath, QString(), targetPath, parent,
                              weight)
{ }

SlowFileOpSpecification::SlowFileOpSpecification(
    const QString &errorText, RollbackDataList *rollbackList, const QString &sourcePath,
    const QString &middlePath, const QString &targetPath, QObject *parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , rollbackList(rollbackList)
    , sourcePath(sourcePath)
    , middlePath(middlePath)
    , targetPath(targetPath)
    , errorText(errorText)
{ }

SlowFileOpSpecification::~SlowFileOpSpecification() = default;

void SlowFileOpSpecification::connectFunc(ASyncFunc *func)
{
    ASyncTaskSpecification::connectFunc(func);
    // Queued like the result, and sent before it, so it is in place when the result arrives.
    if (auto *fileFunc = qobject_cast<SlowFileOpFunc *>(func)) {
        // The worker reads only its own fields, so the mode settings are copied onto it here
        // rather than shared.
        fileFunc->targetExecutable = targetExecutable;
        fileFunc->targetModeSource = targetModeSource;
        connect(fileFunc, &SlowFileOpFunc::failureReason, this,
                &SlowFileOpSpecification::onFailureReason, Qt::QueuedConnection);
        connect(fileFunc, &SlowFileOpFunc::producedFile, this,
                &SlowFileOpSpecification::onProducedFile, Qt::QueuedConnection);
    }
}

void SlowFileOpSpecification::onProducedFile(quint64 device, quint64 inode)
{
    producedFile.device = device;
    producedFile.inode = inode;
}

void SlowFileOpSpecification::onFailureReason(const QString &reason)
{
    failureReason = reason;
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // Both stored values are taken and reset before use, so a later run of the same task starts
    // with no reason and an empty identity instead of this run's.
    const QString reason = failureReason;
    failureReason.clear();
    const FileIdentity file = producedFile;
    producedFile = FileIdentity();
    if (ok) {
        // Recorded even when the target existed before: a rollback removes it, but only while
        // it is still the file written here.
        if (rollbackList) {
            RollbackData record(RollbackData::FILE_CREATE, targetPath);
            // When the worker sent no producedFile, this is a default FileIdentity.
            record.file = file;
            rollbackList->append(record);
        }
    } else {
        emit message(withSystemReason(errorText, reason));
    }
    ASyncTaskSpecification::runDone(ok);
}
