/*
 * Checks that LeftoverFiles removes leftover files from a client bundle that UpdaterTestEnv lays
 * out in a temporary folder, while MessageCapture collects what the removal logs. removeOldFiles
 * deletes files named "_old_" plus a listed name, only in the folder it is given. removeQt4Files
 * clears Qt4 frameworks from the client's Frameworks folder and from the tool bundles under the
 * shared-support folder. Each test builds files, runs a removal from base() and then checks what
 * is still on disk and how many log lines carry a given prefix.
 */
#include "configuration.h"
#include "leftoverfiles.h"
#include "messagecapture.h"
#include "testfiles.h"
#include "updatertestenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// A client bundle as it looks after years of updates, and the messages the removal logs.
class LeftoverFilesTest : public ::testing::Test
{
protected:
    // What main passes: the shared-support folder, unnormalised, ending with "/".
    QString base() const { return Configuration::getInstallPath(); }
    QString support(const QString &relative) const
    {
        return env.sharedSupport() + QLatin1Char('/') + relative;
    }
    // Parent folders are made first, because QFile::link does not create them. A failed ASSERT
    // here returns only from this helper, not from the calling test.
    static void makeLink(const QString &target, const QString &link)
    {
        QDir().mkpath(QFileInfo(link).absolutePath());
        ASSERT_TRUE(QFile::link(target, link));
    }
    // QFileInfo::exists follows links and is false for a link whose target is missing, so
    // isSymLink is checked too. This lets a dangling link, such as the "nowhere" one below, still
    // count as present.
    static bool present(const QString &path)
    {
        return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    }
    int logged(const QString &prefix) const
    {
        int n = 0;
        for (const QString &m : capture.lines())
            n += m.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Each removeOldFiles call cleans just one folder, so the base and its four subfolders are
    // passed one by one. The empty entry cleans the base itself.
    void removeAllOld() const
    {
        for (const char *sub : {"", "/old", "/imageformats", "/accessible", "/sqldrivers"})
            LeftoverFiles::removeOldFiles(base() + QString::fromLatin1(sub));
    }

    UpdaterTestEnv env;
    MessageCapture capture;
};

TEST_F(LeftoverFilesTest, OldFilesGoInEachFolderOthersStay)
{
    // Each of these 13 names gets the "_old_" prefix in each of the five folders, 65 files in all.
    const QStringList names = {
        "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
        "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
        "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
        "libsqlite.so",
    };
    const QStringList folders = {"", "old/", "imageformats/", "accessible/", "sqldrivers/"};
    for (const QString &folder : folders)
        for (const QString &name : names)
            ASSERT_TRUE(writeFile(support(folder + QStringLiteral("_old_") + name), "data"));
    // Near misses that must survive, each one covering a single rule about name or place.
    const QStringList kept = {
        "_old_update.app", // more than the name
        "update", // no prefix
        "_old_libQtXml.so.4", // not on the list
        "old/deeper/_old_update", // below a cleaned folder: no recursion
        "platforms/_old_libqgif.so" // folder not cleaned
    };
    for (const QString &name : kept)
        ASSERT_TRUE(writeFile(support(name), "data"));

    removeAllOld();

    for (const QString &folder : folders)
        for (const QString &name : names)
            EXPECT_FALSE(present(support(folder + QStringLiteral("_old_") + name)))
                << (folder + name).toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(present(support(name))) << name.toStdString();
    // Each removed file logs one line: 5 folders × 13 names = 65.
    EXPECT_EQ(logged(QStringLiteral("Remove old file:")), folders.size() * names.size());
}

// When nothing matches, both removals stay silent, and an unrelated file such as update.ini stays.
TEST_F(LeftoverFilesTest, NothingToRemoveLogsNothing)
{
    ASSERT_TRUE(writeFile(support(QStringLiteral("update.ini")), "data"));
    removeAllOld();
    LeftoverFiles::removeQt4Files(base());
    // Neither the tool bundles nor the client's frameworks folder exist here.
    EXPECT_EQ(capture.lines(), QStringList());
    EXPECT_TRUE(present(support(QStringLiteral("update.ini"))));
}

TEST_F(LeftoverFilesTest, EmptyFolderArgumentLeavesTheWorkingDirectoryAlone)
{
    const QString cwd = QDir::currentPath();
    // The working directory is moved to the temp folder, so an empty argument read as a relative
    // path would reach the files planted there.
    ASSERT_TRUE(QDir::setCurrent(env.tempDir()));
    ASSERT_TRUE(writeFile(env.tempDir() + QStringLiteral("/_old_update"), "data"));
    ASSERT_TRUE(writeFile(env.path(QStringLiteral("Frameworks/QtCore.framework/QtCore")), "data"));
    LeftoverFiles::removeOldFiles(QString());
    LeftoverFiles::removeQt4Files(QString());
    // The old directory is restored before the checks, so later tests do not run from the temp
    // folder.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(present(env.tempDir() + QStringLiteral("/_old_update")));
    EXPECT_TRUE(present(env.path(QStringLiteral("Frameworks/QtCore.framework/QtCore"))));
}

// In the client's Frameworks folder, a real framework folder, a plain file and a link with Qt4
// names all go. Qt5 entries stay, and the link's outside target stays. In tool bundles, a link and
// a plain file go, but a real folder stays.
TEST_F(LeftoverFilesTest, Qt4FrameworksGoFromTheClientAndLinksFromTheTools)
{
    const QString frameworks = env.bundle() + QStringLiteral("/Contents/Frameworks/");
    ASSERT_TRUE(
        writeFile(frameworks + QStringLiteral("QtCore.framework/Versions/4/QtCore"), "data"));
    makeLink(QStringLiteral("Versions/4/QtCore"),
             frameworks + QStringLiteral("QtCore.framework/QtCore"));
    ASSERT_TRUE(writeFile(frameworks + QStringLiteral("QtSql.framework"),
                          "data")); // a plain file of that name
    ASSERT_TRUE(writeFile(frameworks + QStringLiteral("QtWidgets.framework/QtWidgets"), "data"));
    ASSERT_TRUE(writeFile(frameworks + QStringLiteral("libQt5Core.dylib"), "data"));
    // A link to a folder outside the bundle: the link goes, the folder and its files stay.
    ASSERT_TRUE(writeFile(env.path(QStringLiteral("elsewhere/QtGui.framework/QtGui")), "data"));
    makeLink(env.path(QStringLiteral("elsewhere/QtGui.framework")),
             frameworks + QStringLiteral("QtGui.framework"));

    // The relative target climbs four levels from the link's folder, so it only resolves inside
    // the laid-out bundle.
    makeLink(QStringLiteral("../../../../Frameworks/QtCore.framework"),
             support(QStringLiteral("error_report.app/Contents/Frameworks/QtCore.framework")));
    ASSERT_TRUE(writeFile(
        support(QStringLiteral("package_inst.app/Contents/Frameworks/QtNetwork.framework")),
        "data"));
    ASSERT_TRUE(writeFile(
        support(QStringLiteral("update.app/Contents/Frameworks/QtGui.framework/QtGui")), "data"));
    ASSERT_TRUE(writeFile(
        support(QStringLiteral("update.app/Contents/Frameworks/libQt5Core.dylib")), "data"));

    LeftoverFiles::removeQt4Files(base());

    for (const char *gone : {"QtCore.framework", "QtGui.framework", "QtSql.framework"})
        EXPECT_FALSE(present(frameworks + QString::fromLatin1(gone))) << gone;
    EXPECT_TRUE(present(frameworks + QStringLiteral("QtWidgets.framework/QtWidgets")));
    EXPECT_TRUE(present(frameworks + QStringLiteral("libQt5Core.dylib")));
    EXPECT_TRUE(present(env.path(QStringLiteral("elsewhere/QtGui.framework/QtGui"))));
    // 3 matches the client's QtCore, QtGui and QtSql entries.
    EXPECT_EQ(logged(QStringLiteral("Remove Qt4 dir:")), 3);

    EXPECT_FALSE(
        present(support(QStringLiteral("error_report.app/Contents/Frameworks/QtCore.framework"))));
    EXPECT_FALSE(present(
        support(QStringLiteral("package_inst.app/Contents/Frameworks/QtNetwork.framework"))));
    // A real folder inside a tool bundle is not touched, nor anything not on the list.
    EXPECT_TRUE(
        present(support(QStringLiteral("update.app/Contents/Frameworks/QtGui.framework/QtGui"))));
    EXPECT_TRUE(
        present(support(QStringLiteral("update.app/Contents/Frameworks/libQt5Core.dylib"))));
}

// Passing the shared-support folder without "/" gives the same result as base(). A tool-bundle
// link whose target does not exist is still removed.
TEST_F(LeftoverFilesTest, FolderWithoutTrailingSeparatorMeansTheSameFolder)
{
    const QString frameworks = env.bundle() + QStringLiteral("/Contents/Frameworks/");
    ASSERT_TRUE(writeFile(frameworks + QStringLiteral("QtCore.framework/QtCore"), "data"));
    makeLink(QStringLiteral("nowhere"),
             support(QStringLiteral("update.app/Contents/Frameworks/QtSql.framework")));
    LeftoverFiles::removeQt4Files(env.sharedSupport());
    EXPECT_FALSE(present(frameworks + QStringLiteral("QtCore.framework")));
    EXPECT_FALSE(
        present(support(QStringLiteral("update.app/Contents/Frameworks/QtSql.framework"))));
}

} // namespace
