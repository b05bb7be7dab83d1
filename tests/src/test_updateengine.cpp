/*
 * Tests UpdateEngine's session handling, proxy setup, clean-up of temporary folders, signal
 * relaying and run states. Most tests use the UpdateEngineTest fixture, which builds one engine
 * over a shared Configuration. They call initialize() to open or resume a session recorded in
 * update.ini, then startUpdate(). After that, factory.root is the fake root task they end with
 * finish() or fail(), or the run is stopped with cancelUpdate(). Each check reads what the engine
 * emitted or left on disk. UpdateEngineRunTest instead runs the real pipeline against a local
 * TestHttpServer.
 */
#include "configuration.h"
#include "messagecapture.h"
#include "test_maintask_support.h"
#include "test_updateengine_support.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "tmpfs_test_support.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatertestenv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Each test gets a fresh environment, configuration, fake task factory and event list, so no
// session record or temporary folder carries over between tests.
class UpdateEngineTest : public ::testing::Test
{
protected:
    UpdateEngineTest()
    {
        clearPendingQuit();
        config.clientType = QStringLiteral("client_macosx");
        // Version 42 is the number the session records are compared against: a record for 42 is
        // resumed, and one for 41 is cleaned up.
        config.versionNr = 42;
        config.initialised = true;
    }

    // Engine events in the order they arrive: "message <text>", "error <text>",
    // "progress <done>/<total>/<speed>/<downloading>", "finished", "canceled".
    void record(UpdateEngine &engine)
    {
        QObject::connect(&engine, &UpdateEngine::message, [this](const QString &text) {
            events << QStringLiteral("message ") + text;
        });
        QObject::connect(&engine, &UpdateEngine::error, [this](const QString &text) {
            events << QStringLiteral("error ") + text;
        });
        // The four figures are joined with '/' and the flag is written as 1 or 0, so the reset the
        // engine sends at the end of a run reads "progress 0/0/0/0".
        QObject::connect(&engine, &UpdateEngine::downloadProgress,
                         [this](qulonglong done, qulonglong total, qulonglong speed, bool active) {
                             events << QStringLiteral("progress %1/%2/%3/%4")
                                           .arg(done)
                                           .arg(total)
                                           .arg(speed)
                                           .arg(active ? 1 : 0);
                         });
        QObject::connect(&engine, &UpdateEngine::updateFinished,
                         [this]() { events << QStringLiteral("finished"); });
        QObject::connect(&engine, &UpdateEngine::updateCanceled,
                         [this]() { events << QStringLiteral("canceled"); });
    }

    // Matches a whole recorded event exactly; tests that need a substring use events.filter
    // instead.
    bool hasEvent(const QString &event) const { return events.contains(event); }

    // Reads the current/dir key from update.ini directly, so it gives an empty string when there
    // is no record rather than failing.
    QString recordDir() const
    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        return settings.value(QStringLiteral("current/dir")).toString();
    }

    // Members are built in this order and destroyed in reverse, so env is created before config
    // and factory and outlives both.
    UpdaterTestEnv env;
    Configuration config;
    // Tests read factory.root after startUpdate() to reach the fake root task of the run and to
    // end it.
    FakeRootFactory factory;
    QStringList events;
};

// One proxy case: a name for test output, the raw text written to update/proxy, and the type, host
// and port the engine's network manager must end up with.
struct ProxyCase
{
    const char *name;
    const char *setting;
    QNetworkProxy::ProxyType type;
    const char *host;
    quint16 port;
};

// gtest calls this to print a parameter, so failures show the case name instead of a byte dump.
void PrintTo(const ProxyCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateEngineProxyTest : public UpdateEngineTest,
                              public ::testing::WithParamInterface<ProxyCase>
{ };

TEST_P(UpdateEngineProxyTest, ProxyFromUpdateIni)
{
    const ProxyCase &c = GetParam();
    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/proxy"), QString::fromLatin1(c.setting));
    }
    UpdateEngine engine(&config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    // The proxy is read from the engine's network manager straight after construction, so it must
    // already be set by the constructor.
    const QNetworkProxy proxy = engine.findChild<QNetworkAccessManager *>()->proxy();
    EXPECT_EQ(proxy.type(), c.type);
    EXPECT_EQ(proxy.hostName(), QString::fromLatin1(c.host));
    EXPECT_EQ(proxy.port(), c.port);
    // Lets any queued fatalError be delivered; a valid setting must produce none.
    QCoreApplication::processEvents();
    EXPECT_EQ(fatal.count(), 0);
}

// A missing port falls back to 3128, as in SchemeHost; an empty setting means no proxy, with an
// empty host and port 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, UpdateEngineProxyTest,
    ::testing::Values(ProxyCase {"Empty", "", QNetworkProxy::NoProxy, "", 0},
                      // No scheme, as most people write it: read as an http:// address.
                      ProxyCase {"HostAndPort", "proxy.example:8080", QNetworkProxy::HttpProxy,
                                 "proxy.example", 8080},
                      ProxyCase {"AddressAndPort", "127.0.0.1:3128", QNetworkProxy::HttpProxy,
                                 "127.0.0.1", 3128},
                      ProxyCase {"SchemeHostPort", "http://proxy.example:8080",
                                 QNetworkProxy::HttpProxy, "proxy.example", 8080},
                      ProxyCase {"SchemeHost", "http://proxy.example", QNetworkProxy::HttpProxy,
                                 "proxy.example", 3128},
                      ProxyCase {"UpperCaseScheme", "HTTP://proxy.example:8080",
                                 QNetworkProxy::HttpProxy, "proxy.example", 8080},
                      // Written as https, still an HTTP proxy on that host and port.
                      ProxyCase {"HttpsSchemeHostPort", "https://proxy.example:8443",
                                 QNetworkProxy::HttpProxy, "proxy.example", 8443}));

// For a bad setting, fatalError arrives only after the constructor has returned: the spy connects
// after construction and still receives it by waiting. Each of the six texts gets its own engine,
// and the message quotes the raw text unchanged.
TEST_F(UpdateEngineTest, InvalidProxyIsFatalOnceReceiversAreConnected)
{
    // No valid URL, one that names no host, another kind of proxy, or port 0.
    for (const char *text :
         {"http://[proxy", "http://:3128", ":3128", "socks5://proxy.example:1080",
          "proxy.example:0", "http://proxy.example:0"}) {
        SCOPED_TRACE(text);
        {
            QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("update/proxy"), QString::fromUtf8(text));
        }
        UpdateEngine engine(&config, nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        ASSERT_TRUE(fatal.wait(5000));
        EXPECT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(),
                  QStringLiteral("'%1' is an invalid proxy specification").arg(text));
    }
}

// With no record, initialize() creates a session folder under the environment's temporary folder
// and points installPath at the bundle's Contents. It also records version, client type, folder
// and install path in update.ini.
TEST_F(UpdateEngineTest, NewSessionCreatesTempDirAndRecordsIt)
{
    UpdateEngine engine(&config, nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine.isActive());
    EXPECT_TRUE(QFileInfo(config.tempDir).isDir());
    EXPECT_TRUE(config.tempDir.startsWith(env.tempDir()));
    // Both sides are compared through canonicalPath, so a trailing slash or a link in either path
    // does not matter.
    EXPECT_EQ(QDir(config.installPath).canonicalPath(),
              QDir(env.bundle() + QStringLiteral("/Contents")).canonicalPath());

    int version = 0;
    QString type, dir, qvxdir;
    // get() fills each out-parameter from the record and returns false once the record is gone.
    ASSERT_TRUE(UpdateIniData::get(&version, &type, &dir, &qvxdir));
    EXPECT_EQ(version, 42);
    EXPECT_EQ(dir, config.tempDir);
    EXPECT_EQ(qvxdir, config.installPath);
    EXPECT_EQ(type, QStringLiteral("client_macosx"));
}

// A record for the same version 42 is resumed: its folder and client path are taken over, and
// files already downloaded there stay.
TEST_F(UpdateEngineTest, SameVersionContinuesPreviousSession)
{
    const QString session = env.path(QStringLiteral("tmp/quorvelin_temp_3"));
    const QString client = env.path(QStringLiteral("otherclient/"));
    ASSERT_TRUE(writeFile(session + QStringLiteral("/downloaded.bin"), "data"));
    QDir().mkpath(client);
    writeSessionRecord(42, session, client);

    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(hasEvent(QStringLiteral("message Previous update session for v. 42 found")));
    EXPECT_EQ(config.tempDir, session);
    EXPECT_EQ(config.installPath, client);
    EXPECT_TRUE(QFile::exists(session + QStringLiteral("/downloaded.bin")));
}

// A record for version 41 differs from 42, so its folder goes with hidden and nested files. A new
// folder is then recorded, while other keys such as update/streams stay.
TEST_F(UpdateEngineTest, OtherVersionRemovesPreviousSessionButKeepsSettings)
{
    const QString session = env.path(QStringLiteral("tmp/quorvelin_temp_2"));
    ASSERT_TRUE(writeFile(session + QStringLiteral("/a.bin"), "data"));
    ASSERT_TRUE(writeFile(session + QStringLiteral("/.hidden"), "data"));
    ASSERT_TRUE(writeFile(session + QStringLiteral("/sub/deeper/b.bin"), "data"));
    writeSessionRecord(41, session, QString());
    {
        QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("update/streams"), 3);
    }

    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(hasEvent(
        QStringLiteral("message Cleanup previous session (v. 41, %1) files...").arg(session)));
    EXPECT_TRUE(hasEvent(QStringLiteral("message Ok")));
    EXPECT_FALSE(QFileInfo::exists(session));
    EXPECT_NE(config.tempDir, session);
    EXPECT_TRUE(QFileInfo(config.tempDir).isDir());
    EXPECT_EQ(recordDir(), config.tempDir);
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("update/streams")).toInt(), 3);
}

// The session folder is ours and goes whole, with the links step one makes in the staged
// updater and any other link in it; what a link leads to is never touched.
TEST_F(UpdateEngineTest, SessionFolderGoesWithItsLinksAndLeavesTheirTargets)
{
    const QString resources = env.bundle() + QStringLiteral("/Contents/Resources");
    const QString frameworks = env.bundle() + QStringLiteral("/Contents/Frameworks");
    // Mode 0444 makes the file read-only, and the snapshots with modes would show it if removal
    // changed it through a link.
    ASSERT_TRUE(writeFile(resources + QStringLiteral("/notes.txt"), "notes", 0444));
    ASSERT_TRUE(writeFile(frameworks + QStringLiteral("/QvxCore.framework/QvxCore"), "core"));
    // Snapshots of two bundle folders taken before and after; equal snapshots show that no link
    // target was removed or altered.
    const auto outside = [&]() {
        return QList<QMap<QString, QByteArray>> {qvxrun::snapshot(resources, qvxrun::WithModes),
                                                 qvxrun::snapshot(frameworks, qvxrun::WithModes)};
    };
    const QList<QMap<QString, QByteArray>> before = outside();

    // Links as step one makes them, into the bundle, dangling, and back to the folder itself.
    const auto layOut = [&](const QString &session) {
        ASSERT_TRUE(QDir().mkpath(session + QStringLiteral("/Resources")));
        ASSERT_TRUE(QDir().mkpath(session + QStringLiteral("/bundle")));
        const QString contents = session + QStringLiteral("/SharedSupport/update.app/Contents");
        ASSERT_TRUE(writeFile(contents + QStringLiteral("/MacOS/update"), "program", 0755));
        ASSERT_TRUE(writeFile(session + QStringLiteral("/Plugins/platforms/libq.so"), "plugin"));
        ASSERT_TRUE(QFile::link(session + QStringLiteral("/Frameworks"),
                                contents + QStringLiteral("/Frameworks")));
        ASSERT_TRUE(QFile::link(session + QStringLiteral("/Plugins"),
                                contents + QStringLiteral("/Plugins")));
        ASSERT_TRUE(QFile::link(resources + QStringLiteral("/notes.txt"),
                                session + QStringLiteral("/Resources/notes.txt_old")));
        ASSERT_TRUE(QFile::link(frameworks, session + QStringLiteral("/bundle/Frameworks")));
        ASSERT_TRUE(QFile::link(session, session + QStringLiteral("/loop")));
    };

    // The same layout is removed in two places: by start-up clean-up of a version 41 record, and
    // at the end of a step-two run.
    enum class Place { StartUp, StepTwoEnd };
    for (const Place place : {Place::StartUp, Place::StepTwoEnd}) {
        SCOPED_TRACE(place == Place::StartUp ? "start-up clean-up of another version"
                                             : "end of step two");
        events.clear();
        // Removing update.ini keeps the first pass's record from turning the second pass into a
        // resumed session.
        QFile::remove(UpdateIniData::iniPath());
        UpdateEngine engine(&config, nullptr);
        record(engine);
        QString session;
        if (place == Place::StartUp) {
            session = env.path(QStringLiteral("tmp/quorvelin_temp_2"));
            ASSERT_NO_FATAL_FAILURE(layOut(session));
            writeSessionRecord(41, session, QString());
            ASSERT_TRUE(engine.initialize());
            EXPECT_TRUE(hasEvent(QStringLiteral("message Ok")));
            EXPECT_FALSE(hasEvent(QStringLiteral("message Failed to remove directory")));
        } else {
            // clientUpdate 1 makes the run step two, whose end removes the session folder; it is
            // reset at the end of each pass.
            config.clientUpdate = 1;
            ASSERT_TRUE(engine.initialize());
            ASSERT_TRUE(engine.startUpdate());
            session = config.tempDir;
            ASSERT_NO_FATAL_FAILURE(layOut(session));
            factory.root->finish();
            EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
        }
        EXPECT_FALSE(QFileInfo::exists(session));
        // QFileInfo::exists follows links and reports false for a dangling one, so isSymLink
        // checks separately that no link is left in the folder's place.
        EXPECT_FALSE(QFileInfo(session).isSymLink());
        EXPECT_EQ(outside(), before);
        config.clientUpdate = 0;
    }
}

// The recorded folder is a link to another folder. Clean-up reports that it failed to remove the
// directory, leaves the file behind the link, and starts a new session elsewhere.
TEST_F(UpdateEngineTest, RecordNamingALinkedFolderRemovesNothingBehindIt)
{
    // Anyone may put a link where a session folder of the shared temporary folder used to be.
    const QString docs = env.path(QStringLiteral("docs"));
    ASSERT_TRUE(writeFile(docs + QStringLiteral("/letter.txt"), "data"));
    const QString session = env.path(QStringLiteral("tmp/quorvelin_temp_7"));
    ASSERT_TRUE(QFile::link(docs, session));
    writeSessionRecord(41, session, QString());

    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(hasEvent(QStringLiteral("message Failed to remove directory")));
    EXPECT_TRUE(QFile::exists(docs + QStringLiteral("/letter.txt")));
    EXPECT_NE(config.tempDir, session);
}

// A record whose folder no longer exists produces no clean-up message, and a new session is
// recorded over it.
TEST_F(UpdateEngineTest, RecordOfMissingFolderCountsAsNone)
{
    writeSessionRecord(41, env.path(QStringLiteral("tmp/vanished")), QString());
    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    // events.filter matches substrings, so any clean-up message at all would fail this check.
    EXPECT_TRUE(events.filter(QStringLiteral("Cleanup previous session")).isEmpty());
    EXPECT_EQ(recordDir(), config.tempDir);
}

// The record names the environment root, which holds both the user's file and the application.
// Initialization still succeeds, removes neither, and opens a session somewhere else.
TEST_F(UpdateEngineTest, RecordNamingAFolderAroundTheClientRemovesNothing)
{
    // A damaged record must not turn the session clean-up against the user's own files.
    const QString precious = env.path(QStringLiteral("precious.txt"));
    ASSERT_TRUE(writeFile(precious, "data"));
    writeSessionRecord(41, env.root(), QString());

    UpdateEngine engine(&config, nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(QFile::exists(precious));
    EXPECT_TRUE(QFileInfo::exists(env.applicationDir()));
    EXPECT_NE(config.tempDir, env.root());
}

// The recorded client folder is a separate temporary folder, yet the recorded session folder still
// contains the running application, so nothing is removed.
TEST_F(UpdateEngineTest, RecordNamingAFolderAroundTheRunningUpdaterRemovesNothing)
{
    // The record's client folder may be another one (a moved client): the bundle that runs
    // now is still not the record's to remove.
    QTemporaryDir otherClient(env.root() + QStringLiteral("_client_XXXXXX"));
    const QString precious = env.path(QStringLiteral("precious.txt"));
    ASSERT_TRUE(writeFile(precious, "data"));
    writeSessionRecord(41, env.root(), otherClient.path() + QStringLiteral("/"));

    UpdateEngine engine(&config, nullptr);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(QFile::exists(precious));
    EXPECT_TRUE(QFileInfo::exists(env.applicationDir()));
}

TEST_F(UpdateEngineTest, UnwritableRecordIsAnErrorAndStaysBeforeInit)
{
    // A directory in the place of update.ini makes writing the record fail, and the error ends
    // with the system's reason in brackets.
    ASSERT_TRUE(QDir().mkpath(UpdateIniData::iniPath()));
    UpdateEngine engine(&config, nullptr);
    record(engine);
    EXPECT_FALSE(engine.initialize());
    // A failed initialize() leaves the engine in PRE_INIT and inactive.
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    EXPECT_FALSE(engine.isActive());
    EXPECT_TRUE(
        hasEvent(QStringLiteral("error Failed to write update.ini. The updater does not "
                                "seem to have the required write permissions. (Is a directory)")));
}

// The figures are set on the root task only after startUpdate(), and the spy must wait for an
// emission. The first emission already carries 10, 100, 5 and true, so the engine reads them from
// the task rather than having them pushed.
TEST_F(UpdateEngineTest, PollForwardsTheRootTaskFigures)
{
    UpdateEngine engine(&config, nullptr);
    QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(factory.root);
    // startUpdate() has executed the root task exactly once.
    EXPECT_EQ(factory.root->executeCount, 1);
    factory.root->dlDone = 10;
    factory.root->dlTotal = 100;
    factory.root->dlSpeed = 5;
    factory.root->dlActive = true;
    ASSERT_TRUE(progress.wait(5000));
    EXPECT_EQ(progress.at(0).at(0).toULongLong(), 10u);
    EXPECT_EQ(progress.at(0).at(1).toULongLong(), 100u);
    EXPECT_EQ(progress.at(0).at(2).toULongLong(), 5u);
    EXPECT_TRUE(progress.at(0).at(3).toBool());
    // Ends the root run before the engine goes out of scope.
    factory.root->finish();
}

// Messages, errors and progress fractions from the root task, and messages from the configuration,
// come out of the engine's own signals. They are checked without waiting, so the relay happens
// during the emit.
TEST_F(UpdateEngineTest, RelaysTaskAndConfigurationSignals)
{
    UpdateEngine engine(&config, nullptr);
    record(engine);
    QSignalSpy fractions(&engine, &UpdateEngine::updateProgress);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    emit factory.root->message(QStringLiteral("step"));
    emit factory.root->error(QStringLiteral("hard"));
    emit factory.root->updateProgress(0.25);
    emit config.message(QStringLiteral("from config"));
    EXPECT_TRUE(hasEvent(QStringLiteral("message step")));
    EXPECT_TRUE(hasEvent(QStringLiteral("error hard")));
    EXPECT_TRUE(hasEvent(QStringLiteral("message from config")));
    ASSERT_EQ(fractions.count(), 1);
    EXPECT_DOUBLE_EQ(fractions.at(0).at(0).toDouble(), 0.25);
    factory.root->finish();
}

// In step one (clientUpdate 0), a finished root removes update.ini but keeps the session folder.
// The last events are the removal note, the success message, the progress reset and finished, in
// that order.
TEST_F(UpdateEngineTest, StepOneSuccessDropsTheRecord)
{
    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    const QString session = config.tempDir;
    factory.root->finish();

    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
    EXPECT_FALSE(engine.isActive());
    const QStringList expectedTail {QStringLiteral("message Removed temporary update.ini"),
                                    QStringLiteral("message Update successfully finished"),
                                    QStringLiteral("progress 0/0/0/0"), QStringLiteral("finished")};
    EXPECT_EQ(events.mid(events.size() - expectedTail.size()), expectedTail);
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QFile::exists(UpdateIniData::iniPath()));
    // Step one hands its downloads on to step two.
    EXPECT_TRUE(QFileInfo(session).isDir());
    // factory.root is a guarded pointer that clears once the root task is deleted; QTRY_VERIFY
    // keeps the event loop running until that has happened.
    QTRY_VERIFY(factory.root.isNull());
}

// Step one's hand-over files go too; what else is in the temporary folder stays.
TEST_F(UpdateEngineTest, StepTwoSuccessRemovesSessionFolderArgumentsFileAndStarterScript)
{
    config.clientUpdate = 1;
    const QString args = QDir::tempPath() + QStringLiteral("/qvxclientupdateargs");
    ASSERT_TRUE(writeFile(args, "data"));
    const QString script = QDir::tempPath() + QStringLiteral("/update.sh");
    ASSERT_TRUE(writeFile(script, "data"));
    const QString marker = QDir::tempPath() + QStringLiteral("/qvx_force_update");
    ASSERT_TRUE(writeFile(marker, "data"));
    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    const QString session = config.tempDir;
    ASSERT_TRUE(writeFile(
        session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"), "data"));
    factory.root->finish();

    const QStringList expectedTail {QStringLiteral("message Remove temporary files..."),
                                    QStringLiteral("message Temporary files removed."),
                                    QStringLiteral("message Update successfully finished"),
                                    QStringLiteral("progress 0/0/0/0"), QStringLiteral("finished")};
    EXPECT_EQ(events.mid(events.size() - expectedTail.size()), expectedTail);
    EXPECT_FALSE(QFileInfo::exists(session));
    EXPECT_FALSE(QFile::exists(args));
    EXPECT_FALSE(QFile::exists(script));
    EXPECT_FALSE(QFile::exists(UpdateIniData::iniPath()));
    EXPECT_TRUE(QFile::exists(marker));
}

// A session folder that stays is named with the reason, never reported as removed.
TEST_F(UpdateEngineTest, StepTwoNamesTheTemporaryFilesThatStayed)
{
    // Two things keep a session folder from going: a mounted file system inside it, or the
    // client's install path inside it.
    enum class Keeper { MountPoint, Client };
    for (const Keeper keeper : {Keeper::MountPoint, Keeper::Client}) {
        SCOPED_TRACE(keeper == Keeper::MountPoint ? "a mount point inside" : "the client inside");
        events.clear();
        config.clientUpdate = 1;
        // Cleared because the previous pass set installPath inside its own session folder.
        config.installPath.clear();
        UpdateEngine engine(&config, nullptr);
        record(engine);
        ASSERT_TRUE(engine.initialize());
        ASSERT_TRUE(engine.startUpdate());
        const QString session = config.tempDir;
        ASSERT_TRUE(writeFile(session + QStringLiteral("/Frameworks/libq.dylib"), "data"));
        std::unique_ptr<PrivateTmpfs> mount;
        QString reason;
        if (keeper == Keeper::MountPoint) {
            mount = std::make_unique<PrivateTmpfs>(session + QStringLiteral("/volume"), "64k");
            // Where no private mount can be made, the pass ends the run and is skipped.
            if (!mount->mounted()) {
                factory.root->finish();
                continue;
            }
            reason = QStringLiteral("Device or resource busy");
        } else {
            config.installPath = session + QStringLiteral("/client/");
            ASSERT_TRUE(QDir().mkpath(config.installPath));
            reason = QStringLiteral("it holds the client");
        }
        // Created just before finish(), so it collects only the log output caused by ending the
        // run.
        MessageCapture log;
        factory.root->finish();

        EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
        // For example, a busy mount gives "Temporary files stayed in <session>: Device or resource
        // busy", and this replaces "Temporary files removed." in the events.
        const QString stayed
            = QStringLiteral("Temporary files stayed in %1: %2").arg(session, reason);
        const QStringList expectedTail {QStringLiteral("message Remove temporary files..."),
                                        QStringLiteral("message ") + stayed,
                                        QStringLiteral("message Update successfully finished"),
                                        QStringLiteral("progress 0/0/0/0"),
                                        QStringLiteral("finished")};
        EXPECT_EQ(events.mid(events.size() - expectedTail.size()), expectedTail);
        EXPECT_FALSE(hasEvent(QStringLiteral("message Temporary files removed.")));
        EXPECT_TRUE(log.contains(QStringLiteral("Temporary files stayed in")));
        EXPECT_TRUE(QFileInfo(session).isDir());
    }
}

// How the root run ends, and whether the "User aborted update" message is expected for that end.
struct CancelCase
{
    FakeTask::End end;
    bool userAbortText;
};

void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << (c.end == FakeTask::End::Abort ? "aborted" : "failed");
}

class UpdateEngineCancelTest : public UpdateEngineTest,
                               public ::testing::WithParamInterface<CancelCase>
{ };

// A user abort and a failed root both leave the engine CANCELED, end with the progress reset and
// canceled, and keep the record pointing at the session. After resetAfterCancel() the engine is
// back in PRE_INIT, and initialize() resumes the same folder because the version is still 42.
TEST_P(UpdateEngineCancelTest, CanceledRunKeepsSessionForTheNextStart)
{
    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    const QString session = config.tempDir;
    if (GetParam().end == FakeTask::End::Abort)
        engine.cancelUpdate();
    else
        factory.root->fail();

    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    EXPECT_FALSE(engine.isActive());
    EXPECT_EQ(hasEvent(QStringLiteral("message User aborted update")), GetParam().userAbortText);
    const QStringList expectedTail {QStringLiteral("progress 0/0/0/0"), QStringLiteral("canceled")};
    EXPECT_EQ(events.mid(events.size() - 2), expectedTail);
    EXPECT_EQ(recordDir(), session);

    engine.resetAfterCancel();
    EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
    ASSERT_TRUE(engine.initialize());
    EXPECT_EQ(config.tempDir, session);
    EXPECT_TRUE(hasEvent(QStringLiteral("message Previous update session for v. 42 found")));
}

INSTANTIATE_TEST_SUITE_P(Ends, UpdateEngineCancelTest,
                         ::testing::Values(CancelCase {FakeTask::End::Abort, true},
                                           CancelCase {FakeTask::End::Fail, false}),
                         [](const ::testing::TestParamInfo<CancelCase> &info) {
                             return std::string(info.param.end == FakeTask::End::Abort ? "Aborted"
                                                                                       : "Failed");
                         });

// Cancelling before initialize(), between initialize() and startUpdate(), and after the run has
// finished changes no state and emits no canceled.
TEST_F(UpdateEngineTest, CancelOutsideARunDoesNothing)
{
    UpdateEngine engine(&config, nullptr);
    record(engine);
    engine.cancelUpdate();
    ASSERT_TRUE(engine.initialize());
    engine.cancelUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
    ASSERT_TRUE(engine.startUpdate());
    factory.root->finish();
    engine.cancelUpdate();
    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
    EXPECT_EQ(events.count(QStringLiteral("canceled")), 0);
}

TEST_F(UpdateEngineTest, LateSecondEndOfTheRootIsIgnored)
{
    UpdateEngine engine(&config, nullptr);
    record(engine);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    // Kept in a plain pointer so that both ends reach the same task, one right after the other.
    FakeTask *root = factory.root;
    root->finish();
    // A second end after finish() is ignored: there is still one finished and no canceled.
    root->fail();
    EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
    EXPECT_EQ(events.count(QStringLiteral("finished")), 1);
    EXPECT_EQ(events.count(QStringLiteral("canceled")), 0);
}

TEST_F(UpdateEngineTest, RunWithoutARootTaskIsFatalAndLeavesNoSessionOpen)
{
    // A factory that yields no root task: startUpdate() still returns true, but fatalError is
    // emitted once before it returns, and the engine is inactive afterwards.
    UpdateEngine::setMainTaskFactory([](QNetworkAccessManager *, Configuration *,
                                        QObject *) -> TaskSpecification * { return nullptr; });
    UpdateEngine engine(&config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    ASSERT_TRUE(engine.initialize());
    EXPECT_TRUE(engine.startUpdate());
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QStringLiteral("No update task available"));
    EXPECT_FALSE(engine.isActive());
}

// The engine with the real update pipeline against a local image server.
class UpdateEngineRunTest : public ::testing::Test
{
protected:
    UpdateEngineRunTest()
    {
        clearPendingQuit();
        config.clientType = QStringLiteral("update_macosx");
        config.versionNr = 42;
        config.streams = 2;
        config.initialised = true;
        // A static member, so the server address is set for every Configuration before the engine
        // is built.
        Configuration::imageServerBaseUrl = server.baseUrl() + QStringLiteral("images/");
    }

    UpdaterTestEnv env;
    TestHttpServer server;
    Configuration config;
};

// The local server has no product ini for the run. The run ends canceled, not finished, without
// the user-abort message and after at least one request, and the record keeps the session folder
// for a later start.
TEST_F(UpdateEngineRunTest, MissingProductIniEndsTheRunAsCanceledAndKeepsTheSession)
{
    UpdateEngine engine(&config, nullptr);
    QStringList messages;
    QObject::connect(&engine, &UpdateEngine::message,
                     [&messages](const QString &text) { messages << text; });
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    ASSERT_TRUE(engine.initialize());
    const QString session = config.tempDir;
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(canceled.wait(60000));
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(engine.state(), UpdateEngine::CANCELED);
    ASSERT_FALSE(messages.isEmpty());
    // The client type update_macosx makes the first message name the updater.
    EXPECT_EQ(messages.first(), QStringLiteral("Starting update process for updater"));
    EXPECT_FALSE(messages.contains(QStringLiteral("User aborted update")));
    EXPECT_GT(server.totalRequestCount(), 0);
    QString dir;
    ASSERT_TRUE(UpdateIniData::get(nullptr, nullptr, &dir, nullptr));
    EXPECT_EQ(dir, session);
}

// The user-abort message must appear even when the real pipeline is stopped straight after it
// starts.
TEST_F(UpdateEngineRunTest, UserAbortOfTheRealPipeline)
{
    // Cancelled at once, before the product ini can have arrived.
    UpdateEngine engine(&config, nullptr);
    QStringList messages;
    QObject::connect(&engine, &UpdateEngine::message,
                     [&messages](const QString &text) { messages << text; });
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    engine.cancelUpdate();
    // canceled may already have been emitted inside cancelUpdate(), which a later wait would miss,
    // so the count is checked first.
    ASSERT_TRUE(canceled.count() == 1 || canceled.wait(60000));
    EXPECT_TRUE(messages.contains(QStringLiteral("User aborted update")));
}

} // namespace
