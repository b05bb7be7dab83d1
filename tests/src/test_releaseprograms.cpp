// Commands of a signed release run through both steps of the updater program: a command's
// program is a file of the release in the session folder, and no name in a signed ini makes a
// file elsewhere executable or starts it.
#include "releaserun.h"
#include "signing_test_support.h"
#include "testfiles.h"
#include "tree_modes_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

namespace {

const QByteArray oldNotes = "Quorvelin 3.0.0 release notes\n";
const QByteArray newNotes = "Quorvelin 3.0.1 release notes\n";

struct ProgramCase
{
    const char *name;
    // The command's program; "@" stands for the run's root folder, which holds the temporary
    // folder, which holds the session folder.
    QString program;
    QString warning;
};

void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

const ProgramCase cases[] = {
    {"ClimbingOutOfTheSessionFolder", QStringLiteral("../../evil.sh"),
     QStringLiteral("Warning: product ini contains unsafe path in section preinstall: "
                    "../../evil.sh")},
    {"AnAbsolutePath", QStringLiteral("@/evil.sh"),
     QStringLiteral("Warning: product ini contains unsafe path in section preinstall: @/evil.sh")},
    {"TheProductIniItself", QStringLiteral("qvx_client_macosx.ini"),
     QStringLiteral("Warning: product ini contains a program without a whole-file line in "
                    "section preinstall: qvx_client_macosx.ini")},
};

class ReleaseProgramsTest : public ::testing::TestWithParam<ProgramCase>
{ };

TEST_P(ReleaseProgramsTest, ARequiredCommandOutsideTheReleaseStopsTheUpdate)
{
#if defined(QVX_UPDATE_PROGRAM) && defined(QVX_PUBLISH_PROGRAM)
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const ProgramCase &c = GetParam();
    ReleaseRun run(QStringLiteral(QVX_UPDATE_PROGRAM), QStringLiteral(QVX_PUBLISH_PROGRAM));
    ASSERT_TRUE(run.installUpdater()) << run.problem().toStdString();
    ASSERT_TRUE(run.installClient(QStringLiteral("qvxclient_mac")));
    const QString notes = run.contents() + QStringLiteral("/Resources/notes.txt");
    ASSERT_TRUE(writeFile(notes, oldNotes, 0644));
    // Another user's file two folders above the session folder: it leaves a mark if it runs.
    const QString evil = run.path(QStringLiteral("evil.sh"));
    const QString mark = run.path(QStringLiteral("evil-ran"));
    ASSERT_TRUE(
        writeFile(evil, "#!/bin/sh\necho ran >> '" + QFile::encodeName(mark) + "'\n", 0644));
    const QString program = QString(c.program).replace(QLatin1Char('@'), run.root());
    run.addFile(ReleaseRun::StepTwo, QStringLiteral("client"),
                QStringLiteral("Resources/notes.txt"), newNotes, ReleaseRun::Packed);
    run.addLine(ReleaseRun::StepTwo, QStringLiteral("preinstall"), program, QStringLiteral("mac"));
    ASSERT_TRUE(run.publish()) << run.problem().toStdString();

    // The failed step two waits for its error box to be answered.
    const ReleaseRun::Result result = run.run(90000, 8000);

    ASSERT_EQ(result.end, ReleaseRun::Stalled) << result.report();
    EXPECT_EQ(result.stepOneExitCode, 0) << result.report();
    EXPECT_TRUE(result.logs.contains(QString(c.warning).replace(QLatin1Char('@'), run.root())))
        << result.report();
    EXPECT_EQ(exactModeOf(evil), 0644);
    EXPECT_FALSE(QFileInfo::exists(mark));
    EXPECT_TRUE(result.clientStarts.isEmpty()) << result.report();
    EXPECT_EQ(contentOf(notes), oldNotes);
    // Nor did the downloaded product ini become a program.
    QDirIterator inis(run.tempDir(), {QStringLiteral("qvx_client_macosx.ini")}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (inis.hasNext()) {
        const QString ini = inis.next();
        EXPECT_EQ(exactModeOf(ini) & 0111, 0) << ini.toStdString();
    }
#else
    GTEST_SKIP() << "built without the updater program or qvx-publish";
#endif
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseProgramsTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ProgramCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
