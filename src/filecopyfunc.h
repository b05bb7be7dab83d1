#ifndef FILECOPYFUNC_H
#define FILECOPYFUNC_H

#include "fs/secondname.h"
#include "slowfileopfunc.h"

#include <QString>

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
