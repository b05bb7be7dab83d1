// A client update renames files into the bundle, makes folders and removes entries; every folder
// it changed must be synced while the session record still stands, or a power loss after the
// record is dropped could undo part of the update with nothing left to heal it.
#include "fs/filecontent.h"
#include "fs/folders.h"
#include "messagecapture.h"
#include "sessionfolder.h"
#include "test_maintask_fixture.h"
#include "test_updateengine_support.h"
#include "updateengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <cerrno>

#include <gtest/gtest.h>

using namespace qvxrun;

namespace {

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

struct Sync
{
    QString folder; // canonical
    QStringList entries; // what the folder held when it was synced
    bool recordStands;
};

class SyncedFoldersTest : public StepTwoRunTest
{
public:
    void TearDown() override
    {
        setFolderSyncHook({});
        setFolderSyncFault({});
    }
};

TEST_F(SyncedFoldersTest, EveryFolderTheUpdateChangedIsSyncedBeforeTheRecordIsDropped)
{
    clearPendingQuit();
    config.clientType = QStringLiteral("client_macosx");
    // A client of its own, so that the record's update.ini is not among its folders.
    config.installPath = env.path("client/Quorvelin 3 Client.app/Contents/");
    const QByteArray oldStale = lines("stale v1");
    const QByteArray newStale = lines("stale v2");
    const QByteArray oldReal = lines("real v1");
    const QByteArray newReal = lines("real v2");
    const QByteArray added = lines("added");
    const QByteArray readme = "read me\n";
    ASSERT_TRUE(writeFile(installed("Resources/stale.dat"), oldStale));
    ASSERT_TRUE(writeFile(installed("Resources/obsolete.dat"), "obsolete"));
    ASSERT_TRUE(writeFile(installed("Resources/oldfolder/a/b.txt"), "obsolete too"));
    // The installed name is a link: the new content goes to the file it leads to.
    ASSERT_TRUE(writeFile(installed("Data/real.dat"), oldReal));
    ASSERT_TRUE(QFile::link("../Data/real.dat", installed("Resources/linked.dat")));
    // Removing the empty folder takes its emptied parent along.
    ASSERT_TRUE(writeFile(installed("PlugIns/keep.txt"), "keep"));
    ASSERT_TRUE(QDir().mkpath(installed("PlugIns/empty/inner")));
    ASSERT_TRUE(writeFile(installed("SharedSupport/tool.txt"), "tool"));

    serve("client/Resources/stale.dat", newStale);
    serve("client/Resources/linked.dat", newReal);
    serve("client/Resources/added/deeper/new.dat", added);
    serve("common_client/readme.txt", readme);
    const auto line
        = [](const QByteArray &data) { return sha512(data) + "::" + QString::number(data.size()); };
    serveProductIni("qvx_client_macosx.ini",
                    {{"client/Resources/stale.dat", line(newStale)},
                     {"client/Resources/linked.dat", line(newReal)},
                     {"client/Resources/added/deeper/new.dat", line(added)},
                     {"common_client/readme.txt", line(readme)},
                     {"delete/Resources/obsolete.dat", "0"},
                     {"delete/Resources/oldfolder", "2"},
                     {"delete/PlugIns/empty/inner", "0"}});

    const QString session = SessionFolder::path(env.tempDir(), 0);
    ASSERT_TRUE(makeFolder(session, S_IRWXU));
    ASSERT_TRUE(UpdateIniData::modify(version, session, config.installPath, config.clientType));
    QList<Sync> syncs;
    setFolderSyncHook([&syncs](const QString &folder) {
        syncs.append({QFileInfo(folder).canonicalFilePath(), entriesOf(folder),
                      UpdateIniData::get(nullptr, nullptr, nullptr, nullptr)});
    });

    UpdateEngine engine(&config, nullptr);
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    ASSERT_TRUE(engine.initialize());
    ASSERT_EQ(config.tempDir, session);
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    setFolderSyncHook({});

    // The update did what the release says, and the session is over.
    EXPECT_EQ(contentOf(installed("Resources/stale.dat")), newStale);
    EXPECT_EQ(contentOf(installed("Data/real.dat")), newReal);
    EXPECT_TRUE(QFileInfo(installed("Resources/linked.dat")).isSymLink());
    EXPECT_EQ(contentOf(installed("Resources/added/deeper/new.dat")), added);
    EXPECT_EQ(contentOf(installed("SharedSupport/readme.txt")), readme);
    EXPECT_FALSE(QFileInfo::exists(installed("Resources/obsolete.dat")));
    EXPECT_FALSE(QFileInfo::exists(installed("Resources/oldfolder")));
    EXPECT_FALSE(QFileInfo::exists(installed("PlugIns/empty")));
    EXPECT_FALSE(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QFileInfo::exists(session));

    // Synced with the record still there, and after the folder's last change: it held then
    // what it holds now.
    QString seen;
    for (const Sync &sync : qAsConst(syncs))
        seen += sync.folder + ": " + sync.entries.join(' ') + (sync.recordStands ? "" : " (late)")
            + '\n';
    for (const char *rel : {"Resources", "Resources/added", "Resources/added/deeper", "Data",
                            "SharedSupport", "PlugIns"}) {
        const QString folder = QFileInfo(installed(rel)).canonicalFilePath();
        const QStringList now = entriesOf(folder);
        const bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const Sync &sync) {
            return sync.folder == folder && sync.entries == now && sync.recordStands;
        });
        EXPECT_TRUE(synced) << rel << " holding " << now.join(' ').toStdString() << "\nsynced:\n"
                            << seen.toStdString();
    }
}

// A folder whose sync fails may lose the update's change in it on a power loss: the update goes
// on, as nothing better can be done, but the log says which folder and why.
TEST_F(SyncedFoldersTest, AFolderThatCannotBeSyncedIsNamedWithItsReason)
{
    clearPendingQuit();
    config.clientType = QStringLiteral("client_macosx");
    config.installPath = env.path("client/Quorvelin 3 Client.app/Contents/");
    const QByteArray oldData = lines("data v1");
    const QByteArray newData = lines("data v2");
    const QByteArray newTool = lines("tool v2");
    ASSERT_TRUE(writeFile(installed("Resources/data.dat"), oldData));
    ASSERT_TRUE(writeFile(installed("Data/tool.dat"), lines("tool v1")));
    serve("client/Resources/data.dat", newData);
    serve("client/Data/tool.dat", newTool);
    const auto line
        = [](const QByteArray &data) { return sha512(data) + "::" + QString::number(data.size()); };
    serveProductIni(
        "qvx_client_macosx.ini",
        {{"client/Resources/data.dat", line(newData)}, {"client/Data/tool.dat", line(newTool)}});
    const QString session = SessionFolder::path(env.tempDir(), 0);
    ASSERT_TRUE(makeFolder(session, S_IRWXU));
    ASSERT_TRUE(UpdateIniData::modify(version, session, config.installPath, config.clientType));

    const QString resources = QFileInfo(installed("Resources")).canonicalFilePath();
    const QString data = QFileInfo(installed("Data")).canonicalFilePath();
    setFolderSyncFault([&](const QString &folder) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        return canonical == resources ? EIO : canonical == data ? ENOSPC : 0;
    });
    MessageCapture log;
    UpdateEngine engine(&config, nullptr);
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    ASSERT_TRUE(engine.initialize());
    ASSERT_TRUE(engine.startUpdate());
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    setFolderSyncFault({});

    EXPECT_EQ(contentOf(installed("Resources/data.dat")), newData);
    const struct
    {
        QString folder;
        const char *reason;
    } failures[] = {{resources, "Input/output error"}, {data, "No space left on device"}};
    for (const auto &failure : failures) {
        const QStringList named = log.lines().filter(failure.folder).filter(failure.reason);
        EXPECT_EQ(named.size(), 1)
            << failure.folder.toStdString() << " " << log.lines().join('\n').toStdString();
    }
}

} // namespace
