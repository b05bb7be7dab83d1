/*
 * Turns Qt permission sets into mode bits and gives files their modes and owners, mostly through
 * open descriptors. wholeOf takes a replaced file's mode and owner from its stat, and give puts
 * them on the new file's descriptor; giveModeForReplacing joins the two by path, with newFile when
 * nothing regular is replaced. executableModeOf works out a program's mode, which makeExecutable
 * applies and isExecutable checks.
 */
#include "fs/filemodes.h"

#include "fs/descriptor.h"
#include "fs/ownfile.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace FileModes {

const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;

const QFileDevice::Permissions newFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup
    | QFileDevice::ReadOther;

// Only the Owner, Group and Other flags are mapped; the User flags add nothing. executable gives
// 0755 and newFile 0644.
mode_t modeOf(QFileDevice::Permissions permissions)
{
    const struct
    {
        QFileDevice::Permission flag;
        mode_t bit;
    } bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR},
        {QFileDevice::ExeOwner, S_IXUSR},   {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    mode_t mode = 0;
    for (const auto &b : bits)
        if (permissions.testFlag(b.flag))
            mode |= b.bit;
    return mode;
}

Whole wholeOf(const struct stat &info)
{
    Whole whole;
    // 07777 keeps the permission, set-ID and sticky bits and drops the file type.
    whole.mode = info.st_mode & 07777;
    whole.owner = info.st_uid;
    whole.group = info.st_gid;
    return whole;
}

bool give(int fd, const Whole &whole)
{
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return false;
    // Lambdas, so each test reads what now holds after the fstat below: what the file carries at
    // that moment.
    const auto ownerDiffers
        = [&whole, &now] { return whole.owner != uid_t(-1) && now.st_uid != whole.owner; };
    const auto groupDiffers
        = [&whole, &now] { return whole.group != gid_t(-1) && now.st_gid != whole.group; };
    // Giving the owner fails unless the process may do so; the retry changes the group alone.
    if (ownerDiffers() || groupDiffers()) {
        // A user may still give its file one of its own groups.
        if (::fchown(fd, whole.owner, whole.group) != 0)
            (void)::fchown(fd, uid_t(-1), whole.group);
        if (::fstat(fd, &now) != 0)
            return false;
    }
    mode_t mode = whole.mode & 07777;
    // Example: 04755 for another owner that could not be given becomes 0755.
    if (ownerDiffers())
        mode &= ~mode_t(S_ISUID);
    if (groupDiffers())
        mode &= ~mode_t(S_ISGID);
    if (::fchmod(fd, mode) == 0)
        return true;
    // macOS refuses a user the set-group-ID bit of a group it is not in, BSD the sticky bit of
    // a file; Linux drops the former by itself.
    const int error = errno;
    const mode_t refusable = S_ISGID | S_ISVTX;
    // The retry sets the mode without the refusable bits; when it too fails, the first errno is
    // reported.
    if ((mode & refusable) && ::fchmod(fd, mode & ~refusable) == 0)
        return true;
    errno = error;
    return false;
}

namespace {

bool giveByPath(const QString &path, const Whole &whole, QString *reason)
{
    // O_NOFOLLOW: a link at path fails the open rather than passing the change on.
    const Descriptor fd(openRegularFile(path, O_NOFOLLOW, nullptr, reason));
    if (!fd.isOpen())
        return false;
    if (!give(fd.get(), whole)) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    return true;
}

} // namespace

bool giveModeForReplacing(const QString &replaced, const QString &path, QString *reason)
{
    struct stat info;
    // stat follows a link at replaced; a missing or non-regular file means newFile, with owner and
    // group left as they are.
    if (::stat(QFile::encodeName(replaced).constData(), &info) == 0 && S_ISREG(info.st_mode))
        return giveByPath(path, wholeOf(info), reason);
    Whole whole;
    whole.mode = modeOf(newFile);
    return giveByPath(path, whole, reason);
}

mode_t executableModeOf(mode_t mode)
{
    const mode_t special = mode & 07000;
    // Example: 0600 becomes 0755 and 01644 becomes 01755; 04775 keeps its set-user-ID bit and
    // loses group write, giving 04755.
    const mode_t rights
        = (special & (S_ISUID | S_ISGID)) ? mode & modeOf(executable) : modeOf(executable);
    return special | rights;
}

bool makeExecutable(const QString &path, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) != 0) {
        SystemError::reportErrno(reason, errno);
        return false;
    }
    const mode_t mode = executableModeOf(info.st_mode & 07777);
    if (mode == (info.st_mode & 07777) || ::chmod(name.constData(), mode) == 0)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

bool isExecutable(const QString &path)
{
    struct stat info;
    // Example: 0755 is executable as it stands, 0775 is not, since executableModeOf would take
    // group write away.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)
        && executableModeOf(info.st_mode & 07777) == (info.st_mode & 07777);
}

bool makeExecutableForOwner(const QString &path, QString *reason)
{
    struct stat info;
    // No reason is asked for: a file that cannot be opened is left alone and counts as success.
    const Descriptor fd(openRegularFile(path, O_NOFOLLOW, &info));
    // A second name would carry the change to another file: only a plain file of ours.
    if (!fd.isOpen() || !isPlainFileOfOurs(info) || (info.st_mode & S_IXUSR))
        return true;
    // Only the owner's execute bit is added; the other bits stay.
    if (::fchmod(fd.get(), (info.st_mode & 07777) | S_IXUSR) == 0)
        return true;
    SystemError::reportErrno(reason, errno);
    return false;
}

} // namespace FileModes
