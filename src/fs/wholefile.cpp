#include "fs/wholefile.h"

#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "fs/noreplacemove.h"
#include "fs/programcontent.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char scratchSuffix[] = "_part_";

// Writing into a linked file changes the file it points to; so does the move over it.
QString destinationOf(const QString &target)
{
    const QFileInfo info(target);
    return info.isSymLink() && info.exists() ? info.canonicalFilePath() : target;
}

std::function<void(const QString &)> &scratchMoveHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

FileModes::Whole wholeWithMode(mode_t mode)
{
    FileModes::Whole whole;
    whole.mode = mode;
    return whole;
}

} // namespace

WholeFile::WholeFile(const QString &target, Kind kind, const FileModes::Whole &modeWhenNew)
    : m_destination(kind == ReplaceThroughLink ? destinationOf(target) : target)
    , m_scratch(scratchPathOf(m_destination))
    , m_kind(kind)
    , m_whole(modeWhenNew)
{ }

WholeFile::~WholeFile()
{
    discard();
}

QString WholeFile::scratchPathOf(const QString &path)
{
    return path + QLatin1String(scratchSuffix);
}

void WholeFile::removeLeftoverOf(const QString &path)
{
    const QString leftover = scratchPathOf(path);
    const QByteArray name = QFile::encodeName(leftover);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return;
    qDebug() << "Removing leftover" << leftover;
    ::unlink(name.constData());
}

bool WholeFile::open(QString *reason)
{
    if (m_kind == ReplaceThroughLink) {
        // A replaced file keeps its whole mode and owner, as it would when written in place; a
        // new one does not depend on the umask.
        const QByteArray name = QFile::encodeName(m_destination);
        struct stat replaced;
        m_isNew = ::lstat(name.constData(), &replaced) != 0 && errno == ENOENT;
        m_replacesNoFile = ::stat(name.constData(), &replaced) != 0 || !S_ISREG(replaced.st_mode);
        if (!m_replacesNoFile)
            m_whole = FileModes::wholeOf(replaced);
    } else {
        m_isNew = m_kind == New;
    }
    m_fd = createFileExclusively(m_scratch);
    if (m_fd < 0) {
        SystemError::reportErrno(reason, errno);
        qDebug() << "WholeFile: could not create" << m_scratch;
        return false;
    }
    m_made = true;
    return true;
}

void WholeFile::closeForWriterByName()
{
    Descriptor(m_fd).reset();
    m_fd = -1;
}

void WholeFile::discard()
{
    Descriptor(m_fd).reset();
    m_fd = -1;
    if (m_made)
        QFile::remove(m_scratch);
    m_made = false;
    m_sealed = false;
}

// Only the file we wrote goes on, with its mode and every byte on the disk: not one that took
// the scratch name meanwhile.
bool WholeFile::finish(QString *reason)
{
    Descriptor fd(m_fd);
    m_fd = -1;
    struct stat made;
    if (fd.isOpen()) {
        if (::fstat(fd.get(), &made) != 0) {
            SystemError::reportErrno(reason, errno);
            return false;
        }
    } else {
        // The writer opened the file by its name: it must still be the one made here.
        fd.reset(openPlainFileOfOurs(m_scratch, &made, reason));
        if (!fd.isOpen())
            return false;
    }
    if (FileIdentity::at(m_scratch) != FileIdentity::of(made)) {
        SystemError::report(reason, notOursText());
        return false;
    }
    // The scratch file is still the one made here (checked above); the descriptor may be
    // write-only, so its first bytes are read by name.
    if (m_newProgramsExecutable && m_replacesNoFile && ProgramContent::fileIsProgram(m_scratch))
        m_whole.mode = FileModes::modeOf(FileModes::executable);
    if (!FileModes::give(fd.get(), m_whole)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    if (!syncAndClose(fd.release(), reason))
        return false;
    m_sealedFile = FileIdentity::of(made);
    m_sealed = true;
    return true;
}

bool WholeFile::seal(QString *reason)
{
    if (!m_made) {
        SystemError::reportErrno(reason, EBADF);
        return false;
    }
    if (m_sealed)
        return true;
    if (!finish(reason)) {
        discard();
        return false;
    }
    return true;
}

bool WholeFile::commit(QString *reason, FileIdentity *written)
{
    if (!seal(reason))
        return false;
    if (scratchMoveHook())
        scratchMoveHook()(m_destination);
    // rename replaces an existing file in one step; QFile::rename would refuse. A new file
    // replaces nothing: what took its name meanwhile is someone else's.
    int error = 0;
    if (m_isNew)
        error = renameWithoutReplacing(m_scratch, m_destination);
    else if (std::rename(QFile::encodeName(m_scratch).constData(),
                         QFile::encodeName(m_destination).constData())
             != 0)
        error = errno;
    if (error != 0) {
        SystemError::reportErrno(reason, error);
        qDebug() << "WholeFile: could not move" << m_scratch << "to" << m_destination;
        discard();
        return false;
    }
    m_made = false;
    if (written)
        *written = m_sealedFile;
    return true;
}

void setScratchMoveHook(const std::function<void(const QString &destination)> &hook)
{
    scratchMoveHook() = hook;
}

QString scratchPathFor(const QString &target)
{
    return WholeFile::scratchPathOf(destinationOf(target));
}

namespace {

// A writer's failure that says nothing still fails with a reason of its own.
bool run(WholeFile &file, const std::function<bool(QString *why)> &produce, QString *reason,
         FileIdentity *written)
{
    if (!file.open(reason))
        return false;
    QString why;
    if (!produce(&why)) {
        file.discard();
        SystemError::report(reason, why);
        return false;
    }
    return file.commit(reason, written);
}

bool fillWhole(WholeFile &file, const ScratchFiller &fill, QString *reason, FileIdentity *written)
{
    return run(
        file, [&](QString *why) { return fill(file.fd(), why); }, reason, written);
}

FileModes::Whole newFileMode()
{
    return wholeWithMode(FileModes::modeOf(FileModes::newFile));
}

} // namespace

bool writeFileThroughScratch(const QString &target, const ScratchWriter &write, QString *reason,
                             FileIdentity *written)
{
    WholeFile file(target, WholeFile::ReplaceThroughLink, newFileMode());
    file.makeNewProgramsExecutable();
    return run(
        file,
        [&](QString *why) {
            file.closeForWriterByName();
            return write(file.scratchPath(), why);
        },
        reason, written);
}

bool writeFileThroughScratch(const QString &target, const ScratchFiller &fill, QString *reason,
                             FileIdentity *written)
{
    WholeFile file(target, WholeFile::ReplaceThroughLink, newFileMode());
    file.makeNewProgramsExecutable();
    return fillWhole(file, fill, reason, written);
}

bool writeFileThroughScratch(const QString &target, const ScratchFiller &fill, QString *reason,
                             mode_t modeWhenNew)
{
    WholeFile file(target, WholeFile::ReplaceThroughLink, wholeWithMode(modeWhenNew));
    return fillWhole(file, fill, reason, nullptr);
}

bool writeNewFileThroughScratch(const QString &target, const ScratchFiller &fill,
                                const FileModes::Whole &whole, QString *reason)
{
    WholeFile file(target, WholeFile::New, whole);
    return fillWhole(file, fill, reason, nullptr);
}

bool copyIntoScratch(const QString &source, int fd, QString *reason)
{
    return copyContent(source, fd, reason);
}

bool writeIntoScratch(const QByteArray &bytes, int fd, QString *reason)
{
    return writeContent(bytes, fd, reason);
}

namespace {

// Opens the scratch file by its name for a filler, but only while it is still the empty file of
// ours it was made as: truncating on open would empty whatever a second name put there leads
// to. The close is checked.
bool fillScratchByName(const QString &scratch, const ScratchFiller &fill, QString *reason)
{
    Descriptor fd(
        ::open(QFile::encodeName(scratch).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        SystemError::report(reason, errno == ELOOP ? notOursText() : systemErrorText(errno));
        return false;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !isPlainFileOfOurs(info) || info.st_size != 0) {
        SystemError::report(reason, notOursText());
        return false;
    }
    QString why;
    if (!fill(fd.get(), &why)) {
        SystemError::report(reason, why);
        return false;
    }
    if (!fd.close()) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    return true;
}

} // namespace

bool copyIntoScratch(const QString &source, const QString &scratch, QString *reason)
{
    return fillScratchByName(
        scratch, [&](int fd, QString *why) { return copyContent(source, fd, why); }, reason);
}

bool writeIntoScratch(const QByteArray &bytes, const QString &scratch, QString *reason)
{
    return fillScratchByName(
        scratch, [&](int fd, QString *why) { return writeContent(bytes, fd, why); }, reason);
}

bool writeFreshFile(const QString &path, const QByteArray &bytes, mode_t mode, QString *reason)
{
    if (!removeWhateverIsAt(path)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    return writeNewFileThroughScratch(
        path, [&bytes](int fd, QString *why) { return writeContent(bytes, fd, why); },
        wholeWithMode(mode), reason);
}

bool copyToNewFileWithWholeModeOf(const QString &source, const QString &target, QString *reason)
{
    FileModes::Whole whole;
    if (!FileModes::wholeOf(source, &whole) || !removeWhateverIsAt(target)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    return writeNewFileThroughScratch(target, ScratchFiller([&source](int fd, QString *why) {
                                          return copyIntoScratch(source, fd, why);
                                      }),
                                      whole, reason);
}

QString destinationOfWriteTo(const QString &target)
{
    return destinationOf(target);
}
