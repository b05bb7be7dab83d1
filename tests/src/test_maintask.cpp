/*
 * Runs the main update task end to end against a local test HTTP server that serves a product ini
 * and the files it lists, then compares the installed bundle with a snapshot taken before the run.
 * ClientUpdateTest prepares step two: installed files of each kind of change, the served files,
 * and an ini that also names deletions and pre- and post-install commands whose recorder files
 * show what they saw. The parameterised failure cases each break one thing after SetUp and require
 * an unchanged bundle. The step one test checks that the new updater is staged in the download
 * folder while the bundle is untouched. The reset test checks which steps MainTaskSpecification
 * builds for each step number.
 */
#include "configuration.h"
#include "cryptwrapper.h"
#include "faketasks.h"
#include "maintaskspecification.h"
#include "signing_test_support.h"
#include "test_maintask_fixture.h"
#include "test_maintask_support.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "updateinidata.h"
#include "updatertestenv.h"

#include <QNetworkAccessManager>
#include <QSettings>

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

using namespace qvxrun;

namespace {

// Step two: a client with one file of each kind of change.
class ClientUpdateTest : public StepTwoRunTest
{
public:
    // Writes the installed files first and takes the snapshot before anything is served. Each test
    // therefore compares against the bundle as it stood before any update.
    void SetUp() override
    {
        StepTwoRunTest::SetUp();
        // When the base fixture has skipped, nothing here is prepared, so the writes would go into
        // an environment that was never set up.
        if (IsSkipped())
            return;

        ASSERT_TRUE(writeFile(installed("MacOS/current.txt"), current));
        ASSERT_TRUE(writeFile(installed("Resources/stale.dat"), oldStale));
        ASSERT_TRUE(writeFile(installed("MacOS/qvxclient_mac"), oldClient));
        ASSERT_TRUE(writeFile(installed("Resources/obsolete.dat"), "obsolete"));
        ASSERT_TRUE(writeFile(installed("Resources/oldfolder/a/b.txt"), "obsolete too"));
        // The tests later read session("pre.sh.seen") and session("post.sh.seen"), and one failure
        // case plants session("pre.sh.fail"), so these recorders report through files in the
        // session folder.
        writeRecorder("pre.sh");
        writeRecorder("post.sh");
        // Taken after every installed file is written, so `before` holds the full starting state,
        // with folders as "<dir>" entries.
        before = snapshot(env.bundle());

        const QString patchKey = "MacOS/qvxclient_mac_811_patch_";
        const QByteArray patch = makePatch(oldClient, newClient);
        // An empty patch would leave the patched client with nothing to apply, so the test stops
        // here rather than failing later for an unrelated reason.
        ASSERT_FALSE(patch.isEmpty());
        serve("mac/Resources/stale.dat", newStale);
        serve("mac/Resources/added/new.dat._lzma2_", packedAdded);
        serve("mac/" + patchKey, patch);
        serve("common_client/readme.txt", readme);
        serveProductIni("qvx_client_macosx.ini",
                        {
                            {"mac/MacOS/current.txt", field({sha512(current), size(current)})},
                            {"mac/Resources/stale.dat", field({sha512(newStale), size(newStale)})},
                            {"mac/Resources/added/new.dat._lzma2_",
                             field({sha512(packedAdded), size(packedAdded), sha512(added),
                                    size(added), "Resources/added/new.dat"})},
                            {"mac/MacOS/qvxclient_mac._lzma2_",
                             field({sha512(packLzma2(newClient)), "1", sha512(newClient),
                                    size(newClient), "MacOS/qvxclient_mac"})},
                            {"mac/" + patchKey,
                             field({sha512(patch), size(patch), sha512(oldClient), size(oldClient),
                                    "MacOS/qvxclient_mac"})},
                            {"common_client/readme.txt", field({sha512(readme), size(readme)})},
                            {"common_client/pre.sh", recorderLine()},
                            {"common_client/post.sh", recorderLine()},
                            {"delete/Resources/obsolete.dat", "0"},
                            {"delete/Resources/oldfolder", "2"},
                            {"delete/Resources/never_there", "0"},
                            {"preinstall/pre.sh",
                             QStringList({"mac", "__QVX_DIR__Resources/stale.dat", "required"})},
                            {"postinstall/post.sh",
                             QStringList({"mac", "__QVX_DIR__Resources/stale.dat", "required"})},
                        });
    }

    // Joins with "::", so field({"ab", "3"}) gives "ab::3".
    static QString field(const QStringList &parts) { return parts.join("::"); }
    // The byte count as decimal text, as the ini fields expect.
    static QString size(const QByteArray &data) { return QString::number(data.size()); }

    const QByteArray current = lines("current");
    const QByteArray oldStale = lines("stale v1");
    const QByteArray newStale = lines("stale v2");
    const QByteArray added = lines("added");
    const QByteArray packedAdded = packLzma2(added);
    const QByteArray oldClient = lines("client v1");
    const QByteArray newClient = lines("client v1") + lines("client v2", 50);
    const QByteArray readme = "read me\n";
    QMap<QString, QByteArray> before;
};

TEST_F(ClientUpdateTest, InstallsTheNewVersionIntoTheBundle)
{
    // Only the changes listed below may differ from `before`, so every file the run should leave
    // alone is checked as well.
    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);

    QMap<QString, QByteArray> expected = before;
    expected["Contents/Resources/stale.dat"] = newStale;
    expected["Contents/Resources/added"] = "<dir>";
    expected["Contents/Resources/added/new.dat"] = added;
    expected["Contents/MacOS/qvxclient_mac"] = newClient;
    expected["Contents/SharedSupport/readme.txt"] = readme;
    // The folder entry and everything under it must be gone, not just the files.
    for (const char *gone :
         {"Contents/Resources/obsolete.dat", "Contents/Resources/oldfolder",
          "Contents/Resources/oldfolder/a", "Contents/Resources/oldfolder/a/b.txt"})
        expected.remove(gone);
    EXPECT_EQ(snapshot(env.bundle()), expected);
    // The replaced client must keep an executable mode, not only the right bytes.
    EXPECT_TRUE(QFileInfo(installed("MacOS/qvxclient_mac")).isExecutable());

    // The commands ran before and after the files were replaced.
    EXPECT_EQ(contentOf(session("pre.sh.seen")), oldStale);
    EXPECT_EQ(contentOf(session("post.sh.seen")), newStale);
    // Only what was needed went over the wire: the current file and the whole packed client not.
    EXPECT_EQ(server.requestCount(QString("/images/%1/mac/MacOS/current.txt").arg(version)), 0);
    EXPECT_EQ(
        server.requestCount(QString("/images/%1/mac/MacOS/qvxclient_mac._lzma2_").arg(version)), 0);
    EXPECT_DOUBLE_EQ(progress, 1.0);
    const QStringList messages = log.filtered("main message");
    ASSERT_FALSE(messages.isEmpty());
    // The first message names the client run, which separates this run from step one's "for
    // updater".
    EXPECT_EQ(messages.first(), "main message Starting update process for client");
    EXPECT_TRUE(log.filtered("main error").isEmpty())
        << log.filtered("main error").join(" | ").toStdString();
}

// Each "main progress" line ends in the value, so section(' ', 2) takes the third space-separated
// token. For example, "main progress 1.05" gives 1.05.
TEST_F(ClientUpdateTest, ProgressPassesOneWhileRunningAndEndsAtOne)
{
    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
    double highest = 0.0;
    const QStringList lines = log.filtered("main progress");
    for (const QString &line : lines)
        highest = qMax(highest, line.section(' ', 2).toDouble());
    // Progress must go above 1.0 at some point during the run and still end at exactly "1".
    EXPECT_GT(highest, 1.0);
    EXPECT_EQ(lines.last(), "main progress 1");
}

// One way for a run to go wrong, and a text the run must have said about it.
struct FailureCase
{
    // label names the case in test output and in its generated test name.
    const char *label;
    // Runs after SetUp, so it can replace served files, replies or the ini that SetUp put in
    // place.
    std::function<void(ClientUpdateTest &)> spoil;
    // Must appear as the text of one "main message" line, after the "main message " prefix.
    const char *message;
    // Whether pre.sh left its .seen file, which shows whether the run reached the pre-install step
    // before failing.
    bool preinstallRan;
};

// Lets gtest print the label for a failing parameter instead of the struct's raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.label;
}

class ClientUpdateFailureTest : public ClientUpdateTest,
                                public ::testing::WithParamInterface<FailureCase>
{ };

TEST_P(ClientUpdateFailureTest, LeavesTheBundleAsItWas)
{
    GetParam().spoil(*this);
    ASSERT_EQ(runUpdate(), TaskSpecification::Failed);
    // Whatever went wrong, the bundle must be byte-for-byte what it was before the run.
    EXPECT_EQ(snapshot(env.bundle()), before);
    EXPECT_TRUE(
        log.filtered("main message").contains(QString("main message ") + GetParam().message))
        << log.filtered("main message").join(" | ").toStdString();
    EXPECT_EQ(QFileInfo::exists(session("pre.sh.seen")), GetParam().preinstallRan);
    // post.sh must never run after a failure.
    EXPECT_FALSE(QFileInfo::exists(session("post.sh.seen")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUpdateFailureTest,
    ::testing::Values(
        FailureCase {"product ini signed for other content",
                     [](ClientUpdateTest &t) {
                         // Replaces the ini's signature with one made over other bytes, so the
                         // check fails before any file is fetched.
                         t.serve("qvx_client_macosx.ini.sig", signWithDevelopmentKey("other"));
                     },
                     "Could not verify the product ini file. Aborting", false},
        FailureCase {"a file the image server does not have",
                     [](ClientUpdateTest &t) {
                         // stale.dat fails to download, so the run ends before the pre-install
                         // step and before any replacement.
                         t.server.setReply(
                             QString("/images/%1/mac/Resources/stale.dat").arg(version),
                             TestHttpServer::Reply::withStatus(404));
                     },
                     "Unable to download mac/Resources/stale.dat", false},
        FailureCase {
            "a required pre-install command that fails",
            [](ClientUpdateTest &t) { ASSERT_TRUE(writeFile(t.session("pre.sh.fail"), "")); },
            "Failed to complete pre.sh, exit code: 1", false},
        // The download is what the ini says, but it does not unpack to the installed hash.
        FailureCase {"a packed file with the wrong content",
                     [](ClientUpdateTest &t) {
                         // Swaps in a smaller ini whose packed entry has the hash and size of the
                         // wrong bytes, so the download passes its check and only the unpacked
                         // hash differs. The pre-install command runs first (preinstallRan is
                         // true), and then the replacement is undone.
                         ClientUpdateTest &f = t;
                         const QByteArray wrong = packLzma2("something else");
                         f.serve("mac/Resources/added/new.dat._lzma2_", wrong);
                         f.serveProductIni(
                             "qvx_client_macosx.ini",
                             {{"mac/Resources/stale.dat",
                               ClientUpdateTest::field(
                                   {sha512(f.newStale), ClientUpdateTest::size(f.newStale)})},
                              {"mac/Resources/added/new.dat._lzma2_",
                               ClientUpdateTest::field(
                                   {sha512(wrong), ClientUpdateTest::size(wrong), sha512(f.added),
                                    ClientUpdateTest::size(f.added), "Resources/added/new.dat"})},
                              {"delete/Resources/obsolete.dat", "0"},
                              {"common_client/pre.sh", ClientUpdateTest::recorderLine()},
                              {"common_client/post.sh", ClientUpdateTest::recorderLine()},
                              {"preinstall/pre.sh",
                               QStringList({"mac", "__QVX_DIR__Resources/stale.dat"})},
                              {"postinstall/post.sh",
                               QStringList({"mac", "__QVX_DIR__Resources/stale.dat"})}});
                     },
                     "rolling back file updates", true}),
    [](const ::testing::TestParamInfo<FailureCase> &info) {
        // gtest test names may hold only letters, digits and underscores, so every other character
        // becomes '_'. For example, "a packed file with the wrong content" gives
        // "a_packed_file_with_the_wrong_content".
        std::string name = info.param.label;
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(ClientUpdateTest, AFailedRunIsContinuedInTheSameDownloadFolder)
{
    const QString stale = QString("/images/%1/mac/Resources/stale.dat").arg(version);
    server.setReply(stale, TestHttpServer::Reply::withStatus(404));
    // The first run fails on the 404 and leaves the bundle unchanged. The second run must then
    // complete in the same download folder.
    ASSERT_EQ(runUpdate(), TaskSpecification::Failed);
    ASSERT_EQ(snapshot(env.bundle()), before);

    serve("mac/Resources/stale.dat", newStale);
    // Counted after the first run, so the comparison below only sees requests made by the second
    // run.
    const int iniRequests
        = server.requestCount(QString("/images/%1/qvx_client_macosx.ini._lzma2_").arg(version));
    const int readmeRequests
        = server.requestCount(QString("/images/%1/common_client/readme.txt").arg(version));
    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
    EXPECT_EQ(contentOf(installed("Resources/stale.dat")), newStale);
    EXPECT_EQ(contentOf(installed("SharedSupport/readme.txt")), readme);
    // What the first run fetched is used again, after the same checks.
    EXPECT_EQ(server.requestCount(QString("/images/%1/qvx_client_macosx.ini._lzma2_").arg(version)),
              iniRequests);
    // The first run may stop before it fetches the readme. Only when it did fetch it once must the
    // second run reuse that copy rather than ask again.
    if (readmeRequests == 1) {
        EXPECT_EQ(server.requestCount(QString("/images/%1/common_client/readme.txt").arg(version)),
                  1);
    }
}

TEST_F(ClientUpdateTest, NothingToDoStillRunsEveryStep)
{
    // An ini with only the one file that already matches leaves nothing to download, replace or
    // delete.
    serveProductIni("qvx_client_macosx.ini",
                    {{"mac/MacOS/current.txt", field({sha512(current), size(current)})}});
    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
    EXPECT_EQ(snapshot(env.bundle()), before);
    EXPECT_DOUBLE_EQ(progress, 1.0);
    const QStringList messages = log.filtered("main message");
    EXPECT_TRUE(messages.contains("main message Starting file updates"))
        << messages.join(" | ").toStdString();
    // This ini names no pre- or post-install command, and the run must not announce an install
    // condition step.
    EXPECT_FALSE(messages.contains("main message Starting install condition"));
}

TEST_F(ClientUpdateTest, ACancelDuringTheDownloadsAbortsWithoutChanges)
{
    TestHttpServer::Reply stall = TestHttpServer::Reply::ok(newStale);
    // The server sends 100 bytes and then stops, which keeps the transfer open until the cancel
    // arrives.
    stall.behaviour = TestHttpServer::StallAfter;
    stall.cutAfter = 100;
    server.setReply(QString("/images/%1/mac/Resources/stale.dat").arg(version), stall);
    // One transfer at a time: with two, the sibling of the cancelled one fails on its abort and
    // the run ends failed instead.
    config.streams = 1;

    // Built directly rather than through runUpdate, so the test can cancel it from the server's
    // request signal.
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    log.watch(&task, QStringLiteral("main"));
    // The task is the connection's context object, so Qt drops the connection when the task is
    // destroyed.
    QObject::connect(&server, &TestHttpServer::requestReceived, &task, [&](const QString &path) {
        if (path.endsWith("stale.dat"))
            QMetaObject::invokeMethod(
                &task, [&] { task.cancel(); }, Qt::QueuedConnection);
    });
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }, 60000));
    EXPECT_EQ(task.state, TaskSpecification::Aborted) << log.lines.join("\n").toStdString();
    EXPECT_EQ(snapshot(env.bundle()), before);
    // The cancel came during the downloads, which is before the pre-install step, so pre.sh never
    // ran.
    EXPECT_FALSE(QFileInfo::exists(session("pre.sh.seen")));
}

// Step one: the new updater is put together in the download folder.
TEST_F(MainTaskRunTest, StepOneStagesTheUpdaterAndLeavesTheClientAlone)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    // 0 selects step one, which stages the updater rather than the client.
    config.clientUpdate = 0;
    const QString exe = "SharedSupport/update.app/Contents/MacOS/update";
    const QString resource = "SharedSupport/update.app/Contents/Resources/current.txt";
    const QString library = "Frameworks/libqvx.1.dylib";
    const QByteArray oldExe = lines("updater v1");
    const QByteArray newExe = lines("updater v2");
    const QByteArray lib = lines("library");
    const QByteArray current = lines("current");
    ASSERT_TRUE(writeFile(installed(exe), oldExe));
    ASSERT_TRUE(writeFile(installed(resource), current));
    ASSERT_TRUE(writeFile(installed("Resources/obsolete.dat"), "obsolete"));
    const QString strings = "SharedSupport/update.app/Contents/Resources/strings.txt";
    const QByteArray oldStrings = lines("strings v1");
    const QByteArray newStrings = lines("strings v1") + lines("strings v2", 30);
    ASSERT_TRUE(writeFile(installed(strings), oldStrings));
    // WithModes includes permissions, so step one must not change even the modes of the installed
    // bundle.
    const QMap<QString, QByteArray> before = snapshot(env.bundle(), WithModes);
    const QByteArray patch = makePatch(oldStrings, newStrings);
    ASSERT_FALSE(patch.isEmpty());
    serve("update/" + strings + "_1_patch_", patch);

    const QByteArray packedExe = packLzma2(newExe);
    const QByteArray packedLib = packLzma2(lib);
    serve("update/" + exe + "._lzma2_", packedExe);
    serve("update/" + library + "._lzma2_", packedLib);
    auto line = [](const QByteArray &packed, const QByteArray &plain, const QString &name) {
        return QStringList({sha512(packed), QString::number(packed.size()), sha512(plain),
                            QString::number(plain.size()), name})
            .join("::");
    };
    serveProductIni(
        "update_macosx.ini",
        {
            {"update/" + exe + "._lzma2_", line(packedExe, newExe, exe)},
            {"update/" + library + "._lzma2_", line(packedLib, lib, library)},
            {"update/" + resource, sha512(current) + "::" + QString::number(100)},
            {"update/" + strings + "._lzma2_", line(packLzma2(newStrings), newStrings, strings)},
            {"update/" + strings + "_1_patch_", line(patch, oldStrings, strings)},
            {"delete/Resources/obsolete.dat", "0"},
        });

    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
    EXPECT_EQ(snapshot(env.bundle(), WithModes), before);
    EXPECT_EQ(contentOf(session(exe)), newExe);
    // In Qt's permission flags, 0x7755 is read, write and execute for owner and user, and read and
    // execute for group and other.
    EXPECT_EQ(QFileInfo(session(exe)).permissions(), QFileDevice::Permissions(0x7755));
    EXPECT_EQ(contentOf(session(resource)), current);
    EXPECT_EQ(contentOf(session(strings)), newStrings);
    EXPECT_EQ(
        server.requestCount(QString("/images/%1/update/%2._lzma2_").arg(version).arg(strings)), 0);
    // The packed executable is gone after unpacking, while the packed library's file is still in
    // the download folder.
    EXPECT_FALSE(QFileInfo::exists(session(exe + "._lzma2_")));
    EXPECT_TRUE(QFileInfo::exists(session(library + "._lzma2_")));
    // The staged bundle reaches the download folder's frameworks through its link.
    EXPECT_EQ(contentOf(session("SharedSupport/update.app/Contents/Frameworks/libqvx.1.dylib")),
              lib);
    // The record in the staged folder must name the client type that the run was for.
    QSettings record(session("SharedSupport/update.ini"), QSettings::IniFormat);
    EXPECT_EQ(record.value("current/type").toString(), "client_macosx");
    EXPECT_EQ(contentOf(session("SharedSupport/translations/update_de.qm")), "de");
    EXPECT_DOUBLE_EQ(progress, 1.0);
    const QStringList messages = log.filtered("main message");
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.first(), "main message Starting update process for updater");
}

// Lists each step as "ClassName weight", for example "IniDownloadTaskSpecification 0.1", so that
// both the order of the steps and their weights are checked.
QStringList steps(const MainTaskSpecification &task)
{
    QStringList names;
    for (const TaskSpecification *step : task.allTasks)
        names.append(QString("%1 %2").arg(step->metaObject()->className()).arg(step->weight));
    return names;
}

TEST_F(MainTaskRunTest, AResetRunEmptiesTheListsAndBuildsTheStepsAnew)
{
    config.clientUpdate = 1;
    MainTaskSpecification task(&manager, &config, nullptr, 1.0);
    task.lists.m_deleteList.append(DeleteEntry("x", false));
    task.lists.m_downloadList.append(DownloadEntry("mac", "x", "h", 1));
    // No product ini on the server: the first step fails and nothing else starts.
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }, 60000));
    EXPECT_EQ(task.state, TaskSpecification::Failed);
    // The step two weights are 0.1+0.05+0.4+0.1+0.4+0.05+0.1, which sums to 1.2.
    EXPECT_EQ(
        steps(task),
        QStringList(
            {"IniDownloadTaskSpecification 0.1", "MakeDownloadReplaceListTaskSpecification 0.05",
             "DownloadFileListTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1",
             "FileReplaceListTaskSpecification 0.4", "FileDeleteListTaskSpecification 0.05",
             "PrePostInstallListTaskSpecification 0.1"}));
    // Only the first step ran.
    EXPECT_EQ(task.allTasks.at(1)->state, TaskSpecification::Idle);
    // reset() must discard the steps built for the failed run, not only its state.
    task.reset();
    EXPECT_EQ(task.state, TaskSpecification::Idle);
    EXPECT_TRUE(task.allTasks.isEmpty());
    EXPECT_TRUE(task.lists.m_deleteList.isEmpty());
    EXPECT_TRUE(task.lists.m_downloadList.isEmpty());
    EXPECT_DOUBLE_EQ(task.progress, 0.0);
    config.clientUpdate = 0;
    task.execute();
    // Checked straight after execute(), so the step one list is built inside execute() from the
    // changed clientUpdate. It has a single unzip step in place of replace and delete.
    EXPECT_EQ(
        steps(task),
        QStringList(
            {"IniDownloadTaskSpecification 0.1", "MakeDownloadReplaceListTaskSpecification 0.05",
             "DownloadFileListTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1",
             "UpdateSelfUnzipTaskSpecification 0.4", "PrePostInstallListTaskSpecification 0.1"}));
    // Waits for the run to end so that the task is not destroyed while it is still running.
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }, 60000));
}

} // namespace
