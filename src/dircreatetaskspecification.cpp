/*
 * Creates the folder at the task's path together with any missing parent folders. doOp trims
 * trailing slashes and hands the path to createDir. createDir climbs to the nearest existing
 * ancestor by recursion and creates folders on the way back down, so a parent is made before its
 * child. Each folder it makes gets a DIR_CREATE rollback record; a folder already there gets none.
 */
#include "dircreatetaskspecification.h"
#include "fs/folders.h"
#include "fs/systemerror.h"
#include "rollback.h"

#include <QFileInfo>

#include <sys/stat.h>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path,
                                                       RollbackDataList *rollbackList,
                                                       QObject *parent, double weight)
    : FastFileOpTaskSpecification(path, rollbackList, parent, weight)
{ }

DirCreateTaskSpecification::~DirCreateTaskSpecification() = default;

bool DirCreateTaskSpecification::doOp()
{
    QString dir = path;
    // "a/b/" names the folder "a/b"; its last component must not come out empty.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return createDir(dir);
}

bool DirCreateTaskSpecification::createDir(const QString &dir)
{
    const QFileInfo info(dir);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(
            tr("Could not create dir '%1' because it already exists and is not a dir").arg(dir));
        return false;
    }

    const QString parentPath = info.path();
    // The climb ends here without an ancestor to build on: a relative name with no folder part, or
    // the root itself. The message names the task's whole path, not this component.
    if (parentPath == QLatin1String(".") || info.isRoot()) {
        emit message(tr("Could not create dir %1").arg(path));
        return false;
    }
    if (!QFileInfo::exists(parentPath) && !createDir(parentPath))
        return false;

    // A bundle folder is open to everyone for reading whatever the umask, as its files are.
    QString reason;
    if (makeFolder(dir, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH, &reason)) {
        addRollbackRecord(RollbackData(RollbackData::DIR_CREATE, dir));
        return true;
    }
    emit message(withSystemReason(tr("unable to create dir %1").arg(dir), reason));
    return false;
}
