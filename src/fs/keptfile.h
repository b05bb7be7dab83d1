// An installed file kept aside while an update replaces it, and put back in one step when the
// update is taken back: at every instant the installed name holds the old file or the new one.
#ifndef FS_KEPTFILE_H
#define FS_KEPTFILE_H

#include "fs/ownfile.h"

#include <QString>

#include <functional>

namespace KeptFile {

// Keeps what lies at installed at kept; whatever lay at kept is removed first, not followed. A
// plain file is kept as a second name where the volume allows one, else as a copy with its
// bytes, whole mode, owner and times; a symbolic link (not followed, so a dangling one too) as a
// link with the same text; a FIFO, socket or device only as a second name of itself. A folder
// is not kept. False with *reason, and nothing left at kept.
bool keep(const QString &installed, const QString &kept, QString *reason);

// As keep, for a file that is read from its kept name afterwards (a patch's base): only a
// regular file is kept; anything else (a FIFO, which would block its reader) fails, saying what
// lies there.
bool keepRegularFile(const QString &installed, const QString &kept, QString *reason);

// Puts the kept file back at target: renamed over the new file in one step while target still
// holds the file the update wrote (written; unknown accepts whatever file is there), or into
// the free name. From another volume the kept file is first copied beside target and the copy
// is moved over it. False with *reason and target as it was; takenByAnother then says that
// another file than ours holds the name.
bool putBack(const QString &kept, const QString &target, const FileIdentity &written,
             QString *reason, bool *takenByAnother = nullptr);

// For tests: called on the calling thread just before each call that changes a name, with what
// it is about to do ("put back", "copy back", "remove kept") and the name.
void setStepHook(const std::function<void(const char *step, const QString &path)> &hook);

} // namespace KeptFile

#endif // FS_KEPTFILE_H
