/*
 * Checks four single-path tasks, which make a folder with its missing parents, delete, rename and
 * copy. For each it checks the events emitted, what is left on disk and the rollback records
 * appended. Most of these tasks end inside execute, so run() just attaches a TaskEventLog and
 * calls it; the copy test instead waits for the state to leave Running. Records are compared as
 * "op path" strings, and several tests roll them back to show exactly what gets undone. Errors
 * that a normal run cannot reach are forced through a folder fault hook or by acting as an
 * ordinary user.
 */
#include "asuser_test_support.h"
#include "dircreatetaskspecification.h"
#include "faketasks.h"
#include "filecopytaskspecification.h"
#include "filedeletetaskspecification.h"
#include "filerenametaskspecification.h"
#include "fs/folders.h"
#include "fs/systemerror.h"
#include "rollback.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

class FileOpTaskTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Executes a task that ends inside execute; returns its events after "<name> execute".
    static QStringList run(TaskSpecification &task)
    {
        TaskEventLog log;
        log.watch(&task, "t");
        task.execute();
        return log.lines;
    }

    // Flattens records to "<op> <path>" so a whole list compares in one expectation; path2 is left
    // out.
    static QStringList paths(const RollbackDataList &list)
    {
        QStringList result;
        for (const RollbackData &record : list)
            result << QString::number(record.op) + " " + record.path;
        return result;
    }

    QTemporaryDir dir;
};

TEST_F(FileOpTaskTest, DirCreateMakesMissingParentsFirstAndRecordsEach)
{
    ASSERT_TRUE(QDir().mkpath(path("x")));
    RollbackDataList records;
    // Only x exists and the target ends in a slash; the task still makes y and then z.
    DirCreateTaskSpecification task(path("x/y/z/"), &records, nullptr, 0.25);
    // A bundle folder is readable by everyone, whatever the umask of whoever started us.
    const mode_t umaskBefore = ::umask(077);
    EXPECT_EQ(run(task), QStringList({"t progress 0.25", "t finished"}));
    ::umask(umaskBefore);
    // Both made folders come out rwxr-xr-x even though the umask of 077 was in force, so the mode
    // does not depend on the caller's umask.
    for (const char *made : {"x/y", "x/y/z"})
        EXPECT_EQ(QFileInfo(path(made)).permissions(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
                      | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup
                      | QFile::ReadOther | QFile::ExeOther)
            << made;
    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
    EXPECT_TRUE(QFileInfo(path("x/y/z")).isDir());
    // One record per made folder, parent before child, each with op 2; x already existed and is
    // not recorded.
    EXPECT_EQ(paths(records), QStringList({"2 " + path("x/y"), "2 " + path("x/y/z")}));

    // An existing folder is fine and not recorded; the records undo what was made.
    DirCreateTaskSpecification again(path("x/y/z"), &records, nullptr, 1.0);
    EXPECT_EQ(run(again), QStringList({"t progress 1", "t finished"}));
    EXPECT_EQ(records.size(), 2);
    EXPECT_TRUE(records.rollback(nullptr));
    EXPECT_FALSE(QFileInfo::exists(path("x/y")));
    // x was never recorded, so the rollback leaves it in place.
    EXPECT_TRUE(QFileInfo::exists(path("x")));
}

TEST_F(FileOpTaskTest, DirCreateFailuresNameTheRightPath)
{
    ASSERT_TRUE(writeFile(path("file"), "x"));
    ASSERT_TRUE(QDir().mkpath(path("made")));
    // A relative path whose ancestors do not exist, like the single-name case; neither expected
    // message carries system error text.
    const QString relative = "qvx-nonexistent-relative-dir-8d1f/sub";
    const struct
    {
        const char *name;
        QString target;
        QString text;
        const char *failingStep; // of the folder maker, for the target itself
    } cases[] = {
        {"name taken by a file", path("file"),
         QString("Could not create dir '%1' because it already exists and is not a dir")
             .arg(path("file")),
         nullptr},
        {"ancestor is a file", path("file/a/b"),
         QString("unable to create dir %1: Not a directory").arg(path("file/a")), nullptr},
        {"no folder part", "qvx-nonexistent-dir-8d1f",
         "Could not create dir qvx-nonexistent-dir-8d1f", nullptr},
        {"relative ancestors", relative, "Could not create dir " + relative, nullptr},
        {"no room for the folder", path("made/full"),
         QString("unable to create dir %1: No space left on device").arg(path("made/full")),
         "mkdir"},
        {"mode cannot be given", path("made/modeless"),
         QString("unable to create dir %1: could not give it mode 755: Operation not permitted")
             .arg(path("made/modeless")),
         "chmod"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = c.target;
        const char *const step = c.failingStep;
        // The hook is asked at each folder step and returns 0 (no fault) everywhere except at the
        // case's own step for the target itself. There mkdir gets ENOSPC and chmod gets EPERM, so
        // parent folders are still made normally.
        setFolderFaultHook([target, step](const char *at, const QString &folder) {
            if (!step || qstrcmp(at, step) != 0 || folder != target)
                return 0;
            return qstrcmp(step, "mkdir") == 0 ? ENOSPC : EPERM;
        });
        RollbackDataList records;
        DirCreateTaskSpecification task(c.target, &records, nullptr, 1.0);
        // Every failure reports exactly one message and then "canceled", with no progress event.
        EXPECT_EQ(run(task), QStringList({"t message " + c.text, "t canceled"}));
        // Cleared before this case's checks, so the next case and the unrecorded run below are not
        // faulted.
        setFolderFaultHook({});
        EXPECT_EQ(task.state, int(TaskSpecification::Failed));
        EXPECT_EQ(task.progress, 0.0);
        EXPECT_TRUE(records.isEmpty());
        // A folder that failed is not left behind unrecorded.
        if (step) {
            // In the chmod case the folder had already been made, so the task has to remove it
            // again for this to hold.
            EXPECT_FALSE(QFileInfo::exists(c.target));
        }
    }
    // Without a list nothing is recorded, and nothing breaks.
    DirCreateTaskSpecification unrecorded(path("made/new"), nullptr, nullptr, 1.0);
    unrecorded.execute();
    EXPECT_EQ(unrecorded.state, int(TaskSpecification::Finished));
}

TEST_F(FileOpTaskTest, DeleteHandlesFilesFoldersAndLinks)
{
    // setUp builds the tree inside a fresh folder, and target is relative to it. mustSucceed
    // decides whether a missing or non-empty target is an error or passes silently.
    const struct
    {
        const char *name;
        std::function<void(const QString &)> setUp;
        QString target;
        bool recursive;
        bool mustSucceed;
        QString text; // empty: no message
        bool fails;
        QStringList gone;
        QStringList kept;
    } cases[] = {
        {"file",
         [](const QString &base) { writeFile(base + "/f", "x"); },
         "f",
         false,
         true,
         "Deleted file '%1'",
         false,
         {"f"},
         {}},
        {"missing file tolerated",
         [](const QString &) {},
         "missing",
         false,
         false,
         "",
         false,
         {},
         {}},
        {"missing file required",
         [](const QString &) {},
         "missing",
         false,
         true,
         "Could not delete '%1': " + systemErrorText(ENOENT),
         true,
         {},
         {}},
        {"empty folder takes its emptied parents along",
         [](const QString &base) {
             QDir().mkpath(base + "/p/q/empty");
             writeFile(base + "/keep", "x");
         },
         "p/q/empty",
         false,
         true,
         "Deleted directory '%1'",
         false,
         {"p"},
         {"keep"}},
        {"full folder tolerated",
         [](const QString &base) { writeFile(base + "/full/f", "x"); },
         "full",
         false,
         false,
         "",
         false,
         {},
         {"full/f"}},
        {"full folder required",
         [](const QString &base) { writeFile(base + "/full/f", "x"); },
         "full",
         false,
         true,
         "Could not delete '%1': " + systemErrorText(ENOTEMPTY),
         true,
         {},
         {"full/f"}},
        {"recursive",
         [](const QString &base) {
             writeFile(base + "/tree/a/b", "x");
             writeFile(base + "/tree/c", "x");
         },
         "tree",
         true,
         true,
         "Recursively deleted directory '%1'",
         false,
         {"tree"},
         {}},
        {"link to a folder removes only the link",
         [](const QString &base) {
             // Even with recursive set, only the link may go: real/f must remain, and the deletion
             // is reported as a file.
             writeFile(base + "/real/f", "x");
             QFile::link(base + "/real", base + "/link");
         },
         "link",
         true,
         true,
         "Deleted file '%1'",
         false,
         {"link"},
         {"real/f"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir base;
        c.setUp(base.path());
        const QString target = base.filePath(c.target);
        // The last argument is the temporary folder. In the emptied-parents case, p goes along
        // with q and empty, while the folder itself stays because it still holds keep.
        FileDeleteTaskSpecification task(c.mustSucceed, target, c.recursive, nullptr, 0.5,
                                         base.path());
        QStringList expected;
        if (!c.text.isEmpty())
            expected << "t message " + c.text.arg(target);
        // A failing delete emits "canceled" after its message, with no progress. A passing one
        // reports its weight 0.5 and then finished.
        expected << (c.fails ? QStringList({"t canceled"})
                             : QStringList({"t progress 0.5", "t finished"}));
        EXPECT_EQ(run(task), expected);
        // QFileInfo::exists follows links, so a dangling link looks absent; isSymLink is checked
        // too, so a left-behind link still fails the check.
        for (const QString &name : c.gone)
            EXPECT_FALSE(QFileInfo(base.filePath(name)).exists()
                         || QFileInfo(base.filePath(name)).isSymLink())
                << name.toStdString();
        for (const QString &name : c.kept)
            EXPECT_TRUE(QFileInfo::exists(base.filePath(name))) << name.toStdString();
    }
}

TEST_F(FileOpTaskTest, RenameRecordsTheMoveAndNeverOverwrites)
{
    ASSERT_TRUE(writeFile(path("old"), "content"));
    RollbackDataList records;
    FileRenameTaskSpecification task(path("old"), path("sub/new"), &records, nullptr, 1.0);
    // path already holds the new name right after construction, before execute.
    EXPECT_EQ(task.path, path("sub/new"));
    // The missing "sub" folder is made as part of the rename.
    EXPECT_EQ(run(task), QStringList({"t progress 1", "t finished"}));
    EXPECT_EQ(contentOf(path("sub/new")), QByteArray("content"));
    ASSERT_EQ(records.size(), 1);
    // The record keeps the new name in path and the old one in path2, which is what the rollback
    // below moves back.
    EXPECT_EQ(records.first().op, int(RollbackData::FILE_RENAME));
    EXPECT_EQ(records.first().path, path("sub/new"));
    EXPECT_EQ(records.first().path2, path("old"));

    ASSERT_TRUE(writeFile(path("other"), "other"));
    // sub/new exists from the first rename, so this one must refuse with "File exists", add no
    // record and change neither file.
    FileRenameTaskSpecification blocked(path("other"), path("sub/new"), &records, nullptr, 1.0);
    EXPECT_EQ(run(blocked),
              QStringList({QString("t message Could not rename '%1' to '%2': File exists")
                               .arg(path("other"), path("sub/new")),
                           "t canceled"}));
    EXPECT_EQ(records.size(), 1);
    EXPECT_EQ(contentOf(path("sub/new")), QByteArray("content"));
    EXPECT_EQ(contentOf(path("other")), QByteArray("other"));

    // Only the first rename was recorded, so rolling back restores "old" with its content.
    EXPECT_TRUE(records.rollback(nullptr));
    EXPECT_EQ(contentOf(path("old")), QByteArray("content"));
}

// The folder of the new name cannot be made: that is why the rename fails, not the missing
// folder it leaves.
TEST_F(FileOpTaskTest, RenameIntoAFolderThatCannotBeMadeSaysWhy)
{
    ASSERT_TRUE(writeFile(path("old"), "content"));
    // Opening the folder to 0755 lets the ordinary user reach "old" but not write into the folder.
    // Making "sub" then fails with EACCES, and the rename message reports that error.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    AsOrdinaryUser user;
    // Switching to another user needs root; without it the test is skipped.
    if (!user.active())
        GTEST_SKIP() << "only root can act as another user";
    FileRenameTaskSpecification task(path("old"), path("sub/new"), nullptr, nullptr, 1.0);
    EXPECT_EQ(run(task),
              QStringList({QString("t message Could not rename '%1' to '%2': %3")
                               .arg(path("old"), path("sub/new"), systemErrorText(EACCES)),
                           "t canceled"}));
}

TEST_F(FileOpTaskTest, CopyReplacesTheTargetAndRecordsOnlySuccess)
{
    ASSERT_TRUE(writeFile(path("download"), "new content"));
    ASSERT_TRUE(writeFile(path("installed"), "old"));
    // Every copy failure message starts this way, and the case's reason follows it.
    const QString failure = "t message Could not copy '%1' to '%2'";
    // Cases share "installed" in order: "existing target" copies new content into it. That is why
    // the failing "missing source" case still expects new content there, left untouched.
    const struct
    {
        const char *name;
        QString source;
        QString target;
        bool succeeds;
        QByteArray targetAfter; // empty: the target must not exist
        QString reason; // after the failure text
    } cases[] = {
        {"new target", path("download"), path("fresh"), true, "new content", ""},
        {"existing target", path("download"), path("installed"), true, "new content", ""},
        {"missing source keeps the target", path("missing"), path("installed"), false,
         "new content", ": No such file or directory"},
        {"missing target folder", path("download"), path("no/such/target"), false, "",
         ": No such file or directory"},
        {"onto itself", path("download"), path("download"), false, "new content",
         ": it is the same file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RollbackDataList records;
        FileCopyTaskSpecification task(&records, c.source, c.target, nullptr, 0.5);
        TaskEventLog log;
        log.watch(&task, "t");
        task.execute();
        // The copy is awaited on its state rather than assumed to end inside execute.
        ASSERT_TRUE(
            QTest::qWaitFor([&task] { return task.state != TaskSpecification::Running; }, 10000));
        if (c.succeeds) {
            EXPECT_EQ(log.lines, QStringList({"t progress 0.5", "t finished"}));
            // A success adds exactly one record, with op 1, for the target.
            EXPECT_EQ(paths(records), QStringList("1 " + c.target));
        } else {
            EXPECT_EQ(log.lines,
                      QStringList({failure.arg(c.source, c.target) + c.reason, "t canceled"}));
            // A failure adds no record, even when the target already existed.
            EXPECT_TRUE(records.isEmpty());
        }
        if (c.targetAfter.isEmpty())
            EXPECT_FALSE(QFileInfo::exists(c.target));
        else
            EXPECT_EQ(contentOf(c.target), c.targetAfter);
    }
    // No case, not even the copy onto itself, changed the source.
    EXPECT_EQ(contentOf(path("download")), QByteArray("new content"));
}

} // namespace
