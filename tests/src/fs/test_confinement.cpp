/*
 * Checks that paths taken from an update stay inside their root folder. First, PathConfinement's
 * rules for relative paths are tested. Then staysInside, which follows links, is compared with
 * where the kernel actually lands, using the inodes gathered from the root's tree. Next, whole
 * update runs with product inis that climb out or write through links must fail and leave every
 * file outside the download folder unchanged, while links that stay inside the bundle keep
 * working. Finally, the replace, delete and staging tasks are run directly against links that lead
 * outside, since links on disk can change after the lists are built.
 */
#include "configuration.h"
#include "faketasks.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fs/confinement.h"
#include "replacelistdata.h"
#include "test_maintask_fixture.h"
#include "test_maintask_support.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace qvxrun;

namespace {

using Inode = std::pair<dev_t, ino_t>;

// Every entry below folder and folder itself, links not followed, read as raw bytes: names
// that are not valid in the file-name encoding count too.
void collectInodes(const QByteArray &folder, std::set<Inode> *inodes)
{
    // lstat records a link itself rather than its target. A path that does not exist adds nothing.
    struct stat st;
    if (::lstat(folder.constData(), &st) != 0)
        return;
    // The entry is recorded before the folder check, so files and links count as well as folders.
    inodes->insert({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode))
        return;
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // Skipping "." and ".." keeps the recursion inside the tree. Links are never descended
        // into, because lstat reports them as non-folders.
        if (name != "." && name != "..")
            collectInodes(folder + '/' + name, inodes);
    }
    ::closedir(dir);
}

// Removes folder and everything below it, links not followed, by raw bytes: Qt cannot remove a
// name that is not valid in the file-name encoding, and would leave the folder behind.
void removeTreeRaw(const QByteArray &folder)
{
    struct stat st;
    if (::lstat(folder.constData(), &st) != 0)
        return;
    // Any non-folder, a link included, is unlinked, which removes the link and never its target.
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(folder.constData());
        return;
    }
    if (DIR *dir = ::opendir(folder.constData())) {
        // All names are gathered and the stream is closed before recursing. This way only one
        // stream is open at a time, and no entry is removed while its folder is still being read.
        std::vector<QByteArray> names;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        for (const QByteArray &name : names)
            removeTreeRaw(folder + '/' + name);
    }
    ::rmdir(folder.constData());
}

// A temporary folder that is removed by raw bytes, whatever names it holds.
class RawTemporaryDir : public QTemporaryDir
{
public:
    // Auto-removal is off so that QTemporaryDir's own removal never runs; the destructor removes
    // the tree by raw bytes instead.
    RawTemporaryDir() { setAutoRemove(false); }
    ~RawTemporaryDir()
    {
        if (isValid())
            removeTreeRaw(QFile::encodeName(path()));
    }
    // Copying is deleted because two copies would both remove the same folder.
    RawTemporaryDir(const RawTemporaryDir &) = delete;
    RawTemporaryDir &operator=(const RawTemporaryDir &) = delete;
};

// Per the cases below, dots inside a name are accepted. Rejected are an empty path, an absolute
// path, "." or ".." as a component, and an empty component caused by a doubled or trailing slash.
TEST(PathConfinement, RelativePathRules)
{
    for (const char *safe : {"a", "Contents/MacOS/x", "a..b/..c", ".hidden/x", "x."})
        EXPECT_TRUE(PathConfinement::isSafeRelativePath(safe)) << safe;
    for (const char *unsafe :
         {"", "/etc/passwd", "..", ".", "../x", "a/../../x", "a/./b", "./a", "a//b", "a/", "a/.."})
        EXPECT_FALSE(PathConfinement::isSafeRelativePath(unsafe)) << unsafe;
}

// A root folder with links of every kind, and a folder outside it.
TEST(PathConfinement, LinksAreFollowedToWhereTheyLead)
{
    RawTemporaryDir dir;
    const QString root = dir.filePath("root");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(writeFile(root + "/Versions/5/lib", "lib"));
    ASSERT_TRUE(writeFile(outside + "/secret", "secret"));
    // "Current" is relative and stays inside. "out" and "relout" lead outside, one absolute and
    // one climbing. "secret.lnk" points at a file outside, "dangling" at nothing, and "loop" at
    // itself. "detour" climbs out through Versions/5/../.. to reach "out".
    ASSERT_TRUE(QFile::link("5", root + "/Versions/Current"));
    ASSERT_TRUE(QFile::link(outside, root + "/out"));
    ASSERT_TRUE(QFile::link("../outside", root + "/relout"));
    ASSERT_TRUE(QFile::link(outside + "/secret", root + "/secret.lnk"));
    ASSERT_TRUE(QFile::link(outside + "/not-yet", root + "/dangling"));
    ASSERT_TRUE(QFile::link("loop", root + "/loop"));
    ASSERT_TRUE(QFile::link("Versions/5/../../out", root + "/detour"));
    // The root itself may be reached through a link.
    ASSERT_TRUE(QFile::link(root, dir.filePath("root.lnk")));
    // Targets that are no valid text: "\xff" leads outside, and a ".." after it climbs from
    // there, not back from a U+FFFD name that is not on disk.
    const QByteArray rawRoot = QFile::encodeName(root);
    // The link is made with ::symlink and byte strings, so a target that is not valid text is
    // stored exactly as given.
    const auto rawLink = [&rawRoot](const QByteArray &target, const QByteArray &name) {
        return ::symlink(target.constData(), QByteArray(rawRoot + '/' + name).constData()) == 0;
    };
    ASSERT_TRUE(QDir().mkpath(outside + "/deep"));
    // This link leads to outside/deep. So "enc" resolves to outside/deep/../secret, which is
    // outside/secret, and "encdir" resolves to outside.
    ASSERT_TRUE(rawLink(QFile::encodeName(outside + "/deep"), "\xff"));
    ASSERT_TRUE(rawLink("\xff/../secret", "enc"));
    ASSERT_TRUE(rawLink("\xff/..", "encdir"));
    // A valid name outside ASCII is read back as it is.
    ASSERT_TRUE(QDir().mkpath(root + QString::fromUtf8("/\xc3\xa9")));
    // This link resolves to root/Versions, so accent/5/lib is root/Versions/5/lib.
    ASSERT_TRUE(rawLink("\xc3\xa9/../Versions", "accent"));

    // followLast decides whether a link in the last component is resolved. The kernel check below
    // matches it with stat or lstat.
    struct Case
    {
        const char *path;
        bool followLast;
        bool inside;
    } cases[] = {
        {"Versions/Current/lib", true, true},
        {"Versions/Current", true, true},
        {"new/folder/file", true, true},
        {"out/secret", true, false},
        {"out/secret", false, false},
        {"out", false, true}, // the link itself
        {"out", true, false},
        {"relout/secret", true, false},
        {"secret.lnk", true, false},
        {"secret.lnk", false, true},
        {"dangling", true, false},
        {"loop", true, false},
        {"detour/secret", true, false},
        {"enc", true, false},
        {"enc", false, true},
        {"encdir/secret", false, false},
        {"accent/5/lib", true, true},
        // A slash after the last component makes the kernel follow its link.
        {"out/", false, false},
        {"out//", false, false},
        {"relout/", false, false},
        {"secret.lnk/", false, false},
        {"Versions/Current/", false, true},
    };
    // Inodes are gathered without following links. A link inside the root counts as inside; the
    // file it leads to outside does not.
    std::set<Inode> inodesInside;
    collectInodes(rawRoot, &inodesInside);
    for (const Case &c : cases) {
        // Each case is checked both from the root and from a link to it, so the base is resolved
        // too.
        for (const QString &base : {root, dir.filePath("root.lnk")}) {
            const QString path = base + "/" + QString::fromUtf8(c.path);
            SCOPED_TRACE(path.toStdString());
            const bool inside = PathConfinement::staysInside(base, path, c.followLast);
            EXPECT_EQ(inside, c.inside);
            // Where the kernel lands, when it lands anywhere.
            struct stat st;
            const QByteArray raw = QFile::encodeName(path);
            // Whenever the kernel finds the path, staysInside must agree with whether the inode is
            // in the tree. ELOOP must count as outside. Other errors, such as a missing
            // "new/folder/file" or "dangling", are checked only against the table.
            const int landed
                = c.followLast ? ::stat(raw.constData(), &st) : ::lstat(raw.constData(), &st);
            if (landed == 0) {
                EXPECT_EQ(inside, inodesInside.count({st.st_dev, st.st_ino}) > 0);
            } else if (errno == ELOOP) {
                EXPECT_FALSE(inside);
            }
        }
    }
    // A trailing slash on the base makes no difference, and the root itself counts as inside.
    EXPECT_TRUE(PathConfinement::staysInside(root + "/", root, true));
    // ".." after a link climbs from where the link leads.
    EXPECT_FALSE(PathConfinement::staysInside(root, root + "/out/../secret.lnk", false));
    EXPECT_TRUE(PathConfinement::staysInside(root, root + "/Versions/Current/../5/lib", true));
    // "root2" starts with the same characters as "root" but lies beside it, not below it.
    EXPECT_FALSE(PathConfinement::staysInside(root, dir.filePath("root2/x"), true));
}

// Step two with a product ini a hostile publisher wrote: the run fails and nothing changes,
// neither in the bundle nor beside it.
class HostileProductIniTest : public StepTwoRunTest
{
public:
    // The base class may skip the test; nothing is set up then. The victim files lie beside the
    // bundle, where no run may reach.
    void SetUp() override
    {
        StepTwoRunTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(writeFile(installed("MacOS/qvxclient_mac"), oldClient));
        ASSERT_TRUE(writeFile(installed("SharedSupport/readme.txt"), "old readme"));
        ASSERT_TRUE(writeFile(victim("keep.txt"), "keep"));
        ASSERT_TRUE(writeFile(victim("folder/inner.txt"), "inner"));
    }

    // The victim folder lies under the test root, outside the installed bundle.
    QString victim(const QString &name) const { return env.path("victim/") + name; }

    // Everything below the test's root but the download folder, which the run may fill.
    QMap<QString, QByteArray> outsideSession() const
    {
        // File modes are kept in the snapshot, so a change of permissions also counts as a change.
        // erase returns the next iterator, which keeps the loop valid.
        QMap<QString, QByteArray> tree = snapshot(env.root(), WithModes);
        for (auto it = tree.begin(); it != tree.end();)
            it = it.key().startsWith("session") ? tree.erase(it) : std::next(it);
        return tree;
    }

    // The product ini as the publisher wrote it, "{old}" and "{new}" standing for hashes.
    void serveProductIniText(QString text)
    {
        text.replace("{old}", sha512(oldClient)).replace("{new}", sha512(newClient));
        text.replace("{payload}", sha512(payload)).replace("{packed}", sha512(packLzma2(payload)));
        text.replace("{patch}", sha512(patch)).replace("{victim}", env.path("victim"));
        // The ini is packed and signed with the development key, so it passes the signature check
        // and only its contents are hostile.
        serve("qvx_client_macosx.ini._lzma2_", packLzma2(text.toUtf8()));
        serve("qvx_client_macosx.ini.sig", signWithDevelopmentKey(text.toUtf8()));
    }

    // The new client begins with the old client's lines, so the patch is a real difference between
    // the two.
    const QByteArray oldClient = lines("client v1");
    const QByteArray newClient = lines("client v1") + lines("client v2", 50);
    const QByteArray payload = "written by the publisher\n";
    const QByteArray patch = makePatch(oldClient, newClient);
};

// One hostile product ini: prepare, which may be null, sets up the disk and the server; message is
// text that some main message must contain.
struct HostileCase
{
    const char *label;
    // Links the bundle already has, downloads the server offers.
    std::function<void(HostileProductIniTest &)> prepare;
    const char *ini;
    const char *message;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.label;
}

class HostileProductIniCases : public HostileProductIniTest,
                               public ::testing::WithParamInterface<HostileCase>
{ };

TEST_P(HostileProductIniCases, ChangeNothingInsideOrOutsideTheBundle)
{
    const HostileCase &c = GetParam();
    if (c.prepare)
        c.prepare(*this);
    serveProductIniText(c.ini);
    // The snapshot is taken after prepare and serving, so only changes made by the run are
    // compared.
    const QMap<QString, QByteArray> before = outsideSession();

    ASSERT_EQ(runUpdate(), TaskSpecification::Failed);
    EXPECT_EQ(outsideSession(), before);
    const QStringList messages = log.filtered("main message");
    // Any one main message containing the expected text is enough; all of them are printed on
    // failure.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&c](const QString &m) {
        return m.contains(c.message);
    })) << messages.join(" | ").toStdString();
    // Nothing was fetched for a file the run was never going to install.
    EXPECT_EQ(server.requestCount(QString("/images/%1/mac/evil").arg(version)), 0);
}

// The payload is offered both plain and packed, so a failure cannot come from a missing download.
void serveEvil(HostileProductIniTest &t)
{
    t.serve("mac/evil", t.payload);
    t.serve("mac/evil._lzma2_", packLzma2(t.payload));
}

// One folder link and one file link inside Resources lead to the victim folder outside the bundle.
void linkOutside(HostileProductIniTest &t)
{
    serveEvil(t);
    ASSERT_TRUE(QDir().mkpath(t.installed("Resources")));
    ASSERT_TRUE(QFile::link(t.env.path("victim/folder"), t.installed("Resources/linked")));
    ASSERT_TRUE(QFile::link(t.victim("keep.txt"), t.installed("Resources/keep.lnk")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileProductIniCases,
    ::testing::Values(
        HostileCase {"delete folder above the bundle", nullptr, "[delete]\n../../victim=2\n",
                     "unsafe path in section delete: ../../victim"},
        HostileCase {"delete file above the bundle", nullptr, "[delete]\n../../victim/keep.txt=0\n",
                     "unsafe path in section delete: ../../victim/keep.txt"},
        HostileCase {"file key climbing out", serveEvil, "[mac]\n../../victim/evil={payload}::25\n",
                     "unsafe path in section mac: ../../victim/evil"},
        HostileCase {"installed name climbing out", serveEvil,
                     "[mac]\nevil._lzma2_={packed}::9::{payload}::25::../../victim/evil\n",
                     "unsafe path in section mac: evil._lzma2_"},
        HostileCase {"absolute installed name", serveEvil,
                     "[mac]\nevil._lzma2_={packed}::9::{payload}::25::{victim}/evil\n",
                     "unsafe path in section mac: evil._lzma2_"},
        HostileCase {"installed name with a dot component", serveEvil,
                     "[mac]\nevil._lzma2_={packed}::9::{payload}::25::MacOS/./evil\n",
                     "unsafe path in section mac: evil._lzma2_"},
        HostileCase {
            "patch key climbing out",
            [](HostileProductIniTest &t) { t.serve("mac/p_patch_", t.patch); },
            "[mac]\nMacOS/qvxclient_mac._lzma2_={packed}::9::{new}::9::MacOS/qvxclient_mac\n"
            "../victim/p_patch_={patch}::9::{old}::9::MacOS/qvxclient_mac\n",
            "unsafe path in section mac: ../victim/p_patch_"},
        HostileCase {"section climbing out of the image folder", serveEvil,
                     "[..]\nevil={payload}::25\n", "unsafe path in section ..: evil"},
        HostileCase {"write through a folder link leading outside", linkOutside,
                     "[mac]\nResources/linked/evil={payload}::25\n", "leads outside"},
        HostileCase {"replace a file link leading outside", linkOutside,
                     "[mac]\nResources/keep.lnk={payload}::25\n", "leads outside"},
        HostileCase {"delete through a folder link leading outside", linkOutside,
                     "[delete]\nResources/linked/inner.txt=0\n", "leads outside"},
        HostileCase {
            "two different entries for one installed path",
            [](HostileProductIniTest &t) {
                // Both sections resolve to the installed path SharedSupport/readme.txt, with the
                // different hashes {old} and {new}.
                t.serve("mac/SharedSupport/readme.txt", "one");
                t.serve("common_client/readme.txt", "two");
            },
            "[common_client]\nreadme.txt={old}::3\n[mac]\nSharedSupport/readme.txt={new}::3\n",
            "Warning: product ini contains different lines for SharedSupport/readme.txt "
            "in sections common_client and mac"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) {
        // Every character that is not a letter or digit becomes '_', so the labels form valid test
        // names.
        std::string name = info.param.label;
        for (char &ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Q leads to Versions/Current/Q and then to Versions/5/Q. The payload must land in the real file,
// and both links must stay links.
TEST_F(HostileProductIniTest, LinksInsideTheBundleKeepWorking)
{
    const QString framework = installed("Frameworks/Q.framework");
    ASSERT_TRUE(writeFile(framework + "/Versions/5/Q", oldClient));
    ASSERT_TRUE(QFile::link("5", framework + "/Versions/Current"));
    ASSERT_TRUE(QFile::link("Versions/Current/Q", framework + "/Q"));
    serve("mac/Frameworks/Q.framework/Q", payload);
    serveProductIniText("[mac]\nFrameworks/Q.framework/Q={payload}::25\n");

    ASSERT_EQ(runUpdate(), TaskSpecification::Finished)
        << log.filtered("main message").join(" | ").toStdString();
    EXPECT_EQ(contentOf(framework + "/Versions/5/Q"), payload);
    EXPECT_TRUE(QFileInfo(framework + "/Q").isSymLink());
    EXPECT_TRUE(QFileInfo(framework + "/Versions/Current").isSymLink());
}

// Only the scratch file whose name matches a line in the ini is removed. other_part_ matches no
// line and is kept.
TEST_F(HostileProductIniTest, ScratchFilesOfAKilledUnpackAreRemoved)
{
    // A kill between writing and moving left these; the file itself is current.
    ASSERT_TRUE(writeFile(installed("MacOS/qvxclient_mac_part_"), "half"));
    ASSERT_TRUE(writeFile(installed("MacOS/other_part_"), "not ours: no line names other"));
    // The {old} hash equals the installed client, so the client itself is already current and
    // stays unchanged.
    serveProductIniText("[mac]\nMacOS/qvxclient_mac={old}::9\n");

    ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
    EXPECT_FALSE(QFileInfo::exists(installed("MacOS/qvxclient_mac_part_")));
    EXPECT_EQ(contentOf(installed("MacOS/other_part_")), "not ours: no line names other");
    EXPECT_EQ(contentOf(installed("MacOS/qvxclient_mac")), oldClient);
}

// The install tasks check again: links on disk can change after the lists were built.
class ConfinedTasksTest : public ::testing::Test
{
public:
    // installPath ends in a slash, so relative paths are appended directly. The session folder
    // holds the "downloaded" evil file, and the links are set up as in linkOutside.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.installPath = dir.filePath("bundle/Contents/");
        config.tempDir = dir.filePath("session");
        ASSERT_TRUE(writeFile(config.tempDir + "/evil", "evil"));
        ASSERT_TRUE(writeFile(dir.filePath("victim/keep.txt"), "keep"));
        ASSERT_TRUE(QDir().mkpath(config.installPath + "Resources"));
        ASSERT_TRUE(QFile::link(dir.filePath("victim"), config.installPath + "Resources/linked"));
        ASSERT_TRUE(QFile::link(dir.filePath("victim/keep.txt"),
                                config.installPath + "Resources/keep.lnk"));
    }

    // The log watches the task before it starts, so no event is missed. A timeout is recorded as a
    // failure, but the state is still returned.
    int run(TaskSpecification &task)
    {
        log.watch(&task, "t");
        task.execute();
        EXPECT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        return task.state;
    }

    QTemporaryDir dir;
    Configuration config;
    TaskEventLog log;
    QList<DeleteEntry> deletes;
};

TEST_F(ConfinedTasksTest, ReplacingThroughALinkLeadingOutsideFails)
{
    for (const char *target : {"Resources/linked/evil", "Resources/keep.lnk"}) {
        SCOPED_TRACE(target);
        ReplaceEntry entry;
        entry.m_section = "mac";
        entry.m_key = target;
        // The source is placed in the session folder under the same relative path as the target,
        // so a task that finds it would copy it through the link.
        ASSERT_TRUE(writeFile(config.tempDir + "/" + target, "evil"));
        const QMap<QString, QByteArray> before = snapshot(dir.path(), WithModes);

        QList<ReplaceEntry> entries {entry};
        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 1.0);
        EXPECT_EQ(run(list), TaskSpecification::Failed);
        EXPECT_EQ(snapshot(dir.path(), WithModes), before);

        // The single-file task must refuse the same entry on its own, even without the list task.
        FileReplaceTaskSpecification single(entry, &deletes, nullptr, &config, nullptr, 1.0);
        EXPECT_EQ(run(single), TaskSpecification::Failed);
        EXPECT_EQ(snapshot(dir.path(), WithModes), before);
    }
    EXPECT_EQ(contentOf(dir.filePath("victim/keep.txt")), "keep");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("victim/evil")));
}

TEST_F(ConfinedTasksTest, DeletingThroughALinkLeadingOutsideDeletesNothing)
{
    ASSERT_TRUE(writeFile(config.installPath + "Resources/obsolete", "obsolete"));
    // The whole list fails. The unchanged snapshot shows that even the harmless first entry,
    // Resources/obsolete, was not deleted.
    deletes << DeleteEntry("Resources/obsolete", false) << DeleteEntry("Resources/linked", true)
            << DeleteEntry("Resources/linked/keep.txt", false);
    const QMap<QString, QByteArray> before = snapshot(dir.path(), WithModes);
    FileDeleteListTaskSpecification list(&deletes, &config, nullptr, 1.0);
    EXPECT_EQ(run(list), TaskSpecification::Failed);
    EXPECT_EQ(snapshot(dir.path(), WithModes), before);
}

TEST_F(ConfinedTasksTest, StagingThroughALinkLeadingOutsideFails)
{
    const QByteArray exe = lines("new updater");
    const QString rel = "SharedSupport/update.app/Contents/MacOS/update";
    ASSERT_TRUE(writeFile(config.tempDir + "/" + rel + "._lzma2_", packLzma2(exe)));
    // This link is in the staging source inside the session folder, not in the bundle, and the
    // installed name goes through it.
    ASSERT_TRUE(QFile::link(dir.filePath("victim"),
                            config.tempDir + "/SharedSupport/update.app/Contents/MacOS/linked"));
    const QMap<QString, QByteArray> before = snapshot(dir.path(), WithModes);

    QList<ReplaceEntry> entries {
        ReplaceEntry("update", rel + "._lzma2_", sha512(exe), quint64(exe.size()),
                     "SharedSupport/update.app/Contents/MacOS/linked/keep.txt")};
    // The download hash matches the packed file, so the hash check passes and the failure can only
    // come from the link.
    entries.first().m_downloadHash = sha512(packLzma2(exe));
    UpdateSelfUnzipTaskSpecification staging(&entries, &config, nullptr, 1.0);
    EXPECT_EQ(run(staging), TaskSpecification::Failed);
    EXPECT_EQ(snapshot(dir.path(), WithModes), before);
    EXPECT_EQ(contentOf(dir.filePath("victim/keep.txt")), "keep");
    // The failure is reported in exactly one message.
    EXPECT_EQ(log.filtered("t message").size(), 1);
}

} // namespace
