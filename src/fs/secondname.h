// Keeping a file's content under another name: a second name of the same file where the volume
// allows one, else a copy.
#ifndef FS_SECONDNAME_H
#define FS_SECONDNAME_H

#include <QString>

// A second name of the plain file at source at target; what lay at target is removed first, not
// followed, and a link at source is not followed either. False, with nothing left at target,
// where the volume or the file allows none (another volume, no hard links, a link refused).
bool makeSecondName(const QString &source, const QString &target);

// Puts a second name of the file at source at target where the volume allows one (the same
// volume, one that has hard links, a link the system permits), else a copy with its whole mode
// and owner; what lay at target is removed first, not followed. The second name shares the file: it
// must never be written through, and the file at source must from then on only be replaced by a
// rename, never written in place. linked (when not null) says which it was. False, with the
// copy's reason, when neither works; nothing is then left at target.
bool linkOrCopyFile(const QString &source, const QString &target, QString *reason,
                    bool *linked = nullptr);

#endif // FS_SECONDNAME_H
