#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"

#include <QList>
#include <QStringList>

class Configuration;
class DeleteEntry;

// Removes the installed files and folders that the product ini lists for deletion, one at a
// time. A removal that fails is tolerated.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(QList<DeleteEntry> *deleteList, Configuration *configuration,
                                    QObject *parent, double weight);
    ~FileDeleteListTaskSpecification() override;

    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    // Syncs the folders the entries were removed from, before the session record can be
    // dropped: a power loss after that could bring removed files back.
    void syncChangedFolders() const;

    QList<DeleteEntry> *m_deleteList;
    Configuration *m_configuration;
    // The full path of every entry handed to a delete task.
    QStringList m_paths;
};

#endif // FILEDELETELISTTASKSPECIFICATION_H
