/*
 * Tests BundleLinks::createClientBundleLinks, which gives the tool bundles under the
 * shared-support folder relative symbolic links to the client's Qt libraries, to the quazip
 * library for the error reporter, and to the web-engine resources and locales folder. The fixture
 * lays out a client in an UpdaterTestEnv and counts logged lines through a MessageCapture, and
 * links() walks the shared-support tree so that whole sets of links can be compared. The cases
 * cover real files kept, wrong links replaced, right links kept with their inode, missing bundles,
 * folders linked outside and an empty install path. The last pair runs this binary as a child that
 * is killed with SIGKILL at each step of the links step, then checks that every name still holds a
 * link and that a later run yields the same tree as a run that was never cut off.
 */
#include "bundlelinks.h"
#include "fs/symlink.h"
#include "messagecapture.h"
#include "testfiles.h"
#include "tree_modes_test_support.h"
#include "updatertestenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sixteen modules; each of the four tools gets one libQt5<module>.dylib link, which gives the 4 ×
// 16 = 64 library links counted below.
const QStringList kModules = {"Core",
                              "Gui",
                              "Widgets",
                              "Network",
                              "PrintSupport",
                              "Sql",
                              "Svg",
                              "Quick",
                              "QuickWidgets",
                              "Qml",
                              "WebChannel",
                              "WebEngineCore",
                              "WebEngineWidgets",
                              "Positioning",
                              "DBus",
                              "SerialPort"};
const QStringList kTools = {"update", "package_inst", "error_report", "QtWebEngineProcess"};
// Held by the client under Data/resources and linked into QtWebEngineProcess.app/Contents/MacOS
// only.
const QStringList kResources = {"icudtl.dat", "qtwebengine_resources.pak",
                                "qtwebengine_resources_100p.pak", "qtwebengine_resources_200p.pak"};

// The raw target of a symbolic link, as stored; empty when path is no link.
QString rawLinkTarget(const QString &path)
{
    // readlink does not add a terminating NUL, so the result is built from the returned count n; a
    // target longer than 4096 bytes comes back cut.
    char buffer[4096];
    const QByteArray name = QFile::encodeName(path);
    const ssize_t n = ::readlink(name.constData(), buffer, sizeof buffer);
    // A negative n, for a name that is no link or does not exist, gives the empty string the tests
    // compare against.
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

// A client whose Contents folder holds the libraries and resources, with its tool bundles.
class BundleLinksTest : public ::testing::Test
{
protected:
    // Each client file holds its own name as its bytes, so reading through a link shows which file
    // it reached. The tool bundles get only their Contents folder, while QtWebEngineProcess also
    // gets MacOS, the folder its resource links need.
    void SetUp() override
    {
        for (const QString &module : kModules)
            ASSERT_TRUE(writeFile(
                contents(QStringLiteral("Frameworks/libQt5") + module + QStringLiteral(".dylib")),
                module.toUtf8()));
        ASSERT_TRUE(writeFile(contents(QStringLiteral("Frameworks/libquazip.dylib")), "quazip"));
        for (const QString &name : kResources)
            ASSERT_TRUE(
                writeFile(contents(QStringLiteral("Data/resources/") + name), name.toUtf8()));
        QDir().mkpath(contents(QStringLiteral("qtwebengine_locales")));
        for (const QString &tool : kTools)
            QDir().mkpath(support(tool + QStringLiteral(".app/Contents")));
        QDir().mkpath(support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS")));
    }

    // Ends in a slash, so contents() appends a relative path directly.
    QString installPath() const { return env.bundle() + QStringLiteral("/Contents/"); }
    QString contents(const QString &relative) const { return installPath() + relative; }
    QString support(const QString &relative) const
    {
        return env.sharedSupport() + QLatin1Char('/') + relative;
    }
    QString toolLibrary(const QString &tool, const QString &module) const
    {
        return support(tool + QStringLiteral(".app/Contents/Frameworks/libQt5") + module
                       + QStringLiteral(".dylib"));
    }
    QString webEngine(const QString &name) const
    {
        return support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS/") + name);
    }
    // Every link below the shared-support folder with its raw target.
    QMap<QString, QString> links() const
    {
        // A breadth-first walk: folders is a queue of the folders still to list.
        QMap<QString, QString> result;
        QStringList folders = {env.sharedSupport()};
        while (!folders.isEmpty()) {
            const QDir dir(folders.takeFirst());
            // QDir::System also lists special entries such as FIFOs.
            for (const QFileInfo &entry :
                 dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
                // A link is tested before the folder check, so a link to a folder is recorded and
                // not descended into.
                if (entry.isSymLink())
                    result.insert(entry.filePath(), rawLinkTarget(entry.filePath()));
                else if (entry.isDir())
                    folders.append(entry.filePath());
            }
        }
        return result;
    }
    int logged(const QString &prefix) const
    {
        // Counts the captured messages that begin with prefix; the tests clear the capture first
        // when they need to count a single run.
        int n = 0;
        for (const QString &m : capture.lines())
            n += m.startsWith(prefix) ? 1 : 0;
        return n;
    }

    UpdaterTestEnv env;
    MessageCapture capture;
};

TEST_F(BundleLinksTest, EveryToolGetsRelativeLinksToTheClientsFiles)
{
    BundleLinks::createClientBundleLinks(installPath());

    for (const QString &tool : kTools) {
        for (const QString &module : kModules) {
            const QString link = toolLibrary(tool, module);
            // Worked path: from <tool>.app/Contents/Frameworks, four steps up lead through
            // Contents, <tool>.app and the shared-support folder to the client's Contents, then
            // down to Frameworks/libQt5<module>.dylib.
            EXPECT_EQ(rawLinkTarget(link),
                      QStringLiteral("../../../../Frameworks/libQt5") + module
                          + QStringLiteral(".dylib"))
                << link.toStdString();
            // Read through the link, so this holds only if the relative target resolves to the
            // client's own file.
            EXPECT_EQ(contentOf(link), module.toUtf8());
        }
    }
    const QString quazip
        = support(QStringLiteral("error_report.app/Contents/Frameworks/libquazip.dylib"));
    EXPECT_EQ(rawLinkTarget(quazip), QStringLiteral("../../../../Frameworks/libquazip.dylib"));
    EXPECT_EQ(contentOf(quazip), QByteArray("quazip"));
    for (const QString &name : kResources) {
        EXPECT_EQ(rawLinkTarget(webEngine(name)),
                  QStringLiteral("../../../../Data/resources/") + name);
        EXPECT_EQ(contentOf(webEngine(name)), name.toUtf8());
    }
    EXPECT_EQ(rawLinkTarget(webEngine(QStringLiteral("qtwebengine_locales"))),
              QStringLiteral("../../../../qtwebengine_locales"));
    // QFileInfo::isDir follows the link, so the locales link must reach the client's folder.
    EXPECT_TRUE(QFileInfo(webEngine(QStringLiteral("qtwebengine_locales"))).isDir());
    // One log line per library link: 4 tools × 16 modules = 64.
    EXPECT_EQ(logged(QStringLiteral("Creating tools framework symlink:")),
              kTools.size() * kModules.size());
    EXPECT_EQ(logged(QStringLiteral("Failed to create symlink")), 0);
}

TEST_F(BundleLinksTest, ExistingEntriesAreKeptOrReplacedByKind)
{
    ASSERT_TRUE(
        writeFile(toolLibrary(QStringLiteral("update"), QStringLiteral("Core")), "own core"));
    QDir().mkpath(QFileInfo(toolLibrary(QStringLiteral("update"), QStringLiteral("Svg"))).path());
    ASSERT_TRUE(QFile::link(QStringLiteral("nowhere/libQt5Svg.dylib"),
                            toolLibrary(QStringLiteral("update"), QStringLiteral("Svg"))));
    ASSERT_TRUE(
        QFile::link(QStringLiteral("nowhere/icudtl.dat"), webEngine(QStringLiteral("icudtl.dat"))));
    // A real copy stays, whether the client has the file or not: it may be the only one.
    ASSERT_TRUE(writeFile(webEngine(QStringLiteral("qtwebengine_resources.pak")), "old copy"));
    // Removes the client's 200p file, so this tool copy has no client file to link to.
    QFile::remove(contents(QStringLiteral("Data/resources/qtwebengine_resources_200p.pak")));
    ASSERT_TRUE(
        writeFile(webEngine(QStringLiteral("qtwebengine_resources_200p.pak")), "only copy"));

    BundleLinks::createClientBundleLinks(installPath());

    // The tool's own real file stays a real file with its own bytes.
    EXPECT_EQ(rawLinkTarget(toolLibrary(QStringLiteral("update"), QStringLiteral("Core"))),
              QString());
    EXPECT_EQ(contentOf(toolLibrary(QStringLiteral("update"), QStringLiteral("Core"))),
              QByteArray("own core"));
    // A tool library link is left as it is, even one that leads nowhere, while the web-engine
    // resource link below is replaced.
    EXPECT_EQ(rawLinkTarget(toolLibrary(QStringLiteral("update"), QStringLiteral("Svg"))),
              QStringLiteral("nowhere/libQt5Svg.dylib"));
    EXPECT_EQ(rawLinkTarget(webEngine(QStringLiteral("icudtl.dat"))),
              QStringLiteral("../../../../Data/resources/icudtl.dat"));
    EXPECT_EQ(rawLinkTarget(webEngine(QStringLiteral("qtwebengine_resources.pak"))), QString());
    EXPECT_EQ(contentOf(webEngine(QStringLiteral("qtwebengine_resources.pak"))),
              QByteArray("old copy"));
    // Exactly two such messages are logged for the three real files placed above.
    EXPECT_EQ(logged(QStringLiteral("Not replacing a real file with a symlink:")), 2);
    EXPECT_EQ(rawLinkTarget(webEngine(QStringLiteral("qtwebengine_resources_200p.pak"))),
              QString());
    EXPECT_EQ(contentOf(webEngine(QStringLiteral("qtwebengine_resources_200p.pak"))),
              QByteArray("only copy"));
}

// The links made after every step two: the web-engine ones are not made anew when they lead
// where they should, and a wrong one is swapped in one step.
TEST_F(BundleLinksTest, ALinkThatLeadsWhereItShouldIsLeftAsItIs)
{
    BundleLinks::createClientBundleLinks(installPath());
    const QString quazip
        = support(QStringLiteral("error_report.app/Contents/Frameworks/libquazip.dylib"));
    // The six names the links step makes after the libraries: the error reporter's quazip link,
    // the locales link and the four resource links.
    QStringList names = {quazip, webEngine(QStringLiteral("qtwebengine_locales"))};
    for (const QString &name : kResources)
        names << webEngine(name);
    // A second name of each link holds on to it, so that a new link cannot reuse its inode.
    QTemporaryDir held;
    ASSERT_TRUE(held.isValid());
    QMap<QString, ino_t> before;
    for (const QString &name : names) {
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(name).constData(), &info), 0);
        before.insert(name, info.st_ino);
        // Each second name is the running count of entries, so the held names are 1, 2, … and
        // never collide.
        ASSERT_EQ(
            ::linkat(AT_FDCWD, QFile::encodeName(name).constData(), AT_FDCWD,
                     QFile::encodeName(held.filePath(QString::number(before.size()))).constData(),
                     0),
            0);
    }
    // A wrong link and a FIFO at two of the names are replaced.
    ASSERT_TRUE(QFile::remove(webEngine(QStringLiteral("icudtl.dat"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../../../Data/old/icudtl.dat"),
                            webEngine(QStringLiteral("icudtl.dat"))));
    ASSERT_TRUE(QFile::remove(quazip));
    ASSERT_EQ(::mkfifo(QFile::encodeName(quazip).constData(), 0600), 0);
    // Taken while quazip is a FIFO and not a link, so this map has one link fewer than the map
    // after the run.
    const QMap<QString, QString> expected = links();

    capture.clear();
    BundleLinks::createClientBundleLinks(installPath());

    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(name).constData(), &info), 0);
        // The two names that were changed must hold links again; the other four must keep the
        // inode they had, which shows they were not made anew.
        if (name.endsWith(QStringLiteral("icudtl.dat")) || name == quazip)
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        else
            EXPECT_EQ(info.st_ino, before.value(name));
    }
    EXPECT_EQ(rawLinkTarget(webEngine(QStringLiteral("icudtl.dat"))),
              QStringLiteral("../../../../Data/resources/icudtl.dat"));
    EXPECT_EQ(rawLinkTarget(quazip), QStringLiteral("../../../../Frameworks/libquazip.dylib"));
    QMap<QString, QString> now = links();
    // quazip was a FIFO when expected was taken, which is why one more link is expected now.
    EXPECT_EQ(now.size(), expected.size() + 1); // the FIFO is a link now
    EXPECT_EQ(logged(QStringLiteral("Failed to create symlink")), 0);
    // No scratch link stays beside them.
    for (auto it = now.constBegin(); it != now.constEnd(); ++it)
        EXPECT_FALSE(it.key().endsWith(QStringLiteral("_part_"))) << it.key().toStdString();
}

TEST_F(BundleLinksTest, MissingToolBundleGetsNothingAndSecondRunChangesNothing)
{
    // One tool bundle is removed entirely, and the web-engine MacOS folder is removed so that its
    // resource links have nowhere to go.
    QDir(support(QStringLiteral("package_inst.app"))).removeRecursively();
    QDir(support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS"))).removeRecursively();

    BundleLinks::createClientBundleLinks(installPath());
    const QMap<QString, QString> first = links();
    EXPECT_FALSE(QFileInfo::exists(support(QStringLiteral("package_inst.app"))));
    EXPECT_FALSE(
        QFileInfo::exists(support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS"))));
    // Three tool bundles with all modules, plus the extra library of the error reporter.
    EXPECT_EQ(first.size(), 3 * kModules.size() + 1);

    // Cleared so that the count below covers only the second run.
    capture.clear();
    BundleLinks::createClientBundleLinks(installPath());
    // The second run leaves the same names with the same raw targets.
    EXPECT_EQ(links(), first);
    // Only the missing bundle is tried again; its links still cannot be made.
    EXPECT_EQ(logged(QStringLiteral("Creating tools framework symlink:")), kModules.size());
}

TEST_F(BundleLinksTest, FoldersLinkedOutsideTheBundleAreLeftAlone)
{
    // Tool folders that lead out of the bundle: what lies there is not the client's.
    const QString outside = env.path(QStringLiteral("outside"));
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/MacOS/icudtl.dat"), "foreign"));
    QDir().mkpath(outside + QStringLiteral("/Frameworks"));
    QDir(support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS"))).removeRecursively();
    // The web-engine MacOS folder becomes a link to outside/MacOS, which already holds a foreign
    // icudtl.dat.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/MacOS"),
                            support(QStringLiteral("QtWebEngineProcess.app/Contents/MacOS"))));
    // The update tool's Frameworks folder becomes a link to an empty folder outside the bundle.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Frameworks"),
                            support(QStringLiteral("update.app/Contents/Frameworks"))));

    BundleLinks::createClientBundleLinks(installPath());

    // The foreign file keeps its bytes, and outside/MacOS gains no entries.
    EXPECT_EQ(contentOf(outside + QStringLiteral("/MacOS/icudtl.dat")), QByteArray("foreign"));
    EXPECT_EQ(QDir(outside + QStringLiteral("/MacOS"))
                  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
              QStringList({QStringLiteral("icudtl.dat")}));
    // No library links are made inside the linked-out Frameworks folder.
    EXPECT_TRUE(QDir(outside + QStringLiteral("/Frameworks"))
                    .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());
    // The other tools still get theirs.
    EXPECT_EQ(rawLinkTarget(toolLibrary(QStringLiteral("package_inst"), QStringLiteral("Core"))),
              QStringLiteral("../../../../Frameworks/libQt5Core.dylib"));
}

TEST_F(BundleLinksTest, EmptyInstallPathMakesNoLinks)
{
    const QString cwd = QDir::currentPath();
    // Run from the temporary folder, so anything made relative to an empty path would show up
    // there; the folder must stay empty.
    ASSERT_TRUE(QDir::setCurrent(env.tempDir()));
    BundleLinks::createClientBundleLinks(QString());
    QDir::setCurrent(cwd);
    EXPECT_EQ(QDir(env.tempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

// A client below root whose tool bundles hold links of an older layout at every name the links
// step makes after the libraries: each of them is replaced.
struct LinkLayout
{
    // A standalone client layout with no UpdaterTestEnv, so the parent and the child process can
    // build and check it from root alone.
    explicit LinkLayout(const QString &root)
        : root(root)
    { }
    QString contents() const { return root + QStringLiteral("/Contents/"); }
    QString webEngine(const QString &name) const
    {
        // The shared-support folder sits inside Contents here, matching the four "../" steps of
        // the link targets.
        return contents() + QStringLiteral("SharedSupport/QtWebEngineProcess.app/Contents/MacOS/")
            + name;
    }
    QStringList names() const
    {
        // The same six names as the fixture's earlier test, in the layout's own tree.
        QStringList list
            = {contents()
                   + QStringLiteral("SharedSupport/error_report.app/Contents/Frameworks/"
                                    "libquazip.dylib"),
               webEngine(QStringLiteral("qtwebengine_locales"))};
        for (const QString &name : kResources)
            list << webEngine(name);
        return list;
    }
    bool layOut() const
    {
        // Returns false at the first write or link that fails, leaving the layout partly built.
        for (const QString &module : kModules)
            if (!writeFile(contents() + QStringLiteral("Frameworks/libQt5") + module
                               + QStringLiteral(".dylib"),
                           module.toUtf8()))
                return false;
        if (!writeFile(contents() + QStringLiteral("Frameworks/libquazip.dylib"), "quazip"))
            return false;
        for (const QString &name : kResources)
            if (!writeFile(contents() + QStringLiteral("Data/resources/") + name, name.toUtf8()))
                return false;
        QDir().mkpath(contents() + QStringLiteral("qtwebengine_locales"));
        // Unlike the fixture, each tool's Frameworks folder already exists here.
        for (const QString &tool : kTools)
            QDir().mkpath(contents() + QStringLiteral("SharedSupport/") + tool
                          + QStringLiteral(".app/Contents/Frameworks"));
        // An empty name gives the MacOS folder itself.
        QDir().mkpath(webEngine(QString()));
        // Each name starts as a link to ../old/<name>, a target that does not exist, so each one
        // must be replaced by the run.
        for (const QString &name : names())
            if (!QFile::link(QStringLiteral("../old/") + QFileInfo(name).fileName(), name))
                return false;
        return true;
    }
    // Why some name holds no link; empty when each does.
    QString whyNotALink() const
    {
        for (const QString &name : names()) {
            struct stat info;
            // lstat does not follow the link, so a dangling old link still counts as a link.
            if (::lstat(QFile::encodeName(name).constData(), &info) != 0 || !S_ISLNK(info.st_mode))
                return name + QStringLiteral(" holds no link");
        }
        return QString();
    }

    QString root;
};

// The tree below root with its links' targets relative to it, one line per entry.
std::string treeBelow(const QString &root)
{
    // The root is replaced by <root>, so trees built under different folders compare equal line by
    // line.
    return treeWithModes(root).join('\n').replace(root, QStringLiteral("<root>")).toStdString();
}

// Environment variables that carry the layout root and the kill step from the parent to the child.
const char linksRootVariable[] = "QVX_LINKS_CHILD_ROOT";
const char linksStepVariable[] = "QVX_LINKS_CHILD_STEP";

// The child: makes the links of the client the parent laid out and ends itself with SIGKILL at
// the given step. At every step before that, every name must hold a link.
TEST(InterruptedBundleLinksChild, DISABLED_MakesTheLinksAndEndsAtAStep)
{
    // Skipped unless started by the parent, which sets the root variable.
    if (qEnvironmentVariableIsEmpty(linksRootVariable))
        GTEST_SKIP() << "run by InterruptedBundleLinksTest only";
    const LinkLayout layout(qEnvironmentVariable(linksRootVariable));
    const int killAt = qEnvironmentVariableIntValue(linksStepVariable);
    int steps = 0;
    // The hook runs at each step the symlink code reports. A name without a link ends the child
    // with exit code 3, which the parent counts as a failure because it accepts only a crash or
    // exit code 0.
    setSymlinkStepHook([&](const char *, const QString &) {
        if (!layout.whyNotALink().isEmpty())
            _exit(3);
        // SIGKILL at the killAt-th step ends the child with no cleanup, and the parent sees a
        // crash exit.
        if (++steps == killAt)
            ::raise(SIGKILL);
    });
    BundleLinks::createClientBundleLinks(layout.contents());
    setSymlinkStepHook({});
    EXPECT_EQ(layout.whyNotALink(), QString());
}

// Ended at any step of the links step, every name still holds a link, and the next run ends
// with the links a run that was never cut off makes.
TEST(InterruptedBundleLinksTest, EveryNameAlwaysHoldsALinkAndTheNextRunCompletesThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A run that is never cut off gives the expected tree.
    const LinkLayout reference(dir.filePath(QStringLiteral("reference")));
    ASSERT_TRUE(reference.layOut());
    BundleLinks::createClientBundleLinks(reference.contents());
    const std::string expected = treeBelow(reference.root);

    int killed = 0;
    for (int step = 1; step < 300; ++step) {
        SCOPED_TRACE(QString("ended at step %1").arg(step).toStdString());
        // Each round builds its own layout folder, so rounds never share state.
        const LinkLayout layout(dir.filePath(QString("round%1").arg(step)));
        ASSERT_TRUE(layout.layOut());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(linksRootVariable, layout.root);
        environment.insert(linksStepVariable, QString::number(step));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The binary starts itself, runs only the disabled child test, and gets its step through
        // the environment.
        child.start(
            QCoreApplication::applicationFilePath(),
            {"--gtest_also_run_disabled_tests", "--gtest_filter=InterruptedBundleLinksChild.*"});
        ASSERT_TRUE(child.waitForFinished(60000));
        // A normal exit means the child ran out of steps before killAt, so every step has been
        // tried and the loop stops after this round.
        const bool ended = child.exitStatus() == QProcess::CrashExit;
        ASSERT_TRUE(ended || child.exitCode() == 0)
            << child.exitCode() << " " << child.readAll().right(2000).toStdString();
        // This check runs right after the kill, before any repair.
        EXPECT_EQ(layout.whyNotALink(), QString());
        // The follow-up run must bring the tree to exactly what the reference run made.
        BundleLinks::createClientBundleLinks(layout.contents());
        EXPECT_EQ(treeBelow(layout.root), expected);
        if (!ended)
            break;
        ++killed;
        // Only a killed round's folder is removed, since the loop goes on to the next step.
        QDir(layout.root).removeRecursively();
    }
    // The library links (64) and a scratch link and its move for each of the other six.
    EXPECT_GE(killed, 64 + 12);
}

} // namespace
