// The modes of the files the updater writes: fixed ones for new files and programs, and for a
// file that takes another's place that one's whole mode and owner, given through a descriptor.
#ifndef FS_FILEMODES_H
#define FS_FILEMODES_H

#include <QFileDevice>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

// The modes the updater gives the files it writes into a bundle.
namespace FileModes {

// rwxr-xr-x: programs and libraries. Nobody but the owner may change the client's code.
extern const QFileDevice::Permissions executable;
// rw-r--r--: any other file that did not exist before.
extern const QFileDevice::Permissions newFile;

// The nine permission bits of permissions as a mode.
mode_t modeOf(QFileDevice::Permissions permissions);

// What a file that takes another one's place must carry for the bundle to stay as it was: all
// twelve mode bits (set-user-ID, set-group-ID and sticky too, which Qt's permissions lack) and
// the owner, whom the set-ID bits are about. An owner or group of -1 leaves the file's own.
struct Whole
{
    mode_t mode = 0;
    uid_t owner = uid_t(-1);
    gid_t group = gid_t(-1);
};

Whole wholeOf(const struct stat &info);

// Gives the open file fd the owner and the mode of whole. The owner goes first, since a change
// of owner clears the set-ID bits. Where the process cannot give the owner or the group (only
// root may give a file away), the set-ID bit about it is dropped rather than kept for someone
// else; so is a set-group-ID or sticky bit the system refuses a user. False with errno set when
// not even the permission bits could be set.
bool give(int fd, const Whole &whole);

// Gives the file at path the whole mode of the file at replaced when there is one, else newFile.
bool giveModeForReplacing(const QString &replaced, const QString &path, QString *reason = nullptr);

// What a program or library with the mode bits mode gets: the permission bits of executable; a
// sticky bit, which it got from the file it replaced, stays. A set-user-ID or set-group-ID
// program keeps its mode and only loses write rights beyond executable: who may run it with its
// owner's or group's rights was chosen for the file it replaced, and is never widened.
mode_t executableModeOf(mode_t mode);

// Gives the file at path (a link followed) executableModeOf its mode. False with *reason (when
// not null) and errno set.
bool makeExecutable(const QString &path, QString *reason = nullptr);

// Whether the regular file at path (a link followed) has its executableModeOf already; false
// when there is none.
bool isExecutable(const QString &path);

// Adds the owner's execute bit to the regular file at path, a link there not followed, when it
// is ours; nothing else of its mode changes. Anything else at path is left as it is. False with
// *reason (when not null) only when the mode could not be given.
bool makeExecutableForOwner(const QString &path, QString *reason = nullptr);

} // namespace FileModes

#endif // FS_FILEMODES_H
