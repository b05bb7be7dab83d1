#ifndef FILECOPYFUNC_H
#define FILECOPYFUNC_H

#include "slowfileopfunc.h"

#include <QString>

// Copies sourcePath to targetPath, replacing an existing target. The copy gets the mode of the
// file it replaces (a new file the default mode). With keepSourceMode the source is kept aside
// at targetPath instead, as KeptFile::keep does.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString &sourcePath, const QString &targetPath, bool keepSourceMode = false);
    ~FileCopyFunc() override;

    bool run() override;

    // For copies that keep a file aside, to be put back later as it was.
    bool keepSourceMode;
    // With keepSourceMode: only a regular file is kept (one that is read afterwards).
    bool onlyRegularFile = false;
};

#endif // FILECOPYFUNC_H
