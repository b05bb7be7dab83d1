/*
 * Makes one folder with mkdir and then sets its exact mode, removing the folder again when that
 * fails; makeFolderPath walks a cleaned absolute path from the top and calls makeFolder for each
 * missing folder. A single process-wide hook, checked by stepAllowed before "mkdir" and "chmod",
 * lets tests fail either step with an errno of their choice. Every failure goes through fail,
 * which sets errno after the reason is written.
 */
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

std::function<int(const char *, const QString &)> &faultHook()
{
    // A function-local static, so the hook exists on first use and stays empty until
    // setFolderFaultHook fills it.
    static std::function<int(const char *, const QString &)> hook;
    return hook;
}

// False with errno set when the test hook fails this step.
bool stepAllowed(const char *step, const QString &path)
{
    // A hook returning EACCES for "chmod" makes this return false with errno EACCES; returning 0
    // lets the real call run.
    const int injected = faultHook() ? faultHook()(step, path) : 0;
    if (injected == 0)
        return true;
    errno = injected;
    return false;
}

bool isFolder(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Not through a link put at the name of the folder just made meanwhile.
bool giveMode(const QString &path, mode_t mode)
{
    return stepAllowed("chmod", path) && giveFolderMode(path, mode);
}

bool fail(QString *reason, const QString &text, int error)
{
    SystemError::report(reason, text);
    errno = error;
    return false;
}

} // namespace

bool makeFolder(const QString &path, mode_t mode, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return fail(reason, systemErrorText(ENOENT), ENOENT);
    // The hook is asked first, so an injected error reaches the caller through errno exactly like
    // a failed mkdir.
    if (!stepAllowed("mkdir", path) || ::mkdir(name.constData(), mode) != 0) {
        const int error = errno;
        return fail(reason, systemErrorText(error), error);
    }
    // mkdir's mode is cut by the umask, so 0777 under umask 022 gives 0755; giveMode then sets the
    // asked bits exactly.
    if (giveMode(path, mode))
        return true;
    // Saved before rmdir, which may change errno.
    const int error = errno;
    // Still empty: nothing but this call can have put anything in it yet worth keeping.
    ::rmdir(name.constData());
    return fail(reason,
                QStringLiteral("could not give it mode %1: %2")
                    .arg(QString::number(mode, 8), systemErrorText(error)),
                error);
}

bool makeFolderPath(const QString &path, mode_t mode, QString *reason)
{
    if (path.isEmpty())
        return fail(reason, systemErrorText(ENOENT), ENOENT);
    // From /home/u, "a/../b/" becomes "/home/u/b".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (isFolder(clean))
        return true;
    // The first missing folder from the top down, then each one below it.
    int from = 1;
    // For "/x/y": from 1 gives "/x" and from 3; no slash remains, so the end gives "/x/y" and from
    // 5 ends the loop. "/" is never tried.
    while (from <= clean.size()) {
        int slash = clean.indexOf(QLatin1Char('/'), from);
        if (slash < 0)
            slash = clean.size();
        const QString folder = clean.left(slash);
        from = slash + 1;
        if (isFolder(folder))
            continue;
        QString why;
        // EEXIST with a folder there means another process made it meanwhile, which counts as
        // success.
        if (!makeFolder(folder, mode, &why) && (errno != EEXIST || !isFolder(folder))) {
            const int error = errno;
            return fail(reason, folder == clean ? why : QStringLiteral("'%1': %2").arg(folder, why),
                        error);
        }
    }
    // True only when a folder really lies at path now.
    if (isFolder(clean))
        return true;
    return fail(reason, systemErrorText(ENOTDIR), ENOTDIR);
}

void setFolderFaultHook(const std::function<int(const char *step, const QString &path)> &hook)
{
    // An empty function turns injection off again.
    faultHook() = hook;
}
