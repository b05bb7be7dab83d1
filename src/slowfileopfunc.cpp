/*
 * Holds the worker side of a task that writes one target file. The paths and the target's mode
 * settings are copied in, and the protected helpers build a WholeFile for the target, apply those
 * settings, and write it through a scratch file. The outcome is then turned into signals:
 * failureReason on a failure, producedFile on a success, both sent before run's result so the task
 * side has them when the result arrives.
 */
#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString &sourcePath, const QString &targetPath)
    : SlowFileOpFunc(sourcePath, QString(), targetPath)
{ }

SlowFileOpFunc::SlowFileOpFunc(const QString &sourcePath, const QString &middlePath,
                               const QString &targetPath)
    : sourcePath(sourcePath)
    , middlePath(middlePath)
    , targetPath(targetPath)
{ }

SlowFileOpFunc::~SlowFileOpFunc() = default;

bool SlowFileOpFunc::failWith(const QString &reason)
{
    emit failureReason(reason);
    return false;
}

// Both write helpers end here. A failure sends only its reason. A success sends the target's
// device and inode, so a rollback can tell the written file from one put there later.
bool SlowFileOpFunc::written(bool ok, const FileIdentity &file, const QString &reason)
{
    if (!ok)
        return failWith(reason);
    emit producedFile(file.device, file.inode);
    return true;
}

namespace {

// A file of the bundle: a new one gets the mode of new files, or a program's.
FileModes::Whole newFileMode()
{
    FileModes::Whole whole;
    whole.mode = FileModes::modeOf(FileModes::newFile);
    return whole;
}

} // namespace

void SlowFileOpFunc::prepareTarget(WholeFile *target) const
{
    target->makeNewProgramsExecutable();
    if (targetExecutable)
        target->makeExecutable();
    if (!targetModeSource.isEmpty())
        target->takeModeOf(targetModeSource);
}

bool SlowFileOpFunc::writeTargetThroughScratch(const ScratchWriter &write)
{
    WholeFile target(targetPath, WholeFile::ReplaceThroughLink, newFileMode());
    prepareTarget(&target);
    QString reason;
    FileIdentity file;
    const bool ok = target.writeByName(write, &reason, &file);
    return written(ok, file, reason);
}

bool SlowFileOpFunc::writeTargetThroughScratch(const ScratchFiller &fill)
{
    WholeFile target(targetPath, WholeFile::ReplaceThroughLink, newFileMode());
    prepareTarget(&target);
    QString reason;
    FileIdentity file;
    const bool ok = target.writeThroughDescriptor(fill, &reason, &file);
    return written(ok, file, reason);
}
