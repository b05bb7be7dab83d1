/*
 * Tests Configuration: the command line forms, the arguments file that can stand in for an empty
 * command line, the refusal of arguments files that are foreign, oversized or FIFOs, the channel
 * and update settings from the two update.ini files, the version query and its failures, session
 * folders, and paths. The fixture points the global g_updateServerUrl at a local TestHttpServer
 * that answers for three channels. Each test builds fresh Configuration objects and watches the
 * ready and fatalError signals with QSignalSpy, together with the server's request count. SetUp
 * must run before any Configuration exists so the query reaches the test server. TearDown restores
 * the saved URL and the static UpdateChecker time limit, because one test lowers it.
 */
#include "configuration.h"
#include "fifo_test_support.h"
#include "messagecapture.h"
#include "modalboxcloser.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "updatechecker.h"
#include "updatertestenv.h"
#include "updateserverclient.h"
#include "versionreplytestdata.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every reply and request count is keyed to this path, so the URL put in g_updateServerUrl and the
// setReply calls must use the same path.
const QString kQueryPath = QStringLiteral("/qvx-client-2");

// A fake bundle, redirected folders and a version server that answers for all three channels.
class ConfigurationTest : public ::testing::Test
{
protected:
    // Runs before each test body, so every Configuration built in a test queries the local server
    // rather than the real one.
    void SetUp() override
    {
        registerUpdateVersionsMetaType();
        // A server that failed to bind stops the test here, before any query could wait out its
        // full timeout.
        ASSERT_TRUE(server.isListening());
        // Saved so TearDown can put the global back for whatever runs after this suite.
        m_savedUrl = g_updateServerUrl;
        g_updateServerUrl = server.url(kQueryPath).toString().toStdString();
        // Each channel gets its own number (stable 700, beta 701, alpha 702), so a row can tell
        // which channel the query used. Tests may replace this reply with their own.
        server.setReply(kQueryPath,
                        TestHttpServer::Reply::ok(versionReply({{"stable", 700, "7.0.0"},
                                                                {"beta", 701, "7.0.1 beta"},
                                                                {"alpha", 702, "7.0.2 alpha"}})));
    }

    void TearDown() override
    {
        g_updateServerUrl = m_savedUrl;
        // FailedQueryShowsErrorBoxAndEndsTheEventLoop lowers this static limit to 300 ms.
        // Resetting it here keeps later tests from timing out early.
        UpdateChecker::setTimeLimit(60000);
    }

    // The per-user update.ini. It is read for the channel but, as
    // UpdateGroupComesOnlyFromTheSharedSupportFolder checks, not for the update group.
    QString configIni() const { return env().configDir() + QStringLiteral("/update.ini"); }
    // The update.ini in the shared-support folder. Channel settings fall back to it, and the
    // update group is read only from it.
    QString installIni() const { return env().sharedSupport() + QStringLiteral("/update.ini"); }

    // Counts only requests to kQueryPath, so tests compare it before and after an action rather
    // than against an absolute number.
    int queries() const { return server.requestCount(kQueryPath); }

    UpdaterTestEnv &env() const { return *m_env; }
    // A new tree for each table row, so no settings file is ever rewritten in place.
    void freshEnv()
    {
        // The old tree is released before the new one is made, so two environments never exist at
        // the same time.
        m_env.reset();
        m_env = std::make_unique<UpdaterTestEnv>();
    }
    // Each test starts with one environment already built, so tests without table rows never need
    // freshEnv.
    std::unique_ptr<UpdaterTestEnv> m_env = std::make_unique<UpdaterTestEnv>();
    TestHttpServer server;

private:
    std::string m_savedUrl;
};

// The first entry plays the program path, which the parser sees as the first element of the list.
QStringList argsOf(std::initializer_list<const char *> args)
{
    QStringList list;
    for (const char *arg : args)
        list << QString::fromUtf8(arg);
    return list;
}

} // namespace

// The rows cover three shapes. Form A is an option (--nouser or --clientupdate) followed by a type
// and a version. Form B is a type and a version without an option. Any other count of entries
// (form C) is handled like no arguments. A "#" version string ends up empty. Only a missing
// version, or form A's version 0, leads to a server query.
TEST_F(ConfigurationTest, CommandLineForms)
{
    // One row per command line, with the state expected right after parsing and, for query rows,
    // after ready.
    struct Case
    {
        const char *label;
        QStringList args;
        bool parsed;
        bool query; // the version server is asked
        int clientUpdate;
        const char *clientType;
        int versionNr; // after the query, if any
        const char *versionString;
        const char *fatal; // empty: none
    } cases[] = {
        {"no arguments", argsOf({"prog"}), true, true, 0, "update_macosx", 700, "7.0.0", ""},
        {"step two from step one", argsOf({"prog", "--clientupdate", "client_macosx", "812", "#"}),
         true, false, 1, "client_macosx", 812, "", ""},
        {"nouser alone", argsOf({"prog", "--nouser"}), true, true, 0, "update_macosx", 700, "7.0.0",
         ""},
        {"clientupdate with a type only", argsOf({"prog", "--clientupdate", "other"}), true, true,
         1, "client_macosx", 700, "7.0.0", ""},
        {"form A version 0 queries", argsOf({"prog", "--nouser", "update_macosx", "0"}), true, true,
         0, "update_macosx", 700, "7.0.0", ""},
        {"form B version 0 stays 0", argsOf({"prog", "sometype", "0"}), true, false, 0, "sometype",
         0, "", ""},
        {"form B takes option-like entries", argsOf({"prog", "--foo", "12"}), true, false, 0,
         "--foo", 12, "", ""},
        {"form A with version string", argsOf({"prog", "--nouser", "client_x", "812", "3.5 beta"}),
         true, false, 0, "client_x", 812, "3.5 beta", ""},
        {"form A without version string", argsOf({"prog", "--clientupdate", "client_macosx", "9"}),
         true, false, 1, "client_macosx", 9, "", ""},
        {"form A bad version", argsOf({"prog", "--nouser", "t", "abc"}), false, false, 0, "t", 0,
         "", "Invalid version nr (abc)"},
        {"form B bad version", argsOf({"prog", "--foo", "--bar"}), false, false, 0, "--foo", 0, "",
         "Invalid version nr (--bar)"},
        {"three entries are form C", argsOf({"prog", "a", "b", "c"}), true, true, 0,
         "update_macosx", 700, "7.0.0", ""},
    };
    // Counting requests before each row lets a query row check that it made exactly one request.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const int queriesBefore = queries();
        // A new object per row, so no field from an earlier row carries over.
        Configuration config;
        // The spies exist before parsing because fatalError is emitted during
        // parseCommandLineOptions itself. The fatal branch checks the count without waiting.
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        EXPECT_EQ(config.parseCommandLineOptions(c.args), c.parsed);
        EXPECT_EQ(config.clientUpdate, c.clientUpdate);
        EXPECT_EQ(config.clientType, QString::fromUtf8(c.clientType));
        // A bad version makes parsing return false and emit fatalError exactly once. The type is
        // still stored, as "t" and "--foo" show, and initialised stays false.
        if (*c.fatal) {
            ASSERT_EQ(fatal.count(), 1);
            EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(c.fatal));
            EXPECT_FALSE(config.initialised);
            continue;
        }
        EXPECT_EQ(fatal.count(), 0);
        // A query row returns from parsing with initialised false and versionNr 0. The numbers
        // arrive asynchronously with ready. The wait allows up to 10000 ms.
        if (c.query) {
            EXPECT_FALSE(config.initialised);
            EXPECT_EQ(config.versionNr, 0);
            ASSERT_TRUE(ready.wait(10000));
            EXPECT_EQ(queries(), queriesBefore + 1);
        } else {
            // Without a query the fields are final as soon as parsing returns, and ready is never
            // emitted.
            EXPECT_EQ(ready.count(), 0);
        }
        EXPECT_TRUE(config.initialised);
        EXPECT_EQ(config.versionNr, c.versionNr);
        EXPECT_EQ(config.versionString, QString::fromUtf8(c.versionString));
        // No update.ini is written in this test, so every row stays on channel 0 (stable).
        EXPECT_EQ(config.channel, 0);
    }
    // Cases without a query never reach the server, even later.
    QTest::qWait(50);
    // Five rows have query set: no arguments, nouser alone, clientupdate with a type only, form A
    // version 0, and three entries.
    EXPECT_EQ(queries(), 5);
}

// readArgsFile turns the file into a command line. An empty first entry stands in for the program
// path, blank lines are dropped, CR LF counts as a line end, a NUL ends the content, and text is
// decoded as UTF-8.
TEST_F(ConfigurationTest, ArgumentsFileIsReadWhenCommandLineIsEmpty)
{
    // The fixed name in the temporary folder where step one leaves arguments for step two.
    const QString argsFile = env().tempDir() + QStringLiteral("/qvxclientupdateargs");
    // Every row that describes the step two arguments must produce exactly this list, whatever the
    // line ends or padding.
    const QStringList stepTwo = argsOf({"", "--clientupdate", "client_macosx", "812", "#"});
    struct Case
    {
        const char *label;
        QByteArray content;
        QStringList expected;
    } cases[] = {
        {"plain", "--clientupdate\nclient_macosx\n812\n#", stepTwo},
        {"trailing newline", "--clientupdate\nclient_macosx\n812\n#\n", stepTwo},
        {"blank lines", "\n\n--clientupdate\n\nclient_macosx\n812\n\n\n#\n\n", stepTwo},
        {"windows line ends", "--clientupdate\r\nclient_macosx\r\n812\r\n#\r\n", stepTwo},
        {"NUL ends the content", QByteArray("--clientupdate\nclient_macosx\n812\n#\n\0junk\n9", 40),
         stepTwo},
        {"utf-8", "--nouser\nclient_x\n5\nVersion \xc3\xbc\n",
         QStringList {QString(), "--nouser", "client_x", "5",
                      QString::fromUtf8("Version \xc3\xbc")}},
        {"empty file", "", QStringList {QString()}},
    };
    // Each row overwrites the same file, so one Configuration per row reads exactly that row's
    // content.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeFile(argsFile, c.content));
        Configuration config;
        // An empty file still yields the one empty program entry. A missing file, checked below,
        // yields an empty list, so the two cases can be told apart.
        EXPECT_EQ(config.readArgsFile(), c.expected);
    }

    ASSERT_TRUE(QFile::remove(argsFile));
    Configuration missing;
    EXPECT_TRUE(missing.readArgsFile().isEmpty());

    // The file stands in for a command line that has only the program path.
    ASSERT_TRUE(writeFile(argsFile, "--clientupdate\nclient_macosx\n812\n3.5\n"));
    Configuration config;
    // The file's four lines are taken as form A with a version string. The object is initialised
    // at once and no query is made.
    ASSERT_TRUE(config.parseCommandLineOptions(argsOf({"prog"})));
    EXPECT_TRUE(config.initialised);
    EXPECT_EQ(config.clientUpdate, 1);
    EXPECT_EQ(config.clientType, QStringLiteral("client_macosx"));
    EXPECT_EQ(config.versionNr, 812);
    EXPECT_EQ(config.versionString, QStringLiteral("3.5"));
    // Reading the file does not remove it. A later reader would find the same arguments unless
    // they are cleared.
    EXPECT_TRUE(QFileInfo::exists(argsFile));
    // A real argument wins over the file.
    Configuration withArgs;
    ASSERT_TRUE(withArgs.parseCommandLineOptions(argsOf({"prog", "t", "44"})));
    EXPECT_EQ(withArgs.versionNr, 44);
    // The clientUpdate of 0 shows that the file's --clientupdate line played no part once a real
    // argument was given.
    EXPECT_EQ(withArgs.clientUpdate, 0);
}

// Any local user may plant a FIFO at the arguments file's name in a shared temporary folder; an
// update.ini may be one too. Opening any of them must not wait for a writer, and none is read.
TEST_F(ConfigurationTest, FifoInPlaceOfAFileReadAtStartIsAbsent)
{
    // Indexes the places array built in the loop, so the order here must match that array's order.
    enum Place { ConfigIni, InstallIni, ArgsFile };
    struct Case
    {
        const char *label;
        Place fifo;
        QByteArray installIni; // empty: no file (unless the FIFO is there)
        // Runs the read under test and returns one observable number. The number shows which file,
        // if any, was actually taken.
        std::function<int(Configuration &)> read;
        int expected;
    } cases[] = {
        {"per-user update.ini: the shared-support one is read instead", ConfigIni,
         "[Channel]\nbeta=true\n",
         [](Configuration &c) {
             // The FIFO sits at the per-user path, and the shared-support file sets beta. A result
             // of 1 shows the FIFO counted as absent and the fallback file was read.
             c.getUpdateChannel();
             return c.channel;
         },
         1},
        {"shared-support update.ini, channel", InstallIni, "",
         [](Configuration &c) {
             c.getUpdateChannel();
             return c.channel;
         },
         0},
        {"shared-support update.ini, update group", InstallIni, "",
         [](Configuration &c) {
             c.readUpdateIniSettings();
             // Returns streams only when no proxy was read, otherwise -1. The 6 expected below is
             // the default that readUpdateIniSettings applies when nothing is set.
             return c.proxy.isEmpty() ? c.streams : -1;
         },
         6},
        {"arguments file", ArgsFile, "",
         [](Configuration &c) { return int(c.readArgsFile().size()); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree per row, because the FIFO from the previous row would otherwise still sit at
        // its name.
        freshEnv();
        if (!c.installIni.isEmpty()) {
            ASSERT_TRUE(writeFile(installIni(), c.installIni));
        }
        const QString places[]
            = {configIni(), installIni(), env().tempDir() + QStringLiteral("/qvxclientupdateargs")};
        const QString fifo = places[c.fifo];
        // mkfifo returns 0 on success. Mode 0600 makes the FIFO the current user's own, so only
        // its file type sets it apart.
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        MessageCapture log;
        // -2 differs from every expected value and from the -1 sentinel. If the read never
        // finished, the comparison below fails.
        int observed = -2;
        // The helper is given the FIFO's path and the work to run. A true result is taken to mean
        // the work returned rather than waiting for a writer.
        EXPECT_TRUE(returnsDespiteFifo(fifo, [&] {
            Configuration config;
            observed = c.read(config);
        })) << "blocked on the FIFO";
        EXPECT_EQ(observed, c.expected);
        // Each row must also log why the FIFO was skipped, not just pass over it silently.
        EXPECT_TRUE(log.contains(QStringLiteral("it is a FIFO, not a regular file")));
    }
}

namespace {

// One case of an arguments file: what lies at its name, and why it is not taken.
struct ArgsFilePlant
{
    const char *label;
    // Returns false when the planting itself failed, and the test then stops at its ASSERT rather
    // than testing a half-made case.
    std::function<bool()> plant;
    QString why; // empty: taken
    // Changing a file's owner to another user needs root. Rows with this flag are skipped
    // otherwise.
    bool asRoot = false; // only root can give a file away
};

// The arguments file in the temporary folder, planted afresh for each case. Step two's reading
// and the staged copy that must not run without it share these cases.
struct ArgsFileCases
{
    // Both paths come from the environment given here. outside is a second file that links can
    // point at.
    explicit ArgsFileCases(const UpdaterTestEnv &env)
        : argsFile(env.tempDir() + QStringLiteral("/qvxclientupdateargs"))
        , outside(env.path(QStringLiteral("outside")))
    { }

    // The lambda captures copies of the path and the content, so it stays usable after this object
    // is gone.
    std::function<bool()> plainFile(const QByteArray &content) const
    {
        const QString path = argsFile;
        return [=] { return writeFile(path, content); };
    }

    // What another user or a link could have put in step one's place.
    std::vector<ArgsFilePlant> foreign() const
    {
        // Copied into locals so the [=] lambdas capture values rather than this. The returned
        // cases then do not depend on the ArgsFileCases object living on.
        const QString path = argsFile;
        const QString other = outside;
        const QByteArray content = stepTwo;
        return {
            {"symbolic link to a file of ours",
             [=] { return writeFile(other, content) && QFile::link(other, path); },
             QStringLiteral("it is a symbolic link")},
            {"owned by another user",
             [=] {
                 // 65534 is the uid and gid given in the expected message. The chown call fails
                 // unless run as root.
                 return writeFile(path, content)
                     && ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
             },
             QStringLiteral("it belongs to user 65534"), true},
            {"second name of a file of ours",
             [=] {
                 // A hard link gives the same valid content a link count of 2, which the reader
                 // refuses as a second name.
                 return writeFile(other, content)
                     && ::link(QFile::encodeName(other).constData(),
                               QFile::encodeName(path).constData())
                     == 0;
             },
             QStringLiteral("it has 2 links")},
        };
    }

    // Clears what the last case left; false for a case that needs root when this is not root.
    bool runs(const ArgsFilePlant &c) const
    {
        // Both names are cleared first, because QFile::link and ::link fail when the name already
        // exists. Without this, a link left by the previous row would break the next plant.
        QFile::remove(argsFile);
        QFile::remove(outside);
        return !c.asRoot || geteuid() == 0;
    }

    const QString argsFile;
    const QString outside;
    const QByteArray stepTwo = "--clientupdate\nclient_macosx\n812\n#\n";
};

} // namespace

// The arguments file decides what step two installs; a file that someone else could have put
// there, or that is not what step one writes, is not taken.
TEST_F(ConfigurationTest, ArgumentsFileIsTakenOnlyAsAPlainSmallFileOfOurOwn)
{
    // Built from env() once. The FIFO test's freshEnv is not used here, since runs() clears both
    // names before each row.
    const ArgsFileCases files(env());
    // Pads the step two content with newlines up to an exact byte size. The reader drops blank
    // lines, so any size that is taken still parses to the same arguments. For example,
    // padded(65537) appends 65502 newlines to the 35-byte content.
    const auto padded
        = [&](int size) { return files.stepTwo + QByteArray(size - files.stepTwo.size(), '\n'); };
    std::vector<ArgsFilePlant> cases = files.foreign();
    cases.push_back({"one byte over 64 KiB", files.plainFile(padded(64 * 1024 + 1)),
                     QStringLiteral("larger than 65536 bytes")});
    // Exactly 65536 bytes is still taken, so the size limit is inclusive.
    cases.push_back({"64 KiB", files.plainFile(padded(64 * 1024)), QString()});
    for (const ArgsFilePlant &c : cases) {
        SCOPED_TRACE(c.label);
        // Skips root-only rows when not running as root. The removal in runs() still happens for
        // them.
        if (!files.runs(c))
            continue;
        ASSERT_TRUE(c.plant());
        MessageCapture log;
        Configuration config;
        const QStringList args = config.readArgsFile();
        if (!c.why.isEmpty()) {
            // On refusal the reader returns an empty list rather than a partial one. The reason
            // appears in the captured log.
            EXPECT_TRUE(args.isEmpty()) << args.join(QLatin1Char(',')).toStdString();
            EXPECT_TRUE(log.contains(c.why)) << log.lines().join('\n').toStdString();
        } else {
            EXPECT_EQ(args, argsOf({"", "--clientupdate", "client_macosx", "812", "#"}));
        }
    }
}

// Step one's staged copy runs only as step two. Without usable arguments it ran as step one from
// the session folder, made a new one and handed over again, for ever.
TEST_F(ConfigurationTest, StagedUpdaterWithoutStepTwoArgumentsRefusesToStart)
{
    const ArgsFileCases files(env());
    const QString &argsFile = files.argsFile;
    // A staged copy's executable folder inside session folder 0 of the temporary folder. With the
    // application directory pointed here, Configuration treats itself as step one's staged copy.
    const QString staged = env().tempDir()
        + QStringLiteral("/quorvelin_temp_0/SharedSupport/update.app/Contents/MacOS");
    ASSERT_TRUE(QDir().mkpath(staged));
    const auto plainFile = [&](const QByteArray &content) { return files.plainFile(content); };
    const QByteArray &stepTwo = files.stepTwo;
    std::vector<ArgsFilePlant> cases = files.foreign();
    // Rows added to the foreign ones. Each gives the reason text expected inside argumentsRefusal;
    // an empty reason means the file is accepted.
    const ArgsFilePlant more[] = {
        {"missing", [] { return true; }, QString::fromLocal8Bit(std::strerror(ENOENT))},
        {"FIFO", [&] { return ::mkfifo(QFile::encodeName(argsFile).constData(), 0600) == 0; },
         "it is a FIFO, not a regular file"},
        {"too large", plainFile(stepTwo + QByteArray(64 * 1024, '\n')),
         "the file is larger than 65536 bytes"},
        {"step one's arguments", plainFile("--nouser\nupdate_macosx\n812\n"),
         "it holds no arguments for step two"},
        {"empty", plainFile(""), "it holds no arguments for step two"},
        {"step two's arguments", plainFile(stepTwo), QString()},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    // The override is static and stays in force across the loop and the byHand case. It is reset
    // only at the end, to test the installed updater.
    Configuration::setApplicationDirOverride(staged);
    for (const ArgsFilePlant &c : cases) {
        SCOPED_TRACE(c.label);
        if (!files.runs(c))
            continue;
        ASSERT_TRUE(c.plant());
        Configuration config;
        const bool parsed = config.parseCommandLineOptions(argsOf({"prog"}));
        // In no row is an UpdateChecker created, so the staged copy never starts a version query
        // on its own.
        EXPECT_EQ(config.findChild<UpdateChecker *>(), nullptr);
        if (c.why.isEmpty()) {
            EXPECT_TRUE(parsed);
            EXPECT_TRUE(config.argumentsRefusal.isEmpty());
            EXPECT_EQ(config.clientUpdate, 1);
            EXPECT_EQ(config.versionNr, 812);
            continue;
        }
        EXPECT_FALSE(parsed);
        EXPECT_FALSE(config.initialised);
        // The refusal names the file path and the reason. Parsing returns false, but the
        // expectations here check no fatalError, only this field.
        EXPECT_EQ(config.argumentsRefusal,
                  QStringLiteral("Step two of the update cannot start: the arguments file '%1' "
                                 "was not used (%2).")
                      .arg(argsFile, c.why));
    }
    QFile::remove(argsFile);
    QTest::qWait(50);
    // After every row, including the accepted one with version 812, the version server was never
    // asked.
    EXPECT_EQ(queries(), 0);

    // A command line given by hand is still taken, and the installed updater without arguments is
    // step one as before.
    Configuration byHand;
    // A hand-given command line is taken even while the application directory still points at the
    // staged copy.
    ASSERT_TRUE(byHand.parseCommandLineOptions(argsOf({"prog", "--clientupdate", "t", "5"})));
    EXPECT_EQ(byHand.versionNr, 5);
    Configuration::setApplicationDirOverride(env().applicationDir());
    Configuration installed;
    ASSERT_TRUE(installed.parseCommandLineOptions(argsOf({"prog"})));
    EXPECT_TRUE(installed.argumentsRefusal.isEmpty());
    // From the installed location an empty command line is step one (clientUpdate 0) and is not
    // refused.
    EXPECT_EQ(installed.clientUpdate, 0);
}

// An alpha URL selects channel 2. Its alphaRevno, when set, replaces any command-line version, and
// the URL gains a trailing slash when it lacks one. beta=true selects channel 1, and "Beta" is
// found as well. When a per-user update.ini exists, the shared-support one is not consulted for
// the channel.
TEST_F(ConfigurationTest, ChannelSettings)
{
    const QString defaultPath = QStringLiteral("/updater-images/client/");
    struct Case
    {
        const char *label;
        QByteArray configIni; // empty: no file
        QByteArray installIni;
        QStringList args;
        int channel;
        int versionNr; // after the query, if any
        const char *imageUrl; // empty: the default URL
    } cases[] = {
        {"no update.ini", "", "", argsOf({"prog"}), 0, 700, ""},
        {"alpha version wins over the command line",
         "[Channel]\nalpha=http://alpha.example/img\nalphaRevno=905\n", "",
         argsOf({"prog", "--nouser", "t", "812"}), 2, 905, "http://alpha.example/img/"},
        {"alpha version wins in form B", "[Channel]\nalpha=http://a.example/x/\nalphaRevno=905\n",
         "", argsOf({"prog", "t", "812"}), 2, 905, "http://a.example/x/"},
        {"alpha without revno takes the command line", "[Channel]\nalpha=http://a.example/x/\n", "",
         argsOf({"prog", "t", "812"}), 2, 812, "http://a.example/x/"},
        {"alpha without revno asks the server", "[Channel]\nalpha=http://a.example/x\n", "",
         argsOf({"prog"}), 2, 702, "http://a.example/x/"},
        {"beta", "[Channel]\nbeta=true\n", "", argsOf({"prog"}), 1, 701, ""},
        {"capital Beta", "[Channel]\nbeta=false\nBeta=true\n", "", argsOf({"prog"}), 1, 701, ""},
        {"install folder ini", "", "[Channel]\nbeta=true\n", argsOf({"prog"}), 1, 701, ""},
        {"per-user ini shadows the install one", "[Channel]\nbeta=false\n",
         "[Channel]\nalpha=http://a.example/\nalphaRevno=3\n", argsOf({"prog"}), 0, 700, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        freshEnv();
        if (!c.configIni.isEmpty()) {
            ASSERT_TRUE(writeFile(configIni(), c.configIni));
        }
        if (!c.installIni.isEmpty()) {
            ASSERT_TRUE(writeFile(installIni(), c.installIni));
        }
        // The image server base URL is static, so an earlier row's alpha URL would otherwise leak
        // into a later row's default.
        Configuration::imageServerBaseUrl.clear();
        Configuration config;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions(c.args));
        // Only rows without a version on the command line or in alphaRevno still have to wait for
        // the query.
        if (!config.initialised) {
            ASSERT_TRUE(ready.wait(10000));
        }
        EXPECT_EQ(fatal.count(), 0);
        EXPECT_TRUE(config.initialised);
        EXPECT_EQ(config.channel, c.channel);
        EXPECT_EQ(config.versionNr, c.versionNr);
        // The static getter returns the channel's URL, or a built-in default when no alpha URL was
        // configured.
        const QString url = Configuration::getImageServerUrl();
        if (*c.imageUrl) {
            EXPECT_EQ(url, QString::fromUtf8(c.imageUrl));
        } else {
            EXPECT_TRUE(url.startsWith(QStringLiteral("http://"))) << url.toStdString();
            EXPECT_TRUE(url.endsWith(defaultPath)) << url.toStdString();
            EXPECT_GT(url.size(), QStringLiteral("http://").size() + defaultPath.size());
        }
    }
}

// streams falls back to 6 when it is missing, zero, negative or not a number. A value of 1 is
// taken as it is. proxy is taken as written.
TEST_F(ConfigurationTest, UpdateGroupComesOnlyFromTheSharedSupportFolder)
{
    struct Case
    {
        const char *label;
        QByteArray installIni; // empty: no file
        const char *proxy;
        int streams;
    } cases[] = {
        {"no file", "", "", 6},
        {"absent keys", "[update]\n", "", 6},
        {"zero", "[update]\nstreams=0\n", "", 6},
        {"negative", "[update]\nstreams=-3\n", "", 6},
        {"one", "[update]\nstreams=1\n", "", 1},
        {"not a number", "[update]\nstreams=many\n", "", 6},
        {"set", "[update]\nproxy=proxy.example:3128\nstreams=3\n", "proxy.example:3128", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        freshEnv();
        // The per-user file must not be read for this group.
        ASSERT_TRUE(writeFile(configIni(), "[update]\nproxy=wrong:1\nstreams=9\n"));
        if (!c.installIni.isEmpty()) {
            ASSERT_TRUE(writeFile(installIni(), c.installIni));
        }
        Configuration config;
        config.readUpdateIniSettings();
        EXPECT_EQ(config.proxy, QString::fromUtf8(c.proxy));
        EXPECT_EQ(config.streams, c.streams);
    }
}

// The test server stands in for the proxy; the version server's name cannot be resolved, so
// only a request through the proxy can be answered.
TEST_F(ConfigurationTest, VersionQueryGoesThroughTheProxyOfUpdateIni)
{
    // The .invalid top-level domain never resolves, so the only way to get an answer is through
    // the proxy.
    g_updateServerUrl = "http://versions.example.invalid/qvx-client-2";
    const QString port = QString::number(server.port());
    for (const QString &setting :
         {QStringLiteral("127.0.0.1:") + port, QStringLiteral("http://127.0.0.1:") + port}) {
        SCOPED_TRACE(setting.toStdString());
        freshEnv();
        ASSERT_TRUE(
            writeFile(installIni(), QByteArray("[update]\nproxy=") + setting.toUtf8() + "\n"));
        const int before = server.totalRequestCount();
        // The closer dismisses and records any modal message box. An empty record below shows the
        // query raised no error box.
        ModalBoxCloser closer;
        Configuration config;
        // The proxy is read before parsing, so the query started by parseCommandLineOptions
        // already uses it.
        config.readUpdateIniSettings();
        QSignalSpy ready(&config, &Configuration::ready);
        ASSERT_TRUE(config.parseCommandLineOptions(argsOf({"prog"})));
        ASSERT_TRUE(ready.wait(10000));
        EXPECT_EQ(config.versionNr, 700);
        EXPECT_TRUE(closer.boxes().isEmpty());
        ASSERT_EQ(server.totalRequestCount(), before + 1);
        const TestHttpServer::Request request = server.requests().last();
        // The request line carries the absolute URL of the version server, which is how a request
        // sent to a proxy looks.
        EXPECT_TRUE(request.proxyForm);
        EXPECT_EQ(request.target, QByteArray("http://versions.example.invalid/qvx-client-2"));
    }
}

// Asking past a proxy that the network may require is no way out; the update engine reports
// the setting instead.
TEST_F(ConfigurationTest, InvalidProxyStartsNoVersionQuery)
{
    // One setting has an empty host and the other an unclosed bracket, so neither gives a usable
    // proxy.
    for (const char *setting : {"http://:3128", "http://[proxy"}) {
        SCOPED_TRACE(setting);
        freshEnv();
        ASSERT_TRUE(writeFile(installIni(), QByteArray("[update]\nproxy=") + setting + "\n"));
        const int before = queries();
        Configuration config;
        config.readUpdateIniSettings();
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions(argsOf({"prog"})));
        // Not ready, so the window's start timer cannot begin a run for version 0.
        EXPECT_FALSE(config.initialised);
        EXPECT_EQ(config.versionNr, 0);
        // No checker is created, so nothing can later emit ready or fatalError. The 50 ms wait
        // confirms that no request arrives late.
        EXPECT_EQ(config.findChild<UpdateChecker *>(), nullptr);
        QTest::qWait(50);
        EXPECT_EQ(queries(), before);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(fatal.count(), 0);
    }
}

TEST_F(ConfigurationTest, VersionAnswersFromTheServer)
{
    struct Case
    {
        const char *label;
        QByteArray reply;
        // A per-user update.ini for the row. beta=true makes the query look for a beta entry that
        // the reply lacks.
        QByteArray channelIni;
        const char *fatal; // empty: success
        int versionNr;
        const char *versionString;
    } cases[] = {
        {"stable", versionReply({{"stable", 812, "8.1.2"}}), "", "", 812, "8.1.2"},
        {"configured channel missing", versionReply({{"stable", 812, "8.1.2"}}),
         "[Channel]\nbeta=true\n", "Update server returned no version", 0, ""},
        {"negative number", versionReply({{"stable", -1, "x"}}), "",
         "Update server returned invalid version nr (4294967295)", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        freshEnv();
        if (!c.channelIni.isEmpty()) {
            ASSERT_TRUE(writeFile(configIni(), c.channelIni));
        }
        server.setReply(kQueryPath, TestHttpServer::Reply::ok(c.reply));
        Configuration config;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions(argsOf({"prog"})));
        // Even a successful row is still uninitialised right after parsing. The result only
        // arrives with one of the two signals.
        EXPECT_FALSE(config.initialised);
        if (*c.fatal) {
            ASSERT_TRUE(fatal.wait(10000));
            EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(c.fatal));
            EXPECT_FALSE(config.initialised);
            EXPECT_EQ(ready.count(), 0);
        } else {
            ASSERT_TRUE(ready.wait(10000));
            EXPECT_EQ(fatal.count(), 0);
            EXPECT_TRUE(config.initialised);
        }
        // A failed answer leaves versionNr at 0 and versionString empty, so neither holds a value
        // from a bad reply.
        EXPECT_EQ(config.versionNr, c.versionNr);
        EXPECT_EQ(config.versionString, QString::fromUtf8(c.versionString));
    }
}

TEST_F(ConfigurationTest, FailedQueryShowsErrorBoxAndEndsTheEventLoop)
{
    // A short limit lets the silent server's row fail quickly. TearDown restores 60000.
    UpdateChecker::setTimeLimit(300);
    TestHttpServer::Reply silent;
    silent.behaviour = TestHttpServer::NeverAnswer;
    const TestHttpServer::Reply replies[]
        = {TestHttpServer::Reply::withStatus(404, versionReply({{"stable", 1, "1"}})), silent};
    for (const TestHttpServer::Reply &reply : replies) {
        SCOPED_TRACE(reply.behaviour);
        server.setReply(kQueryPath, reply);
        // The error box is expected to take this widget as its parent, which the box's recorded
        // parentName confirms.
        QWidget mainWindow;
        mainWindow.setObjectName(QStringLiteral("MainWindow"));
        // Answers every box with Abort, the only button the error box offers.
        ModalBoxCloser closer(QMessageBox::Abort);
        Configuration config;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions(argsOf({"prog"})));

        // The application's own loop, as in the updater: quit() ends it with code 0, the safety
        // exit with 7.
        QTimer::singleShot(10000, &config, [] { QCoreApplication::exit(7); });
        // A return of 0 means the failure path itself ended the loop. A return of 7 would mean
        // only the 10 s safety timer did.
        EXPECT_EQ(QCoreApplication::exec(), 0);
        ASSERT_EQ(closer.boxes().size(), 1);
        const ModalBoxCloser::Box &box = closer.boxes().at(0);
        EXPECT_EQ(box.title, QStringLiteral("Error"));
        EXPECT_EQ(box.text,
                  QStringLiteral("Failed to query latest client\nversion from update server."));
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Abort));
        EXPECT_EQ(box.parentName, QStringLiteral("MainWindow"));
        EXPECT_FALSE(config.initialised);
        // Neither signal is emitted. The error box and the end of the event loop are the only ways
        // the failure is reported.
        EXPECT_EQ(config.versionNr, 0);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_EQ(fatal.count(), 0);
    }
}

TEST_F(ConfigurationTest, SessionFolders)
{
    const QString base = env().tempDir() + QStringLiteral("/quorvelin_temp_");
    // Names 0 to 4 are taken, one of them by a plain file.
    for (int n = 0; n < 5; ++n) {
        if (n == 2) {
            ASSERT_TRUE(writeFile(base + QString::number(n), "x"));
        } else
            ASSERT_TRUE(QDir().mkpath(base + QString::number(n)));
    }
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // The first free name is taken. 0, 1, 3 and 4 are folders and 2 is a plain file, so the result
    // is 5.
    ASSERT_TRUE(config.createTempDir());
    EXPECT_EQ(config.tempDir, base + QStringLiteral("5"));
    EXPECT_TRUE(QFileInfo(config.tempDir).isDir());

    // An empty directory argument creates a new session folder, which is now 6 because 5 is taken.
    // An empty install path becomes getInstallPath() plus "../", which resolves to the bundle's
    // Contents folder.
    ASSERT_TRUE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(config.tempDir, base + QStringLiteral("6"));
    EXPECT_EQ(config.installPath, Configuration::getInstallPath() + QStringLiteral("../"));
    EXPECT_TRUE(config.installPath.endsWith(QLatin1Char('/')));
    EXPECT_EQ(QDir(config.installPath).canonicalPath(),
              QDir(env().bundle() + "/Contents").canonicalPath());

    // Given values are stored as they are, with no folder created and no path rewritten.
    ASSERT_TRUE(config.initalizeStart(QStringLiteral("/session/dir"), QStringLiteral("/client/")));
    EXPECT_EQ(config.tempDir, QStringLiteral("/session/dir"));
    EXPECT_EQ(config.installPath, QStringLiteral("/client/"));
    EXPECT_EQ(fatal.count(), 0);

    // With files at 7 through 999, every one of the 1000 names from 0 to 999 is taken.
    for (int n = 7; n < 1000; ++n)
        ASSERT_TRUE(writeFile(base + QString::number(n), ""));
    Configuration full;
    QSignalSpy fullFatal(&full, &Configuration::fatalError);
    // The search fails with a message naming the whole range, and both fields are left empty.
    EXPECT_FALSE(full.initalizeStart(QString(), QStringLiteral("/client/")));
    ASSERT_EQ(fullFatal.count(), 1);
    EXPECT_EQ(fullFatal.at(0).at(0).toString(),
              "Unable to create temp directory. (every name from '" + base + "0' to '" + base
                  + "999' is taken)");
    EXPECT_TRUE(full.tempDir.isEmpty());
    EXPECT_TRUE(full.installPath.isEmpty());
}

TEST_F(ConfigurationTest, PathsAndNames)
{
    // The install path is the application directory plus three parent steps and a trailing slash.
    // It is left uncleaned, so it is compared by its canonical form below.
    EXPECT_EQ(Configuration::getInstallPath(),
              env().applicationDir() + QStringLiteral("/../../../"));
    EXPECT_EQ(QDir(Configuration::getInstallPath()).canonicalPath(),
              QDir(env().sharedSupport()).canonicalPath());
    Configuration config;
    EXPECT_EQ(config.getInstallDir(), QDir::cleanPath(env().sharedSupport()));

    // QVX_CONFIG_DIR, as the fixture sets it, points at configDir. Setting it again with a
    // trailing slash gives the same single-slash result.
    EXPECT_EQ(config.getConfigDir(), env().configDir() + QStringLiteral("/"));
    env().setEnv("QVX_CONFIG_DIR", env().configDir() + QStringLiteral("/"));
    EXPECT_EQ(config.getConfigDir(), env().configDir() + QStringLiteral("/"));
    // An empty value counts like an unset one, and both fall back to a folder under the xdg path.
    env().setEnv("QVX_CONFIG_DIR", QString());
    EXPECT_EQ(config.getConfigDir(),
              env().path(QStringLiteral("xdg")) + QStringLiteral("/Quorvelin 3/"));
    env().unsetEnv("QVX_CONFIG_DIR");
    EXPECT_EQ(config.getConfigDir(),
              env().path(QStringLiteral("xdg")) + QStringLiteral("/Quorvelin 3/"));

    // Type 0 is the updater and every other number is the client, as 1 and 5 both show.
    EXPECT_EQ(Configuration::clientTypeString(0), QStringLiteral("update_macosx"));
    EXPECT_EQ(Configuration::clientTypeString(1), QStringLiteral("client_macosx"));
    EXPECT_EQ(Configuration::clientTypeString(5), QStringLiteral("client_macosx"));
    EXPECT_EQ(Configuration::clientExecutableName(), QStringLiteral("qvxclient_mac"));

    const QString base = env().bundle() + QStringLiteral("/Contents/Resources");
    ASSERT_TRUE(QDir().mkpath(base));
    // The check looks for the client executable in the MacOS folder beside the given Resources
    // folder. It is false until that file exists, and false for an empty base.
    EXPECT_FALSE(config.clientExecutablePath(base));
    EXPECT_FALSE(config.clientExecutablePath(QString()));
    ASSERT_TRUE(QDir().mkpath(env().bundle() + QStringLiteral("/Contents/MacOS")));
    ASSERT_TRUE(writeFile(env().bundle() + QStringLiteral("/Contents/MacOS/qvxclient_mac"), "x"));
    EXPECT_TRUE(config.clientExecutablePath(base));
}

TEST_F(ConfigurationTest, NewConfigurationIsEmpty)
{
    Configuration config;
    EXPECT_EQ(config.parent(), nullptr);
    EXPECT_FALSE(config.initialised);
    EXPECT_EQ(config.clientUpdate, 0);
    EXPECT_EQ(config.channel, 0);
    EXPECT_EQ(config.versionNr, 0);
    // streams is 0 here. The default of 6 is applied only when readUpdateIniSettings runs.
    EXPECT_EQ(config.streams, 0);
    EXPECT_TRUE(config.clientType.isEmpty());
    EXPECT_TRUE(config.versionString.isEmpty());
    EXPECT_TRUE(config.tempDir.isEmpty());
    EXPECT_TRUE(config.installPath.isEmpty());
    EXPECT_TRUE(config.proxy.isEmpty());
}
