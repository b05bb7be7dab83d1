#ifndef BASEKEEPTASKSPECIFICATION_H
#define BASEKEEPTASKSPECIFICATION_H

#include "filecopytaskspecification.h"

#include <QString>

// Keeps the installed file aside as a patch's base before the patch reads it. On the worker, as
// a copy to another volume takes a while: a second name where the volume allows one, else a
// copy with the whole mode, owner and times. Only a regular file is kept (a FIFO would block the
// patcher). A failure reads as the patch's own, "Could not patch 'base' to 'target'" with the
// reason, as when the patcher finds no base.
class BaseKeepTaskSpecification : public FileCopyTaskSpecification
{
    Q_OBJECT

public:
    BaseKeepTaskSpecification(const QString &installed, const QString &base, const QString &target,
                              QObject *parent);
    ~BaseKeepTaskSpecification() override;

    ASyncFunc *createFunc() override;

    // A link at installed is followed, on the worker, to the file it leads to; one that leads
    // nowhere fails with the system's reason.
    bool followLink = false;
};

#endif // BASEKEEPTASKSPECIFICATION_H
