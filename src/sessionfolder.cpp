#include "sessionfolder.h"

#include "fs/ownfile.h"
#include "fs/systemerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString &namePrefix()
{
    static const QString prefix = QStringLiteral("quorvelin_temp_");
    return prefix;
}

// Only the names path() gives: the prefix and a number in plain decimal.
bool isSessionName(const QString &name)
{
    if (!name.startsWith(namePrefix()))
        return false;
    const QString number = name.mid(namePrefix().size());
    bool ok = false;
    const int n = number.toInt(&ok);
    return ok && n >= 0 && n < SessionFolder::kCount && QString::number(n) == number;
}

bool isFolder(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What keeps dir from being a session folder of ours; null when nothing does.
const char *whyNotOurs(const QString &dir)
{
    // A path with "." or ".." could name one folder here and another one once links on the
    // way are followed; the updater only ever records clean paths.
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir) || QDir::cleanPath(dir) != dir)
        return "not a clean absolute path";
    const QFileInfo info(dir);
    if (!isSessionName(info.fileName()))
        return "not named as a session folder";

    struct stat status;
    if (::lstat(QFile::encodeName(dir).constData(), &status) != 0)
        return "missing";
    if (!S_ISDIR(status.st_mode))
        return "not a real folder";
    if (status.st_uid != ::geteuid())
        return "owned by another user";

    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    if (temp.isEmpty() || parent != temp)
        return "not inside the temporary folder";
    return nullptr;
}

} // namespace

bool SessionFolder::makePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (isFolder(clean))
        return true;
    // The first missing folder from the top down, then each one below it.
    int from = 1;
    while (from <= clean.size()) {
        int slash = clean.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = clean.size();
        const QString name = clean.left(slash);
        from = slash + 1;
        if (isFolder(name))
            continue;
        // A folder made meanwhile by someone else is fine; any other failure is not.
        if (!makeFolderOfOurs(name, S_IRWXU)
            && (errno != EEXIST || !isFolder(name)))
            return false;
    }
    return isFolder(clean);
}

bool SessionFolder::makePrivate(const QString &dir)
{
    return !dir.isEmpty() && giveFolderMode(dir, S_IRWXU);
}

QString SessionFolder::path(const QString &tempPath, int n)
{
    QString base = tempPath;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + namePrefix() + QString::number(n);
}

bool SessionFolder::hasSessionName(const QString &dir)
{
    return isSessionName(QFileInfo(QDir::cleanPath(dir)).fileName());
}

bool SessionFolder::isOurs(const QString &dir, QString *reason)
{
    const char *const why = whyNotOurs(dir);
    if (!why)
        return true;
    SystemError::report(reason, QString::fromLatin1(why));
    return false;
}
