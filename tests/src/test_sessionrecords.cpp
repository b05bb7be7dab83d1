// A session record names the folder that the engine reuses or empties and removes. A damaged or
// planted record must never turn that on anything but a session folder of this updater.
#include "asuser_test_support.h"
#include "configuration.h"
#include "messagecapture.h"
#include "test_maintask_support.h"
#include "test_updateengine_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatertestenv.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>

#include <cctype>
#include <functional>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A planted folder for one case: recordDir is the path written into the session record, and kept
// lists the paths checked afterwards.
struct Layout
{
    // This may be a link or a path with "..", so it is not always canonical; setUp clears it to
    // make the test skip.
    QString recordDir;
    // Files and links that must still be there afterwards.
    QStringList kept;
};

// QFileInfo follows links when asked isFile or exists, so links are picked out and spared the
// checks meant for plain files.
bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

// The filter includes hidden and system entries, so a leftover session folder or link of any kind
// shows up; callers expect an empty list.
QStringList sessionFoldersIn(const QString &temp)
{
    return QDir(temp).entryList({QStringLiteral("quorvelin_temp_*")},
                                QDir::AllEntries | QDir::Hidden | QDir::System);
}

// One planted record; ours tells whether the engine may treat recordDir as a session folder of its
// own.
struct RecordCase
{
    const char *name;
    // Lays out the folders of env (whose home is env.path("home/user")); an empty recordDir
    // skips the case.
    std::function<Layout(const UpdaterTestEnv &env)> setUp;
    // True only for "real session folder". It decides reuse at SameVersion, removal at the other
    // places, and whether "Session record ignored" must be logged.
    bool ours;
};

// Writes "data" into each name under dir and lists it as kept; recordDir becomes dir itself.
Layout filesIn(const QString &dir, const QStringList &names)
{
    Layout layout {dir, {}};
    for (const QString &name : names) {
        // "data" is 4 bytes, the size the tests check to prove a file was not rewritten.
        EXPECT_TRUE(writeFile(dir + QLatin1Char('/') + name, "data"));
        layout.kept << dir + QLatin1Char('/') + name;
    }
    return layout;
}

// Each case except the last plants a folder the engine must refuse; only the last has ours set.
const RecordCase recordCases[] = {
    {"folder above home",
     [](const UpdaterTestEnv &env) {
         // The record names the parent of HOME, which holds this user's home and another's.
         return filesIn(env.path("home"), {"user/notes.txt", "other/letter.txt"});
     },
     false},
    {"documents folder",
     [](const UpdaterTestEnv &env) {
         return filesIn(env.path("home/user/Documents"), {"report.txt", "old/2019.txt"});
     },
     false},
    {"ordinary folder with files",
     [](const UpdaterTestEnv &env) {
         // A hidden file is included so that a refusal must also spare dot files.
         return filesIn(env.path("data"), {"a.txt", ".hidden", "sub/b.txt"});
     },
     false},
    {"link to a session-like folder",
     [](const UpdaterTestEnv &env) {
         // The real folder lies outside tempDir; the link inside tempDir has a session name, and
         // the record names the link.
         Layout layout = filesIn(env.path("elsewhere/quorvelin_temp_9"), {"keep.bin"});
         const QString link = env.tempDir() + "/quorvelin_temp_8";
         QFile::link(layout.recordDir, link);
         layout.recordDir = link;
         // The link itself must survive as well.
         layout.kept << link;
         return layout;
     },
     false},
    {"session name outside the temporary folder",
     [](const UpdaterTestEnv &env) {
         // The session name is right, but the folder is not inside tempDir.
         return filesIn(env.path("elsewhere/quorvelin_temp_4"), {"keep.bin"});
     },
     false},
    {"session-like name with a leading zero",
     [](const UpdaterTestEnv &env) {
         // The folder is inside tempDir with the session prefix, but its number begins with zero;
         // the case expects that name to be refused.
         return filesIn(env.tempDir() + "/quorvelin_temp_04", {"keep.bin"});
     },
     false},
    {"path through a link and back up",
     [](const UpdaterTestEnv &env) {
         // Read as text it lies in the temporary folder; on disk it is the home folder's.
         Layout layout = filesIn(env.path("home/user/quorvelin_temp_5"), {"keep.bin"});
         // tempDir/up leads to home/user/sub, so up/.. is home/user on disk. The record therefore
         // reaches home/user/quorvelin_temp_5, while text-only path cleanup gives
         // tempDir/quorvelin_temp_5.
         QDir().mkpath(env.path("home/user/sub"));
         QFile::link(env.path("home/user/sub"), env.tempDir() + "/up");
         // This empty folder makes the text-only reading of the path name a real folder too.
         QDir().mkpath(env.tempDir() + "/quorvelin_temp_5");
         layout.recordDir = env.tempDir() + "/up/../quorvelin_temp_5";
         return layout;
     },
     false},
    {"folder of another user",
     [](const UpdaterTestEnv &env) {
         Layout layout = filesIn(env.tempDir() + "/quorvelin_temp_6", {"keep.bin"});
         // Only root can give a folder to another owner; when not root or when chown fails,
         // clearing recordDir skips the case.
         if (::geteuid() != 0
             || ::chown(QFile::encodeName(layout.recordDir).constData(), 4242, 4242) != 0)
             layout.recordDir.clear();
         return layout;
     },
     false},
    {"real session folder",
     [](const UpdaterTestEnv &env) {
         // The only folder the engine may use: directly inside tempDir, with a session name.
         return filesIn(env.tempDir() + "/quorvelin_temp_1", {"update.zip", "sub/part.bin"});
     },
     true},
};

// GoogleTest calls this to print the parameter in failure output, so the case name is shown
// instead of raw bytes.
void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

// The three places where a record decides about a folder.
enum class Place { OtherVersion, StepTwoCleanup, SameVersion };

struct PlaceCase
{
    Place place;
    const char *name;
};

// Each record case runs at all three places.
const PlaceCase places[] = {
    {Place::OtherVersion, "initialize with another version's record"},
    {Place::StepTwoCleanup, "step-two clean-up"},
    {Place::SameVersion, "continuing a session of the same version"},
};

// Reads current/dir straight from the ini file, independent of the engine, to see which folder the
// record names afterwards; the result is empty when no record exists.
QString currentRecordDir()
{
    QSettings settings(UpdateIniData::iniPath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("current/dir")).toString();
}

class SessionRecordTest : public ::testing::TestWithParam<RecordCase>
{
protected:
    // Each test starts with no quit left pending by an earlier one.
    SessionRecordTest() { clearPendingQuit(); }
};

TEST_P(SessionRecordTest, OnlyOurSessionFolderIsReusedOrRemoved)
{
    const RecordCase &c = GetParam();
    for (const PlaceCase &p : places) {
        SCOPED_TRACE(p.name);
        // A fresh environment for each place, so a removal or reuse at one place cannot carry over
        // to the next.
        UpdaterTestEnv env;
        QDir().mkpath(env.path("home/user"));
        // HOME points into the test root, so the home cases plant only test folders.
        env.setEnv("HOME", env.path("home/user"));
        const Layout layout = c.setUp(env);
        if (layout.recordDir.isEmpty())
            GTEST_SKIP() << "cannot give a folder to another user here";
        // A client path the engine would not choose itself, so config.installPath shows whether
        // the record was taken up.
        const QString client = env.path("otherclient/");
        QDir().mkpath(client);

        FakeRootFactory factory;
        MessageCapture log;
        Configuration config;
        config.clientType = QStringLiteral("client_macosx");
        config.versionNr = 42;
        config.initialised = true;
        UpdateEngine engine(&config, nullptr);

        switch (p.place) {
        case Place::OtherVersion:
            // A record of version 41 against engine version 42: initialize decides whether to
            // remove that folder.
            writeSessionRecord(41, layout.recordDir, client);
            ASSERT_TRUE(engine.initialize());
            break;
        case Place::SameVersion:
            writeSessionRecord(42, layout.recordDir, client);
            ASSERT_TRUE(engine.initialize());
            break;
        // Step two starts with a folder of its own. The record is then rewritten to name the
        // case's folder before the root finishes, so the finishing clean-up acts on the planted
        // record.
        case Place::StepTwoCleanup:
            config.clientUpdate = 1;
            ASSERT_TRUE(engine.initialize());
            ASSERT_TRUE(engine.startUpdate());
            writeSessionRecord(42, layout.recordDir, config.installPath);
            factory.root->finish();
            ASSERT_EQ(engine.state(), UpdateEngine::FINISHED);
            break;
        }

        // An ours folder is reused only at SameVersion and removed at the other two places; any
        // other folder is neither reused nor removed.
        const bool reused = c.ours && p.place == Place::SameVersion;
        const bool removed = c.ours && !reused;
        if (!removed) {
            // Every kept plain file must still hold its 4 bytes.
            for (const QString &path : layout.kept) {
                if (isLink(path))
                    continue;
                EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
                EXPECT_EQ(QFileInfo(path).size(), 4) << path.toStdString();
            }
        }
        // exists follows links, so in the link case this checks the target.
        EXPECT_EQ(QFileInfo::exists(layout.recordDir), !removed);
        EXPECT_EQ(log.contains(QStringLiteral("Session record ignored")), !c.ours);

        // The record of the folder is gone; a new session has a fresh folder of its own.
        if (p.place == Place::StepTwoCleanup) {
            // After step two no record is left at all.
            EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
        } else if (reused) {
            // Reuse takes both the folder and the client path from the record, and the record
            // stays.
            EXPECT_EQ(config.tempDir, layout.recordDir);
            EXPECT_EQ(config.installPath, client);
            EXPECT_EQ(currentRecordDir(), layout.recordDir);
        } else {
            // Otherwise a fresh folder was made directly inside tempDir, and the record now names
            // it rather than the planted one.
            EXPECT_NE(config.tempDir, layout.recordDir);
            EXPECT_EQ(QFileInfo(config.tempDir).absolutePath(), env.tempDir());
            EXPECT_EQ(currentRecordDir(), config.tempDir);
            EXPECT_NE(config.installPath, client);
        }
    }
}

// Step two has no client folder but the record's: a record it may not use ends the run before
// anything is made, downloaded or removed, and stays for the next start to refuse as well.
TEST_P(SessionRecordTest, StepTwoStopsOnARecordItMayNotUse)
{
    const RecordCase &c = GetParam();
    // The same-version record comes first; the other-version case runs only for foreign folders.
    for (const int recordVersion : {42, 41}) {
        SCOPED_TRACE(recordVersion == 42 ? "same version" : "other version");
        // Our own folder of another version is cleaned up as before.
        if (c.ours && recordVersion != 42)
            continue;
        UpdaterTestEnv env;
        QDir().mkpath(env.path("home/user"));
        env.setEnv("HOME", env.path("home/user"));
        const Layout layout = c.setUp(env);
        if (layout.recordDir.isEmpty())
            GTEST_SKIP() << "cannot give a folder to another user here";
        const QString client = env.path("otherclient/");
        QDir().mkpath(client);
        // The record is in place before the engine exists, as it would be at a step-two start.
        writeSessionRecord(recordVersion, layout.recordDir, client);
        // Left open by a run under a loose umask.
        if (c.ours) {
            // A reused folder left open to all must come back with mode 0700, which is checked
            // below.
            ASSERT_EQ(::chmod(QFile::encodeName(layout.recordDir).constData(), 0777), 0);
        }
        // A snapshot of the whole test root, with file modes, proves after a refusal that nothing
        // changed anywhere.
        const QMap<QString, QByteArray> before = qvxrun::snapshot(env.root(), qvxrun::WithModes);
        const QFileInfo folderBefore(layout.recordDir);

        FakeRootFactory factory;
        Configuration config;
        config.clientType = QStringLiteral("client_macosx");
        config.versionNr = 42;
        config.initialised = true;
        // clientUpdate = 1 makes the run step two, which has only the record's client folder to
        // work on.
        config.clientUpdate = 1;
        UpdateEngine engine(&config, nullptr);
        QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
        // What the window does.
        const bool started = engine.initialize() && engine.startUpdate();

        // An ours folder is taken up: one root is created, and lstat, which does not follow links,
        // shows the mode narrowed to 0700.
        if (c.ours) {
            EXPECT_TRUE(started);
            EXPECT_EQ(config.tempDir, layout.recordDir);
            EXPECT_EQ(config.installPath, client);
            EXPECT_EQ(factory.created, 1);
            struct stat status;
            ASSERT_EQ(::lstat(QFile::encodeName(layout.recordDir).constData(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            continue;
        }
        // A refusal raises exactly one fatal error, creates no root, leaves the engine inactive
        // and fills no paths.
        EXPECT_FALSE(started);
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.first().first().toString(),
                  QStringLiteral("Unable to continue the update session."));
        EXPECT_EQ(factory.created, 0);
        EXPECT_FALSE(engine.isActive());
        EXPECT_TRUE(config.tempDir.isEmpty());
        EXPECT_TRUE(config.installPath.isEmpty());
        // Nothing anywhere was made, written or removed: not in the refused folder, not a new
        // session folder, not the record.
        EXPECT_EQ(qvxrun::snapshot(env.root(), qvxrun::WithModes), before);
        // Links are accepted as present even when their target is gone.
        for (const QString &path : layout.kept)
            EXPECT_TRUE(QFileInfo(path).exists() || isLink(path)) << path.toStdString();
        EXPECT_EQ(QFileInfo(layout.recordDir).lastModified(), folderBefore.lastModified());
        // The record still names the refused folder, so the next start refuses it again.
        EXPECT_EQ(currentRecordDir(), layout.recordDir);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, SessionRecordTest, ::testing::ValuesIn(recordCases),
                         [](const ::testing::TestParamInfo<RecordCase> &info) {
                             // Test names allow only letters, digits and underscores, so "folder
                             // above home" becomes "folder_above_home".
                             std::string name;
                             for (const char *s = info.param.name; *s; ++s)
                                 name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return name;
                         });

} // namespace

namespace {

// The disk of the client's shared-support folder is full: the user learns why the session
// could not start, and the settings in update.ini are not lost.
TEST(SessionRecordWriteTest, AFullDiskIsNamedInTheErrorAndKeepsTheSettings)
{
    UpdaterTestEnv env;
    // A private 64k tmpfs is mounted over sharedSupport so the disk can be filled; the test skips
    // where mounting is not possible.
    PrivateTmpfs fs(env.sharedSupport(), "64k");
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    ASSERT_TRUE(QDir().mkpath(env.applicationDir()));
    const QByteArray settings = "[Channel]\nbeta=true\n\n[update]\nstreams=2\n";
    const QString file = env.sharedSupport() + "/update.ini";
    ASSERT_TRUE(writeFile(file, settings));
    // No free bytes are left before the engine tries to write its record.
    ASSERT_TRUE(fs.fillLeaving(QStringLiteral("filler"), 0));

    Configuration config;
    config.clientType = QStringLiteral("update_macosx");
    config.versionNr = 42;
    config.initialised = true;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    EXPECT_FALSE(engine.initialize());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.first().first().toString(),
              QStringLiteral("Failed to write update.ini. The updater does not seem to have the "
                             "required write permissions. (No space left on device)"));
    EXPECT_FALSE(engine.isActive());
    // The failed write left the user's settings exactly as they were.
    EXPECT_EQ(contentOf(file), settings);
}

} // namespace

namespace {

// Where the record is dropped: a stale record during initialize, or the clean-up at the end of
// step one.
enum class DropAt { StaleRecord, StepOneCleanup };

// Dropping the record rewrites what is left of update.ini: on a full disk that fails, is only a
// warning, and leaves the file as it was; with room it keeps the user's lines.
TEST(SessionRecordWriteTest, ADroppedRecordKeepsTheSettingsOrLeavesTheFileAsItWas)
{
    // The comment line checks that a rewrite keeps the user's lines verbatim, not just keys and
    // values.
    const QByteArray settings = "[Channel]\nbeta=true\n\n; proxy below\n[update]\nstreams=2\n";
    const struct
    {
        const char *label;
        DropAt at;
        qint64 free;
    } cases[] = {
        {"stale record, one page free", DropAt::StaleRecord, 4096},
        {"stale record, disk full", DropAt::StaleRecord, 0},
        {"end of step one, disk full", DropAt::StepOneCleanup, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        clearPendingQuit();
        UpdaterTestEnv env;
        PrivateTmpfs fs(env.sharedSupport(), "64k");
        if (!fs.mounted())
            GTEST_SKIP() << "cannot mount a private tmpfs here";
        ASSERT_TRUE(QDir().mkpath(env.applicationDir()));
        const QString file = env.sharedSupport() + "/update.ini";
        const QString stale = env.tempDir() + "/quorvelin_temp_1";
        ASSERT_TRUE(QDir().mkpath(stale));
        QByteArray before = settings;
        // A stale version-41 record naming a real session folder, appended after the user's
        // settings.
        if (c.at == DropAt::StaleRecord) {
            before += "[current]\nversion=41\ndir=" + stale.toUtf8()
                + "\nqvxdir=/c/\ntype=update_macosx\n";
        }
        ASSERT_TRUE(writeFile(file, before));

        FakeRootFactory factory;
        MessageCapture log;
        Configuration config;
        config.clientType = QStringLiteral("update_macosx");
        config.versionNr = 42;
        config.initialised = true;
        UpdateEngine engine(&config, nullptr);
        QSignalSpy errors(&engine, &UpdateEngine::error);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        // For a stale record the disk fills before initialize. With free > 0, 4096 bytes stay
        // free. StepOneCleanup fills only after initialize has written its record.
        if (c.free == 0 && c.at == DropAt::StaleRecord) {
            ASSERT_TRUE(fs.fillLeaving(QStringLiteral("filler"), 0));
        } else if (c.free > 0) {
            ASSERT_TRUE(fs.fillLeaving(QStringLiteral("filler"), c.free));
        }
        const bool initialized = engine.initialize();
        if (c.at == DropAt::StepOneCleanup) {
            ASSERT_TRUE(initialized);
            // The comparison baseline becomes the file as initialize left it, record included.
            before = contentOf(file);
            ASSERT_TRUE(fs.fillLeaving(QStringLiteral("filler"), 0));
            ASSERT_TRUE(engine.startUpdate());
            factory.root->finish();
            EXPECT_EQ(engine.state(), UpdateEngine::FINISHED);
            EXPECT_TRUE(messages.contains({QStringLiteral("Removed temporary update.ini")}));
        }
        // With a full disk, removing the record fails only with a logged warning naming the cause,
        // and the file is unchanged.
        if (c.free == 0) {
            EXPECT_TRUE(log.contains(QStringLiteral("Could not remove the session record")));
            EXPECT_TRUE(log.contains(QStringLiteral("No space left on device")));
            EXPECT_EQ(contentOf(file), before);
        }
        // For a stale record on a full disk, the new record cannot be written either, so
        // initialize fails with exactly one error.
        if (c.at == DropAt::StaleRecord && c.free == 0) {
            EXPECT_FALSE(initialized);
            ASSERT_EQ(errors.count(), 1);
            EXPECT_EQ(errors.first().first().toString(),
                      QStringLiteral("Failed to write update.ini. The updater does not seem to "
                                     "have the required write permissions. (No space left on "
                                     "device)"));
        }
        // With a page free, the stale record is replaced, the user's lines come first unchanged,
        // and the new record reads version 42.
        if (c.free > 0) {
            EXPECT_TRUE(initialized);
            const QByteArray after = contentOf(file);
            EXPECT_TRUE(after.startsWith(settings)) << after.toStdString();
            int version = 0;
            ASSERT_TRUE(UpdateIniData::get(&version, nullptr, nullptr, nullptr));
            EXPECT_EQ(version, 42);
        }
    }
}

// As an ordinary user, an update.ini the user may not write stops the session with the reason.
TEST(SessionRecordWriteTest, AnUpdateIniTheUserMayNotWriteIsRefusedWithTheReason)
{
    clearPendingQuit();
    UpdaterTestEnv env;
    const QString file = env.sharedSupport() + "/update.ini";
    const QByteArray settings = "[update]\nstreams=2\n";
    ASSERT_TRUE(writeFile(file, settings));
    // The ordinary user owns the folders and the file but cannot write the file, which the next
    // line makes read-only.
    for (const QString &path : {env.sharedSupport(), env.tempDir(), file}) {
        ASSERT_EQ(
            ::chown(QFile::encodeName(path).constData(), AsOrdinaryUser::uid, AsOrdinaryUser::gid),
            0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    // Mode 0755 on the root lets the ordinary user reach the folders below it.
    ASSERT_EQ(::chmod(QFile::encodeName(env.root()).constData(), 0755), 0);

    FakeRootFactory factory;
    Configuration config;
    config.clientType = QStringLiteral("update_macosx");
    config.versionNr = 42;
    config.initialised = true;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    bool initialized = true;
    {
        // Only initialize runs as the ordinary user; the checks after the scope run as the
        // original user.
        AsOrdinaryUser user;
        if (!user.active())
            GTEST_SKIP() << "cannot act as an ordinary user here";
        initialized = engine.initialize();
    }
    EXPECT_FALSE(initialized);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.first().first().toString(),
              QStringLiteral("Failed to write update.ini. The updater does not seem to have the "
                             "required write permissions. (Permission denied)"));
    EXPECT_EQ(contentOf(file), settings);
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    // The refusal changed neither the mode nor the owner of the file.
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    EXPECT_EQ(info.st_uid, AsOrdinaryUser::uid);
    // No session folder was left behind for the refused record.
    EXPECT_EQ(sessionFoldersIn(env.tempDir()), QStringList());
}

// A record the updater would not read back is refused before anything is written; the session
// folder made for it must not stay behind, since no record would ever name it again.
TEST(SessionRecordWriteTest, ARefusedRecordLeavesNoSessionFolder)
{
    clearPendingQuit();
    UpdaterTestEnv env;
    const QString file = env.sharedSupport() + "/update.ini";
    // [current/a] puts a nested group under current, which the engine treats as a record it would
    // not read back.
    const QByteArray settings = "[update]\nstreams=2\n\n[current/a]\nk=1\n";
    ASSERT_TRUE(writeFile(file, settings));

    FakeRootFactory factory;
    Configuration config;
    config.clientType = QStringLiteral("update_macosx");
    config.versionNr = 42;
    config.initialised = true;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy errors(&engine, &UpdateEngine::error);
    EXPECT_FALSE(engine.initialize());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.first().first().toString().startsWith(
        QStringLiteral("Failed to write update.ini. ")));
    EXPECT_EQ(contentOf(file), settings);
    // The folder made for the refused record was removed again.
    EXPECT_EQ(sessionFoldersIn(env.tempDir()), QStringList());
}

} // namespace
