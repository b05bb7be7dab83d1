#include "filedeletelisttaskspecification.h"
#include "configuration.h"
#include "filedeletetaskspecification.h"
#include "fs/confinement.h"
#include "fs/filecontent.h"
#include "replacelistdata.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deleteList,
                                                                 Configuration *configuration,
                                                                 QObject *parent, double weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_deleteList(deleteList)
    , m_configuration(configuration)
{ }

FileDeleteListTaskSpecification::~FileDeleteListTaskSpecification() = default;

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QDir base(m_configuration->installPath);
    const QList<DeleteEntry> entries = *m_deleteList;
    // Nothing is deleted when one entry leads out of the client folder: a folder link on the
    // way would remove files elsewhere. A link as the last component is removed as a link.
    for (const DeleteEntry &entry : entries) {
        const QString fullPath = QFileInfo(base, entry.m_path).filePath();
        if (!PathConfinement::isSafeRelativePath(entry.m_path)
            || !PathConfinement::staysInside(m_configuration->installPath, fullPath, false)) {
            emit message(PathConfinement::outsideText(fullPath, m_configuration->installPath));
            state = Running;
            fail();
            return;
        }
    }
    const int count = entries.size();
    const double childWeight = count > 0 ? 1.0 / count : 0.0;
    m_paths.clear();
    for (const DeleteEntry &entry : entries) {
        const QString fullPath = QFileInfo(base, entry.m_path).filePath();
        m_paths.append(fullPath);
        // An emptied folder takes its emptied parents along, but never the client folder.
        addSubTask(new FileDeleteTaskSpecification(false, fullPath, entry.m_recursive, this,
                                                   childWeight, m_configuration->installPath));
    }
    state = Running;
    startSubtasks();
}

void FileDeleteListTaskSpecification::subtasksDone()
{
    syncChangedFolders();
    ComposedTaskSpecification::subtasksDone();
}

void FileDeleteListTaskSpecification::syncChangedFolders() const
{
    // An emptied folder may have gone with its entry, and emptied parents with it: the removal
    // that stays to be synced is in the nearest folder that is still there.
    QSet<QString> folders;
    for (const QString &path : m_paths) {
        QString folder = QFileInfo(path).path();
        while (!QFileInfo(folder).isDir() && QFileInfo(folder).path() != folder)
            folder = QFileInfo(folder).path();
        folders.insert(folder);
    }
    for (const QString &folder : qAsConst(folders))
        syncFolder(folder);
}

void FileDeleteListTaskSpecification::reset()
{
    clearSubtasks();
    m_paths.clear();
    TaskSpecification::reset();
}
