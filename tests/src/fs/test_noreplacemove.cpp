// A move to a name that must not be taken: the ways it tries one after the other, with the
// system's answers played by the test as a volume that cannot do one of them would give them.
#include "fs/noreplacemove.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

enum class Next { Fail, Link, CheckThenRename };

class NoReplaceMoveLadder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(folder + "/inner"));
    }
    void TearDown() override { setNoReplaceMoveCalls({}); }

    QTemporaryDir dir;
    const QString folder = dir.filePath("folder");
    const QString from = dir.filePath("from");
    const QString to = dir.filePath("to");
};

// How a move that must not replace goes on when a way of doing it fails: only what says "not
// here" leads to the next way; anything else is the move's reason.
TEST_F(NoReplaceMoveLadder, OnlyWhatTheVolumeCannotDoLeadsToTheNextWay)
{
    const struct
    {
        int error;
        bool intoItself;
        Next next;
    } oneStep[] = {
        {EEXIST, false, Next::Fail},
        {EXDEV, false, Next::Fail},
        {EACCES, false, Next::Fail},
        {ENOENT, false, Next::Fail},
        {EPERM, false, Next::Fail},
        {EINVAL, false, Next::Link}, // the flag unknown to the file system
        {EINVAL, true, Next::Fail}, // a folder moved into itself
        {ENOSYS, false, Next::Link},
        {ENOTSUP, false, Next::Link},
        {EOPNOTSUPP, false, Next::Link},
    };
    for (const auto &c : oneStep) {
        SCOPED_TRACE(QString("%1 %2").arg(c.error).arg(c.intoItself).toStdString());
        ASSERT_TRUE(writeFile(from, "mine"));
        bool linkTried = false;
        NoReplaceMoveCalls calls;
        calls.oneStep = [&c](const QByteArray &, const QByteArray &) { return c.error; };
        calls.link = [&linkTried](const QByteArray &, const QByteArray &) {
            linkTried = true;
            return EMLINK;
        };
        setNoReplaceMoveCalls(calls);
        const int result = c.intoItself ? renameWithoutReplacing(folder, folder + "/inner/moved")
                                        : renameWithoutReplacing(from, to);
        EXPECT_EQ(int(linkTried ? Next::Link : Next::Fail), int(c.next));
        EXPECT_EQ(result, c.next == Next::Fail ? c.error : EMLINK);
        EXPECT_FALSE(QFileInfo::exists(to));
    }
    const struct
    {
        int error;
        Next next;
    } linking[] = {
        {EEXIST, Next::Fail},
        {EXDEV, Next::Fail},
        {EACCES, Next::Fail},
        {ENOENT, Next::Fail},
        {EMLINK, Next::Fail},
        {EROFS, Next::Fail},
        {EPERM, Next::CheckThenRename}, // FAT, exFAT
        {ENOTSUP, Next::CheckThenRename}, // SMB
        {EOPNOTSUPP, Next::CheckThenRename},
        {ENOSYS, Next::CheckThenRename},
    };
    for (const auto &c : linking) {
        SCOPED_TRACE(c.error);
        QFile::remove(to);
        ASSERT_TRUE(writeFile(from, "mine"));
        NoReplaceMoveCalls calls;
        calls.oneStep = [](const QByteArray &, const QByteArray &) { return ENOTSUP; };
        calls.link = [&c](const QByteArray &, const QByteArray &) { return c.error; };
        setNoReplaceMoveCalls(calls);
        const int result = renameWithoutReplacing(from, to);
        // Looked at, then renamed: the file has moved.
        const bool renamed = result == 0 && QFileInfo::exists(to) && !QFileInfo::exists(from);
        EXPECT_EQ(int(renamed ? Next::CheckThenRename : Next::Fail), int(c.next));
        if (c.next == Next::Fail) {
            EXPECT_EQ(result, c.error);
            EXPECT_FALSE(QFileInfo::exists(to));
        }
    }
}

// The last way still refuses a taken name.
TEST_F(NoReplaceMoveLadder, LookingBeforeTheRenameKeepsATakenName)
{
    ASSERT_TRUE(writeFile(from, "mine"));
    ASSERT_TRUE(writeFile(to, "mine"));
    NoReplaceMoveCalls calls;
    calls.oneStep = [](const QByteArray &, const QByteArray &) { return ENOTSUP; };
    calls.link = [](const QByteArray &, const QByteArray &) { return EPERM; };
    setNoReplaceMoveCalls(calls);
    EXPECT_EQ(renameWithoutReplacing(from, to), EEXIST);
    EXPECT_TRUE(QFileInfo::exists(from));
}

// A folder moved into itself is refused with the system's reason, not taken for a volume that
// cannot move without replacing.
TEST_F(NoReplaceMoveLadder, AFolderMovedIntoItselfFailsWithItsReason)
{
    EXPECT_EQ(renameWithoutReplacing(folder, folder + "/inner/moved"), EINVAL);
    EXPECT_TRUE(QFileInfo(folder + "/inner").isDir());
    EXPECT_FALSE(QFileInfo::exists(folder + "/inner/moved"));
}

} // namespace
