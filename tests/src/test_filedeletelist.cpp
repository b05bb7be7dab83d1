/*
 * Checks the task that works through a list of delete entries below the configured install path,
 * one child step per entry. Each test fills the shared entries list, builds the list task over
 * that list and the configuration, runs it, and reads the message, progress and finished events a
 * TaskEventLog records before looking at what is left on disk. The fixture points installPath at a
 * fresh temporary folder. The bound test instead builds its own bundle tree, to check how far
 * emptied parent folders are removed.
 */
#include "configuration.h"
#include "faketasks.h"
#include "filedeletelisttaskspecification.h"
#include "replacelistdata.h"
#include "testfiles.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class FileDeleteListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Entry names are appended to installPath, so it needs the trailing slash:
        // "Contents/MacOS/old-tool" then lands at path("Contents/MacOS/old-tool").
        configuration.installPath = dir.path() + "/";
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Runs the list to its end; the events of the list task only.
    QStringList run(FileDeleteListTaskSpecification &task)
    {
        // The log is attached before execute so the opening message is caught. The wait ends on
        // any state other than Running, so an aborted or failed list also returns here, and a
        // ten-second timeout is recorded as a failed expectation.
        TaskEventLog log;
        log.watch(&task, "list");
        task.execute();
        EXPECT_TRUE(
            QTest::qWaitFor([&task] { return task.state != TaskSpecification::Running; }, 10000));
        return log.lines;
    }

    QTemporaryDir dir;
    Configuration configuration;
    // Handed to the task by pointer; each test fills it before building the task.
    QList<DeleteEntry> entries;
};

TEST_F(FileDeleteListTest, EmptyListFinishesAtOnce)
{
    FileDeleteListTaskSpecification task(&entries, &configuration, nullptr, 0.05);
    TaskEventLog log;
    log.watch(&task, "list");
    task.execute();
    // No wait is needed: with no entries the list reaches Finished inside execute, reporting its
    // whole weight 0.05 at once.
    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
    EXPECT_EQ(log.lines,
              QStringList(
                  {"list message Starting deleting files", "list progress 0.05", "list finished"}));
}

TEST_F(FileDeleteListTest, DeletesEntriesInOrderAndToleratesFailures)
{
    ASSERT_TRUE(writeFile(path("Contents/MacOS/old-tool"), "x"));
    ASSERT_TRUE(writeFile(path("Contents/Resources/old/a/b"), "x"));
    ASSERT_TRUE(writeFile(path("Contents/Plugins/full/f"), "x"));
    ASSERT_TRUE(QDir().mkpath(path("Contents/Empty/inner")));
    // Entries run in this order. The missing file and the non-empty folder give no message and do
    // not fail the list, so only three deletions are reported.
    entries << DeleteEntry("Contents/MacOS/old-tool", false)
            << DeleteEntry("Contents/Resources/old", true)
            << DeleteEntry("Contents/vanished", false) // gone since the list was built
            << DeleteEntry("Contents/Plugins/full", false) // not empty: left alone
            << DeleteEntry("Contents/Empty/inner", false);
    FileDeleteListTaskSpecification task(&entries, &configuration, nullptr, 0.5);
    const QStringList events = run(task);

    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
    // Each child weighs 1/5 = 0.2. That is a share of the whole list, not of the list's weight
    // 0.5, which shows up only in the list's own progress.
    ASSERT_EQ(task.allTasks.size(), 5);
    for (TaskSpecification *child : task.allTasks)
        EXPECT_DOUBLE_EQ(child->weight, 0.2);
    EXPECT_EQ(
        events.filter(" message "),
        QStringList(
            {"list message Starting deleting files",
             "list message Deleted file '" + path("Contents/MacOS/old-tool") + "'",
             "list message Recursively deleted directory '" + path("Contents/Resources/old") + "'",
             "list message Deleted directory '" + path("Contents/Empty/inner") + "'"}));
    QStringList progress = events.filter(" progress ");
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), "list progress 0.5");
    EXPECT_EQ(events.last(), "list finished");

    EXPECT_FALSE(QFileInfo::exists(path("Contents/MacOS/old-tool")));
    EXPECT_FALSE(QFileInfo::exists(path("Contents/Resources/old")));
    EXPECT_TRUE(QFileInfo::exists(path("Contents/Plugins/full/f")));
    // The emptied parent went with the empty folder.
    EXPECT_FALSE(QFileInfo::exists(path("Contents/Empty")));
    // Plugins still holds the untouched folder "full", so nothing above it is removed.
    EXPECT_TRUE(QFileInfo::exists(path("Contents/Plugins")));
}

TEST_F(FileDeleteListTest, ProgressClimbsInEqualShares)
{
    for (const char *name : {"a", "b", "c"}) {
        ASSERT_TRUE(writeFile(path(name), "x"));
        entries << DeleteEntry(name, false);
    }
    FileDeleteListTaskSpecification task(&entries, &configuration, nullptr, 1.0);
    // A later change of the shared list does not reach a running step.
    task.execute();
    entries.clear();
    // Watching only after execute still catches every progress event, so with entries present the
    // deletions run later from the event loop rather than inside execute.
    TaskEventLog log;
    log.watch(&task, "list");
    ASSERT_TRUE(
        QTest::qWaitFor([&task] { return task.state != TaskSpecification::Running; }, 10000));
    QStringList values;
    for (const QString &line : log.filtered("list progress "))
        values << line.mid(14).left(6);
    EXPECT_EQ(values, QStringList({"0.3333", "0.6666", "1", "1"}));
    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
}

TEST_F(FileDeleteListTest, CancelBeforeTheFirstStartAbortsWithNothingDeleted)
{
    ASSERT_TRUE(writeFile(path("keep"), "x"));
    entries << DeleteEntry("keep", false);
    FileDeleteListTaskSpecification task(&entries, &configuration, nullptr, 1.0);
    task.execute();
    // Cancelled straight after execute, before any child has run, so the one entry is never
    // reached and the list ends Aborted.
    task.cancel();
    ASSERT_TRUE(
        QTest::qWaitFor([&task] { return task.state != TaskSpecification::Running; }, 10000));
    EXPECT_EQ(task.state, int(TaskSpecification::Aborted));
    EXPECT_TRUE(QFileInfo::exists(path("keep")));

    // A reset builds the children anew on the next run.
    task.reset();
    EXPECT_TRUE(task.allTasks.isEmpty());
    // The rerun deletes "keep", so the aborted state did not carry over past the reset.
    EXPECT_EQ(run(task).last(), "list finished");
    EXPECT_FALSE(QFileInfo::exists(path("keep")));
}

TEST(FileDeleteListBoundTest, EmptiedParentsGoOnlyInsideTheClientFolder)
{
    // installPath is given relative to Contents. In "two entries empty one folder", the first
    // entry takes A along but Frameworks still holds B; the second entry then empties Frameworks,
    // which goes as well.
    const struct
    {
        const char *label;
        QString installPath; // below the bundle's Contents folder
        QStringList folders; // made inside Contents, empty
        QStringList files; // made inside Contents
        QStringList deletes; // non-recursive entries
        QStringList gone; // inside Contents
        QStringList kept; // inside Contents
    } cases[] = {
        {"parents empty out up to the bundle",
         "",
         {"Resources/old/empty"},
         {},
         {"Resources/old/empty"},
         {"Resources"},
         {}},
        {"the only folder of the bundle", "", {"only"}, {}, {"only"}, {"only"}, {}},
        {"a folder beside others",
         "",
         {"Resources/a/b/empty", "Resources/a/c"},
         {"Resources/a/f"},
         {"Resources/a/b/empty"},
         {"Resources/a/b"},
         {"Resources/a/c", "Resources/a/f"}},
        {"two entries empty one folder",
         "",
         {"Frameworks/A/empty", "Frameworks/B"},
         {},
         {"Frameworks/A/empty", "Frameworks/B"},
         {"Frameworks"},
         {}},
        // The client folder as the updater finds it: its shared-support folder and "..".
        {"client folder named through SharedSupport/..",
         "SharedSupport/../",
         {"SharedSupport", "x/y"},
         {},
         {"x/y"},
         {"x"},
         {"SharedSupport"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Nothing else beside the bundle: a climb past it would empty every folder above.
        QTemporaryDir outer;
        ASSERT_TRUE(outer.isValid());
        const QString bundle = outer.filePath("Apps/Client.app");
        const QString contents = bundle + "/Contents";
        ASSERT_TRUE(QDir().mkpath(contents));
        for (const QString &folder : c.folders)
            ASSERT_TRUE(QDir().mkpath(contents + "/" + folder));
        for (const QString &file : c.files)
            ASSERT_TRUE(writeFile(contents + "/" + file, "x"));

        Configuration configuration;
        // In the last case installPath reads Contents/SharedSupport/../, which still names
        // Contents. Deleting x/y removes the emptied x, and SharedSupport stays.
        configuration.installPath = contents + "/" + c.installPath;
        QList<DeleteEntry> entries;
        for (const QString &name : c.deletes)
            entries << DeleteEntry(name, false);
        FileDeleteListTaskSpecification task(&entries, &configuration, nullptr, 1.0);
        task.execute();
        ASSERT_TRUE(
            QTest::qWaitFor([&task] { return task.state != TaskSpecification::Running; }, 10000));
        EXPECT_EQ(task.state, int(TaskSpecification::Finished));

        for (const QString &name : c.gone)
            EXPECT_FALSE(QFileInfo::exists(contents + "/" + name)) << name.toStdString();
        for (const QString &name : c.kept)
            EXPECT_TRUE(QFileInfo::exists(contents + "/" + name)) << name.toStdString();
        // These four levels must survive every case, even when Contents ends up empty. In the
        // first case, deleting Resources/old/empty empties old and then Resources, and the climb
        // stops at Contents.
        for (const QString &folder : {contents, bundle, outer.filePath("Apps"), outer.path()})
            EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    }
}

} // namespace
