/*
 * Tests MainWindow, the updater's window, driven by FakeRootFactory's fake root task instead of a
 * real update. MainWindowTest builds a window over its own Configuration, starts a run through the
 * onStartUpdate slot, and reads the progress bar, output pane and version label by object name.
 * ModalBoxCloser answers and records each modal box, and exitCodeOf runs the event loop until the
 * program quits. The tests cover the label text, the rule that a start waits for the configuration
 * and happens once, error and question boxes, exit codes 0, 1 and 2, the notice files in the
 * shared temporary folder, the hand-over to the next program in each step, and the update log.
 * Tests share the global g_MainWindow, g_updateServerUrl and files under QDir::tempPath().
 */
#include "asuser_test_support.h"
#include "bundlefixture.h"
#include "configuration.h"
#include "handovercases.h"
#include "httpdownloader.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "modalboxcloser.h"
#include "processtools.h"
#include "test_updateengine_support.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "updateengine.h"
#include "updatelog.h"
#include "updatertestenv.h"
#include "updateserverclient.h"
#include "urlclicklabel.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class MainWindowTest : public ::testing::Test
{
protected:
    MainWindowTest()
    {
        // A quit left pending by an earlier test would end this test's event loop at once, so it
        // is cleared before anything starts.
        clearPendingQuit();
        config.clientType = QStringLiteral("client_macosx");
        config.versionNr = 42;
        config.initialised = true;
    }

    // Replacing the pointer destroys any earlier window first, which clears g_MainWindow before
    // the new window sets it.
    void makeWindow() { window = std::make_unique<MainWindow>(&config); }

    // Creates the window and starts a run on the fake root task.
    void startRun()
    {
        makeWindow();
        window->show();
        // Invoked without a connection type on an object in the same thread, so the slot runs
        // before invokeMethod returns and the root exists at the next line.
        QMetaObject::invokeMethod(window.get(), "onStartUpdate");
        ASSERT_TRUE(factory.root);
        ASSERT_TRUE(engine()->isActive());
    }

    // The engine lives as a child of the window and is found by type rather than by name.
    UpdateEngine *engine() const { return window->findChild<UpdateEngine *>(); }
    QProgressBar *bar() const { return window->findChild<QProgressBar *>("totalProgressBar"); }
    QString pane() const { return window->findChild<QTextEdit *>("outputTextEdit")->toPlainText(); }
    QString label() const { return window->findChild<QLabel *>("versionLabel")->text(); }
    // The notice files and the hand-over arguments file live in the process's temporary folder,
    // not in the test environment's folder.
    static QString tempFile(const QString &name) { return QDir::tempPath() + "/" + name; }

    // Puts in place the program that this step hands over to (the staged updater in step one,
    // the client in step two, with a helper beside it that must not be started).
    void placeNextProgram()
    {
        // Step one hands over to the staged updater in the download folder. Step two hands over to
        // the client in the installed bundle, with a helper next to it that must never be started.
        if (config.clientUpdate == 0) {
            ASSERT_TRUE(
                BundleFixture::writeProgram(ProcessTools::clientUpdaterBundle(config.tempDir)
                                                + QStringLiteral("/Contents/MacOS/update"),
                                            nextMarker()));
            return;
        }
        ASSERT_TRUE(BundleFixture::writeProgram(
            env.bundle() + QStringLiteral("/Contents/MacOS/qvx-helper"), helperMarker()));
        ASSERT_TRUE(BundleFixture::writeProgram(
            env.bundle() + QStringLiteral("/Contents/MacOS/qvxclient_mac"), nextMarker()));
        // Step two also needs the bundle's Info.plist, written with the client's program name.
        ASSERT_TRUE(BundleFixture::writeInfoPlist(env.bundle(), QStringLiteral("qvxclient_mac")));
    }
    QString nextMarker() const { return env.path(QStringLiteral("next program started")); }
    QString helperMarker() const { return env.path(QStringLiteral("helper started")); }
    // Waits until the started program has written "done\n" to its marker file.
    bool nextProgramRan() const { return BundleFixture::waitForFile(nextMarker(), "done\n"); }

    // Owns the test folders, including the installed bundle that env.bundle() names and the
    // temporary folder that env.tempDir() names.
    UpdaterTestEnv env;
    Configuration config;
    // Makes the fake root tasks and counts them in created. abortOnCancel decides whether a cancel
    // aborts the root at once.
    FakeRootFactory factory;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, FormAndPointerToTheWindow)
{
    EXPECT_EQ(g_MainWindow, nullptr);
    makeWindow();
    EXPECT_EQ(g_MainWindow, window.get());
    EXPECT_EQ(window->objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quorvelin 3 Client Update"));
    EXPECT_EQ(bar()->maximum(), 1000);
    EXPECT_EQ(bar()->value(), 0);
    auto *logo = window->findChild<UrlClickLabel *>("quorvelinLabel");
    auto *banner = window->findChild<UrlClickLabel *>("banner");
    ASSERT_TRUE(logo && banner);
    EXPECT_EQ(QPixmap(QStringLiteral(":/quorvelin_logo")).size(), QSize(1024, 1024));
    EXPECT_EQ(QPixmap(QStringLiteral(":/quorvelin_banner")).size(), QSize(468, 60));
    EXPECT_FALSE(logo->url().isEmpty());

    window->updateVersionLabel();
    window->show();
    EXPECT_TRUE(logo->isVisible());
    // The logo is sized to the version label's height and kept square.
    EXPECT_EQ(logo->maximumHeight(), window->findChild<QLabel *>("versionLabel")->height());
    EXPECT_EQ(logo->maximumWidth(), logo->maximumHeight());

    auto *details = window->findChild<QPushButton *>("detailsButton");
    auto *log = window->findChild<QTextEdit *>("outputTextEdit");
    // The pane is hidden until "Details" is clicked, and each further click toggles it.
    EXPECT_FALSE(log->isVisible());
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_TRUE(log->isVisible());
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_FALSE(log->isVisible());

    window.reset();
    EXPECT_EQ(g_MainWindow, nullptr);
}

struct LabelCase
{
    // Names the case in test output and in its generated test name.
    const char *name;
    const char *versionString;
    // 0, 1 and 2 show Stable, Beta and Alpha in the cases below, and 7 shows an empty channel
    // name.
    int channel;
    // The value put in config.clientUpdate, where 0 shows "Step one" and 1 shows "Step two".
    int step;
    const char *expected;
};

void PrintTo(const LabelCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowLabelTest : public MainWindowTest, public ::testing::WithParamInterface<LabelCase>
{ };

TEST_P(MainWindowLabelTest, VersionLabel)
{
    const LabelCase &c = GetParam();
    // An empty version string leaves out the bold "Update to" heading, as the cases below show.
    config.versionString = QString::fromLatin1(c.versionString);
    config.channel = c.channel;
    config.clientUpdate = c.step;
    makeWindow();
    window->updateVersionLabel();
    EXPECT_EQ(label(), QString::fromLatin1(c.expected));
}

// In MarkupInTheVersionStaysText the version is escaped: < becomes &lt;, > becomes &gt;, " becomes
// &quot; and & becomes &amp;. The label therefore shows it as text, not as a link.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowLabelTest,
    ::testing::Values(
        LabelCase {"KnownVersionStepOne", "3.2.1", 0, 0,
                   "<div style=\"font-weight:bold;font-size:large\">Update to Quorvelin "
                   "3.2.1</div><div style=\"margin-top:0.2em\">You are currently on "
                   "<strong>Stable channel</strong>.</div><div "
                   "style=\"margin-top:0.2em;font-style:italic\">Step one: Updating "
                   "updater</div>"},
        LabelCase {"VersionFromServerStepTwo", "", 1, 1,
                   "<div style=\"margin-top:0.2em\">You are currently on <strong>Beta "
                   "channel</strong>.</div><div style=\"margin-top:0.2em;font-style:italic\">Step "
                   "two: Updating Quorvelin client</div>"},
        LabelCase {"Alpha", "", 2, 0,
                   "<div style=\"margin-top:0.2em\">You are currently on <strong>Alpha "
                   "channel</strong>.</div><div style=\"margin-top:0.2em;font-style:italic\">Step "
                   "one: Updating updater</div>"},
        LabelCase {"MarkupInTheVersionStaysText", "<a href=\"http://evil.example/\">3.2</a>&", 0, 1,
                   "<div style=\"font-weight:bold;font-size:large\">Update to Quorvelin "
                   "&lt;a href=&quot;http://evil.example/&quot;&gt;3.2&lt;/a&gt;&amp;</div><div "
                   "style=\"margin-top:0.2em\">You are currently on <strong>Stable "
                   "channel</strong>.</div><div style=\"margin-top:0.2em;font-style:italic\">Step "
                   "two: Updating Quorvelin client</div>"},
        LabelCase {"UnknownChannel", "", 7, 0,
                   "<div style=\"margin-top:0.2em\">You are currently on <strong> "
                   "channel</strong>.</div><div style=\"margin-top:0.2em;font-style:italic\">Step "
                   "one: Updating updater</div>"}),
    [](const ::testing::TestParamInfo<LabelCase> &info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, StartWaitsForTheConfigurationAndHappensOnce)
{
    config.initialised = false;
    makeWindow();
    {
        // Scoped to the block, so only the messages from this one early start are captured.
        MessageCapture capture;
        QMetaObject::invokeMethod(window.get(), "onStartUpdate");
        EXPECT_TRUE(
            capture.contains(QStringLiteral("Aborting start update, configuration not yet ready")));
    }
    EXPECT_EQ(factory.created, 0);
    // A refused start must not even write the session record that a real start writes.
    EXPECT_FALSE(QFile::exists(UpdateIniData::iniPath()));

    config.initialised = true;
    // Once the configuration reports ready and is initialised, the start happens without another
    // call.
    emit config.ready();
    EXPECT_EQ(factory.created, 1);
    EXPECT_TRUE(engine()->isActive());
    // The start-up timer that comes after the answer starts nothing more.
    QMetaObject::invokeMethod(window.get(), "onStartUpdate");
    EXPECT_EQ(factory.created, 1);
}

TEST_F(MainWindowTest, ProgressBarFollowsTheRootTask)
{
    startRun();
    // 0.9999 × 1000 = 999.9 shows as 999, so the value is truncated, not rounded. 0.0 then brings
    // the bar back to zero.
    const struct
    {
        double fraction;
        int value;
    } cases[] = {{0.5, 500}, {0.9999, 999}, {1.0, 1000}, {0.0, 0}};
    for (const auto &c : cases) {
        emit factory.root->updateProgress(c.fraction);
        EXPECT_EQ(bar()->value(), c.value) << c.fraction;
    }
}

TEST_F(MainWindowTest, MessagesGoToThePaneAndErrorsAlsoToABox)
{
    startRun();
    emit factory.root->message(QStringLiteral("Downloading client.bin"));
    EXPECT_TRUE(pane().contains(QStringLiteral("Downloading client.bin")));

    ModalBoxCloser closer;
    emit factory.root->error(QStringLiteral("Disk full"));
    // The error box opens from the event loop, so the test waits for it instead of checking at
    // once.
    QTRY_VERIFY(closer.boxes().size() == 1);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(closer.boxes()[0].text, QStringLiteral("Disk full"));
    EXPECT_EQ(closer.boxes()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(pane().contains(QStringLiteral("Disk full")));
    // The run goes on.
    EXPECT_TRUE(engine()->isActive());
}

// The error box runs a nested loop. Opened inside the reporting task's own signal, it let the
// run end and the engine's deferred deletion of the task tree happen under that task's frame.
TEST_F(MainWindowTest, RunEndingWhileAnErrorBoxIsOpenLeavesTheReportingTaskAlive)
{
    startRun();
    QPointer<FakeTask> root = factory.root;
    // Closes the cancellation box, which opens inside the user's timer below.
    QTimer cancelBoxCloser;
    // Rejects every visible box except the "Disk full" one, such as a box the failure below opens.
    QObject::connect(&cancelBoxCloser, &QTimer::timeout, []() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && box->isVisible() && box->text() != QStringLiteral("Disk full"))
            box->reject();
    });
    cancelBoxCloser.start(5);
    int ticksAfterFailure = 0;
    QTimer user;
    // Acts as the user: while the "Disk full" box is up, it first fails the running root and then
    // keeps the box open for a few more ticks.
    QObject::connect(&user, &QTimer::timeout, [&]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->text() != QStringLiteral("Disk full"))
            return;
        // While the user reads the box, the run fails elsewhere; the box closes some time after.
        if (root && root->state == TaskSpecification::Running) {
            root->fail();
            return;
        }
        // Five 5 ms ticks give the run's end and its deferred deletions time to happen while the
        // box is still open.
        if (++ticksAfterFailure < 5)
            return;
        user.stop();
        box->reject();
    });
    user.start(5);

    // The emit returns only once the box has closed, so the checks after it see everything that
    // happened meanwhile.
    emit root->error(QStringLiteral("Disk full"));
    // The emitting task still runs its own code here.
    EXPECT_FALSE(root.isNull());
    QTRY_VERIFY(!user.isActive());
    EXPECT_TRUE(pane().contains(QStringLiteral("Disk full")));
    // After the failed run, the engine is back in PRE_INIT.
    EXPECT_EQ(engine()->state(), UpdateEngine::PRE_INIT);
}

TEST_F(MainWindowTest, FailedRunPointsToDetailsAndLetsTheWindowClose)
{
    startRun();
    emit factory.root->updateProgress(0.5);
    ModalBoxCloser closer;
    // Fails the root without any error message first, so the only box is the window's own
    // cancellation notice.
    factory.root->fail();
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Update"));
    EXPECT_EQ(closer.boxes()[0].text,
              QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    EXPECT_TRUE(pane().contains(QStringLiteral("Update cancelled")));
    // A failed run resets the bar from 500 to 0.
    EXPECT_EQ(bar()->value(), 0);
    EXPECT_EQ(engine()->state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(window->isVisible());

    // One run per window: a later start creates no second root, and with no run active the window
    // may close.
    QMetaObject::invokeMethod(window.get(), "onStartUpdate");
    EXPECT_EQ(factory.created, 1);
    EXPECT_TRUE(window->close());
}

TEST_F(MainWindowTest, CloseDuringARunAsksAndNoKeepsItGoing)
{
    startRun();
    ModalBoxCloser closer(QMessageBox::No);
    // Each close during a run asks again, and each "No" keeps the window open and the run going.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->close());
    ASSERT_EQ(closer.boxes().size(), 2);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Question"));
    EXPECT_EQ(closer.boxes()[0].text,
              QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    EXPECT_EQ(closer.boxes()[0].buttons, QMessageBox::Yes | QMessageBox::No);
    // The "No" answer must not even request a cancel from the root.
    EXPECT_FALSE(factory.root->cancelRequested);
    EXPECT_TRUE(engine()->isActive());
}

TEST_F(MainWindowTest, ConfirmedAbortAsksOnceAndQuits)
{
    // The root stays running after the cancel, so the test can try a second close during the same
    // run.
    factory.abortOnCancel = false;
    startRun();
    {
        ModalBoxCloser closer(QMessageBox::Yes);
        EXPECT_FALSE(window->close());
        ASSERT_EQ(closer.boxes().size(), 1);
    }
    EXPECT_TRUE(factory.root->cancelRequested);
    ModalBoxCloser none;
    // Once the abort is confirmed, further closes are refused without another question.
    EXPECT_FALSE(window->close());
    QTest::qWait(50);
    EXPECT_TRUE(none.boxes().isEmpty());

    QPointer<FakeTask> root = factory.root;
    // An abort that the user asked for ends the program with 0.
    EXPECT_EQ(exitCodeOf([root]() { root->abort(); }), 0);
    // No cancellation box after a user abort.
    EXPECT_TRUE(none.boxes().isEmpty());
}

TEST_F(MainWindowTest, FatalEngineErrorEndsWithTwo)
{
    {
        // Scoped so that QSettings writes the proxy value when it is destroyed, before the window
        // reads it.
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), QStringLiteral("http://[proxy"));
    }
    ModalBoxCloser closer;
    makeWindow();
    // An invalid proxy is an engine error that the window treats as fatal, which ends the program
    // with 2 without any further action.
    EXPECT_EQ(exitCodeOf([]() {}), 2);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(closer.boxes()[0].text,
              QStringLiteral("'http://[proxy' is an invalid proxy specification"));
}

// The fatal box runs a nested loop; the start timer or the configuration's ready that fires
// meanwhile must not begin a run that the box's exit would then cut off half-way.
TEST_F(MainWindowTest, NoRunStartsWhileAFatalErrorBoxIsOpen)
{
    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), QStringLiteral("http://[proxy"));
    }
    makeWindow();
    MainWindow *w = window.get();
    int createdWhileOpen = -1;
    QTimer poll;
    // As soon as the fatal box is visible, tries to start a run and records how many roots exist
    // at that moment, then closes the box.
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll.stop();
        QMetaObject::invokeMethod(w, "onStartUpdate");
        createdWhileOpen = factory.created;
        box->reject();
    });
    poll.start(10);
    EXPECT_EQ(exitCodeOf([]() {}), 2);
    EXPECT_EQ(createdWhileOpen, 0);
    EXPECT_FALSE(engine()->isActive());
    // No session record may be readable after the refused start.
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

// With no version known, an invalid proxy ends the run with the engine's error alone: no
// query goes out past the proxy, and no box about a failed query follows.
TEST_F(MainWindowTest, InvalidProxyEndsWithTwoAndAsksNoVersionServer)
{
    TestHttpServer server;
    // The global server address is swapped for the local server and restored at the end.
    const std::string savedUrl = g_updateServerUrl;
    g_updateServerUrl = server.url(QStringLiteral("/qvx-client-2")).toString().toStdString();
    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), QStringLiteral("http://:3128"));
    }
    ModalBoxCloser closer;
    // A fresh Configuration, unlike the fixture's, has no version yet, so parsing "update" leaves
    // it waiting for a query to the version server.
    auto configuration = std::make_unique<Configuration>();
    auto queryWindow = std::make_unique<MainWindow>(configuration.get());
    ASSERT_TRUE(configuration->parseCommandLineOptions({QStringLiteral("update")}));
    EXPECT_FALSE(configuration->initialised);
    // No checker object exists yet, so the proxy error must stop the run before any query is made.
    EXPECT_EQ(configuration->findChild<UpdateChecker *>(), nullptr);
    queryWindow->show();
    EXPECT_EQ(exitCodeOf([]() {}), 2);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].text,
              QStringLiteral("'http://:3128' is an invalid proxy specification"));
    // Gives a late query time to arrive before the server's request count is read.
    QTest::qWait(50);
    EXPECT_EQ(server.totalRequestCount(), 0);
    EXPECT_EQ(factory.created, 0);
    // Destroyed in the order main uses: the window first, then the configuration.
    queryWindow.reset();
    configuration.reset();
    g_updateServerUrl = savedUrl;
}

// A run that may not start at all (step one's staged copy without its arguments) ends as a fatal
// error does, before the event loop runs, and no later start attempt begins a run.
TEST_F(MainWindowTest, RunRefusedBeforeItStartsEndsWithTwo)
{
    const QString text
        = QStringLiteral("Step two of the update cannot start: the arguments file "
                         "'/tmp/qvxclientupdateargs' was not used (it has 2 links).");
    makeWindow();
    ModalBoxCloser closer;
    // endBeforeStart shows the text as an Error box and returns 2 without running the event loop.
    EXPECT_EQ(window->endBeforeStart(text), 2);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Error"));
    EXPECT_EQ(closer.boxes()[0].text, text);
    // After a refusal, a later start attempt creates no root.
    QMetaObject::invokeMethod(window.get(), "onStartUpdate");
    EXPECT_EQ(factory.created, 0);
}

TEST_F(MainWindowTest, FatalConfigurationErrorEndsWithOne)
{
    ModalBoxCloser closer;
    makeWindow();
    EXPECT_EQ(exitCodeOf([this]() {
                  // A fatal error from the configuration ends with 1, where the engine's fatal
                  // errors end with 2.
                  emit config.fatalError(QStringLiteral("Unable to create temp directory."));
              }),
              1);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].text, QStringLiteral("Unable to create temp directory."));
}

struct RebootCase
{
    const char *name;
    QMessageBox::StandardButton answer;
    // The notice that the answer must leave in the temporary folder. notWritten names the other
    // notice, which must be absent.
    const char *written;
    const char *notWritten;
};

void PrintTo(const RebootCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowRebootTest : public MainWindowTest, public ::testing::WithParamInterface<RebootCase>
{ };

TEST_P(MainWindowRebootTest, RestartQuestionLeavesAMarkerAndQuits)
{
    const RebootCase &c = GetParam();
    startRun();
    ModalBoxCloser closer(c.answer);
    MainWindow *w = window.get();
    EXPECT_EQ(exitCodeOf([w]() {
                  // Queued, so the question opens inside exitCodeOf's event loop and the program's
                  // quit ends that loop.
                  QMetaObject::invokeMethod(w, "onRebootWithConfirmation", Qt::QueuedConnection);
              }),
              0);
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Confirm reboot"));
    EXPECT_TRUE(closer.boxes()[0].text.startsWith(
        QStringLiteral("<p>A computer restart is required to proceed with the client update.")));
    EXPECT_TRUE(QFile::exists(tempFile(QString::fromLatin1(c.written))));
    EXPECT_FALSE(QFile::exists(tempFile(QString::fromLatin1(c.notWritten))));

    // A run that finishes after the question hands over to nothing (the question has stopped
    // the run; the engine may have let go of its root already).
    if (factory.root)
        factory.root->finish();
    // Gives a hand-over that should not happen enough time to write its arguments file.
    QTest::qWait(1500);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(QFile::exists(tempFile(QStringLiteral("qvxclientupdateargs"))));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MainWindowRebootTest,
    ::testing::Values(
        RebootCase {"Yes", QMessageBox::Yes, "qvx_force_update", "qvx_force_update_check"},
        RebootCase {"No", QMessageBox::No, "qvx_force_update_check", "qvx_force_update"}),
    [](const ::testing::TestParamInfo<RebootCase> &info) { return std::string(info.param.name); });

// Quitting at once would cut a run off wherever it is, in the middle of replacing the client's
// files included: the run is stopped first, and the program ends when it has ended.
TEST_F(MainWindowTest, RestartQuestionDuringARunEndsTheRunBeforeQuitting)
{
    // The same question is tried against a root that finishes and against a root that aborts after
    // the cancel.
    for (const bool finishes : {false, true}) {
        SCOPED_TRACE(finishes ? "run finishes" : "run aborts");
        window.reset();
        factory.abortOnCancel = false;
        startRun();
        QPointer<FakeTask> root = factory.root;
        ModalBoxCloser closer(QMessageBox::Yes);
        // The root takes its time to end after the cancel, as a real one does.
        QTimer ending;
        // Ends the root only once it has been asked to cancel, and only on the first tick after
        // that.
        QObject::connect(&ending, &QTimer::timeout, [&]() {
            if (!root || !root->cancelRequested)
                return;
            ending.stop();
            if (finishes)
                root->finish();
            else
                root->abort();
        });
        ending.start(20);
        MainWindow *w = window.get();
        EXPECT_EQ(exitCodeOf([w]() {
                      QMetaObject::invokeMethod(w, "onRebootWithConfirmation",
                                                Qt::QueuedConnection);
                  }),
                  0);
        EXPECT_EQ(closer.boxes().size(), 1);
        // The loop has ended and the run is over before the program quits.
        EXPECT_FALSE(engine()->isActive());
        EXPECT_TRUE(QFile::exists(tempFile(QStringLiteral("qvx_force_update"))));
        QTest::qWait(1200);
        EXPECT_FALSE(QFile::exists(tempFile(QStringLiteral("qvxclientupdateargs"))));
    }
}

TEST_F(MainWindowTest, UnwritableMarkerIsReportedAndStillQuits)
{
    // A folder at the notice's name makes the write fail.
    ASSERT_TRUE(QDir().mkpath(tempFile(QStringLiteral("qvx_force_update"))));
    makeWindow();
    ModalBoxCloser closer(QMessageBox::Yes);
    MainWindow *w = window.get();
    EXPECT_EQ(exitCodeOf([w]() {
                  QMetaObject::invokeMethod(w, "onRebootWithConfirmation", Qt::QueuedConnection);
              }),
              0);
    // The failed write is reported in the pane, and the program still quits with 0.
    EXPECT_TRUE(pane().contains(QStringLiteral("Failed to store force update notice")));
}

// Anyone may put something at a notice's name in a shared temporary folder. The notice is a new
// empty file of ours: what lay there is removed, never written through, and what may not be
// removed stays as it was, with the failure in the pane.
TEST_F(MainWindowTest, RestartNoticeIsANewFileOfOurOwn)
{
    const QString name = QStringLiteral("qvx_force_update_check");
    const QString notice = tempFile(name);
    // A file that the planted links and second names point to. It must keep its bytes in every
    // case.
    const QString victim = env.path(QStringLiteral("victim"));
    // A target that nothing creates, so the dangling link case can check it stays absent.
    const QString nowhere = env.path(QStringLiteral("nowhere"));
    const QByteArray victimBytes = "the user's own data\n";
    const QByteArray noticePath = QFile::encodeName(notice);
    // The notice's name followed by "_part_", used by the last case.
    const QString scratch = notice + QStringLiteral("_part_");
    // Returns the file's bytes, or "(unreadable)" when it cannot be opened, so a comparison fails
    // visibly instead of throwing.
    const auto bytesOf = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    };
    struct Case
    {
        const char *label;
        // Puts something at the notice's name and returns whether that worked.
        std::function<bool()> plant;
        bool written; // else the failure is reported and the planted thing stays
        bool asUser = false; // the updater runs as an ordinary user; root planted the link
    } cases[] = {
        {"nothing there", [] { return true; }, true},
        {"stale notice of ours", [&] { return writeFile(notice, "stale content"); }, true},
        {"second name of a file of ours",
         [&] { return ::link(QFile::encodeName(victim).constData(), noticePath.constData()) == 0; },
         true},
        {"link to a file of ours", [&] { return QFile::link(victim, notice); }, true},
        {"dangling link", [&] { return QFile::link(nowhere, notice); }, true},
        {"FIFO", [&] { return ::mkfifo(noticePath.constData(), 0600) == 0; }, true},
        {"folder",
         [&] {
             return QDir().mkpath(notice) && writeFile(notice + QStringLiteral("/kept"), "kept");
         },
         false},
        {"another user's link to the victim's file in a sticky folder",
         [&] {
             return ::chown(QFile::encodeName(victim).constData(), AsOrdinaryUser::uid,
                            AsOrdinaryUser::gid)
                 == 0
                 && QFile::link(victim, notice);
         },
         false, true},
        // A fixed scratch name beside the notice would be theirs to take.
        {"another user's file at the notice's old scratch name in a sticky folder",
         [&] { return writeFile(scratch, "theirs"); }, true, true},
    };
    // The temporary folder is world-writable with the sticky bit, so only the owner of an entry
    // may remove it there. The test root is opened to others so that the ordinary user can reach
    // it.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts with no notice, no victim and no scratch file left by the case before.
        QDir(notice).removeRecursively();
        QFile::remove(notice);
        QFile::remove(victim);
        QFile::remove(scratch);
        ASSERT_FALSE(QFileInfo::exists(notice) || QFileInfo(notice).isSymLink());
        // Acting as a second user needs root, so these cases are skipped otherwise.
        if (c.asUser && ::geteuid() != 0)
            continue; // only root can act as two users
        ASSERT_TRUE(writeFile(victim, victimBytes));
        // Owner-only modes mean the ordinary user cannot open the victim through the link in the
        // cases that run as that user.
        ASSERT_TRUE(QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner));
        ASSERT_TRUE(c.plant());
        struct stat planted = {};
        const bool somethingPlanted = ::lstat(noticePath.constData(), &planted) == 0;
        // Lets a FIFO be opened for writing at once, so that a write through it shows instead of
        // hanging the test.
        const int reader = ::open(noticePath.constData(), O_RDONLY | O_NONBLOCK);

        // A fresh window for each case, so that the pane holds only this case's messages.
        window.reset();
        makeWindow();
        {
            // Restored to the test's own user when the block ends, before any checks run.
            std::unique_ptr<AsOrdinaryUser> user;
            if (c.asUser) {
                user = std::make_unique<AsOrdinaryUser>();
                ASSERT_TRUE(user->active());
            }
            window->write_force_update_file(name);
        }
        // A reader is only open when the plant left something that can be opened for reading.
        if (reader >= 0)
            ::close(reader);

        // In every case the victim's bytes are unchanged, and the dangling link's target is still
        // not created.
        EXPECT_EQ(bytesOf(victim), victimBytes);
        EXPECT_FALSE(QFileInfo::exists(nowhere) || QFileInfo(nowhere).isSymLink());
        struct stat after = {};
        ASSERT_EQ(::lstat(noticePath.constData(), &after), 0);
        const bool failureShown
            = pane().contains(QStringLiteral("Failed to store force update notice"));
        // A written notice is a new regular empty file with a single link, owned by whoever wrote
        // it. That rules out writing through a link or into a second name of the victim.
        if (c.written) {
            EXPECT_FALSE(failureShown);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_size, 0);
            EXPECT_EQ(after.st_nlink, 1u);
            EXPECT_EQ(after.st_uid, c.asUser ? AsOrdinaryUser::uid : ::geteuid());
        } else {
            // A refused notice leaves exactly the planted entry, with the same inode and mode, and
            // reports the failure.
            EXPECT_TRUE(failureShown);
            ASSERT_TRUE(somethingPlanted);
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_mode, planted.st_mode);
        }
        // A planted folder keeps its contents.
        if (S_ISDIR(after.st_mode)) {
            EXPECT_EQ(bytesOf(notice + QStringLiteral("/kept")), QByteArray("kept"));
        }
    }
}

TEST_F(MainWindowTest, MarkersGoOnlyInStepOne)
{
    // Step two (1) runs first and must leave both notices. Step one (0) must then remove them.
    for (int step : {1, 0}) {
        config.clientUpdate = step;
        for (const char *name : {"qvx_force_update", "qvx_force_update_check"})
            ASSERT_TRUE(writeFile(tempFile(QString::fromLatin1(name)), ""));
        makeWindow();
        window->delete_force_update_files();
        for (const char *name : {"qvx_force_update", "qvx_force_update_check"})
            EXPECT_EQ(QFile::exists(tempFile(QString::fromLatin1(name))), step == 1)
                << name << " step " << step;
    }
}

TEST_F(MainWindowTest, StepOneHandsOverToTheNewUpdater)
{
    config.versionString = QStringLiteral("3.2.1");
    startRun();
    placeNextProgram();
    // The finished run in step one hides the window and starts the staged updater.
    factory.root->finish();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    EXPECT_TRUE(nextProgramRan());
    QFile args(tempFile(QStringLiteral("qvxclientupdateargs")));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines
        = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The arguments file holds one item per line: the option, the client type, versionNr and
    // versionString.
    EXPECT_EQ(lines,
              (QStringList {QStringLiteral("--clientupdate"), QStringLiteral("client_macosx"),
                            QStringLiteral("42"), QStringLiteral("3.2.1")}));
}

TEST_F(MainWindowTest, StepTwoFinishesTheBundleAndCloses)
{
    config.clientUpdate = 1;
    startRun();
    placeNextProgram();
    factory.root->finish();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    // Step two writes no arguments file and starts the client but not the helper next to it.
    EXPECT_FALSE(QFile::exists(tempFile(QStringLiteral("qvxclientupdateargs"))));
    EXPECT_TRUE(nextProgramRan());
    EXPECT_FALSE(QFile::exists(helperMarker()));
}

// Nothing to start must not end as a quiet success: the window says so and ends with 2.
TEST_F(MainWindowTest, HandOverWithNothingToStartFailsVisibly)
{
    // Repeated for both steps, each with a new window and run.
    for (const int step : {0, 1}) {
        SCOPED_TRACE(step);
        window.reset();
        config.clientUpdate = step;
        startRun();
        // Only a helper, which is no stand-in for the client.
        ASSERT_TRUE(BundleFixture::writeProgram(
            env.bundle() + QStringLiteral("/Contents/MacOS/qvx-helper"), helperMarker()));
        // The bundle that the error text names: the staged updater in step one, the installed
        // client in step two.
        const QString bundle = step == 0 ? ProcessTools::clientUpdaterBundle(config.tempDir)
                                         : ProcessTools::clientBundle(config.installPath);
        ModalBoxCloser closer;
        MessageCapture capture;
        QPointer<FakeTask> root = factory.root;
        EXPECT_EQ(exitCodeOf([root]() { root->finish(); }), 2);
        ASSERT_EQ(closer.boxes().size(), 1);
        EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Error"));
        // The box says why: step one's new updater bundle is missing, and for the client it
        // names the program it looked for.
        const QString missing = QString::fromLocal8Bit(std::strerror(ENOENT));
        // Step one adds only the system's reason. Step two also names the program it tried to run
        // inside the bundle.
        const QString reason = step == 0
            ? QStringLiteral(": ") + missing
            : QStringLiteral(": cannot run '%1/Contents/MacOS/Quorvelin 3 Client' (%2)")
                  .arg(QDir::cleanPath(bundle), missing);
        EXPECT_EQ(closer.boxes()[0].text,
                  QStringLiteral("Could not start '%1'").arg(QDir::cleanPath(bundle)) + reason);
        EXPECT_TRUE(capture.contains(QStringLiteral("Hand-over failed")));
        // The box's text is also written to the captured messages, word for word.
        EXPECT_TRUE(capture.contains(closer.boxes()[0].text));
        // Gives a wrongly started helper time to write its marker.
        QTest::qWait(200);
        EXPECT_FALSE(QFile::exists(helperMarker()));
    }
}

// Step one that cannot write its hand-over files (another user's file in a shared sticky
// temporary folder, a folder there) ends with the reason and starts nothing. It used to hand over
// all the same, and the new updater, without its arguments, ran as step one again.
TEST_F(MainWindowTest, HandOverFilesThatCannotBeWrittenEndTheRunWithTheReason)
{
    // The same shared sticky temporary folder as in the notice test, so that one user's entry
    // cannot be removed by another.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    for (const HandOverCase &c : handOverCases()) {
        SCOPED_TRACE(c.label);
        window.reset();
        clearPendingQuit();
        // planted is the path that the error must name. other is a hand-over file that must never
        // be created.
        const QString planted = c.plantedIn(QDir::tempPath());
        const QString other = c.otherIn(QDir::tempPath());
        // Only cases that plant a folder can run without root.
        if (!c.folder && ::geteuid() != 0)
            GTEST_SKIP() << "only root can act as two users";
        ASSERT_TRUE(c.plantIn(QDir::tempPath()));
        startRun();
        placeNextProgram();
        const QString program
            = ProcessTools::clientUpdaterBundle(config.tempDir) + "/Contents/MacOS/update";
        ASSERT_TRUE(QFile::setPermissions(
            program, QFile::permissions(program) | QFileDevice::ReadOther | QFileDevice::ExeOther));
        // The download folder is opened in the same way for the ordinary user.
        ASSERT_EQ(::chmod(QFile::encodeName(config.tempDir).constData(), 0755), 0);

        ModalBoxCloser closer;
        MessageCapture capture;
        factory.root->finish();
        // -1 until the loop returns, so a skipped loop cannot pass as a real exit code.
        int code = -1;
        {
            std::unique_ptr<AsOrdinaryUser> user;
            if (!c.folder) {
                user = std::make_unique<AsOrdinaryUser>();
                if (!user->active())
                    GTEST_SKIP() << "cannot act as an ordinary user here";
            }
            // For the non-folder cases the loop runs, and the hand-over files are written, as the
            // ordinary user.
            code = exitCodeOf([]() {});
        }
        EXPECT_EQ(code, 2);
        // The text names the staged bundle, the file that could not be written and the system's
        // reason from c.error.
        const QString text
            = QStringLiteral("Could not start '%1': failed to write '%2' (%3)")
                  .arg(QDir::cleanPath(ProcessTools::clientUpdaterBundle(config.tempDir)), planted,
                       QString::fromLocal8Bit(std::strerror(c.error)));
        ASSERT_EQ(closer.boxes().size(), 1);
        EXPECT_EQ(closer.boxes()[0].title, QStringLiteral("Error"));
        EXPECT_EQ(closer.boxes()[0].text.toStdString(), text.toStdString());
        EXPECT_TRUE(capture.lines().contains(text));
        // No message reports a process being started.
        EXPECT_FALSE(capture.contains(QStringLiteral("starting \"")));
        EXPECT_FALSE(QFile::exists(other));
        EXPECT_FALSE(QFile::exists(nextMarker()));
    }
}

struct QuestionCase
{
    const char *name;
    int step;
    QMessageBox::StandardButton answer;
    // When the answer is given, relative to the hand-over.
    bool answerAfterHandOver; // else right after the run ends, before the hand-over
};

void PrintTo(const QuestionCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowQuestionTest : public MainWindowTest,
                               public ::testing::WithParamInterface<QuestionCase>
{ };

// The hand-over's close() comes while the abort question's close is still being handled,
// which Qt refuses: whatever the user answers, the window must close and the loop end with 0.
TEST_P(MainWindowQuestionTest, RunEndingWhileTheAbortQuestionIsOpenStillClosesTheWindow)
{
    const QuestionCase &c = GetParam();
    config.clientUpdate = c.step;
    factory.abortOnCancel = false;
    startRun();
    placeNextProgram();
    QPointer<FakeTask> root = factory.root;
    // Counts how often the abort question was open while the root was still running.
    int questions = 0;
    QTimer user;
    // Acts as the user: while the question is open it finishes the root, which ends the run under
    // the open box, and then clicks the case's answer. For cases that answer after the hand-over,
    // it first waits until the next program's marker exists.
    QObject::connect(&user, &QTimer::timeout, [&]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (root && root->state == TaskSpecification::Running) {
            ++questions;
            root->finish();
            return;
        }
        if (c.answerAfterHandOver && !QFile::exists(nextMarker()))
            return;
        user.stop();
        box->button(c.answer)->click();
    });
    user.start(10);
    MainWindow *w = window.get();
    // close() opens the abort question. Whatever the answer, the loop must end with 0 within 10
    // seconds.
    EXPECT_EQ(exitCodeOf([w]() { w->close(); }, 10000), 0);
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(nextProgramRan());
    EXPECT_FALSE(QFile::exists(helperMarker()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MainWindowQuestionTest,
    ::testing::Values(QuestionCase {"StepOneYes", 0, QMessageBox::Yes, true},
                      QuestionCase {"StepOneNo", 0, QMessageBox::No, true},
                      QuestionCase {"StepTwoYes", 1, QMessageBox::Yes, true},
                      QuestionCase {"StepTwoNo", 1, QMessageBox::No, true},
                      QuestionCase {"StepOneYesBeforeHandOver", 0, QMessageBox::Yes, false},
                      QuestionCase {"StepTwoNoBeforeHandOver", 1, QMessageBox::No, false}),
    [](const ::testing::TestParamInfo<QuestionCase> &info) {
        return std::string(info.param.name);
    });

// Between the end of a run and its hand-over a close would end the loop and drop the
// hand-over: the next program must still start.
TEST_F(MainWindowTest, CloseBeforeTheHandOverKeepsIt)
{
    startRun();
    placeNextProgram();
    factory.root->finish();
    MainWindow *w = window.get();
    // The run has ended but the hand-over has not happened yet, and this close is refused.
    EXPECT_FALSE(window->close());
    // A close during the loop still lets the hand-over start the next program, and the loop then
    // ends with 0.
    EXPECT_EQ(exitCodeOf([w]() { w->close(); }, 10000), 0);
    EXPECT_TRUE(nextProgramRan());
}

// The configuration's ready and the start-up timer both start the update; a failed
// initialize must report its cause once, not once for each.
TEST_F(MainWindowTest, FailedInitializeShowsItsBoxOnce)
{
    // A folder where update.ini should be: the session record cannot be written.
    ASSERT_TRUE(QDir().mkpath(UpdateIniData::iniPath()));
    // The window starts both from ready and from its own call below.
    makeWindow();
    ModalBoxCloser closer;
    emit config.ready();
    QMetaObject::invokeMethod(window.get(), "onStartUpdate");
    // Gives both start attempts time to reach the failure and open their boxes.
    QTest::qWait(300);
    // The text ends with the system's reason for the failed write.
    const QString text = QStringLiteral("Failed to write update.ini. The updater does not seem to "
                                        "have the required write permissions. (Is a directory)");
    ASSERT_EQ(closer.boxes().size(), 1);
    EXPECT_EQ(closer.boxes()[0].text, text);
    // Exactly one copy in the pane, as well as exactly one box.
    EXPECT_EQ(pane().count(text), 1);
    EXPECT_EQ(factory.created, 0);
    // The session folder made for the record is removed again, so no run leaves one behind.
    EXPECT_EQ(QDir(env.tempDir()).entryList({QStringLiteral("quorvelin_temp_*")}).size(), 0);
    EXPECT_TRUE(window->close());
}

// Texts of the run (file names, paths) are shown as they are, never as markup or links.
TEST_F(MainWindowTest, MessagesAndErrorsShowMarkupAsText)
{
    startRun();
    const QString hostile
        = QStringLiteral("<b>bold</b> & <a href=\"http://evil.example/\">link</a>");
    emit factory.root->message(hostile);
    emit factory.root->message(QStringLiteral("next"));
    // The pane holds the markup as typed, with each message on its own line.
    EXPECT_EQ(pane(), hostile + QStringLiteral("\nnext"));

    Qt::TextFormat format = Qt::RichText;
    QString shown;
    QTimer poll;
    // Reads the format and text of the first visible box and closes it.
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        format = box->textFormat();
        shown = box->text();
        poll.stop();
        box->reject();
    });
    poll.start(10);
    emit factory.root->error(hostile);
    QTRY_VERIFY(!poll.isActive());
    EXPECT_EQ(shown, hostile);
    // The error box is set to plain text, so the markup is shown rather than rendered.
    EXPECT_EQ(format, Qt::PlainText);
}

// Closing the window while the version server has not answered yet ends the program cleanly:
// the query's thread is stopped and its objects go with the configuration.
TEST_F(MainWindowTest, ClosingDuringTheVersionQueryEndsItsThread)
{
    TestHttpServer server;
    TestHttpServer::Reply silent;
    // The version query never gets an answer, so the configuration stays uninitialised while the
    // window closes.
    silent.behaviour = TestHttpServer::NeverAnswer;
    server.setReply(QStringLiteral("/qvx-client-2"), silent);
    const std::string savedUrl = g_updateServerUrl;
    g_updateServerUrl = server.url(QStringLiteral("/qvx-client-2")).toString().toStdString();

    auto configuration = std::make_unique<Configuration>();
    auto queryWindow = std::make_unique<MainWindow>(configuration.get());
    ASSERT_TRUE(configuration->parseCommandLineOptions(
        {QStringLiteral("update"), QStringLiteral("--nouser")}));
    EXPECT_FALSE(configuration->initialised);
    // Waits until the query has reached the server before closing.
    QTRY_COMPARE(server.requestCount(QStringLiteral("/qvx-client-2")), 1);
    QPointer<HTTPDownloader> downloader = configuration->findChild<HTTPDownloader *>();
    ASSERT_TRUE(downloader);
    // The downloader emits QThread::finished, so the spy shows that its thread actually ended.
    QSignalSpy threadEnded(downloader.data(), &QThread::finished);
    queryWindow->show();

    MainWindow *w = queryWindow.get();
    Configuration *c = configuration.get();
    EXPECT_EQ(exitCodeOf(
                  [w, c]() {
                      w->close();
                      // An answer that arrives before the loop has ended starts no run.
                      c->initialised = true;
                      emit c->ready();
                  },
                  10000),
              0);
    // As main leaves: the window first, then the configuration.
    queryWindow.reset();
    configuration.reset();
    EXPECT_TRUE(downloader.isNull());
    // The thread ended exactly once.
    EXPECT_EQ(threadEnded.count(), 1);
    QTest::qWait(200);
    // Gives a late start time to create a root.
    EXPECT_EQ(factory.created, 0);
    g_updateServerUrl = savedUrl;
}

// A stop asked for once the run can no longer be undone lets the run end as finished; the user
// asked to stop, so the window then closes without starting the next program.
TEST_F(MainWindowTest, AbortThatComesTooLateFinishesTheRunAndStartsNothing)
{
    for (const int step : {0, 1}) {
        SCOPED_TRACE(step);
        // Each step gets a new window and run.
        window.reset();
        // The window's close and its quit both end the loop of the step before.
        clearPendingQuit();
        config.clientUpdate = step;
        // The root takes the cancel but goes on, as it does once the files are replaced.
        factory.abortOnCancel = false;
        startRun();
        placeNextProgram();
        {
            ModalBoxCloser closer(QMessageBox::Yes);
            // "Yes" requests the cancel, and close() is refused while the run goes on.
            EXPECT_FALSE(window->close());
            ASSERT_EQ(closer.boxes().size(), 1);
        }
        ASSERT_TRUE(factory.root->cancelRequested);
        QPointer<FakeTask> root = factory.root;
        ModalBoxCloser none;
        // The root finishes despite the cancel: the program ends with 0 and reports success.
        EXPECT_EQ(exitCodeOf([root]() { root->finish(); }), 0);
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(pane().contains(QStringLiteral("Update successfully finished")));
        // No box follows, neither a cancellation notice nor an error.
        EXPECT_TRUE(none.boxes().isEmpty());
        // Waits so that a hand-over that wrongly went ahead would have left its marker or
        // arguments file.
        QTest::qWait(1500);
        EXPECT_FALSE(QFile::exists(nextMarker()));
        EXPECT_FALSE(QFile::exists(tempFile(QStringLiteral("qvxclientupdateargs"))));
    }
}

// While it lives, the process's Qt messages go to an update log in tempDir, as with the marker
// file in place.
class UpdateLogFile
{
public:
    explicit UpdateLogFile(const QString &tempDir)
    {
        // Written before the log object is made and opened, so the log finds its marker file in
        // place.
        writeFile(tempDir + QStringLiteral("/qvx_update_log"), "x");
        m_log = std::make_unique<UpdateLog>(tempDir);
        m_log->openLogFile();
        // setInstance and qInstallMessageHandler each return what they replaced, and the
        // destructor puts those back.
        m_previousLog = UpdateLog::setInstance(m_log.get());
        m_previousHandler = qInstallMessageHandler(updateMessageHandler);
    }
    ~UpdateLogFile()
    {
        // Both are restored in the destructor body, before m_log is destroyed, so no message can
        // reach a deleted log.
        qInstallMessageHandler(m_previousHandler);
        UpdateLog::setInstance(m_previousLog);
    }
    UpdateLogFile(const UpdateLogFile &) = delete;
    UpdateLogFile &operator=(const UpdateLogFile &) = delete;

    // The log must be enabled and must have a file to write to.
    bool enabled() const { return m_log->enabled() && !m_log->fileName().isEmpty(); }
    // The lines of the file, in order.
    QStringList lines() const
    {
        QFile file(m_log->fileName());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        // Splitting text that ends in a line feed leaves an empty last item. For example, "a\nb\n"
        // gives "a", "b", "".
        QStringList lines = QString::fromLocal8Bit(file.readAll()).split('\n');
        if (lines.last().isEmpty())
            lines.removeLast(); // after the last line feed
        return lines;
    }
    // The texts of the Info lines, in order.
    QStringList infoTexts() const
    {
        // Each Info entry has this separator in front of its text. For example,
        // "<stamp>\t|\tInfo\t|\tDisk full" gives "Disk full".
        const QString level = QStringLiteral("\t|\tInfo\t|\t");
        QStringList texts;
        for (const QString &line : lines()) {
            const int at = line.indexOf(level);
            if (at >= 0)
                texts.append(line.mid(at + level.size()));
        }
        return texts;
    }

private:
    std::unique_ptr<UpdateLog> m_log;
    UpdateLog *m_previousLog = nullptr;
    QtMessageHandler m_previousHandler = nullptr;
};

struct FailureLogCase
{
    const char *name;
    // Makes the window show a failure and leaves it ended.
    std::function<void(MainWindowTest &)> fail;
    const char *reason; // what the user was told
};

void PrintTo(const FailureLogCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowFailureLogTest : public MainWindowTest,
                                 public ::testing::WithParamInterface<FailureLogCase>
{
public:
    using MainWindowTest::config;
    using MainWindowTest::factory;
    using MainWindowTest::makeWindow;
    using MainWindowTest::startRun;
};

// Support reads why an update failed in the log, after the window is gone: everything the
// window showed is there as an Info line, word for word.
TEST_P(MainWindowFailureLogTest, LogHoldsWhatTheUserWasShown)
{
    const FailureLogCase &c = GetParam();
    // Installed before the failure, so everything the window says is written to the log.
    UpdateLogFile log(env.tempDir());
    ASSERT_TRUE(log.enabled());
    ModalBoxCloser closer;
    c.fail(*this);
    const QString reason = QString::fromUtf8(c.reason);
    // The pane's lines, with empty lines skipped, as the user read them.
    const QStringList shown = window->findChild<QTextEdit *>("outputTextEdit")
                                  ->toPlainText()
                                  .split('\n', Qt::SkipEmptyParts);
    QStringList boxes;
    for (const ModalBoxCloser::Box &box : closer.boxes())
        boxes.append(box.text);
    // The case's reason must appear either in the pane or in a box.
    ASSERT_TRUE(shown.contains(reason) || boxes.contains(reason))
        << (shown + boxes).join(" | ").toStdString();

    const QStringList logged = log.infoTexts();
    // Every pane line and every box text must appear as an Info entry, word for word.
    for (const QString &text : shown + boxes)
        EXPECT_TRUE(logged.contains(text))
            << text.toStdString() << " not in " << logged.join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MainWindowFailureLogTest,
    ::testing::Values(FailureLogCase {"InvalidVersion",
                                      [](MainWindowTest &base) {
                                          // The fixture object is this test's class, so the cast
                                          // is valid.
                                          auto &t = static_cast<MainWindowFailureLogTest &>(base);
                                          // With versionNr 0 the window has no version, so parsing
                                          // the step two command line with "abc" as the version is
                                          // a fatal configuration error, which ends with 1.
                                          t.config.versionNr = 0;
                                          t.makeWindow();
                                          Configuration *config = &t.config;
                                          EXPECT_EQ(exitCodeOf([config]() {
                                                        config->parseCommandLineOptions(
                                                            {QStringLiteral("update"),
                                                             QStringLiteral("--clientupdate"),
                                                             QStringLiteral("client_macosx"),
                                                             QStringLiteral("abc")});
                                                    }),
                                                    1);
                                      },
                                      "Invalid version nr (abc)"},
                      FailureLogCase {"DownloadFailure",
                                      [](MainWindowTest &base) {
                                          auto &t = static_cast<MainWindowFailureLogTest &>(base);
                                          t.startRun();
                                          emit t.factory.root->message(QStringLiteral(
                                              "Unable to download mac/Resources/stale.dat"));
                                          // The download failure is reported as a message first,
                                          // and the root then fails.
                                          t.factory.root->fail();
                                      },
                                      "Unable to download mac/Resources/stale.dat"},
                      FailureLogCase {"ErrorBoxThenFailure",
                                      [](MainWindowTest &base) {
                                          auto &t = static_cast<MainWindowFailureLogTest &>(base);
                                          t.startRun();
                                          QPointer<FakeTask> root = t.factory.root;
                                          emit root->error(
                                              QStringLiteral("Signature check failed for pre.sh"));
                                          // The error box opens from the event loop.
                                          QTest::qWait(200);
                                          root->fail();
                                      },
                                      "Signature check failed for pre.sh"}),
    [](const ::testing::TestParamInfo<FailureLogCase> &info) {
        return std::string(info.param.name);
    });

// The questions are rich text; the log holds what the user reads in the box: its plain text,
// one entry per paragraph, no tags or entities.
struct QuestionLogCase
{
    const char *name;
    std::function<void(MainWindowTest &)> ask;
    QStringList read; // the paragraphs, as the box shows them
};

void PrintTo(const QuestionLogCase &c, std::ostream *os)
{
    *os << c.name;
}

// Makes startRun and window public, so the case lambdas can reach them through a cast.
class MainWindowQuestionLogTest : public MainWindowTest,
                                  public ::testing::WithParamInterface<QuestionLogCase>
{
public:
    using MainWindowTest::startRun;
    using MainWindowTest::window;
};

TEST_P(MainWindowQuestionLogTest, QuestionIsLoggedAsThePlainTextShown)
{
    const QuestionLogCase &c = GetParam();
    UpdateLogFile log(env.tempDir());
    ASSERT_TRUE(log.enabled());
    // "No" keeps the run going and the window open, so only the question's own entries are
    // checked.
    ModalBoxCloser closer(QMessageBox::No);
    c.ask(*this);
    ASSERT_EQ(closer.boxes().size(), 1);

    const QStringList logged = log.infoTexts();
    for (const QString &paragraph : c.read)
        EXPECT_TRUE(logged.contains(paragraph))
            << paragraph.toStdString() << " not in " << logged.join(" | ").toStdString();
    // No logged text contains '<' or '&', so both tags and entities are gone.
    for (const QString &text : logged) {
        EXPECT_FALSE(text.contains(QLatin1Char('<'))) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1Char('&'))) << text.toStdString();
    }
    // Each line starts with a timestamp with millisecond digits, then a tab-pipe-tab separator,
    // one of the levels Debug, Info or Warning, and another separator.
    const QRegularExpression entry(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\t(Debug|Info|Warning)\t\\|\t"));
    for (const QString &line : log.lines())
        EXPECT_TRUE(entry.match(line).hasMatch()) << line.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Questions, MainWindowQuestionLogTest,
    ::testing::Values(QuestionLogCase {"Abort",
                                       [](MainWindowTest &base) {
                                           auto &t = static_cast<MainWindowQuestionLogTest &>(base);
                                           t.startRun();
                                           EXPECT_FALSE(t.window->close());
                                       },
                                       {QStringLiteral("Update in progress."),
                                        QStringLiteral("Are you sure you want to abort?")}},
                      QuestionLogCase {
                          "Restart",
                          [](MainWindowTest &base) {
                              auto &t = static_cast<MainWindowQuestionLogTest &>(base);
                              t.startRun();
                              MainWindow *w = t.window.get();
                              EXPECT_EQ(exitCodeOf([w]() {
                                            QMetaObject::invokeMethod(w, "onRebootWithConfirmation",
                                                                      Qt::QueuedConnection);
                                        }),
                                        0);
                          },
                          {QStringLiteral("A computer restart is required to proceed with the "
                                          "client update. If you do not reboot now, the Quorvelin "
                                          "update will be cancelled."),
                           QStringLiteral("Do you want to reboot now?")}}),
    [](const ::testing::TestParamInfo<QuestionLogCase> &info) {
        return std::string(info.param.name);
    });

class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Registered as the handler for the "qvxtest" scheme, so QDesktopServices calls this slot
    // instead of opening the address.
    void open(const QUrl &url) { urls.append(url); }
};

TEST(UrlClickLabelTest, AnyButtonOpensTheAddress)
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("qvxtest"), &recorder, "open");
    UrlClickLabel label;
    label.setUrl(QStringLiteral("qvxtest://maker/page"));
    label.resize(50, 20);
    label.show();
    QTest::mouseClick(&label, Qt::LeftButton);
    // A right click must open the address too, not only a left click.
    QTest::mouseClick(&label, Qt::RightButton);
    // Unregistered before the checks, because a failing ASSERT returns early and would otherwise
    // leave the handler installed.
    QDesktopServices::unsetUrlHandler(QStringLiteral("qvxtest"));
    ASSERT_EQ(recorder.urls.size(), 2);
    EXPECT_EQ(recorder.urls[0], QUrl(QStringLiteral("qvxtest://maker/page")));
}

} // namespace

#include "test_mainwindow.moc"
