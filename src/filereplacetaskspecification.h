#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "replacelistdata.h"
#include "rollback.h"

#include <QList>
#include <QString>
#include <QStringList>

class Configuration;

// Installs one replace entry into the client bundle: copies, unpacks or patches the download
// into place and checks a restored file against its installed hash. Its undo records go to the
// shared list on success and are undone at once on failure. A file it replaces is kept in the
// download folder until then, so that undoing the install brings the old file back.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, QList<DeleteEntry> *deleteList,
                                 RollbackDataList *sharedRollbackList, Configuration *configuration,
                                 QObject *parent, double weight);
    ~FileReplaceTaskSpecification() override;

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();

    // Whether the name or suffix of path says it is a program or a library.
    static bool isExecutableByRule(const QString &path);
    // Makes the file executable when isExecutableByRule. False with *reason (when not null)
    // when it is such a file and the mode could not be given.
    static bool makeSingleFileExecutable(const QString &path, QString *reason = nullptr);

    static const QStringList executableNames;
    static const QStringList executableSuffixes;

    ReplaceEntry entry;
    QList<DeleteEntry> *deleteList;
    RollbackDataList *sharedRollbackList;
    RollbackDataList localRollbackList;
    Configuration *configuration;

private:
    void addDownloadCheck(const QString &download);
    void addBackupTask(const QString &backup);
    void addBaseTask(const QString &base);
    void dropKeptFile();
    // Undoes what this task did to the bundle, the kept file put back where it is needed.
    void rollBackHere();
    void addRestoreRecord();

    // The installed path, and the file that is written for it (the same unless it is a link).
    QString m_InstalledPath;
    QString m_Target;
    // Where the file that was installed before is kept; empty when there was none.
    QString m_Backup;
};

#endif // FILEREPLACETASKSPECIFICATION_H
