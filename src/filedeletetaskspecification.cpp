/*
 * Deletes one path, choosing by what is there: a file or any link loses its name, a plain folder
 * goes only if empty and takes its emptied parents up to insideFolder, and a recursive folder goes
 * as a whole tree. doOp gathers the reason for a failed removal and reports it only when
 * mustSucceed is set; otherwise the failure still counts as done.
 */
#include "filedeletetaskspecification.h"

#include "fs/confinement.h"
#include "fs/filetree.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>

namespace {

// True only below root, never root itself: with root "/a", "/a/b" passes, while "/a" and "/ab"
// fail.
bool isStrictlyInside(const QString &root, const QString &path)
{
    // The added slash keeps a sibling such as "/ab" from matching root "/a".
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.size() > prefix.size() && path.startsWith(prefix);
}

} // namespace

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path,
                                                         bool recursive, QObject *parent,
                                                         double weight, const QString &insideFolder)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight)
    , mustSucceed(mustSucceed)
    , recursive(recursive)
    , insideFolder(insideFolder)
{ }

FileDeleteTaskSpecification::~FileDeleteTaskSpecification() = default;

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(path);
    bool removed = false;
    QString reason;
    // A link to a folder is removed as a link: following it would empty a folder elsewhere.
    if (!info.isDir() || info.isSymLink()) {
        removed = removeName(path, &reason);
        qDebug() << "Deleted file" << path << (removed ? "true" : "false");
        if (removed)
            emit message(tr("Deleted file '%1'").arg(path));
    } else if (!recursive) {
        removed = removeFolderAndEmptiedParents(&reason);
        qDebug() << "Deleted directory" << path << (removed ? "true" : "false");
        if (removed)
            emit message(tr("Deleted directory '%1'").arg(path));
    } else {
        // removeTree gives no reason, so errno is read right after the failing call.
        removed = removeTree(path);
        if (!removed)
            reason = systemErrorText(errno);
        qDebug() << "Recursively deleted directory" << path << (removed ? "true" : "false");
        if (removed)
            emit message(tr("Recursively deleted directory '%1'").arg(path));
    }
    if (removed)
        return true;
    qDebug() << "Could not delete" << path << reason;
    if (mustSucceed) {
        emit message(withSystemReason(tr("Could not delete '%1'").arg(path), reason));
        return false;
    }
    // A deletion that is not required ends done even though nothing was removed.
    return true;
}

bool FileDeleteTaskSpecification::removeFolderAndEmptiedParents(QString *reason)
{
    // Where the links on the way lead: that is the folder rmdir removes, and its parents are the
    // ones that empty out. QDir::rmpath would climb out of the bundle up to the root.
    const QString folder = PathConfinement::resolvedLocation(path, false);
    if (folder.isEmpty()) {
        // An empty resolution is reported as a link loop.
        SystemError::reportErrno(reason, ELOOP);
        return false;
    }
    QString root;
    if (!insideFolder.isEmpty()) {
        root = PathConfinement::resolvedLocation(insideFolder, true);
        // Both sides are resolved, so the comparison sees where the links lead.
        if (root.isEmpty() || !isStrictlyInside(root, folder)) {
            SystemError::report(reason, PathConfinement::outsideText(path, insideFolder));
            return false;
        }
    }
    if (!removeEmptyFolder(folder, reason))
        return false;
    // Without insideFolder no parent is removed.
    if (root.isEmpty())
        return true;
    // Climbs one level at a time and stops short of root: for root "/r" and folder "/r/a/b/c", it
    // tries "/r/a/b", then "/r/a".
    for (QString parent = QFileInfo(folder).path(); isStrictlyInside(root, parent);
         parent = QFileInfo(parent).path()) {
        // The first parent that cannot be removed ends the climb; the folder itself is already
        // gone, so this is no failure.
        if (!removeEmptyFolder(parent))
            break;
    }
    return true;
}
