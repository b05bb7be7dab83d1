#include "fs/wholefile.h"

#include "fs/confinement.h"
#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "fs/filetree.h"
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

std::function<void(const QString &)> &scratchMoveHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

WholeFile::WholeFile(const QString &target, Kind kind, const FileModes::Whole &modeWhenNew)
    : m_destination(kind == ReplaceThroughLink ? destinationOf(target) : target)
    , m_scratch(scratchPathOf(m_destination))
    , m_kind(kind)
    , m_modeWhenNew(modeWhenNew)
    , m_whole(modeWhenNew)
{ }

WholeFile::~WholeFile()
{
    discard();
}

QString WholeFile::destinationOf(const QString &target)
{
    // Writing into a linked file changes the file it points to; so does the move over it. A link
    // that leads nowhere (dangling, or round a loop) is replaced itself.
    const QFileInfo info(target);
    if (!info.isSymLink() || !info.exists())
        return target;
    const QString location = PathConfinement::resolvedLocation(target, true);
    // A link text that does not survive decoding: the system's own answer, as ever.
    return location.isEmpty() ? info.canonicalFilePath() : location;
}

QString WholeFile::scratchPathOf(const QString &path)
{
    return path + QLatin1String(scratchSuffix);
}

void WholeFile::removeLeftoverOf(const QString &path)
{
    const QString leftover = scratchPathOf(path);
    struct stat info;
    if (::lstat(QFile::encodeName(leftover).constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return;
    qDebug() << "Removing leftover" << leftover;
    clearName(leftover);
}

bool WholeFile::open(QString *reason)
{
    // A second open starts over: the first file and its descriptor must not stay behind.
    discard();
    m_whole = m_modeWhenNew;
    m_replacesNoFile = true;
    if (m_kind == ReplaceThroughLink) {
        struct stat replaced;
        m_isNew = ::lstat(QFile::encodeName(m_destination).constData(), &replaced) != 0
            && errno == ENOENT;
    } else {
        m_isNew = m_kind == New;
    }
    // A replaced file keeps its whole mode and owner, as it would when written in place; a new
    // one does not depend on the umask.
    const QString modeSource = !m_modeSource.isEmpty()
        ? m_modeSource
        : (m_kind == ReplaceThroughLink ? m_destination : QString());
    struct stat replaced;
    if (!modeSource.isEmpty() && ::stat(QFile::encodeName(modeSource).constData(), &replaced) == 0
        && S_ISREG(replaced.st_mode)) {
        m_replacesNoFile = false;
        m_whole = FileModes::wholeOf(replaced);
    }
    const QString fixedName = scratchPathOf(m_destination);
    m_fd = m_unguessable ? createFileUnguessably(fixedName, &m_scratch)
                         : createFileExclusively(fixedName);
    struct stat made;
    if (m_fd < 0 || ::fstat(m_fd, &made) != 0) {
        const int error = errno;
        qDebug() << "WholeFile: could not create a scratch file for" << m_destination
                 << systemErrorText(error);
        if (m_fd >= 0)
            m_made = true;
        discard();
        SystemError::reportErrno(reason, error);
        return false;
    }
    m_madeFile = FileIdentity::of(made);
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
        clearName(m_scratch);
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
        // The writer opened the file by its name: it must still be the one made by open.
        QString why;
        fd.reset(openPlainFileOfOurs(m_scratch, &made, &why));
        if (fd.isOpen() && FileIdentity::of(made) != m_madeFile) {
            fd.reset();
            why = QStringLiteral("it is another file than the one made");
        }
        if (!fd.isOpen()) {
            qDebug() << "WholeFile: refusing" << m_scratch << why;
            SystemError::report(reason, notOursText());
            return false;
        }
    }
    if (FileIdentity::at(m_scratch) != m_madeFile) {
        SystemError::report(reason, notOursText());
        return false;
    }
    // The scratch file is still the one made here (checked above); the descriptor may be
    // write-only, so its first bytes are read by name.
    FileModes::Whole whole = m_whole;
    if (m_newProgramsExecutable && m_replacesNoFile && ProgramContent::fileIsProgram(m_scratch))
        whole.mode = FileModes::modeOf(FileModes::executable);
    if (m_executable)
        whole.mode = FileModes::executableModeOf(whole.mode);
    if (!FileModes::give(fd.get(), whole)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    if (!syncAndClose(fd.release(), reason))
        return false;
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
        *written = m_madeFile;
    return true;
}

bool WholeFile::produce(const std::function<bool(QString *why)> &content, QString *reason,
                        FileIdentity *written)
{
    if (!open(reason))
        return false;
    QString why;
    if (!content(&why)) {
        discard();
        SystemError::report(
            reason, why.isEmpty() ? QStringLiteral("the file was not written completely") : why);
        return false;
    }
    return commit(reason, written);
}

bool WholeFile::writeThroughDescriptor(const ScratchFiller &fill, QString *reason,
                                       FileIdentity *written)
{
    return produce([&](QString *why) { return fill(m_fd, why); }, reason, written);
}

bool WholeFile::writeByName(const ScratchWriter &write, QString *reason, FileIdentity *written)
{
    return produce(
        [&](QString *why) {
            closeForWriterByName();
            return write(m_scratch, why);
        },
        reason, written);
}

void setScratchMoveHook(const std::function<void(const QString &destination)> &hook)
{
    scratchMoveHook() = hook;
}

bool writeFreshFile(const QString &path, const QByteArray &bytes, mode_t mode, QString *reason)
{
    if (!clearName(path, reason))
        return false;
    FileModes::Whole whole;
    whole.mode = mode;
    WholeFile file(path, WholeFile::New, whole);
    file.makeScratchNameUnguessable();
    return file.writeThroughDescriptor(
        [&bytes](int fd, QString *why) { return writeContent(bytes, fd, why); }, reason);
}

bool copyToFreshFile(const QString &source, const QString &path, QString *reason, bool executable)
{
    struct stat info;
    if (::stat(QFile::encodeName(source).constData(), &info) != 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    if (!clearName(path, reason))
        return false;
    return copyWholeFile(source, info, path, WholeFile::New, reason, nullptr, executable);
}

bool copyWholeFile(const QString &source, const struct stat &info, const QString &target,
                   WholeFile::Kind kind, QString *reason,
                   const std::function<bool(QString *why)> &beforeMove, bool executable)
{
    WholeFile copy(target, kind, FileModes::wholeOf(info));
    if (executable)
        copy.makeExecutable();
    if (!copy.open(reason))
        return false;
    if (!copyContentAndTimes(source, info, copy.fd(), reason)) {
        copy.discard();
        return false;
    }
    if (!copy.seal(reason))
        return false;
    if (beforeMove && !beforeMove(reason)) {
        copy.discard();
        return false;
    }
    return copy.commit(reason);
}
