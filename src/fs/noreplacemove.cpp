#include "fs/noreplacemove.h"

#include "fs/filetree.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

NoReplaceMoveCalls &testCalls()
{
    static NoReplaceMoveCalls calls;
    return calls;
}

int renameInOneStep(const QByteArray &source, const QByteArray &target)
{
    if (testCalls().oneStep)
        return testCalls().oneStep(source, target);
#if defined(__linux__)
    return ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
            == 0
        ? 0
        : errno;
#elif defined(__APPLE__)
    if (__builtin_available(macOS 10.12, *))
        return ::renamex_np(source.constData(), target.constData(), RENAME_EXCL) == 0 ? 0 : errno;
    return ENOTSUP;
#else
    Q_UNUSED(source);
    Q_UNUSED(target);
    return ENOTSUP;
#endif
}

int linkName(const QByteArray &source, const QByteArray &target)
{
    if (testCalls().link)
        return testCalls().link(source, target);
    return ::link(source.constData(), target.constData()) == 0 ? 0 : errno;
}

// What a move that must not replace does after one way of doing it failed.
enum class Next {
    Fail, // a real failure: the error is its reason
    Link, // the one-step move is not supported here
    CheckThenRename // neither is supported here: look, then rename
};

bool isUnsupported(int error)
{
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// intoItself: from is a folder and to lies inside it (EINVAL then has that cause rather than
// the flag).
Next afterOneStepMoveFailed(int error, bool intoItself)
{
    // EINVAL also stands for a flag that this file system does not know.
    if (error == EINVAL)
        return intoItself ? Next::Fail : Next::Link;
    return isUnsupported(error) ? Next::Link : Next::Fail;
}

Next afterLinkingFailed(int error)
{
    // EPERM: a file system without hard links (FAT, exFAT); SMB shares say ENOTSUP.
    return error == EPERM || isUnsupported(error) ? Next::CheckThenRename : Next::Fail;
}

// link() never replaces: a taken name fails with EEXIST. linkFailed tells which call failed.
int linkThenUnlink(const QByteArray &source, const QByteArray &target, bool *linkFailed)
{
    const int error = linkName(source, target);
    *linkFailed = error != 0;
    if (*linkFailed)
        return error;
    if (::unlink(source.constData()) != 0) {
        const int unlinkError = errno;
        ::unlink(target.constData());
        return unlinkError;
    }
    return 0;
}

// As the move was done before the system could refuse a taken name: not in one step.
int renameAfterLooking(const QByteArray &source, const QByteArray &target)
{
    struct stat info;
    if (::lstat(target.constData(), &info) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return std::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

// A folder moved to a name inside itself, which the system refuses with EINVAL too.
bool movesIntoItself(const QString &from, const QString &to)
{
    const QFileInfo source(from);
    if (!source.isDir() || source.isSymLink())
        return false;
    const QString folder = source.canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(to).absolutePath()).canonicalFilePath();
    return !folder.isEmpty() && !parent.isEmpty()
        && (parent == folder || parent.startsWith(folder + QLatin1Char('/')));
}

} // namespace

void setNoReplaceMoveCalls(const NoReplaceMoveCalls &calls)
{
    testCalls() = calls;
}

int renameWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    const int error = renameInOneStep(source, target);
    if (error == 0)
        return 0;
    if (afterOneStepMoveFailed(error, error == EINVAL && movesIntoItself(from, to)) == Next::Fail)
        return error;
    bool linkFailed = false;
    const int linkError = linkThenUnlink(source, target, &linkFailed);
    if (!linkFailed || afterLinkingFailed(linkError) == Next::Fail)
        return linkError;
    // A misjudged cause costs nothing: rename reports it again.
    return renameAfterLooking(source, target);
}

bool moveFileWithoutReplacing(const QString &from, const QString &to, QString *reason)
{
    struct stat info;
    if (::lstat(QFile::encodeName(from).constData(), &info) != 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    const int error = renameWithoutReplacing(from, to);
    if (error == 0)
        return true;
    if (error != EXDEV || !S_ISREG(info.st_mode)) {
        SystemError::reportErrno(reason, error);
        return false;
    }
    if (!copyWholeFile(from, info, to, WholeFile::New, reason))
        return false;
    if (::unlink(QFile::encodeName(from).constData()) != 0) {
        // Not moved unless the old name is gone.
        SystemError::reportErrno(reason, errno);
        removeName(to);
        return false;
    }
    return true;
}
