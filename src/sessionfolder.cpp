#include "sessionfolder.h"

#include "fs/folders.h"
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

bool SessionFolder::makePath(const QString &path, QString *reason)
{
    return makeFolderPath(path, S_IRWXU, reason);
}

QString SessionFolder::makeNew(const QString &tempPath, QString *reason)
{
    QString why;
    if (!makeFolderPath(tempPath, S_IRWXU, &why)) {
        // A folder above the temporary folder is named already.
        SystemError::report(reason,
                            why.startsWith(QLatin1Char('\''))
                                ? why
                                : QStringLiteral("'%1': %2").arg(tempPath, why));
        return QString();
    }
    for (int n = 0; n < kCount; ++n) {
        const QString candidate = path(tempPath, n);
        // A name that is taken, whoever took it and with whatever, is never used: a folder put
        // there by someone else must not be taken for ours.
        if (makeFolder(candidate, S_IRWXU, &why))
            return candidate;
        // Anything but a taken name fails the same way for every other name.
        if (errno != EEXIST) {
            SystemError::report(reason, QStringLiteral("'%1': %2").arg(candidate, why));
            return QString();
        }
    }
    SystemError::report(reason,
                        QStringLiteral("every name from '%1' to '%2' is taken")
                            .arg(path(tempPath, 0), path(tempPath, kCount - 1)));
    return QString();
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
