#ifndef FILECOPYFUNC_H
#define FILECOPYFUNC_H

#include "slowfileopfunc.h"

#include <QString>

// Puts a second name of the file at source at target where the volume allows one (the same
// volume, one that has hard links, a link the system permits), else a copy of its content, mode
// 0600; what lay at target is removed first, not followed. The second name shares the file: it
// must never be written through, and the file at source must from then on only be replaced by a
// rename, never written in place. linked (when not null) says which it was. False, with the
// copy's reason, when neither works; nothing is then left at target.
bool linkOrCopyFile(const QString &source, const QString &target, QString *reason,
                    bool *linked = nullptr);

// As linkOrCopyFile, for a file kept aside to be put back later as it was: a copy gets the whole
// mode and owner of source too (a second name has them already).
bool keepFileAside(const QString &source, const QString &target, QString *reason);

// Copies sourcePath to targetPath, replacing an existing target. The copy gets the mode of the
// file it replaces (a new file the default mode). With keepSourceMode the source is kept aside
// at targetPath instead, as keepFileAside does.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString &sourcePath, const QString &targetPath, bool keepSourceMode = false);
    ~FileCopyFunc() override;

    bool run() override;

    // For copies that keep a file aside, to be put back later as it was.
    bool keepSourceMode;
};

#endif // FILECOPYFUNC_H
