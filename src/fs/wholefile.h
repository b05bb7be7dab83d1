// Writing a file whole: the new content goes into a scratch file beside the target, made
// exclusively and written through the descriptor that made it; it gets every byte on the disk
// and its mode before it takes the target's name in one step. A failed or interrupted write
// never leaves a half-written target, and a target that existed stays as it was.
#ifndef FS_WHOLEFILE_H
#define FS_WHOLEFILE_H

#include "fs/filemodes.h"
#include "fs/ownfile.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

// Writes the new content through fd, the descriptor that created the scratch file, so nothing put
// at its name meanwhile is written. On failure it says why in reason (never null).
using ScratchFiller = std::function<bool(int fd, QString *reason)>;
// For a writer that takes only a name (the patch engine, the decompressor): writes the new
// content under the scratch name it is given. On failure it may say why in reason (never null).
using ScratchWriter = std::function<bool(const QString &scratch, QString *reason)>;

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

    // modeWhenNew: the mode and owner the file gets, but for ReplaceThroughLink when it replaces a
    // regular file, whose whole mode and owner it takes then.
    WholeFile(const QString &target, Kind kind, const FileModes::Whole &modeWhenNew);
    // Dropped without commit: the scratch file goes.
    ~WholeFile();
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    // The scratch file gets a name no one can guess (the target's scratch name and random
    // letters), made without removing anything: for a folder others may write, where a file of
    // theirs at a fixed scratch name would stop the write. Call before open.
    void makeScratchNameUnguessable() { m_unguessable = true; }
    // A file that replaces no regular file and whose content is a program (by its first bytes)
    // gets the executable mode instead of modeWhenNew, before it takes its name: a run cut off
    // right after the move must not leave a program that cannot run.
    void makeNewProgramsExecutable() { m_newProgramsExecutable = true; }
    // The file is a program or a library by a rule of the caller's: it gets the executable form
    // of its mode (FileModes::executableModeOf) before it takes its name, so that no moment
    // shows it under its name without its execute bits.
    void makeExecutable() { m_executable = true; }
    // The file stands in for the one at path (a link followed), not for what lies at the target:
    // it gets that one's whole mode and owner as if it replaced it, or modeWhenNew (or a new
    // program's mode) when there is no regular file there. Call before open.
    void takeModeOf(const QString &path) { m_modeSource = path; }

    // Makes the scratch file, a new empty file of ours: at the fixed scratch name, whatever lay
    // there (a link, a FIFO, a file) removed first and not followed (a folder there fails it);
    // or at a new unguessable name, where nothing is removed. Called again, it starts over: the
    // first scratch file goes, and the mode is chosen anew. False with *reason.
    bool open(QString *reason);
    // Open for writing until commit; -1 after closeForWriterByName.
    int fd() const { return m_fd; }
    // For a writer that takes only a name: it opens scratchPath() itself, and commit moves the
    // file only while it is still the file open made, a plain file of ours.
    void closeForWriterByName();
    // Known from the start, but for an unguessable name, which open makes.
    const QString &scratchPath() const { return m_scratch; }

    // Gives the mode, syncs and closes the scratch file, for a caller that tells a failure to
    // write (a full disk shows here) from one to move. False with *reason and the scratch file
    // gone.
    bool seal(QString *reason);
    // Seals the file unless that is done, then moves it in. False with *reason, the scratch file
    // gone and the target as it was. written gets the file now at the destination.
    bool commit(QString *reason, FileIdentity *written = nullptr);
    // Removes the scratch file now.
    void discard();

    // open, fill or write, and commit in one: the content by the descriptor, or by the scratch
    // name. A filler or writer that fails without a word still fails with a reason.
    bool writeThroughDescriptor(const ScratchFiller &fill, QString *reason,
                                FileIdentity *written = nullptr);
    bool writeByName(const ScratchWriter &write, QString *reason, FileIdentity *written = nullptr);

    // The file a write of target through a link changes (ReplaceThroughLink): the target, or the
    // file a link there leads to. Its scratch file lies beside it.
    static QString destinationOf(const QString &target);
    // The fixed scratch name of path, and a leftover there of an earlier run removed (never a
    // folder, and a link there is removed, not followed).
    static QString scratchPathOf(const QString &path);
    static void removeLeftoverOf(const QString &path);

private:
    bool finish(QString *reason);
    bool produce(const std::function<bool(QString *why)> &content, QString *reason,
                 FileIdentity *written);

    QString m_destination;
    QString m_scratch;
    Kind m_kind;
    const FileModes::Whole m_modeWhenNew;
    // The whole mode the file gets, before the executable rules.
    FileModes::Whole m_whole;
    QString m_modeSource;
    bool m_isNew = false;
    // No regular file is replaced: the mode is modeWhenNew's, or a new program's.
    bool m_replacesNoFile = true;
    bool m_newProgramsExecutable = false;
    bool m_executable = false;
    bool m_unguessable = false;
    bool m_made = false;
    bool m_sealed = false;
    // The file open made: only it is moved in.
    FileIdentity m_madeFile;
    int m_fd = -1;
};

// For tests: called on the writing thread with the name a finished scratch file is about to be
// moved to. Empty by default.
void setScratchMoveHook(const std::function<void(const QString &destination)> &hook);

// The two makers of a new file at a name whatever lay there: what did (a link, a FIFO, an older
// file) is removed first, never written through, and a failed write leaves nothing at path.
// A real blocker at path (a folder, someone else's file we may not remove) fails, saying why.
// The content takes the name whole and never replaces what took it meanwhile.
//
// bytes, in a file of ours with mode: for the temporary folder others share, so its scratch
// name is unguessable.
bool writeFreshFile(const QString &path, const QByteArray &bytes, mode_t mode,
                    QString *reason = nullptr);
// A copy of source with its whole mode, owner and times, for the bundle and the session folder,
// so its scratch name is the fixed one a later run sweeps.
// With executable, the copy gets the executable form of that mode before it takes its name.
bool copyToFreshFile(const QString &source, const QString &path, QString *reason = nullptr,
                     bool executable = false);

// The one copy that stands in for a file: the bytes of source (info, its stat), all twelve mode
// bits, owner and times, written under target's fixed scratch name and moved to target whole
// once beforeMove (when given) agrees: over what lies there (Replace), or only into a free name
// (New: what takes it meanwhile is never replaced). With executable, the copy gets the
// executable form of that mode first. False with *reason, the scratch file gone and target as it
// was.
bool copyWholeFile(const QString &source, const struct stat &info, const QString &target,
                   WholeFile::Kind kind, QString *reason,
                   const std::function<bool(QString *why)> &beforeMove = nullptr,
                   bool executable = false);

#endif // FS_WHOLEFILE_H
