// The programs a release runs before and after installing lie in the session folder under names
// the product ini gives. Only a file there may be made executable and started: the name is
// walked one component at a time from the session folder, following neither a link nor "..".
#ifndef FS_SESSIONPROGRAM_H
#define FS_SESSIONPROGRAM_H

#include <QString>

namespace SessionProgram {

// Makes the program at name below sessionFolder ready to start and returns the path to start
// it by. Every folder on the way is a folder of ours that nobody else may write, so what the
// path leads to cannot change before the start; the program is a plain file of ours (regular,
// one name) and gets its owner's execute bit through the descriptor that was checked. Empty,
// with *why (when not null) naming the path and saying why, when any of this does not hold.
QString prepare(const QString &sessionFolder, const QString &name, QString *why = nullptr);

} // namespace SessionProgram

#endif // FS_SESSIONPROGRAM_H
