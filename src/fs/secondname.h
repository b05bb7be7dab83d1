// Keeping a file's content under another name, the same file without a copy.
#ifndef FS_SECONDNAME_H
#define FS_SECONDNAME_H

#include <QString>

// A second name of the plain file at source at target; what lay at target is removed first, not
// followed, and a link at source is not followed either. False, with nothing left at target,
// where the volume or the file allows none (another volume, no hard links, a link refused).
bool makeSecondName(const QString &source, const QString &target);

#endif // FS_SECONDNAME_H
