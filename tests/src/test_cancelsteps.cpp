// A user's cancel at any step of a client update leaves the bundle either as it was or as the
// new version has it: never the new files beside the obsolete ones.

#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "test_maintask_fixture.h"
#include "testfiles.h"

#include <QPointer>

#include <functional>

#include <gtest/gtest.h>

using namespace qvxrun;

namespace {

// Which snapshot the bundle must match when the run ends: before for Old, after for New.
enum class Bundle { Old, New };

// Declared ahead so that CancelCase's arm callback can take a CancelStepsTest reference before the
// class is defined.
class CancelStepsTest;

// Where the cancel comes, and what the bundle must be afterwards.
struct CancelCase
{
    // Printed by PrintTo and used by the name generator at the end of INSTANTIATE_TEST_SUITE_P as
    // the generated test's suffix, so each case needs a distinct name made of identifier
    // characters.
    const char *name;
    // Arranges for cancel to be called at the step; runs right after the root's execute.
    std::function<void(CancelStepsTest &, MainTaskSpecification &, std::function<void()>)> arm;
    // Chooses the branch of LeavesTheOldOrTheNewBundle. Old needs the run unfinished, the before
    // snapshot and no post.sh.seen. New needs Finished, the after snapshot and post.sh having read
    // current.txt.
    Bundle expected;
};

// gtest prints a parameter through PrintTo when one is found; only the name is written, since the
// std::function member has nothing readable to print.
void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << c.name;
}

// Every parameterised case and the TEST_F below share the bundle and served update that SetUp
// builds; they differ only in when cancel is called.
class CancelStepsTest : public StepTwoRunTest, public ::testing::WithParamInterface<CancelCase>
{
public:
    void SetUp() override
    {
        StepTwoRunTest::SetUp();
        // When the base skips the test its body does not run, so none of the files below are
        // needed.
        if (IsSkipped())
            return;
        // One transfer at a time: a cancelled download then ends the run aborted, not failed.
        config.streams = 1;

        // The installed bundle holds current.txt, four files to be replaced in their old versions,
        // an obsolete file, a nested obsolete folder and the two recorder scripts.
        ASSERT_TRUE(writeFile(installed("MacOS/current.txt"), current));
        for (int i = 0; i < replacedCount; ++i)
            ASSERT_TRUE(writeFile(installed(replaced(i)), oldData(i)));
        ASSERT_TRUE(writeFile(installed("Resources/obsolete.dat"), "obsolete"));
        ASSERT_TRUE(writeFile(installed("Resources/oldfolder/a/b.txt"), "obsolete too"));
        writeRecorder("pre.sh");
        writeRecorder("post.sh");
        // Taken after every installed file exists, so an Old case compares against exactly this
        // state.
        before = snapshot(env.bundle());

        // Each mac/ value is a field joined by "::" of digest and size. The packed entry adds the
        // unpacked digest and size and the path it unpacks to. Both scripts get current.txt's path
        // as their argument.
        QMap<QString, QVariant> ini {
            {"mac/MacOS/current.txt", field({sha512(current), size(current)})},
            {"mac/Resources/added/new.dat._lzma2_",
             field({sha512(packedAdded), size(packedAdded), sha512(added), size(added),
                    "Resources/added/new.dat"})},
            {"delete/Resources/obsolete.dat", "0"},
            {"delete/Resources/oldfolder", "2"},
            {"common_client/pre.sh", recorderLine()},
            {"common_client/post.sh", recorderLine()},
            {"preinstall/pre.sh", QStringList({"mac", "__QVX_DIR__MacOS/current.txt"})},
            {"postinstall/post.sh", QStringList({"mac", "__QVX_DIR__MacOS/current.txt"})},
        };
        serve("mac/Resources/added/new.dat._lzma2_", packedAdded);
        for (int i = 0; i < replacedCount; ++i) {
            serve("mac/" + replaced(i), newData(i));
            // Serving and listing happen in the same loop. With replacedCount 4 the ini names five
            // downloads: file0.dat to file3.dat plus new.dat.
            ini.insert("mac/" + replaced(i), field({sha512(newData(i)), size(newData(i))}));
        }
        serveProductIni("qvx_client_macosx.ini", ini);

        // after starts from before and applies the update: the replaced files take newData, added
        // appears as a "<dir>" entry, new.dat holds the unpacked content, and the obsolete file,
        // folder, subfolder and nested file are removed.
        after = before;
        for (int i = 0; i < replacedCount; ++i)
            after["Contents/" + replaced(i)] = newData(i);
        after["Contents/Resources/added"] = "<dir>";
        after["Contents/Resources/added/new.dat"] = added;
        for (const char *gone :
             {"Contents/Resources/obsolete.dat", "Contents/Resources/oldfolder",
              "Contents/Resources/oldfolder/a", "Contents/Resources/oldfolder/a/b.txt"})
            after.remove(gone);
    }

    // For example, field({"a", "12"}) gives "a::12".
    static QString field(const QStringList &parts) { return parts.join("::"); }
    static QString size(const QByteArray &data) { return QString::number(data.size()); }
    // For example, replaced(2) gives "Resources/file2.dat".
    static QString replaced(int i) { return QString("Resources/file%1.dat").arg(i); }
    // Old and new contents differ for each i, so a bundle holding any mix of the two fails both
    // snapshot comparisons.
    static QByteArray oldData(int i) { return lines(("old " + QByteArray::number(i)).constData()); }
    static QByteArray newData(int i) { return lines(("new " + QByteArray::number(i)).constData()); }

    // Calls then once the step has been started: the root relays the step's first message.
    static void onMessage(MainTaskSpecification &task, const QString &text,
                          const std::function<void()> &then)
    {
        // The connection's context is task, so it goes away with the task. It fires on every
        // message equal to text, not only the first one.
        QObject::connect(&task, &TaskSpecification::message, &task, [text, then](QString line) {
            if (line == text)
                then();
        });
    }

    // Returns the first FileReplaceListTaskSpecification in the root's allTasks, or null; arm runs
    // after execute, so the list is searched then.
    static FileReplaceListTaskSpecification *replaceStep(MainTaskSpecification &task)
    {
        for (TaskSpecification *step : qAsConst(task.allTasks))
            if (auto *list = qobject_cast<FileReplaceListTaskSpecification *>(step))
                return list;
        return nullptr;
    }

    // Calls cancel when the n-th replacement of a file has finished (counted from 1).
    static void onReplaced(MainTaskSpecification &task, int n, const std::function<void()> &cancel)
    {
        FileReplaceListTaskSpecification *list = replaceStep(task);
        ASSERT_TRUE(list);
        // The list makes its children after this message, within the same call.
        onMessage(task, "Starting file updates", [list, n, cancel] {
            // Queued on the list so that the loop runs after the call that emitted the message has
            // made the children; run at the message itself, it would find allTasks without them.
            QMetaObject::invokeMethod(
                list,
                [list, n, cancel] {
                    // One counter shared by every child's lambda, so finishes from different
                    // children add up. With n = 5, cancel comes when the fifth replacement
                    // finishes.
                    auto done = std::make_shared<int>(0);
                    for (TaskSpecification *child : qAsConst(list->allTasks)) {
                        // Only replacement children are counted; other kinds of task in allTasks
                        // are skipped.
                        if (!qobject_cast<FileReplaceTaskSpecification *>(child))
                            continue;
                        QObject::connect(child, &TaskSpecification::finished, list,
                                         [done, n, cancel] {
                                             if (++*done == n)
                                                 cancel();
                                         });
                    }
                },
                Qt::QueuedConnection);
        });
    }

    // Five replacements: one added file and these.
    static const int replacedCount = 4;
    const QByteArray current = lines("current");
    const QByteArray added = lines("added");
    // The server sends this packed form for new.dat._lzma2_, while the bundle must end up with
    // added, the unpacked content.
    const QByteArray packedAdded = packLzma2(added);
    QMap<QString, QByteArray> before;
    QMap<QString, QByteArray> after;
};

TEST_P(CancelStepsTest, LeavesTheOldOrTheNewBundle)
{
    const CancelCase &c = GetParam();
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    log.watch(&task, QStringLiteral("main"));
    // Counts calls so the test can tell that the arm actually triggered, and triggered once.
    int cancels = 0;
    const std::function<void()> cancel = [&task, &cancels] {
        ++cancels;
        task.cancel();
    };
    // execute comes before arm because the arms look up steps in allTasks and connect to messages
    // the run sends later.
    task.execute();
    c.arm(*this, task, cancel);
    // Waits up to 60 seconds for the run to end in any state.
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }, 60000));
    ASSERT_EQ(cancels, 1) << "the cancel never came";

    const QString trace = log.lines.join("\n");
    if (c.expected == Bundle::Old) {
        EXPECT_NE(task.state, TaskSpecification::Finished) << trace.toStdString();
        EXPECT_EQ(snapshot(env.bundle()), before) << trace.toStdString();
        // No post.sh.seen shows that the post-install command never ran.
        EXPECT_FALSE(QFileInfo::exists(session("post.sh.seen")));
    } else {
        EXPECT_EQ(task.state, TaskSpecification::Finished) << trace.toStdString();
        EXPECT_EQ(snapshot(env.bundle()), after) << trace.toStdString();
        // The post-install commands ran on the new files.
        EXPECT_EQ(contentOf(session("post.sh.seen")), current);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CancelStepsTest,
    ::testing::Values(
        CancelCase {
            "DuringADownload",
            [](CancelStepsTest &t, MainTaskSpecification &task, std::function<void()> cancel) {
                // The reply for file1.dat sends its first 100 bytes and then stalls, so that
                // download is still under way when cancel arrives.
                TestHttpServer::Reply stall
                    = TestHttpServer::Reply::ok(CancelStepsTest::newData(1));
                stall.behaviour = TestHttpServer::StallAfter;
                stall.cutAfter = 100;
                const QString path
                    = QString("/images/%1/mac/%2").arg(version).arg(CancelStepsTest::replaced(1));
                t.server.setReply(path, stall);
                // On the matching request the cancel is queued on task, so it runs from the event
                // loop after the server has handled the request rather than within its signal.
                QObject::connect(&t.server, &TestHttpServer::requestReceived, &task,
                                 [&task, path, cancel](const QString &requested) {
                                     if (requested == path)
                                         QMetaObject::invokeMethod(&task, cancel,
                                                                   Qt::QueuedConnection);
                                 });
            },
            Bundle::Old},
        CancelCase {
            "DuringThePreInstallCommand",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                // Queued so that the cancel comes after the message handler returns, while pre.sh
                // runs.
                CancelStepsTest::onMessage(task, "Starting pre.sh", [&task, cancel] {
                    QMetaObject::invokeMethod(&task, cancel, Qt::QueuedConnection);
                });
            },
            Bundle::Old},
        CancelCase {
            "AfterTheFirstReplacedFile",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                // Four of the five replacements are still to come, so the bundle must go back to
                // before.
                CancelStepsTest::onReplaced(task, 1, cancel);
            },
            Bundle::Old},
        // Nothing is left to start: the replacements all go through despite the cancel.
        CancelCase {
            "AsTheLastFileIsReplaced",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                // replacedCount + 1 = 5 counts new.dat together with the four replaced files, so
                // the cancel comes on the last one.
                CancelStepsTest::onReplaced(task, CancelStepsTest::replacedCount + 1, cancel);
            },
            Bundle::New},
        CancelCase {
            "AsTheReplaceStepEnds",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                FileReplaceListTaskSpecification *list = CancelStepsTest::replaceStep(task);
                ASSERT_TRUE(list);
                // Cancels directly from the replace list's finished signal, before the following
                // step begins.
                QObject::connect(list, &TaskSpecification::finished, &task, [cancel] { cancel(); });
            },
            Bundle::New},
        CancelCase {
            "DuringTheDeletes",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                // Not queued: cancel is called within the emission of the deletes' first message.
                CancelStepsTest::onMessage(task, "Starting deleting files", cancel);
            },
            Bundle::New},
        CancelCase {
            "DuringThePostInstallCommand",
            [](CancelStepsTest &, MainTaskSpecification &task, std::function<void()> cancel) {
                // Queued like the pre-install case, so the cancel comes while post.sh runs.
                CancelStepsTest::onMessage(task, "Starting post.sh", [&task, cancel] {
                    QMetaObject::invokeMethod(&task, cancel, Qt::QueuedConnection);
                });
            },
            Bundle::New}),
    [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.name); });

// The user learns why the run goes on after the cancel, once however often they ask.
TEST_F(CancelStepsTest, ACancelAfterTheReplacementsIsAnnouncedOnce)
{
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    log.watch(&task, QStringLiteral("main"));
    task.execute();
    // Two cancels in a row inside one message handler; the announcement must still appear once and
    // the run must finish.
    CancelStepsTest::onMessage(task, "Starting deleting files", [&task] {
        task.cancel();
        task.cancel();
    });
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }, 60000));
    EXPECT_EQ(task.state, TaskSpecification::Finished);
    EXPECT_EQ(log.filtered("main message Files already replaced").size(), 1)
        << log.lines.join("\n").toStdString();
}

} // namespace
