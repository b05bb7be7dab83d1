#include "updateinifile.h"

#include "fs/confinement.h"
#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "fs/filetree.h"
#include "fs/folders.h"
#include "fs/ownfile.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"
#include "updateinidata.h"
#include "updateinilexer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace {

// The file a change at path writes, and what it holds now.
struct Target
{
    bool exists = false;
    bool viaLink = false;
    QString destination;
    QByteArray bytes;
    struct stat info;
};

// What lies at a path instead of a regular file; for a folder the system's own words, as a
// write would have given them.
QString notRegularText(mode_t mode)
{
    return S_ISDIR(mode) ? systemErrorText(EISDIR) : nonRegularFileText(mode);
}

QString linkText(const QString &destination)
{
    return QStringLiteral("it is a symbolic link to '%1'").arg(destination);
}

bool inspect(const QString &path, Target *target, QString *why)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat own;
    if (::lstat(name.constData(), &own) != 0) {
        if (errno != ENOENT) {
            *why = systemErrorText(errno);
            return false;
        }
        target->destination = path;
        return true;
    }
    target->destination = path;
    if (S_ISLNK(own.st_mode)) {
        // Where the file's links may lead: the bundle's Contents folder, or for the copy in a
        // session folder, that folder.
        const QString root = PathConfinement::contentsFolderOf(path);
        const QString resolved = PathConfinement::resolvedLocation(path, true);
        if (resolved.isEmpty()) {
            *why = QStringLiteral("it is a symbolic link that cannot be followed");
            return false;
        }
        if (!PathConfinement::staysInside(root, path, true)) {
            *why = linkText(resolved)
                + QStringLiteral(", outside '%1'")
                      .arg(PathConfinement::resolvedLocation(root, true));
            return false;
        }
        struct stat linked;
        if (::lstat(QFile::encodeName(resolved).constData(), &linked) != 0) {
            const int error = errno;
            *why = linkText(resolved) + QStringLiteral(": ") + systemErrorText(error);
            return false;
        }
        if (!S_ISREG(linked.st_mode)) {
            *why = linkText(resolved) + QStringLiteral(": ") + notRegularText(linked.st_mode);
            return false;
        }
        target->destination = resolved;
        target->viaLink = true;
    } else if (!S_ISREG(own.st_mode)) {
        // Not opened at all: a FIFO would block, a device would be read.
        *why = notRegularText(own.st_mode);
        return false;
    }
    if (!readRegularFile(target->destination, UpdateIniFile::maxFileSize, &target->bytes, why,
                         O_NOFOLLOW, &target->info))
        return false;
    // Replacing it through its folder would not ask the file: ask it first.
    FileIdentity asked;
    if (!mayWrite(target->destination, &asked, why))
        return false;
    if (asked != FileIdentity::of(target->info)) {
        *why = QStringLiteral("the file was replaced while it was read");
        return false;
    }
    target->exists = true;
    return true;
}

// The copy QSettings reads to check new bytes: beside the file, under a name of its own (not
// the scratch name the new file is written under).
QString readingCopyPathOf(const QString &destination)
{
    return destination + QStringLiteral("_reading_");
}

// closed (bytes with closed section lines) in a new file at path that no one else can have
// opened, for QSettings to read and then removed: written in place, never moved to a name of the
// user's, so no scratch file. stamp, when not null, gives the file its time. A failed copy is
// removed.
bool writeReadableCopy(const QString &path, const QByteArray &closed, const struct timespec *stamp,
                       QString *why)
{
    Descriptor fd(createFileExclusively(path));
    if (!fd.isOpen()) {
        SystemError::reportErrno(why, errno);
        return false;
    }
    bool ok = writeAll(fd.get(), closed.constData(), closed.size())
        && (!stamp || ::futimens(fd.get(), stamp) == 0);
    int error = ok ? 0 : errno;
    if (!fd.close() && ok) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        removeName(path);
        SystemError::reportErrno(why, error);
    }
    return ok;
}

// QSettings keeps what it read of a file and reads it again only when its size or time has
// changed; so each reading gets a time of its own. Closed section lines keep QSettings' reading
// of the copy linear.
bool readThroughQSettings(const QString &path, const QString &folder, const QByteArray &bytes,
                          UpdateIniChecks::Reading *reading, QString *why)
{
    *reading = UpdateIniChecks::Reading();
    if (bytes.isEmpty())
        return true;
    // As QSettings did, a missing folder is made.
    if (!makeFolderPath(folder, mode_t(0777) & ~UpdateIniFile::currentUmask(), why))
        return false;
    static std::atomic<long> readings {0};
    struct timespec times[2];
    times[0].tv_sec = time_t(++readings);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (!writeReadableCopy(path, UpdateIniLexer::withClosedSections(bytes), times, why))
        return false;
    *reading = UpdateIniChecks::readingOf(path);
    removeName(path);
    return true;
}

} // namespace

namespace UpdateIniFile {

mode_t currentUmask()
{
#ifdef __linux__
    QByteArray status;
    if (readRegularFile(QStringLiteral("/proc/self/status"), 1 << 16, &status)) {
        for (const QByteArray &line : status.split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(mask & 0777);
        }
    }
#endif
    // macOS (and a Linux without /proc) can only tell it by setting it; the pair leaves it as
    // it was, though another thread creating a file in between would get 077.
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}

bool read(const QString &path, QByteArray *bytes, QString *why)
{
    return readRegularFile(path, maxFileSize, bytes, why);
}

ReadableCopy::ReadableCopy(const QString &path)
    : m_path(path)
{
    QByteArray bytes;
    // A file that cannot be read so is left to QSettings as it stands, as is a larger one.
    if (read(path, &bytes, nullptr)) {
        ReadableCopy copy(path, bytes);
        qSwap(m_path, copy.m_path);
        qSwap(m_folder, copy.m_folder);
    }
}

ReadableCopy::ReadableCopy(const QString &path, const QByteArray &bytes)
    : m_path(path)
{
    const QByteArray closed = UpdateIniLexer::withClosedSections(bytes);
    if (closed == bytes)
        return;
    // A private folder, so that a read touches nothing of the user's.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/qvx_ini_XXXXXX"));
    if (!folder.isValid())
        return;
    const QString copy = UpdateIniData::pathIn(folder.path());
    if (writeReadableCopy(copy, closed, nullptr, nullptr)) {
        folder.setAutoRemove(false);
        m_folder = folder.path();
        m_path = copy;
    }
}

ReadableCopy::~ReadableCopy()
{
    if (!m_folder.isEmpty())
        removeTree(m_folder);
}

bool readRecord(const QString &path, const QByteArray &bytes, Record *record)
{
    const ReadableCopy readable(path, bytes);
    return UpdateIniChecks::readRecord(readable.path(), record);
}

bool change(const QString &path, const Edit &edit, const Check &check, QString *reason)
{
    Target target;
    QString why;
    if (!inspect(path, &target, &why)) {
        SystemError::report(reason, why);
        return false;
    }
    QByteArray after;
    bool remove = false;
    if (!edit(target.bytes, target.exists, &after, &remove, &why)) {
        SystemError::report(reason, why);
        return false;
    }
    if (remove)
        after.clear();
    if (target.exists ? after == target.bytes && !remove : after.isEmpty())
        return true;
    const QString folder = QFileInfo(target.destination).absolutePath();
    if (remove) {
        if (!target.exists)
            return true;
        // A link is left leading to a file.
        if (!target.viaLink) {
            if (!removeName(target.destination, reason))
                return false;
            syncFolder(folder);
            return true;
        }
    }
    // The updater refuses to read a larger file, so the record could never be dropped again.
    if (after.size() > maxFileSize) {
        SystemError::report(
            reason, QStringLiteral("the file would be larger than %1 bytes").arg(maxFileSize));
        return false;
    }
    const QString readingPath = readingCopyPathOf(target.destination);
    const UpdateIniChecks::Reader read
        = [&readingPath, &folder](const QByteArray &bytes, UpdateIniChecks::Reading *reading,
                                  QString *whyNot) {
              return readThroughQSettings(readingPath, folder, bytes, reading, whyNot);
          };
    if (!check(target.bytes, after, read, &why)) {
        SystemError::report(reason, why);
        return false;
    }
    // As QSettings did, a missing folder is made.
    if (!target.exists && !makeFolderPath(folder, mode_t(0777) & ~currentUmask(), reason))
        return false;
    // A new file gets what QSettings would have given it.
    FileModes::Whole whenNew;
    whenNew.mode = mode_t(0666) & ~currentUmask();
    WholeFile file(target.destination, WholeFile::ReplaceThroughLink, whenNew);
    if (!file.writeThroughDescriptor(
            [&after](int fd, QString *whyNot) { return writeContent(after, fd, whyNot); }, reason))
        return false;
    syncFolder(folder);
    return true;
}

void removeLeftoverScratch(const QString &path)
{
    const auto removeBeside = [](const QString &destination) {
        WholeFile::removeLeftoverOf(destination);
        clearName(readingCopyPathOf(destination));
    };
    removeBeside(path);
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode)
        && PathConfinement::staysInside(PathConfinement::contentsFolderOf(path), path, true)) {
        const QString resolved = PathConfinement::resolvedLocation(path, true);
        if (!resolved.isEmpty())
            removeBeside(resolved);
    }
}

} // namespace UpdateIniFile
