// Writing a file whole: the new content goes into a scratch file beside the target, made
// exclusively and written through the descriptor that made it; it gets every byte on the disk
// and its mode before it takes the target's name in one step. A failed or interrupted write
// never leaves a half-written target, and a target that existed stays as it was.
#ifndef FS_WHOLEFILE_H
#define FS_WHOLEFILE_H

#include "fs/filemodes.h"
#include "fs/ownfile.h"

#include <QString>

#include <functional>

#include <sys/types.h>

class WholeFile
{
public:
    enum Kind {
        // A link at the target is followed to the file it leads to, whose whole mode and owner
        // the new content keeps; a target missing when the write starts is new, and never
        // replaces what takes its name meanwhile.
        ReplaceThroughLink,
        // Whatever lies at the target, a link too, is replaced by the new file.
        Replace,
        // The name must not be taken: what takes it meanwhile is never replaced (EEXIST).
        New
    };

    // modeWhenNew: what the file gets when it replaces no regular file of ours (for New, always).
    WholeFile(const QString &target, Kind kind, const FileModes::Whole &modeWhenNew);
    // Dropped without commit: the scratch file goes.
    ~WholeFile();
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    // Makes the scratch file: whatever lay at its name (a link, a file) is removed, not
    // followed, and a new empty file of ours is created there. False with *reason.
    bool open(QString *reason);
    // Open for writing until commit; -1 after closeForWriterByName.
    int fd() const { return m_fd; }
    // For a writer that takes only a name: it opens scratchPath() itself, and commit moves the
    // file only while it is still the plain file of ours it was made as.
    void closeForWriterByName();
    const QString &scratchPath() const { return m_scratch; }
    // The name the content takes: the target, or the file a link there leads to.
    const QString &destination() const { return m_destination; }

    // Gives the mode, syncs and closes the scratch file, for a caller that tells a failure to
    // write (a full disk shows here) from one to move. False with *reason and the scratch file
    // gone.
    bool seal(QString *reason);
    // Seals the file unless that is done, then moves it in. False with *reason, the scratch file
    // gone and the target as it was. written gets the file now at the destination.
    bool commit(QString *reason, FileIdentity *written = nullptr);
    // Removes the scratch file now.
    void discard();

    // The scratch name of path, and a leftover there of an earlier run removed (never a
    // folder, and a link there is removed, not followed).
    static QString scratchPathOf(const QString &path);
    static void removeLeftoverOf(const QString &path);

    // A file that replaces no regular file and whose content is a program (by its first bytes)
    // gets the executable mode instead of modeWhenNew, before it takes its name: a run cut off
    // right after the move must not leave a program that cannot run.
    void makeNewProgramsExecutable() { m_newProgramsExecutable = true; }

private:
    bool finish(QString *reason);

    QString m_destination;
    QString m_scratch;
    Kind m_kind;
    FileModes::Whole m_whole;
    bool m_isNew = false;
    // No regular file is replaced: the mode is modeWhenNew's, or a new program's.
    bool m_replacesNoFile = true;
    bool m_newProgramsExecutable = false;
    bool m_made = false;
    bool m_sealed = false;
    FileIdentity m_sealedFile;
    int m_fd = -1;
};

// For tests: called on the writing thread with the name a finished scratch file is about to be
// moved to. Empty by default.
void setScratchMoveHook(const std::function<void(const QString &destination)> &hook);

// Writes the new content of a file under the name it is given. On failure it may say why in
// reason (never null).
using ScratchWriter = std::function<bool(const QString &scratch, QString *reason)>;
// Writes the new content through fd, the descriptor that created the scratch file, so nothing put
// at its name meanwhile is written. On failure it says why in reason (never null).
using ScratchFiller = std::function<bool(int fd, QString *reason)>;

// A whole write of target (ReplaceThroughLink) by one writer. A new target gets the bundle's
// mode for new files, or modeWhenNew. On failure reason (when not null) gets the system's words
// for what failed, or the writer's own. written (when not null) gets the file put at target.
bool writeFileThroughScratch(const QString &target, const ScratchWriter &write, QString *reason,
                             FileIdentity *written = nullptr);
bool writeFileThroughScratch(const QString &target, const ScratchFiller &fill, QString *reason,
                             FileIdentity *written = nullptr);
bool writeFileThroughScratch(const QString &target, const ScratchFiller &fill, QString *reason,
                             mode_t modeWhenNew);
// As above, for a name that must not be taken (New), with whole as the mode.
bool writeNewFileThroughScratch(const QString &target, const ScratchFiller &fill,
                                const FileModes::Whole &whole, QString *reason = nullptr);

// The scratch name a new content of target is written under: beside the file a link at target
// points to, since the move over it must replace that file and not the link.
QString scratchPathFor(const QString &target);

// For a filler: copies the content of source through fd; bytes as the content.
bool copyIntoScratch(const QString &source, int fd, QString *reason);
bool writeIntoScratch(const QByteArray &bytes, int fd, QString *reason);
// For a writer that is given only the name: as above, into the empty file of ours that the
// scratch name must still be (a link or a second name put in its place is refused, not written).
bool copyIntoScratch(const QString &source, const QString &scratch, QString *reason = nullptr);
bool writeIntoScratch(const QByteArray &bytes, const QString &scratch, QString *reason = nullptr);

// Copies source to a new file at target that has source's whole mode and owner before it takes
// the name; whatever lay at target is removed first, never followed. False with *reason, and
// nothing left at target.
bool copyToNewFileWithWholeModeOf(const QString &source, const QString &target, QString *reason);

// The file a whole write of target (ReplaceThroughLink) gives the new content: the target, or the
// file a link there leads to.
QString destinationOfWriteTo(const QString &target);

// Writes bytes whole as a new file of ours at path with mode. Whatever lay there (a link, a FIFO,
// an older file) is removed first, never written through, so that a failed write leaves nothing
// at path. False with *reason (when not null) saying why.
bool writeFreshFile(const QString &path, const QByteArray &bytes, mode_t mode,
                    QString *reason = nullptr);

#endif // FS_WHOLEFILE_H
