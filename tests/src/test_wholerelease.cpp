// Whole updates against releases made with qvx-publish and served on loopback: the updater
// program runs both steps as a user's machine runs them, and every program that runs or ends up
// in the bundle got there through the release alone.
#include "bundlefixture.h"
#include "releaserun.h"
#include "signing_test_support.h"
#include "testfiles.h"
#include "tree_modes_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sys/stat.h>

namespace {

const QDir::Filters everyEntry
    = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

// Every path below folder, links not followed.
QStringList treeBelow(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, everyEntry, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(folder).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

// Appends its name and its second argument to the file named by its first argument.
QByteArray commandScript(const char *name)
{
    return QByteArray("#!/bin/sh\necho \"") + name + " ${2#--}\" >> \"${1#--}\"\n";
}

const QByteArray oldNotes = "Quorvelin 3.0.0 release notes\n";
const QByteArray newNotes = "Quorvelin 3.0.1 release notes\n";

struct ReleaseCase
{
    const char *name;
    QString bundleName;
    // A bundle of the usual name beside the installed one, left from an earlier copy.
    bool staleCopyBeside;
    // Adds the release's own files and lines.
    std::function<void(ReleaseRun &)> release;
    // The program that must start, below the installed bundle's Contents folder.
    QString client;
    // Further checks on the bundle after the run.
    std::function<void(const ReleaseRun &)> check;
};

void PrintTo(const ReleaseCase &c, std::ostream *os)
{
    *os << c.name;
}

const QString usualName = QStringLiteral("Quorvelin 3 Client.app");
const QString secondCopyName = QStringLiteral("Quorvelin 3 Client 2.app");

void notesRelease(ReleaseRun &run)
{
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("client"),
                QStringLiteral("Resources/notes.txt"), newNotes, ReleaseRun::Packed);
}

// A pre- and a post-install program in each step, in "common_client"; alreadyInstalled puts
// the same programs into the bundle first, so that none of them is downloaded.
void commandsRelease(ReleaseRun &run, bool alreadyInstalled)
{
    const QString marker = run.path(QStringLiteral("commands"));
    const struct
    {
        ReleaseRun::Step step;
        const char *tag;
    } steps[] = {{ReleaseRun::StepOne, "one"}, {ReleaseRun::StepTwo, "two"}};
    for (const auto &s : steps) {
        const QString tag = QString::fromLatin1(s.tag);
        const QString pre = QStringLiteral("pre-%1.sh").arg(tag);
        const QString post = QStringLiteral("post-%1.sh").arg(tag);
        run.addFile(s.step, QStringLiteral("common_client"), pre, commandScript("pre"));
        run.addFile(s.step, QStringLiteral("common_client"), post, commandScript("post"));
        const QString arguments = QStringLiteral("mac, %1::%2").arg(marker, tag);
        run.addLine(s.step, QStringLiteral("preinstall"), pre, arguments);
        run.addLine(s.step, QStringLiteral("postinstall"), post, arguments);
        if (alreadyInstalled) {
            const QString shared = run.contents() + QStringLiteral("/SharedSupport/");
            ASSERT_TRUE(writeFile(shared + pre, commandScript("pre"), 0755));
            ASSERT_TRUE(writeFile(shared + post, commandScript("post"), 0755));
        }
    }
    notesRelease(run);
}

void expectCommandsRan(const ReleaseRun &run)
{
    EXPECT_EQ(contentOf(run.path(QStringLiteral("commands"))),
              QByteArray("pre one\npost one\npre two\npost two\n"));
}

const ReleaseCase cases[] = {
    {"PreAndPostInstallProgramsRunInBothSteps", usualName, false,
     [](ReleaseRun &run) { commandsRelease(run, false); }, QStringLiteral("MacOS/qvxclient_mac"),
     expectCommandsRan},
    {"ProgramsAlreadyInstalledAndCurrentRunInBothSteps", usualName, false,
     [](ReleaseRun &run) { commandsRelease(run, true); }, QStringLiteral("MacOS/qvxclient_mac"),
     expectCommandsRan},
    {"NewProgramsUnderNewNamesAreExecutableAndDataIsNot", usualName, false,
     [](ReleaseRun &run) {
         const auto client = QStringLiteral("client");
         // The client's main program under a new name; the old one goes.
         run.addFile(ReleaseRun::StepTwo, client, QStringLiteral("Info.plist"),
                     ReleaseRun::infoPlist(QStringLiteral("Quorvelin")));
         run.addFile(ReleaseRun::StepTwo, client, QStringLiteral("MacOS/Quorvelin"),
                     run.clientProgram(), ReleaseRun::Packed);
         run.addLine(ReleaseRun::StepTwo, QStringLiteral("delete"),
                     QStringLiteral("MacOS/qvxclient_mac"), QStringLiteral("0"));
         run.addFile(ReleaseRun::StepTwo, client,
                     QStringLiteral("Frameworks/QvxCore.framework/Versions/A/QvxCore"),
                     QByteArray("\177ELF\2\1\1\0", 8) + QByteArray(56, '\0') + "core code\n",
                     ReleaseRun::Packed);
         run.addFile(ReleaseRun::StepTwo, QStringLiteral("common_client"),
                     QStringLiteral("tool.app/Contents/MacOS/tool"), "#!/bin/sh\nexit 0\n",
                     ReleaseRun::Packed);
         run.addFile(ReleaseRun::StepTwo, client, QStringLiteral("Resources/whatsnew.txt"),
                     "New in 3.0.1: this file.\n");
         notesRelease(run);
     },
     QStringLiteral("MacOS/Quorvelin"),
     [](const ReleaseRun &run) {
         const QString contents = run.contents() + QLatin1Char('/');
         EXPECT_FALSE(QFileInfo::exists(contents + QStringLiteral("MacOS/qvxclient_mac")));
         for (const char *program :
              {"MacOS/Quorvelin", "Frameworks/QvxCore.framework/Versions/A/QvxCore",
               "SharedSupport/tool.app/Contents/MacOS/tool"}) {
             EXPECT_EQ(exactModeOf(contents + QString::fromLatin1(program)), 0755) << program;
         }
         EXPECT_EQ(exactModeOf(contents + QStringLiteral("Resources/whatsnew.txt")), 0644);
     }},
    // The release renames the updater's program: step one stages it under the name the new
    // Info.plist gives and hands over to it, and step two installs it in place of the old one.
    {"ARenamedUpdaterProgramRunsStepTwo", usualName, false,
     [](ReleaseRun &run) {
         run.setReleaseUpdaterName(QStringLiteral("update2"));
         const QByteArray plist = ReleaseRun::infoPlist(QStringLiteral("update2"));
         run.addFile(ReleaseRun::StepOne, QStringLiteral("updater"),
                     QStringLiteral("SharedSupport/update.app/Contents/Info.plist"), plist);
         run.addFile(ReleaseRun::StepTwo, QStringLiteral("common_client"),
                     QStringLiteral("update.app/Contents/Info.plist"), plist);
         run.addLine(ReleaseRun::StepTwo, QStringLiteral("delete"),
                     QStringLiteral("SharedSupport/update.app/Contents/MacOS/update"),
                     QStringLiteral("0"));
         notesRelease(run);
     },
     QStringLiteral("MacOS/qvxclient_mac"),
     [](const ReleaseRun &run) {
         const QString macos
             = run.contents() + QStringLiteral("/SharedSupport/update.app/Contents/MacOS/");
         EXPECT_EQ(exactModeOf(macos + QStringLiteral("update2")), 0755);
         EXPECT_FALSE(QFileInfo::exists(macos + QStringLiteral("update")));
     }},
    {"ASecondCopyOfTheClientStartsItself", secondCopyName, false, notesRelease,
     QStringLiteral("MacOS/qvxclient_mac"), [](const ReleaseRun &) {}},
    {"ASecondCopyStartsItselfAndNotTheStaleOneBesideIt", secondCopyName, true, notesRelease,
     QStringLiteral("MacOS/qvxclient_mac"),
     [](const ReleaseRun &run) {
         // The stale copy is neither started nor updated.
         EXPECT_EQ(contentOf(run.installFolder() + QLatin1Char('/') + usualName
                             + QStringLiteral("/Contents/Resources/notes.txt")),
                   oldNotes);
     }},
};

class WholeReleaseTest : public ::testing::TestWithParam<ReleaseCase>
{ };

TEST_P(WholeReleaseTest, RunsToTheUpdatedClient)
{
#if defined(QVX_UPDATE_PROGRAM) && defined(QVX_PUBLISH_PROGRAM)
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const ReleaseCase &c = GetParam();
    ReleaseRun run(QStringLiteral(QVX_UPDATE_PROGRAM), QStringLiteral(QVX_PUBLISH_PROGRAM));
    run.setBundleName(c.bundleName);
    ASSERT_TRUE(run.installUpdater()) << run.problem().toStdString();
    ASSERT_TRUE(run.installClient(QStringLiteral("qvxclient_mac")));
    ASSERT_TRUE(writeFile(run.contents() + QStringLiteral("/Resources/notes.txt"), oldNotes, 0644));
    if (c.staleCopyBeside) {
        const QString stale = run.installFolder() + QLatin1Char('/') + usualName;
        ASSERT_TRUE(run.installClient(QStringLiteral("qvxclient_mac"), stale));
        ASSERT_TRUE(
            writeFile(stale + QStringLiteral("/Contents/Resources/notes.txt"), oldNotes, 0644));
    }
    c.release(run);
    ASSERT_TRUE(run.publish()) << run.problem().toStdString();

    const ReleaseRun::Result result = run.run();

    ASSERT_EQ(result.end, ReleaseRun::ClientStarted) << result.report();
    EXPECT_EQ(result.stepOneExitCode, 0) << result.report();
    EXPECT_EQ(result.clientStarts, QStringList(run.contents() + QLatin1Char('/') + c.client))
        << result.report();
    EXPECT_EQ(contentOf(run.contents() + QStringLiteral("/Resources/notes.txt")), newNotes);
    // The session folder with the links step one made in it, the hand-over files and every
    // scratch file are gone: the log marker the test laid down and the update log stay.
    const QStringList left = QDir(run.tempDir()).entryList(everyEntry, QDir::Name);
    EXPECT_EQ(
        left,
        QStringList({QStringLiteral("quorvelin_update_log"), QStringLiteral("qvx_update_log")}))
        << treeBelow(run.tempDir()).join(QLatin1Char('\n')).toStdString();
    c.check(run);
#else
    GTEST_SKIP() << "built without the updater program or qvx-publish";
#endif
}

// A step two that fails on its last file, after it replaced a read-only file, a dangling link, a
// packed file and the installed updater: the rollback leaves the bundle as it was, byte, mode and
// kind for kind, and no file with a second name kept in the session folder.
TEST(WholeReleaseRollback, AFailedStepTwoLeavesTheBundleAsItWas)
{
#if defined(QVX_UPDATE_PROGRAM) && defined(QVX_PUBLISH_PROGRAM)
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    ReleaseRun run(QStringLiteral(QVX_UPDATE_PROGRAM), QStringLiteral(QVX_PUBLISH_PROGRAM));
    ASSERT_TRUE(run.installUpdater()) << run.problem().toStdString();
    ASSERT_TRUE(run.installClient(QStringLiteral("qvxclient_mac")));
    const QString resources = run.contents() + QStringLiteral("/Resources");
    ASSERT_TRUE(writeFile(resources + QStringLiteral("/notes.txt"), oldNotes, 0644));
    ASSERT_TRUE(writeFile(resources + QStringLiteral("/ro.txt"), "read-only\n", 0444));
    ASSERT_TRUE(
        QFile::link(QStringLiteral("nowhere.txt"), resources + QStringLiteral("/link.txt")));
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("client"),
                QStringLiteral("Resources/notes.txt"), newNotes, ReleaseRun::Packed);
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("client"), QStringLiteral("Resources/ro.txt"),
                "read-only, new\n");
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("client"), QStringLiteral("Resources/link.txt"),
                "a file where a link was\n", ReleaseRun::Packed);
    // Read last of all: common_client comes after client, and its key after update.app.
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("common_client"), QStringLiteral("zz/last.txt"),
                "does not match its line\n", ReleaseRun::PackedUnderAnotherHash);
    ASSERT_TRUE(run.publish()) << run.problem().toStdString();
    const QStringList before = treeWithModes(run.bundle());

    // The failed step two waits for its error box to be answered.
    const ReleaseRun::Result result = run.run(90000, 8000);

    ASSERT_EQ(result.end, ReleaseRun::Stalled) << result.report();
    EXPECT_TRUE(result.clientStarts.isEmpty()) << result.report();
    EXPECT_TRUE(result.logs.contains(QStringLiteral("rolling back file updates")))
        << result.report();
    EXPECT_EQ(treeWithModes(run.bundle()), before) << result.report();
    QDirIterator files(run.bundle(), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &info), 0);
        EXPECT_EQ(info.st_nlink, nlink_t(1)) << file.toStdString();
    }
#else
    GTEST_SKIP() << "built without the updater program or qvx-publish";
#endif
}

INSTANTIATE_TEST_SUITE_P(Releases, WholeReleaseTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ReleaseCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
