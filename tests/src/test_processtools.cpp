/*
 * Exercises the hand-over between the two update steps and the launching of bundles. ProcessTools
 * writes the argument list and a starter script into the temporary folder, and PlatformLaunch
 * turns a bundle into a shell command or into the program its Info.plist names. The tests check
 * file contents and modes, the failure reasons, and which programs actually start. Each test
 * builds its own tree under the fixture's UpdaterTestEnv, whose tempDir is where the hand-over
 * files land, and searches MessageCapture lines for log text. Programs made with makeProgram leave
 * a marker file that tests poll with waitForFile, or look for after a short wait, to tell whether
 * anything started.
 */
#include "asuser_test_support.h"
#include "bundlefixture.h"
#include "configuration.h"
#include "fs/wholefile.h"
#include "handovercases.h"
#include "messagecapture.h"
#include "platformlaunch.h"
#include "processtools.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "updatertestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using BundleFixture::waitForFile;

// The scratch files a whole write of path leaves beside it, whatever their random ending.
QStringList scratchFilesOf(const QString &path)
{
    // Lists the entries in the same folder whose names are the base name followed by "_part_" and
    // anything after it, as full paths. For "/t/update.sh", a leftover "update.sh_part_Ab12" gives
    // "/t/update.sh_part_Ab12". System and Hidden are included so that broken links and dot-names
    // are not missed.
    const QFileInfo info(path);
    QStringList found;
    for (const QString &name : QDir(info.path())
                                   .entryList({info.fileName() + QStringLiteral("_part_*")},
                                              QDir::Files | QDir::System | QDir::Hidden))
        found << info.path() + QLatin1Char('/') + name;
    // Empty when no scratch file exists, which the whole-write test expects after each move.
    return found;
}

// gtest constructs the fixture anew for every test, so env and capture never carry state from one
// test into the next.
class ProcessToolsTest : public ::testing::Test
{
protected:
    // A stand-in program: records its argument count, then what follows, then "done".
    static void makeProgram(const QString &path, const QString &marker, const QString &extra)
    {
        // ASSERT_TRUE inside a void helper only returns from the helper, so a failed write does
        // not by itself stop the calling test.
        ASSERT_TRUE(BundleFixture::writeProgram(path, marker, extra));
    }
    // QStringList::contains matches whole captured lines exactly, not substrings.
    bool logged(const QString &text) const { return capture.lines().contains(text); }

    // Roots every path the tests create and owns the temporary folder that TMPDIR points at.
    UpdaterTestEnv env;
    // Tests call clear before each case, so only that case's log lines are searched.
    MessageCapture capture;
};

// Round trip: whatever writeArgsFile puts in the file is what Configuration reads back when
// started with nothing but "update".
TEST_F(ProcessToolsTest, ArgumentsFileReadsBackAsTheSameStepTwoSettings)
{
    // The arguments as handed over, the exact bytes expected in the file, and the version string
    // Configuration should report.
    struct Case
    {
        QStringList args;
        QByteArray file;
        QString versionString;
    };
    // A trailing "#" reads back as an empty version string, while any other fourth argument is
    // kept as it is. The third case has non-ASCII text, so it also checks that the file is UTF-8.
    const Case cases[] = {
        {{"--clientupdate", "client_macosx", "812", "#"},
         "--clientupdate\nclient_macosx\n812\n#\n",
         QString()},
        {{"--clientupdate", "client_macosx", "813", "8.1.3 beta"},
         "--clientupdate\nclient_macosx\n813\n8.1.3 beta\n",
         QStringLiteral("8.1.3 beta")},
        {{"--clientupdate", "client_macosx", "814", QStringLiteral("8.1.4 \u03b2 caf\u00e9")},
         QStringLiteral("--clientupdate\nclient_macosx\n814\n8.1.4 \u03b2 caf\u00e9\n").toUtf8(),
         QStringLiteral("8.1.4 \u03b2 caf\u00e9")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        // Every case overwrites the same file, so the read-back only sees the latest list.
        ASSERT_TRUE(ProcessTools::writeArgsFile(c.args));
        // One argument per line, each followed by a newline and nothing else: four arguments give
        // exactly four lines.
        EXPECT_EQ(contentOf(env.tempDir() + QStringLiteral("/qvxclientupdateargs")), c.file);

        // A fresh Configuration per case, so nothing parsed earlier can satisfy the checks.
        Configuration configuration;
        // Only "update" is passed; every other setting below must have come from the file just
        // written.
        ASSERT_TRUE(configuration.parseCommandLineOptions(QStringList {QStringLiteral("update")}));
        EXPECT_TRUE(configuration.initialised);
        // clientUpdate is 1 because the first line is --clientupdate. The second line gives
        // clientType and the third gives versionNr, so "812" becomes the number 812.
        EXPECT_EQ(configuration.clientUpdate, 1);
        EXPECT_EQ(configuration.clientType, c.args[1]);
        EXPECT_EQ(configuration.versionNr, c.args[2].toInt());
        EXPECT_EQ(configuration.versionString, c.versionString);
    }
}

TEST_F(ProcessToolsTest, EmptyArgumentListGivesAnEmptyFile)
{
    // Stale content is planted first, so an empty result proves the file was replaced rather than
    // left alone.
    ASSERT_TRUE(writeFile(ProcessTools::argsFilePath(), "stale\ncontent\n"));
    // An empty list is a success and still creates the file, zero bytes long.
    EXPECT_TRUE(ProcessTools::writeArgsFile(QStringList()));
    EXPECT_TRUE(QFileInfo::exists(ProcessTools::argsFilePath()));
    EXPECT_EQ(contentOf(ProcessTools::argsFilePath()), QByteArray());
}

// A disk that fills up mid-write must not leave a cut-off list or script for the next updater.
TEST_F(ProcessToolsTest, FailedWriteLeavesNoArgumentsFileAndNoScript)
{
    // Writing the starter script needs a real program in the bundle, so one is made even though it
    // never runs.
    const QString bundle = env.path(QStringLiteral("session/SharedSupport/update.app"));
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/update"), env.path("unused"), QString());
    // A private 64k tmpfs that fillUp leaves without free space, so the next write into it fails
    // with ENOSPC.
    PrivateTmpfs full(env.path(QStringLiteral("full tmp")), "64k");
    if (!full.mounted())
        GTEST_SKIP() << "needs a private tmpfs (root on Linux)";
    // Filled before TMPDIR moves, so nothing the code under test writes can find room.
    ASSERT_TRUE(full.fillUp());
    // With TMPDIR on the full volume, both argsFilePath and starterScriptPath resolve inside it,
    // which the existence checks below rely on.
    env.setEnv("TMPDIR", full.folder());

    // Failure is reported as false, and no partial file may remain under the final name.
    EXPECT_FALSE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "812", "#"}));
    EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));
    // An empty path is the script writer's failure value.
    EXPECT_EQ(writeUpdateStarterScript(bundle, QStringLiteral("update.sh")), QString());
    EXPECT_FALSE(QFileInfo::exists(ProcessTools::starterScriptPath()));
    // The log quotes the path and the system's text for ENOSPC, so this match depends on that text
    // being the one shown.
    EXPECT_TRUE(logged(QStringLiteral("Failed to write update arguments \"")
                       + ProcessTools::argsFilePath()
                       + QStringLiteral("\" \"No space left on device\"")));
}

// In a temporary folder that every user may write, someone else can link both names to files of
// ours beforehand. The links are replaced by new files; what they pointed to is left alone.
TEST_F(ProcessToolsTest, PlantedLinksAreReplacedNotWrittenThrough)
{
    const QString bundle = env.path(QStringLiteral("session/SharedSupport/update.app"));
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/update"), env.path("unused"), QString());
    // Link targets live outside the temporary folder, so their contents can be checked after the
    // write.
    const QString outside = env.path(QStringLiteral("outside/"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const QStringList args = {"--clientupdate", "client_macosx", "812", "#"};
    // The label for the trace, the hand-over name, where the planted link points, whether that
    // target is created first, the write under test, and the bytes and mode the new file must
    // have.
    struct Case
    {
        const char *label;
        QString name;
        QString target;
        bool targetExists;
        std::function<bool()> write;
        QByteArray content;
        QFileDevice::Permissions mode;
    };
    const QFileDevice::Permissions ownerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The expected script bytes come from the same command builder the writer uses, in the
    // file-name encoding.
    const QByteArray script = QFile::encodeName(PlatformLaunch::openBundleCommand(bundle));
    const auto writeArgs = [&] { return ProcessTools::writeArgsFile(args); };
    const auto writeScript
        = [&] { return !writeUpdateStarterScript(bundle, QStringLiteral("update.sh")).isEmpty(); };
    // Existing and missing targets for both names, plus a device for the argument file. /dev/full
    // refuses every write, so writing through that link would fail.
    const Case cases[] = {
        {"arguments file to a file", "qvxclientupdateargs", outside + "a", true, writeArgs,
         "--clientupdate\nclient_macosx\n812\n#\n", ownerRw},
        {"arguments file to a missing file", "qvxclientupdateargs", outside + "b", false, writeArgs,
         "--clientupdate\nclient_macosx\n812\n#\n", ownerRw},
        {"arguments file to a device", "qvxclientupdateargs", "/dev/full", true, writeArgs,
         "--clientupdate\nclient_macosx\n812\n#\n", ownerRw},
        {"script to a file", "update.sh", outside + "c", true, writeScript, script,
         ownerRw | QFileDevice::ExeOwner},
        {"script to a missing file", "update.sh", outside + "d", false, writeScript, script,
         ownerRw | QFileDevice::ExeOwner},
    };
    // Bytes put in each existing target; they must survive untouched.
    const QByteArray precious = "the user's own bytes\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString planted = env.tempDir() + QLatin1Char('/') + c.name;
        // Leftovers from the previous case are removed so that QFile::link can create a new link.
        QFile::remove(planted);
        // A device target is never written here; it only has to exist.
        const bool isDevice = c.target.startsWith(QLatin1String("/dev/"));
        if (c.targetExists && !isDevice) {
            ASSERT_TRUE(writeFile(c.target, precious));
        }
        // Where /dev/full is absent, the device case is passed over without failing.
        if (isDevice && !QFileInfo::exists(c.target))
            continue;
        ASSERT_TRUE(QFile::link(c.target, planted));

        // The write must succeed although its name is a link, which it can only do by putting a
        // new file in the link's place.
        EXPECT_TRUE(c.write());

        // QFileInfo on the name itself: it must now be a regular file, not a link.
        const QFileInfo written(planted);
        EXPECT_FALSE(written.isSymLink());
        EXPECT_TRUE(written.isFile());
        EXPECT_EQ(contentOf(planted), c.content);
        // The mask drops Qt's current-user bits and keeps owner, group and other, so any group or
        // other access fails the check. A script must come out as exactly owner read, write and
        // execute.
        EXPECT_EQ(QFile::permissions(planted) & 0x7077, c.mode);
        if (isDevice) {
            // The device must still be a device, not turned into a regular file.
            EXPECT_FALSE(QFileInfo(c.target).isFile());
        } else if (c.targetExists) {
            // The linked-to file keeps its bytes, so nothing was written through the link.
            EXPECT_EQ(contentOf(c.target), precious);
        } else {
            // A dangling link must not have created its target.
            EXPECT_FALSE(QFileInfo::exists(c.target));
        }
    }
}

TEST_F(ProcessToolsTest, MacStarterEscapesBlanksAsBackslashBlank)
{
    // A path without blanks passes through unchanged after "open ".
    EXPECT_EQ(PlatformLaunch::macOpenBundleCommand(
                  QStringLiteral("/var/tmp/quorvelin_temp_0/SharedSupport/update.app")),
              QStringLiteral("open /var/tmp/quorvelin_temp_0/SharedSupport/update.app"));
    // Each blank gets its own backslash, so the two blanks in "t  x" become two escaped blanks.
    EXPECT_EQ(PlatformLaunch::macOpenBundleCommand(
                  QStringLiteral("/Users/a b/t  x/SharedSupport/update.app")),
              QStringLiteral("open /Users/a\\ b/t\\ \\ x/SharedSupport/update.app"));
}

// Whatever the path holds, the shell must see exactly one word equal to it.
TEST_F(ProcessToolsTest, EscapedPathIsOneShellWordWithAnyCharacters)
{
    // Covers quotes, variable and command expansion, shell operators, globbing, tilde, comment
    // sign, tab, newline and non-ASCII text.
    const QStringList paths = {
        QStringLiteral("/tmp/plain/update.app"),
        QStringLiteral("/tmp/with blank/update.app"),
        QStringLiteral("/tmp/it's \"quoted\"/update.app"),
        QStringLiteral("/tmp/$HOME/${PATH}/update.app"),
        QStringLiteral("/tmp/back\\slash/`echo hi`/$(echo hi)/update.app"),
        QStringLiteral("/tmp/a;b&c|d<e>f(g)/update.app"),
        QStringLiteral("/tmp/*?[a]/~user/#x/update.app"),
        QStringLiteral("~/tab\there/new\nline/update.app"),
        QStringLiteral("/tmp/caf\u00e9 \u03b2/update.app"),
    };
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        // The escaped text is spliced into a real /bin/sh command. "set --" assigns the resulting
        // words to the positional parameters, and printf echoes the first one and their count.
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("set -- ") + PlatformLaunch::shellEscaped(path)
                         + QStringLiteral("; printf '%s|%d' \"$1\" $#")});
        // At most ten seconds, so a hanging shell fails this case instead of blocking the run.
        ASSERT_TRUE(shell.waitForFinished(10000));
        // The output must be the unchanged path followed by "|1". Any word splitting raises the
        // count, and any expansion or lost quote changes the text.
        EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), path + QStringLiteral("|1"));
    }
}

TEST_F(ProcessToolsTest, StarterScriptIsOwnerOnlyAndNamesTheBundle)
{
    // The blank in "session 1" makes escaping visible in the script text.
    const QString bundle = env.path(QStringLiteral("session 1/SharedSupport/update.app"));
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/update"), env.path("unused"), QString());
    const QString scriptPath = env.tempDir() + QStringLiteral("/update.sh");
    // An older, longer file with group and other write access sits at the script's name. The new
    // script must keep neither its extra bytes nor its looser mode.
    ASSERT_TRUE(writeFile(scriptPath, "something older and longer"));
    ASSERT_TRUE(QFile::setPermissions(scriptPath,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther));

    // Returns the path it wrote, which must be update.sh in the temporary folder.
    const QString written = writeUpdateStarterScript(bundle, QStringLiteral("update.sh"));
    ASSERT_EQ(written, scriptPath);
    EXPECT_EQ(QFile::permissions(written) & 0x7077,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Checked first against the platform's own command, then spelled out per platform.
    EXPECT_EQ(contentOf(written), QFile::encodeName(PlatformLaunch::openBundleCommand(bundle)));
#ifdef Q_OS_MACOS
    // On macOS the script opens the escaped bundle path.
    EXPECT_EQ(contentOf(written),
              QFile::encodeName(QStringLiteral("open ") + PlatformLaunch::shellEscaped(bundle)));
#else
    // Elsewhere it execs the program inside the bundle directly, escaped the same way.
    EXPECT_EQ(contentOf(written),
              QFile::encodeName(QStringLiteral("exec ")
                                + PlatformLaunch::shellEscaped(
                                    bundle + QStringLiteral("/Contents/MacOS/update"))));
#endif
}

// The next updater may read a hand-over file the moment it has its name: the name is taken only
// by a file with every byte and its mode, and an older file there is gone before.
TEST_F(ProcessToolsTest, HandOverFilesTakeTheirNamesOnlyWhole)
{
    const QString bundle = env.path(QStringLiteral("session/SharedSupport/update.app"));
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/update"), env.path("unused"), QString());
    // Both hand-over files are owner-only; the script also gets owner execute.
    const QFileDevice::Permissions ownerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // One entry per hand-over file: its final path, its writer, and the content and mode that the
    // name may only ever show complete.
    const struct
    {
        QString path;
        std::function<bool()> write;
        QByteArray content;
        QFileDevice::Permissions mode;
    } cases[] = {
        {ProcessTools::argsFilePath(),
         [] {
             return ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "812", "#"});
         },
         "--clientupdate\nclient_macosx\n812\n#\n", ownerRw},
        {ProcessTools::starterScriptPath(),
         [&] { return !writeUpdateStarterScript(bundle, QStringLiteral("update.sh")).isEmpty(); },
         QFile::encodeName(PlatformLaunch::openBundleCommand(bundle)),
         ownerRw | QFileDevice::ExeOwner},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // A longer older file is put at the name first, so an early rename or a leftover tail
        // would show.
        ASSERT_TRUE(writeFile(c.path, "an older file, longer than the new one"));
        QStringList moved;
        bool nameTaken = true;
        QByteArray content;
        QFileDevice::Permissions mode;
        QStringList scratches;
        // The hook receives the final name when the scratch file is moved there. It records the
        // scratch files, whether the name is still occupied, and the scratch file's bytes and
        // mode; the checks below need it to run before the move.
        setScratchMoveHook([&](const QString &destination) {
            scratches = scratchFilesOf(destination);
            // value(0) yields an empty path when no scratch file exists, so content and mode then
            // come out empty instead of failing here.
            const QString scratch = scratches.value(0);
            moved << destination;
            // A dangling link also occupies the name, which exists() alone would miss.
            nameTaken = QFileInfo::exists(destination) || QFileInfo(destination).isSymLink();
            content = contentOf(scratch);
            mode = QFile::permissions(scratch) & 0x7077;
        });
        const bool written = c.write();
        // Cleared straight after, so the hook cannot fire in later writes or tests.
        setScratchMoveHook(nullptr);

        EXPECT_TRUE(written);
        // Exactly one move, to the final name: no second rename, and no move of the older file.
        EXPECT_EQ(moved, QStringList {c.path});
        // Only one scratch file at a time; the list is printed if that fails.
        EXPECT_EQ(scratches.size(), 1) << qPrintable(scratches.join(' '));
        // The older file was already gone when the complete new one was moved in.
        EXPECT_FALSE(nameTaken);
        EXPECT_EQ(content, c.content);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(contentOf(c.path), c.content);
        // No scratch file remains beside the name after the move.
        EXPECT_EQ(scratchFilesOf(c.path), QStringList());
    }
}

// No temporary folder at all (Qt then reports an empty path, not the root), or a folder in the
// script's place: nothing is written and nothing starts.
TEST_F(ProcessToolsTest, UnwritableScriptStartsNothing)
{
    const QString session = env.path(QStringLiteral("session"));
    const QString marker = env.path(QStringLiteral("started"));
    makeProgram(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"), marker,
                QString());
    // Never created, so the first case has no temporary folder to write into.
    const QString missingTemp = env.path(QStringLiteral("no such folder"));
    // A folder at update.sh in the real temporary folder makes the script unwritable in the second
    // case.
    ASSERT_TRUE(QDir().mkpath(env.tempDir() + QStringLiteral("/update.sh")));

    const struct
    {
        QString temp;
        QString logLine; // the hand-over stops at the first file it cannot write
    } cases[] = {
        {missingTemp, QStringLiteral("Failed to write update arguments: no temporary folder")},
        {env.tempDir(),
         QStringLiteral("Failed to write temp update starter for second update step")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.temp.toStdString());
        capture.clear();
        // Each case points TMPDIR at its own folder before any hand-over call.
        env.setEnv("TMPDIR", c.temp);
        // The script writer on its own fails too, returning an empty path.
        EXPECT_EQ(writeUpdateStarterScript(session + QStringLiteral("/SharedSupport/update.app"),
                                           QStringLiteral("update.sh")),
                  QString());
        QString reason;
        // The whole hand-over reports failure and fills reason, so the caller has text to show.
        EXPECT_FALSE(
            ProcessTools::startClientUpdater(session, {QStringLiteral("--clientupdate")}, &reason));
        EXPECT_TRUE(logged(c.logLine));
        EXPECT_FALSE(reason.isEmpty());
        // argsFilePath is empty exactly when there is no temporary folder, and a path otherwise.
        EXPECT_EQ(ProcessTools::argsFilePath().isEmpty(), c.temp == missingTemp);
        // In neither case is an argument file left behind in the real temporary folder.
        EXPECT_FALSE(QFileInfo::exists(env.tempDir() + QStringLiteral("/qvxclientupdateargs")));
    }
    // Nothing created the missing folder along the way.
    EXPECT_FALSE(QFileInfo::exists(missingTemp));
    // A short wait gives a wrongly started program time to leave its marker.
    QTest::qWait(300);
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// Another user's file at a hand-over name in a shared sticky temporary folder, or a folder there,
// cannot be removed. The hand-over stops there and says why: a new updater started without its
// arguments ran as step one again and handed over again, without end.
TEST_F(ProcessToolsTest, HandOverFileThatCannotBeWrittenStartsNothingAndSaysWhy)
{
    const QString session = env.path(QStringLiteral("session"));
    const QString program
        = session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update");
    // The marker lies in the shared folder, so a program started as the other user could still
    // write it.
    const QString marker = env.tempDir() + QStringLiteral("/started");
    makeProgram(program, marker, QString());
    // Readable and executable by others, so only the missing marker can show that nothing started.
    ASSERT_TRUE(QFile::setPermissions(
        program, QFile::permissions(program) | QFileDevice::ExeOther | QFileDevice::ReadOther));
    // The root is opened to 0755 so the ordinary user can reach the temporary folder. The
    // temporary folder itself becomes 01777: world-writable with the sticky bit, so no user may
    // remove another's entries.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    // Each case says where its obstacle goes, which other hand-over file must then not appear,
    // whether the obstacle is a folder, and the errno expected.
    for (const HandOverCase &c : handOverCases()) {
        SCOPED_TRACE(c.label);
        const QString planted = c.plantedIn(env.tempDir());
        const QString other = c.otherIn(env.tempDir());
        // File cases need root to act as a second user; folder cases run for anyone.
        if (!c.folder && ::geteuid() != 0)
            GTEST_SKIP() << "only root can act as two users";
        ASSERT_TRUE(c.plantIn(env.tempDir()));
        capture.clear();
        bool started = true;
        QString reason;
        {
            // Destroyed at the end of the block, so the user switch covers only the call, not the
            // checks.
            std::unique_ptr<AsOrdinaryUser> user;
            // Only file cases switch to the ordinary user; folder cases run as the current user.
            if (!c.folder) {
                user = std::make_unique<AsOrdinaryUser>();
                if (!user->active())
                    GTEST_SKIP() << "cannot act as an ordinary user here";
            }
            // The full hand-over, with a real argument list, must stop at the obstacle.
            started = ProcessTools::startClientUpdater(
                session, {"--clientupdate", "client_macosx", "812", "#"}, &reason);
        }
        EXPECT_FALSE(started);
        // The reason names the blocked path and the system's text for the case's errno, in fixed
        // wording.
        EXPECT_EQ(reason.toStdString(),
                  QStringLiteral("failed to write '%1' (%2)")
                      .arg(planted, QString::fromLocal8Bit(std::strerror(c.error)))
                      .toStdString());
        // The obstacle stays as it was: a folder stays a folder, and another user's file keeps its
        // bytes.
        EXPECT_EQ(QFileInfo(planted).isDir(), c.folder);
        if (!c.folder) {
            EXPECT_EQ(contentOf(planted), HandOverCase::theirs());
        }
        // The other hand-over file must not have been left behind.
        EXPECT_FALSE(QFileInfo::exists(other));
        // No "starting" line may appear: the hand-over stopped before launching anything.
        for (const QString &line : capture.lines())
            EXPECT_FALSE(line.startsWith(QLatin1String("starting"))) << line.toStdString();
    }
    QTest::qWait(300);
    // No program ran in any case.
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// Another user's files at the names step one once wrote its hand-over files under, in a shared
// sticky temporary folder, cannot be removed; they lie at no name step one writes, so it writes
// both files all the same and leaves theirs as they are.
TEST_F(ProcessToolsTest, OthersFilesBesideTheHandOverNamesDoNotStopStepOne)
{
    const QString bundle = env.path(QStringLiteral("session/SharedSupport/update.app"));
    const QString program = bundle + QStringLiteral("/Contents/MacOS/update");
    makeProgram(program, env.path("unused"), QString());
    ASSERT_TRUE(QFile::setPermissions(
        program, QFile::permissions(program) | QFileDevice::ExeOther | QFileDevice::ReadOther));
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(env.tempDir()).constData(), 01777), 0);
    // Entries whose names are the hand-over names plus exactly "_part_" with no ending. The test
    // requires the writers to use other names for their scratch files.
    const QStringList planted {ProcessTools::argsFilePath() + QStringLiteral("_part_"),
                               ProcessTools::starterScriptPath() + QStringLiteral("_part_")};
    // Written before the switch, so in the sticky folder the ordinary user cannot remove them.
    for (const QString &path : planted)
        ASSERT_TRUE(writeFile(path, HandOverCase::theirs()));
    bool argsWritten = false;
    QString script;
    QString why;
    {
        // Both writes run as the ordinary user, who must then own the new files.
        AsOrdinaryUser user;
        if (!user.active())
            GTEST_SKIP() << "only root can act as two users";
        argsWritten
            = ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "812", "#"}, &why);
        script = writeUpdateStarterScript(bundle, QStringLiteral("update.sh"), &why);
    }
    EXPECT_TRUE(argsWritten) << qPrintable(why);
    EXPECT_EQ(script, ProcessTools::starterScriptPath()) << qPrintable(why);
    EXPECT_EQ(contentOf(ProcessTools::argsFilePath()),
              QByteArray("--clientupdate\nclient_macosx\n812\n#\n"));
    EXPECT_EQ(contentOf(ProcessTools::starterScriptPath()),
              QFile::encodeName(PlatformLaunch::openBundleCommand(bundle)));
    for (const QString &path : {ProcessTools::argsFilePath(), ProcessTools::starterScriptPath()}) {
        struct stat info = {};
        // lstat looks at the entry itself, so a link would report its own owner, not its target's.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, AsOrdinaryUser::uid) << qPrintable(path);
    }
    for (const QString &path : planted)
        EXPECT_EQ(contentOf(path), HandOverCase::theirs()) << qPrintable(path);
}

// Info.plist names its program in the first top-level dictionary only, and only in a
// document that is well-formed to its end.
TEST_F(ProcessToolsTest, InfoPlistNamesTheProgramOfItsTopLevelDictionaryOnly)
{
    // The declaration and DOCTYPE of an ordinary Info.plist, ending with the opening plist tag;
    // each case appends its body.
    const QString head = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD "
        "PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
        "version=\"1.0\">");
    // %1 is the program name; the same key and string pair is placed at different depths below.
    const QString named = QStringLiteral("<key>CFBundleExecutable</key><string>%1</string>");
    struct Case
    {
        const char *label;
        QString body; // after the head
        QString expected;
    };
    // Only a CFBundleExecutable key with a string value, directly in the first top-level dict,
    // counts. When the key's value is an array, the result is empty even though a string pair
    // follows. Nesting, a later dict, a malformed or unfinished document, trailing junk, or an
    // element inside the key also give empty.
    const Case cases[] = {
        {"well-formed",
         "<dict><key>CFBundleName</key><string>Client</string><!-- main -->"
             + named.arg("qvxclient_mac") + "<key>LSMinimumSystemVersion</key><string>10.13"
             + "</string></dict></plist>\n",
         "qvxclient_mac"},
        {"after a nested dictionary and array",
         "<dict><key>Helpers</key><array><dict>" + named.arg("qvx-helper")
             + "</dict></array><key>Other</key><dict>" + named.arg("qvx-helper") + "</dict>"
             + named.arg("qvxclient_mac") + "</dict></plist>",
         "qvxclient_mac"},
        {"only in a nested dictionary",
         "<dict><key>Other</key><dict>" + named.arg("qvx-helper") + "</dict></dict></plist>",
         QString()},
        {"only deeper down",
         "<dict><key>Helpers</key><array><dict>" + named.arg("qvx-helper")
             + "</dict></array></dict></plist>",
         QString()},
        {"in a top-level array", "<array>" + named.arg("qvx-helper") + "</array></plist>",
         QString()},
        {"only in a second top-level dictionary",
         "<dict><key>CFBundleName</key><string>Client</string></dict><dict>"
             + named.arg("qvx-helper") + "</dict></plist>",
         QString()},
        {"in both top-level dictionaries",
         "<dict>" + named.arg("qvxclient_mac") + "</dict><dict>" + named.arg("qvx-helper")
             + "</dict></plist>",
         "qvxclient_mac"},
        {"value that is no string",
         "<dict><key>CFBundleExecutable</key><array><string>qvx-helper</string></array>"
             + named.arg("qvxclient_mac") + "</dict></plist>",
         QString()},
        {"unclosed tail", "<dict>" + named.arg("qvxclient_mac") + "</dict>", QString()},
        {"mismatched tail", "<dict>" + named.arg("qvxclient_mac") + "<key>x</dict></plist>",
         QString()},
        {"junk after the end", "<dict>" + named.arg("qvxclient_mac") + "</dict></plist><plist/>",
         QString()},
        {"element inside the key",
         "<dict><key>CFBundle<b/>Executable</key><string>qvx-helper</string></dict></plist>",
         QString()},
    };
    // n gives each case its own folder, so no Info.plist is reused.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString plist = env.path(QStringLiteral("plist%1/Info.plist").arg(n++));
        // Written as UTF-8 to match the declared encoding.
        ASSERT_TRUE(writeFile(plist, (head + c.body).toUtf8()));
        // An empty QString means no program is named.
        EXPECT_EQ(PlatformLaunch::plistBundleExecutable(plist), c.expected);
    }
}

#ifndef Q_OS_MACOS
// Where there is no "open", a bundle stands for the program that its Info.plist names, else
// the one named as the bundle; a helper beside it is never started in its place.
TEST_F(ProcessToolsTest, BundleExecutableIsTheOneInfoPlistNamesElseTheBundleName)
{
    const QString plistNamed = QStringLiteral("qvxclient_mac");
    const QString bundleNamed = QStringLiteral("Client");
    const QString helper = QStringLiteral("qvx-helper");
    // Marks cases that write no Info.plist; only compared, never written.
    const QString noPlist = QStringLiteral("<none>");
    struct Case
    {
        const char *label;
        QString plist; // the Info.plist's text, noPlist for none
        QStringList programs; // executables in Contents/MacOS
        QString expected; // empty: nothing to start
    };
    // A minimal plist whose top-level dict names the given program.
    const auto plistNaming = [](const QString &name) {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                              "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>%1"
                              "</string></dict></plist>")
            .arg(name);
    };
    // The lookup order is the plist's name if that program exists in Contents/MacOS, else a
    // program named like the bundle without ".app", else nothing. With no plist and qvx-helper,
    // qvxclient_mac and Client present, the result is .../Contents/MacOS/Client. A name with "..",
    // an absolute name, a nested key, non-XML text and a binary plist are never taken.
    const Case cases[] = {
        {"plist names one of several",
         plistNaming(plistNamed),
         {helper, plistNamed, bundleNamed},
         plistNamed},
        {"no plist: the bundle's name", noPlist, {helper, plistNamed, bundleNamed}, bundleNamed},
        {"no plist, no bundle-named program", noPlist, {helper, plistNamed}, QString()},
        {"named program missing: the bundle's name",
         plistNaming(QStringLiteral("gone")),
         {helper, bundleNamed},
         bundleNamed},
        {"named program missing and no bundle-named one",
         plistNaming(QStringLiteral("gone")),
         {helper, plistNamed},
         QString()},
        {"name leading out of the bundle",
         plistNaming(QStringLiteral("../MacOS/qvx-helper")),
         {helper},
         QString()},
        {"absolute name", plistNaming(QStringLiteral("/bin/sh")), {helper}, QString()},
        {"key of a nested dictionary",
         QStringLiteral("<plist><dict><key>Other</key><dict><key>CFBundleExecutable</key>"
                        "<string>qvx-helper</string></dict></dict></plist>"),
         {helper, bundleNamed},
         bundleNamed},
        {"not a property list",
         QStringLiteral("CFBundleExecutable = qvx-helper"),
         {helper, bundleNamed},
         bundleNamed},
        {"binary property list", QStringLiteral("bplist00\x01qvx-helper"), {helper}, QString()},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own b<n> folder, always named Client.app, so the bundle's name is
        // Client.
        const QString bundle = env.path(QStringLiteral("b%1/Client.app").arg(n++));
        const QString macos = bundle + QStringLiteral("/Contents/MacOS/");
        ASSERT_TRUE(QDir().mkpath(macos));
        // All programs share one marker; here they are only looked up, never started.
        for (const QString &program : c.programs)
            makeProgram(macos + program, env.path(QStringLiteral("marker")), QString());
        if (c.plist != noPlist) {
            ASSERT_TRUE(
                writeFile(bundle + QStringLiteral("/Contents/Info.plist"), c.plist.toUtf8()));
        }
        // The full path in Contents/MacOS, or empty when nothing may start.
        const QString expected = c.expected.isEmpty() ? QString() : macos + c.expected;
        // A trailing slash on the bundle path must not change the result.
        EXPECT_EQ(PlatformLaunch::bundleExecutable(bundle + QLatin1Char('/')), expected);
        // A direct command exists exactly when an executable was found.
        EXPECT_EQ(PlatformLaunch::directOpenBundleCommand(bundle).isEmpty(), expected.isEmpty());
    }
}

// A named program that is a folder, or not executable, is not there.
TEST_F(ProcessToolsTest, BundleExecutableMustBeAnExecutableFile)
{
    const QString bundle = env.path(QStringLiteral("Client.app"));
    ASSERT_TRUE(BundleFixture::writeInfoPlist(bundle, QStringLiteral("qvxclient_mac")));
    // A folder at the named program's path is not an executable.
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS/qvxclient_mac")));
    EXPECT_EQ(PlatformLaunch::bundleExecutable(bundle), QString());
    ASSERT_TRUE(QDir(bundle + QStringLiteral("/Contents/MacOS")).rmdir("qvxclient_mac"));
    // A regular file written here is not marked executable, and must give the same empty result.
    ASSERT_TRUE(writeFile(bundle + QStringLiteral("/Contents/MacOS/qvxclient_mac"), "#!/bin/sh\n"));
    EXPECT_EQ(PlatformLaunch::bundleExecutable(bundle), QString());
    // A bundle that does not exist gives nothing, and so does writing its starter script.
    EXPECT_EQ(PlatformLaunch::bundleExecutable(env.path(QStringLiteral("none.app"))), QString());
    EXPECT_EQ(
        writeUpdateStarterScript(env.path(QStringLiteral("none.app")), QStringLiteral("update.sh")),
        QString());
}

TEST_F(ProcessToolsTest, NewUpdaterStartsWithoutArgumentsAndFindsThemInTheFile)
{
    // The blank and "$1" in the session name would misfire in an unescaped script.
    const QString session = env.path(QStringLiteral("quorvelin temp $1"));
    const QString marker = env.path(QStringLiteral("updater started"));
    // The extra command appends the argument file, found through TMPDIR, to the marker. The marker
    // then shows what the new updater could read.
    makeProgram(session + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/update"), marker,
                QStringLiteral("cat \"$TMPDIR/qvxclientupdateargs\" >> '%1'").arg(marker));
    const QStringList args = {"--clientupdate", "client_macosx", "812", "#"};

    // The hand-over writes the argument file and the script, then starts the script.
    EXPECT_TRUE(ProcessTools::startClientUpdater(session, args));

    // Waits for the final "done" line, written when the program has finished.
    ASSERT_TRUE(waitForFile(marker, "done\n"));
    // Zero arguments on the command line, then the file's four lines, then done: the arguments
    // reach the updater only through the file.
    EXPECT_EQ(contentOf(marker), QByteArray("0\n--clientupdate\nclient_macosx\n812\n#\ndone\n"));
    // The log names the script that was started.
    EXPECT_TRUE(
        logged(QStringLiteral("starting \"") + env.tempDir() + QStringLiteral("/update.sh\"")));
    // Step two removes the script by this path.
    EXPECT_EQ(ProcessTools::starterScriptPath(), env.tempDir() + QStringLiteral("/update.sh"));
}

TEST_F(ProcessToolsTest, ClientStartsDetachedFromTheBundleBesideTheUpdatedOne)
{
    const QString marker = env.path(QStringLiteral("client started"));
    const QString helperMarker = env.path(QStringLiteral("helper started"));
    // The helper sorts first; only the program that Info.plist names is the client.
    makeProgram(env.bundle() + QStringLiteral("/Contents/MacOS/qvx-helper"), helperMarker,
                QString());
    // Both programs exist; only the Info.plist decides which one starts.
    makeProgram(env.bundle() + QStringLiteral("/Contents/MacOS/qvxclient_mac"), marker, QString());
    ASSERT_TRUE(BundleFixture::writeInfoPlist(env.bundle(), QStringLiteral("qvxclient_mac")));

    // Called with the Contents folder; the bundle is the folder above it.
    EXPECT_TRUE(ProcessTools::startQvxClient(env.bundle() + QStringLiteral("/Contents/")));

    ASSERT_TRUE(waitForFile(marker, "done\n"));
    // Started with no arguments.
    EXPECT_EQ(contentOf(marker), QByteArray("0\ndone\n"));
    // A short wait, so a helper started by mistake would have left its marker.
    QTest::qWait(200);
    EXPECT_FALSE(QFileInfo::exists(helperMarker));
}

TEST_F(ProcessToolsTest, MissingClientStartsNothing)
{
    const QString helperMarker = env.path(QStringLiteral("helper started"));
    // Only the helper exists, so any start would be the wrong program.
    makeProgram(env.bundle() + QStringLiteral("/Contents/MacOS/qvx-helper"), helperMarker,
                QString());
    // First with no Info.plist, then with one naming a program that is absent.
    for (const bool withPlist : {false, true}) {
        SCOPED_TRACE(withPlist ? "named program missing" : "no Info.plist");
        if (withPlist) {
            ASSERT_TRUE(
                BundleFixture::writeInfoPlist(env.bundle(), QStringLiteral("qvxclient_mac")));
        }
        capture.clear();
        EXPECT_FALSE(ProcessTools::startQvxClient(env.bundle() + QStringLiteral("/Contents/")));
        // Neither case logs a start.
        EXPECT_FALSE(logged(QStringLiteral("starting")));
    }
    // A Contents folder whose bundle does not exist also starts nothing.
    EXPECT_FALSE(ProcessTools::startQvxClient(env.path(QStringLiteral("nothing/Contents/"))));
    QTest::qWait(200);
    EXPECT_FALSE(QFileInfo::exists(helperMarker));
}

// Step two starts the bundle it has just updated, whatever it is called: macOS names a second
// copy "Quorvelin 3 Client 2.app", and a bundle of the usual name beside it is another one.
TEST_F(ProcessToolsTest, ClientThatStartsIsTheBundleThatHoldsTheClientFolder)
{
    const QString renamed = env.path(QStringLiteral("Quorvelin 3 Client 2.app"));
    const QString marker = env.path(QStringLiteral("renamed started"));
    const QString staleMarker = env.path(QStringLiteral("stale started"));
    makeProgram(renamed + QStringLiteral("/Contents/MacOS/qvxclient_mac"), marker, QString());
    ASSERT_TRUE(BundleFixture::writeInfoPlist(renamed, QStringLiteral("qvxclient_mac")));
    makeProgram(env.bundle() + QStringLiteral("/Contents/MacOS/qvxclient_mac"), staleMarker,
                QString());
    ASSERT_TRUE(BundleFixture::writeInfoPlist(env.bundle(), QStringLiteral("qvxclient_mac")));

    // The client folder as step one records it, and as a plain path.
    const QStringList clientFolders = {
        renamed + QStringLiteral("/Contents/SharedSupport/update.app/Contents/MacOS/../../../../"),
        renamed + QStringLiteral("/Contents/"), renamed + QStringLiteral("/Contents")};
    for (const QString &folder : clientFolders) {
        SCOPED_TRACE(folder.toStdString());
        // Removed each round, so the wait below only sees this round's start.
        QFile::remove(marker);
        // The "../" steps climb from MacOS back to renamed/Contents, whose parent is the bundle. A
        // trailing slash or none gives the same result, renamed.
        EXPECT_EQ(ProcessTools::clientBundle(folder), renamed);
        QString reason;
        EXPECT_TRUE(ProcessTools::startQvxClient(folder, &reason));
        // On success, reason stays empty.
        EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
        ASSERT_TRUE(waitForFile(marker, "done\n"));
    }
    QTest::qWait(200);
    // The bundle of the usual name beside it never starts.
    EXPECT_FALSE(QFileInfo::exists(staleMarker));
}

// A client that cannot be started says why, for the window's box and the log.
TEST_F(ProcessToolsTest, ClientThatCannotStartSaysWhy)
{
    const QString program = env.bundle() + QStringLiteral("/Contents/MacOS/qvxclient_mac");
    // The system's text for an errno, as quoted in a reason.
    const auto text = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    // The wording once the bundle is found: the program path plus the system text.
    const auto cannotRun = [&](int error) {
        return QStringLiteral("cannot run '%1' (%2)").arg(program, text(error));
    };
    // A missing bundle, or a file in its place, gives the bare system text for ENOENT or ENOTDIR.
    // Problems with the named program give the cannot-run wording, e.g. EISDIR when a folder sits
    // at the program's path.
    const struct
    {
        const char *label;
        std::function<bool()> prepare;
        QString reason;
    } cases[] = {
        {"no bundle", [&] { return QDir(env.bundle()).removeRecursively(); }, text(ENOENT)},
        {"a file in the bundle's place",
         [&] { return QDir(env.bundle()).removeRecursively() && writeFile(env.bundle(), "x"); },
         text(ENOTDIR)},
        {"named program missing", [] { return true; }, cannotRun(ENOENT)},
        {"named program not executable", [&] { return writeFile(program, "#!/bin/sh\n"); },
         cannotRun(EACCES)},
        {"named program a folder", [&] { return QDir().mkpath(program); }, cannotRun(EISDIR)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A file or a folder may be at the bundle's path from the last case, so both removals are
        // tried.
        QFile::remove(env.bundle());
        QDir(env.bundle()).removeRecursively();
        // Every case starts from a plist naming qvxclient_mac with no program present; prepare
        // then changes that.
        ASSERT_TRUE(BundleFixture::writeInfoPlist(env.bundle(), QStringLiteral("qvxclient_mac")));
        ASSERT_TRUE(c.prepare());
        capture.clear();
        QString reason;
        EXPECT_FALSE(
            ProcessTools::startQvxClient(env.bundle() + QStringLiteral("/Contents/"), &reason));
        // The reason is compared whole.
        EXPECT_EQ(reason.toStdString(), c.reason.toStdString());
        EXPECT_FALSE(logged(QStringLiteral("starting")));
    }
}

// The step-one hand-over picks the staged updater's program the same way.
TEST_F(ProcessToolsTest, NewUpdaterIsTheProgramItsInfoPlistNames)
{
    const QString session = env.path(QStringLiteral("session"));
    // The staged updater's bundle is derived from the session folder.
    const QString bundle = ProcessTools::clientUpdaterBundle(session);
    const QString marker = env.path(QStringLiteral("updater started"));
    const QString helperMarker = env.path(QStringLiteral("helper started"));
    // a-helper sorts before updater, so taking the first file would start the wrong program.
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/a-helper"), helperMarker, QString());
    makeProgram(bundle + QStringLiteral("/Contents/MacOS/updater"), marker, QString());
    ASSERT_TRUE(BundleFixture::writeInfoPlist(bundle, QStringLiteral("updater")));

    EXPECT_TRUE(ProcessTools::startClientUpdater(session, {QStringLiteral("--clientupdate")}));

    ASSERT_TRUE(waitForFile(marker, "done\n"));
    QTest::qWait(200);
    EXPECT_FALSE(QFileInfo::exists(helperMarker));

    // Without the named program the hand-over fails, even with a-helper still present.
    ASSERT_TRUE(QFile::remove(bundle + QStringLiteral("/Contents/MacOS/updater")));
    EXPECT_FALSE(ProcessTools::startClientUpdater(session, {QStringLiteral("--clientupdate")}));
}

// A new updater that cannot run, in a temporary folder mounted noexec say, stops step one with
// the reason, and nothing of the hand-over is written. It used to say only "Could not start".
TEST_F(ProcessToolsTest, NewUpdaterThatCannotRunStartsNothingAndSaysWhy)
{
    // Both cases must fail with EACCES: once with the execute bits missing, once with the bits
    // present on a volume mounted noexec.
    const struct
    {
        const char *label;
        bool noexecVolume;
        mode_t mode;
    } cases[] = {
        {"program without execute bits", false, 0644},
        {"session folder on a volume mounted noexec", true, 0755},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A separate session folder per case, so the mount covers only the second case.
        const QString session = env.path(QStringLiteral("session-%1").arg(int(c.noexecVolume)));
        std::unique_ptr<PrivateTmpfs> volume;
        if (c.noexecVolume) {
            // The private tmpfs takes the session folder's place.
            volume = std::make_unique<PrivateTmpfs>(session);
            // It is then remounted noexec, nosuid and nodev with mode 0755; if either step fails,
            // the case is passed over with a note.
            if (!volume->mounted()
                || ::mount(nullptr, QFile::encodeName(session).constData(), nullptr,
                           MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755")
                    != 0) {
                std::cout << "skipped: no noexec volume can be mounted here\n";
                continue;
            }
        }
        // The bundle lies inside the session folder, so in the second case it is on the noexec
        // volume.
        const QString bundle = ProcessTools::clientUpdaterBundle(session);
        const QString program = bundle + QStringLiteral("/Contents/MacOS/update");
        const QString marker = env.path(QStringLiteral("updater started"));
        makeProgram(program, marker, QString());
        // 0644 drops every execute bit; 0755 keeps them, so only the mount can refuse.
        ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), c.mode), 0);
        QString reason;
        EXPECT_FALSE(
            ProcessTools::startClientUpdater(session, {QStringLiteral("--clientupdate")}, &reason));
        // The same wording as for the client: the program path and the system's text for EACCES.
        EXPECT_EQ(reason.toStdString(),
                  QStringLiteral("cannot run '%1' (%2)")
                      .arg(program, QString::fromLocal8Bit(std::strerror(EACCES)))
                      .toStdString());
        // The runnability check comes before any hand-over file is written, so neither file
        // exists.
        EXPECT_FALSE(QFileInfo::exists(ProcessTools::argsFilePath()));
        EXPECT_FALSE(QFileInfo::exists(ProcessTools::starterScriptPath()));
        // A short wait, so a program that did start would have left its marker.
        QTest::qWait(200);
        EXPECT_FALSE(QFileInfo::exists(marker));
    }
}
#endif

} // namespace
