/*
 * Makes, reads and replaces symbolic links, with one test hook called just before each make or
 * move. replaceWithSymlink clears the scratch name beside linkPath, makes the link there through
 * makeSymlink, then renames it over linkPath; a failed rename clears the scratch name again and
 * reports the errno it saved.
 */
#include "fs/symlink.h"

#include "fs/filetree.h"
#include "fs/stephook.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdio>

#include <unistd.h>

namespace {

StepHook &step()
{
    // One hook for the whole process, made on first use.
    static StepHook hook;
    return hook;
}

} // namespace

void setSymlinkStepHook(const std::function<void(const char *step, const QString &path)> &hook)
{
    step().set(hook);
}

bool makeSymlink(const QString &target, const QString &linkPath)
{
    if (target.isEmpty() || linkPath.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    step()("make link", linkPath);
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData())
        == 0;
}

bool readSymlink(const QString &path, QByteArray *text)
{
    // One byte beyond PATH_MAX: readlink cuts a longer text without saying so, so a result that
    // fills the buffer is taken as too long.
    QByteArray buffer(PATH_MAX + 1, '\0');
    const ssize_t n
        = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    if (n < 0)
        return false;
    if (n >= buffer.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    *text = buffer.left(int(n));
    return true;
}

bool symlinkLeadsTo(const QString &linkPath, const QString &target)
{
    QByteArray text;
    return readSymlink(linkPath, &text) && text == QFile::encodeName(target);
}

bool replaceWithSymlink(const QString &target, const QString &linkPath, QString *reason)
{
    const QString scratch = WholeFile::scratchPathOf(linkPath);
    if (!clearName(scratch, reason))
        return false;
    if (!makeSymlink(target, scratch)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    step()("move link", linkPath);
    // rename(2) replaces what lies at the name in one step.
    if (std::rename(QFile::encodeName(scratch).constData(), QFile::encodeName(linkPath).constData())
        == 0)
        return true;
    // Saved first, because clearName may change errno.
    const int error = errno;
    clearName(scratch);
    SystemError::reportErrno(reason, error);
    return false;
}
