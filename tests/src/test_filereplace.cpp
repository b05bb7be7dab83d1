/*
 * Checks with gtest how a task that replaces one installed file, and a list task that runs many of
 * them, install downloaded files into a bundle folder and undo that work on failure or cancel. The
 * FileReplaceTest fixture gives every test a temporary "Contents" tree and a "download" folder,
 * both wired into a Configuration, and writes downloads as plain copies, lzma2, gzip or patches.
 * Each test builds ReplaceEntry values, most of them passed through published and resolved so the
 * download hash is that of the bytes really placed. It then runs execute, waits for the task to
 * end, and compares TaskEventLog messages, task states, rollback lists and before-and-after
 * snapshots of the tree. Scratch move hooks let a test watch or disturb the moment a written file
 * takes its final name.
 */
#include "configuration.h"
#include "dircreatetaskspecification.h"
#include "faketasks.h"
#include "fifo_test_support.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "fs/filemodes.h"
#include "fs/wholefile.h"
#include "messagecapture.h"
#include "replacelistdata.h"
#include "rollback.h"
#include "signing_test_support.h"
#include "test_maintask_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "tree_modes_test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace {

// Lower-case hex of the SHA-512, as toHex writes it; one test upper-cases it to show that letter
// case alone does not make two entries differ.
QString sha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Builds deterministic text of the given number of lines, each the seed and a scrambled index: for
// i = 2 the number is 2 * 7919 % 10007 = 5831, giving the line "old 5831". Equal seeds give equal
// bytes, so "old" and "new" content can serve as a patch's base and result.
QByteArray content(const char *seed, int lines = 2000)
{
    QByteArray data;
    for (int i = 0; i < lines; ++i)
        data += QByteArray(seed) + ' ' + QByteArray::number(i * 7919 % 10007) + '\n';
    return data;
}

// Every folder and file below root, with each file's bytes and mode: two equal snapshots mean
// an identical tree.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    // Keys are paths relative to root, and QMap keeps them sorted, so two snapshots of an
    // unchanged tree compare equal whatever order the iterator used.
    QMap<QString, QByteArray> tree;
    // Hidden entries are included, so a leftover hidden name still makes two snapshots differ.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QFileInfo info(file);
        const QString key = QDir(root).relativeFilePath(file);
        // A folder records only that it is there; a file records its bytes followed by its Qt
        // permission flags as a number, so a change of mode alone is caught.
        if (info.isDir())
            tree[key] = "<dir>";
        else
            tree[key] = contentOf(file) + " mode " + QByteArray::number(int(info.permissions()));
    }
    return tree;
}

class FileReplaceTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // A failed ASSERT here stops SetUp and gtest then skips the test body, so no test runs
        // without both folders.
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(install()));
        ASSERT_TRUE(QDir().mkpath(download()));
        // installPath carries a trailing slash and tempDir does not; the path helpers below add
        // "/" themselves.
        config.installPath = install() + "/";
        config.tempDir = download();
    }

    // Paths inside the temporary folder, which QTemporaryDir removes with everything in it when
    // the fixture is destroyed.
    QString install() const { return dir.filePath("Contents"); }
    QString download() const { return dir.filePath("download"); }
    QString installed(const QString &rel) const { return install() + "/" + rel; }
    QString downloaded(const QString &key) const { return download() + "/" + key; }

    // Packs the data in memory and stores it under the key in the download folder. An ASSERT
    // inside a void helper only leaves the helper, so the calling test carries on after it.
    void writeLzma2(const QString &key, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(downloaded(key), qvxrun::packLzma2(data)));
    }

    void writeGzip(const QString &key, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(downloaded(key), qvxrun::packGzip(data)));
    }

    void writePatch(const QString &key, const QByteArray &oldData, const QByteArray &newData)
    {
        // An empty patch means makePatch produced nothing, so the helper stops before any entry
        // can point at it.
        const QByteArray patch = qvxrun::makePatch(oldData, newData);
        ASSERT_FALSE(patch.isEmpty());
        ASSERT_TRUE(writeFile(downloaded(key), patch));
    }

    QTemporaryDir dir;
    Configuration config;
};

// Takes the entry by value, so the caller's entry stays as it was; used to give an entry a fixed
// download hash, also one that must not match.
ReplaceEntry withDownloadHash(ReplaceEntry entry, const QString &hash)
{
    entry.m_downloadHash = hash;
    return entry;
}

// Stands for the hash of the file the case has put in the download folder.
const QString publishedHash = QStringLiteral("{download}");

// Marks the entry for resolved, which swaps the marker for the real hash once the download is
// written.
ReplaceEntry published(const ReplaceEntry &entry)
{
    return withDownloadHash(entry, publishedHash);
}

// The entry with the hash of its download as it lies in the download folder.
ReplaceEntry resolved(ReplaceEntry entry, const QString &downloadFolder)
{
    // Only the marker is replaced, so an entry given a real or deliberately wrong hash keeps it. A
    // patch entry is hashed by its patch file, any other by its key: for key "MacOS/app" with
    // patch "MacOS/app_patch_" the hash is that of download/MacOS/app_patch_. That is why resolved
    // is always called after the download is in place.
    if (entry.m_downloadHash == publishedHash)
        entry.m_downloadHash = sha512(
            contentOf(downloadFolder + "/" + (entry.hasPatch() ? entry.m_patchKey : entry.m_key)));
    return entry;
}

// One replace entry, how its download is prepared and what must be installed afterwards.
struct ReplaceCase
{
    // Shown by SCOPED_TRACE so a failing expectation names its case.
    const char *label;
    ReplaceEntry entry;
    // Writes this case's download through the fixture; it runs after both folders were emptied and
    // the old file put in place.
    std::function<void(FileReplaceTest &)> prepare;
    // Whether the task must finish and install the new bytes, or fail and leave the tree exactly
    // as it was.
    bool ok;
    // The placeholders %target, %source, %base and %patch are filled in by the loop below before
    // comparing.
    QStringList messages; // besides "add/replace <key>"
};

TEST_F(FileReplaceTest, EachKindOfEntryIsInstalledOrFailsWithoutATrace)
{
    // Both contents have 2000 lines from different seeds; the patch cases turn oldData into
    // newData, and hash is what every successful case must end with.
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    const QString hash = sha512(newData);
    // The third ReplaceEntry argument is the hash the written target must match, as the "hash
    // mismatch after unpack" case shows, while withDownloadHash and published set the hash the
    // download itself must match. With an empty download hash the task looks for a ".sig" file
    // beside the download, as the first and last cases show.
    const ReplaceCase cases[] = {
        {"plain copy with an empty hash and no signature",
         ReplaceEntry("mac", "MacOS/plain", QString(), 0, QString()),
         [&](FileReplaceTest &t) { writeFile(t.downloaded("MacOS/plain"), newData); },
         false,
         {"Could not open file %source.sig for reading: No such file or directory",
          "Signature check failed for %source"}},
        {"plain copy whose download matches its hash",
         withDownloadHash(ReplaceEntry("mac", "MacOS/plain", QString(), 0, QString()), hash),
         [&](FileReplaceTest &t) { writeFile(t.downloaded("MacOS/plain"), newData); },
         true,
         {}},
        {"plain copy whose download does not match its hash",
         withDownloadHash(ReplaceEntry("mac", "MacOS/plain", QString(), 0, QString()), hash),
         [&](FileReplaceTest &t) { writeFile(t.downloaded("MacOS/plain"), "tampered"); },
         false,
         {"Signature check failed for %source"}},
        // A download that does not match its hash never reaches the unpacker or the patcher.
        {"packed download that does not match its hash",
         withDownloadHash(ReplaceEntry("mac", "MacOS/app._lzma2_", hash, 0, "MacOS/app"),
                          sha512("as published")),
         [&](FileReplaceTest &t) { t.writeLzma2("MacOS/app._lzma2_", newData); },
         false,
         {"Signature check failed for %source"}},
        {"patch that does not match its hash",
         withDownloadHash(
             ReplaceEntry("mac", "MacOS/app", hash, 0, "MacOS/app", "MacOS/app_patch_"),
             sha512("as published")),
         [&](FileReplaceTest &t) { t.writePatch("MacOS/app_patch_", oldData, newData); },
         false,
         {"Patching MacOS/app", "Signature check failed for %patch"}},
        {"lzma2",
         published(ReplaceEntry("mac", "MacOS/app._lzma2_", hash, 0, "MacOS/app")),
         [&](FileReplaceTest &t) { t.writeLzma2("MacOS/app._lzma2_", newData); },
         true,
         {}},
        {"gzip",
         published(ReplaceEntry("mac", "MacOS/app.gz", hash, 0, "MacOS/app")),
         [&](FileReplaceTest &t) { t.writeGzip("MacOS/app.gz", newData); },
         true,
         {}},
        {"suffix in capitals is gunzipped",
         published(ReplaceEntry("mac", "MacOS/app._LZMA2_", hash, 0, "MacOS/app")),
         [&](FileReplaceTest &t) { t.writeGzip("MacOS/app._LZMA2_", newData); },
         true,
         {}},
        {"common files go below SharedSupport",
         published(ReplaceEntry("common_client", "data_lzma2", hash, 0, "data")),
         [&](FileReplaceTest &t) { t.writeGzip("data_lzma2", newData); },
         true,
         {}},
        {"patch",
         published(ReplaceEntry("mac", "MacOS/app", hash, 0, "MacOS/app", "MacOS/app_patch_")),
         [&](FileReplaceTest &t) { t.writePatch("MacOS/app_patch_", oldData, newData); },
         true,
         {"Patching MacOS/app"}},
        {"hash mismatch after unpack",
         published(ReplaceEntry("mac", "MacOS/app._lzma2_", sha512("other"), 0, "MacOS/app")),
         [&](FileReplaceTest &t) { t.writeLzma2("MacOS/app._lzma2_", newData); },
         false,
         {"Signature check failed for %target"}},
        {"corrupt download",
         published(ReplaceEntry("mac", "MacOS/app._lzma2_", hash, 0, "MacOS/app")),
         [&](FileReplaceTest &t) { writeFile(t.downloaded("MacOS/app._lzma2_"), "junk"); },
         false,
         {"Could not unpack '%source' to '%target': the packed file is damaged or incomplete"}},
        {"patch for another base",
         published(ReplaceEntry("mac", "MacOS/app", hash, 0, "MacOS/app", "MacOS/app_patch_")),
         [&](FileReplaceTest &t) { t.writePatch("MacOS/app_patch_", content("older"), newData); },
         false,
         {"Patching MacOS/app",
          "Could not patch '%base' to '%target': the patch does not fit this file (checksum "
          "mismatch)"}},
        {"missing download",
         published(ReplaceEntry("mac", "MacOS/plain", QString(), 0, QString())),
         [](FileReplaceTest &) {},
         false,
         {"Could not open file %source for reading: No such file or directory",
          "Signature check failed for %source"}},
    };

    // Each case starts from an empty bundle and download folder, so nothing one case leaves can
    // affect the next.
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(QDir(install()).removeRecursively());
        ASSERT_TRUE(QDir(download()).removeRecursively());
        // The old file is written at the path the entry reports below the bundle, so a successful
        // case replaces it and a failing one must leave it.
        const QString rel = c.entry.localRelativePath(QString());
        const QString target = installed(rel);
        ASSERT_TRUE(writeFile(target, oldData));
        // A file no entry names; it is part of the snapshot, so any change to it would show.
        ASSERT_TRUE(writeFile(installed("MacOS/other"), "untouched"));
        ASSERT_TRUE(QDir().mkpath(download()));
        c.prepare(*this);
        // Taken after prepare and only of the bundle, so the download folder's own files do not
        // count.
        const auto before = snapshot(install());

        // The list starts with one unrelated entry so the test can count what the task appends: a
        // success must leave 3 entries (this one and two from the task, the last a FILE_CREATE of
        // the target), a failure exactly 1.
        RollbackDataList shared;
        shared.append(RollbackData(RollbackData::FILE_CREATE, installed("earlier")));
        // resolved runs here, after prepare, so a published entry gets the hash of the file this
        // case wrote.
        FileReplaceTaskSpecification task(resolved(c.entry, download()), nullptr, &shared, &config,
                                          nullptr, 0.5);
        TaskEventLog log;
        log.watch(&task, "t");
        task.execute();
        // The work may go on after execute returns, so the test polls until the task has ended.
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));

        // Every case's first message names the entry's key; the case's own messages follow in
        // order.
        QStringList expected {"t message add/replace " + c.entry.m_key};
        for (QString text : c.messages) {
            // Placeholders become full paths: %source is the download under the key, %patch the
            // patch download, %base the installed file kept as the patch base under rel + "_old"
            // in the download folder, for rel "MacOS/app" download/MacOS/app_old.
            text.replace("%target", target)
                .replace("%source", downloaded(c.entry.m_key))
                .replace("%base", downloaded(rel + "_old"))
                .replace("%patch", downloaded(c.entry.m_patchKey));
            expected << "t message " + text;
        }
        EXPECT_EQ(log.filtered("t message"), expected);
        if (c.ok) {
            EXPECT_EQ(task.state, int(TaskSpecification::Finished));
            EXPECT_EQ(contentOf(target), newData);
            // Undoing what the task handed on brings the old file back.
            ASSERT_EQ(shared.size(), 3);
            // The entry the task appended last records that the target was created.
            EXPECT_EQ(shared.last().op, int(RollbackData::FILE_CREATE));
            EXPECT_EQ(shared.last().path, target);
            // Drops the unrelated first entry, so the rollback below undoes only what this task
            // appended and never acts on installed("earlier"), which was not written.
            shared.removeFirst();
            EXPECT_TRUE(shared.rollback(nullptr));
            EXPECT_EQ(contentOf(target), oldData);
        } else {
            EXPECT_EQ(task.state, int(TaskSpecification::Failed));
            EXPECT_EQ(shared.size(), 1);
            // A failing case must leave every name, every file's bytes and every mode as they were
            // before the task ran.
            EXPECT_EQ(snapshot(install()), before);
        }
    }
}

TEST_F(FileReplaceTest, NewFileWithoutAnEarlierVersionIsRemovedOnFailure)
{
    writeGzip("MacOS/new.gz", "new");
    // The download hash is resolved, so the download passes its check; the failure comes only from
    // the result hash, that of "something else".
    const ReplaceEntry entry = resolved(
        published(ReplaceEntry("mac", "MacOS/new.gz", sha512("something else"), 0, "MacOS/new")),
        download());
    // Only the folder is made, so there is no earlier MacOS/new to bring back.
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    RollbackDataList shared;
    FileReplaceTaskSpecification task(entry, nullptr, &shared, &config, nullptr, 0.5);
    task.execute();
    ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
    EXPECT_EQ(task.state, int(TaskSpecification::Failed));
    EXPECT_FALSE(QFileInfo::exists(installed("MacOS/new")));
    // Nothing is handed on: the task itself removes the file it wrote instead of leaving that to a
    // list.
    EXPECT_TRUE(shared.isEmpty());
}

TEST_F(FileReplaceTest, AnInstalledLinkStaysALinkAndItsFileComesBackOnRollback)
{
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    // Runs once with a matching result hash and once with a wrong one; each round rebuilds the
    // bundle.
    for (const bool matches : {true, false}) {
        SCOPED_TRACE(matches ? "installed, then undone by the list" : "check fails");
        ASSERT_TRUE(QDir(install()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(installed("Frameworks")));
        ASSERT_TRUE(writeFile(installed("Frameworks/libqvx.1.dylib"), oldData));
        // The installed name is a relative symbolic link to the versioned library in the same
        // folder.
        ASSERT_TRUE(QFile::link("libqvx.1.dylib", installed("Frameworks/libqvx.dylib")));
        writeGzip("Frameworks/libqvx.dylib.gz", newData);
        const ReplaceEntry entry
            = resolved(published(ReplaceEntry("mac", "Frameworks/libqvx.dylib.gz",
                                              sha512(matches ? newData : QByteArray("other")), 0,
                                              "Frameworks/libqvx.dylib")),
                       download());
        RollbackDataList shared;
        FileReplaceTaskSpecification task(entry, nullptr, &shared, &config, nullptr, 0.5);
        task.execute();
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        EXPECT_EQ(task.state,
                  int(matches ? TaskSpecification::Finished : TaskSpecification::Failed));
        // In both rounds the name is still a link after the task, whether it finished or failed.
        EXPECT_TRUE(QFileInfo(installed("Frameworks/libqvx.dylib")).isSymLink());
        if (matches) {
            EXPECT_EQ(contentOf(installed("Frameworks/libqvx.dylib")), newData);
            // Undoing the handed-on entries leaves the name a link, not a plain file.
            EXPECT_TRUE(shared.rollback(nullptr));
            EXPECT_TRUE(QFileInfo(installed("Frameworks/libqvx.dylib")).isSymLink());
        }
        // The versioned file the link pointed at ends with its old bytes in both rounds.
        EXPECT_EQ(contentOf(installed("Frameworks/libqvx.1.dylib")), oldData);
    }
}

TEST_F(FileReplaceTest, PatchWithoutTheInstalledFileFails)
{
    // The patch expects a base of "old", but no installed MacOS/app exists to be kept as that
    // base.
    writePatch("MacOS/app_patch_", "old", "x");
    const ReplaceEntry entry = resolved(published(ReplaceEntry("mac", "MacOS/app", sha512("x"), 0,
                                                               "MacOS/app", "MacOS/app_patch_")),
                                        download());
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    MessageCapture capture;
    // A null rollback list is accepted for a lone task.
    FileReplaceTaskSpecification task(entry, nullptr, nullptr, &config, nullptr, 0.5);
    TaskEventLog log;
    log.watch(&task, "t");
    task.execute();
    ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
    EXPECT_EQ(task.state, int(TaskSpecification::Failed));
    // The failure names the kept base path in the download folder and the target, with the
    // system's reason.
    EXPECT_TRUE(log.lines.contains(QString("t message Could not patch '%1' to '%2': No such file "
                                           "or directory")
                                       .arg(downloaded("MacOS/app_old"), installed("MacOS/app"))));
    // The patcher's own log line is captured too; its status is compared as written.
    EXPECT_TRUE(capture.contains("ApplyEnsemblePatch status = 4"));
    // The failed patch leaves no created target behind.
    EXPECT_FALSE(QFileInfo::exists(installed("MacOS/app")));
}

// A FIFO where the patch's base should be is neither kept as the base nor read: the patcher
// would wait on it for good.
TEST_F(FileReplaceTest, APatchWhoseBaseIsAFifoFailsWithoutWaitingOnIt)
{
    // The patch expects a base of "old", but the installed name will be a FIFO.
    writePatch("MacOS/app_patch_", "old", "x");
    const ReplaceEntry entry = resolved(published(ReplaceEntry("mac", "MacOS/app", sha512("x"), 0,
                                                               "MacOS/app", "MacOS/app_patch_")),
                                        download());
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    ASSERT_TRUE(makeFifo(installed("MacOS/app")));
    FileReplaceTaskSpecification task(entry, nullptr, nullptr, &config, nullptr, 0.5);
    TaskEventLog log;
    log.watch(&task, "t");
    task.execute();
    // A longer wait limit is passed here, so a hang ends as a failed test instead of blocking the
    // run.
    const bool ended = waitUntil([&task] { return taskEnded(task); }, 10000);
    // A non-blocking open of a FIFO for writing succeeds only while a reader has it open, and it
    // lets a reader stuck in opening it go on; the descriptor is closed at once, and the ASSERT
    // below still fails the test.
    if (!ended) {
        // Let the blocked reader go, so that the test ends.
        const int fd
            = ::open(QFile::encodeName(installed("MacOS/app")).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        waitUntil([&task] { return taskEnded(task); });
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(task.state, int(TaskSpecification::Failed));
    // On failure the whole log is printed, to show which path the task took.
    EXPECT_TRUE(log.lines.contains(
        QString("t message Could not patch '%1' to '%2': it is a FIFO, not a regular file")
            .arg(downloaded("MacOS/app_old"), installed("MacOS/app"))))
        << log.lines.join('\n').toStdString();
    // lstat neither follows links nor opens the node, so it cannot block; the FIFO must still
    // stand at its name.
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(installed("MacOS/app")).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// Keeping the installed file as the patch's base copies it when the download folder is on
// another volume: that copy runs on a worker, never on the window's thread.
TEST_F(FileReplaceTest, ThePatchBaseIsCopiedOffTheWindowsThread)
{
    // Mounts a private tmpfs on the download folder, putting it on another volume than the bundle,
    // so keeping the base needs a copy and not a rename; where mounting is not allowed the test is
    // skipped.
    PrivateTmpfs volume(download());
    if (!volume.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    ASSERT_TRUE(writeFile(installed("MacOS/app"), oldData));
    writePatch("MacOS/app_patch_", oldData, newData);
    const ReplaceEntry entry = resolved(published(ReplaceEntry("mac", "MacOS/app", sha512(newData),
                                                               0, "MacOS/app", "MacOS/app_patch_")),
                                        download());
    QMutex mutex;
    QList<QThread *> copyThreads;
    // Records the thread of each move whose destination is the kept base; the mutex guards the
    // list because the hook may be called on a worker thread.
    setScratchMoveHook([&](const QString &destination) {
        if (destination == downloaded("MacOS/app_old")) {
            QMutexLocker lock(&mutex);
            copyThreads << QThread::currentThread();
        }
    });
    FileReplaceTaskSpecification task(entry, nullptr, nullptr, &config, nullptr, 0.5);
    task.execute();
    const bool ended = waitUntil([&task] { return taskEnded(task); });
    // Cleared before any ASSERT, so a failed assertion cannot leave the hook in place for later
    // tests.
    setScratchMoveHook({});
    ASSERT_TRUE(ended);
    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
    EXPECT_EQ(contentOf(installed("MacOS/app")), newData);
    // Exactly one move to the kept base name, and it ran on a thread other than the application's
    // own thread.
    ASSERT_EQ(copyThreads.size(), 1);
    EXPECT_NE(copyThreads.first(), QCoreApplication::instance()->thread());
}

TEST_F(FileReplaceTest, ExecutableRuleMatchesListedNamesAndTheDylibSuffixOnly)
{
    // Matching is by exact name and case: "update" counts, "Update" does not; "libfoo.dylib"
    // counts, but "libfoo.DYLIB" and "libQt5Core.5.dylib" do not.
    const struct
    {
        const char *name;
        bool executable;
    } cases[] = {
        {"update", true},        {"qvxclient_mac", true},       {"libQt5Core", true},
        {"libfoo.dylib", true},  {"libQt5Core.5.dylib", false}, {"Update", false},
        {"libfoo.DYLIB", false}, {"readme.txt", false},
    };
    // Read and write for the owner only, in both the owner and user flags Qt keeps; a name the
    // rule does not match must keep exactly this.
    const auto plain = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
        | QFileDevice::WriteUser;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = installed(c.name);
        ASSERT_TRUE(writeFile(file, "x"));
        ASSERT_TRUE(QFile::setPermissions(file, plain));
        FileReplaceTaskSpecification::makeSingleFileExecutable(file);
        // makeSingleFileExecutable is static and works on the path alone; a matched name must end
        // with exactly FileModes::executable.
        EXPECT_EQ(QFile::permissions(file), c.executable ? FileModes::executable : plain);
    }
}

// The four ways a download can become an installed file.
enum Treatment { Copy, Lzma2, Gzip, Patch };

// Puts the download for rel written the given way in the download folder; returns its entry.
ReplaceEntry prepareTreatment(FileReplaceTest &t, Treatment treatment, const QString &rel,
                              const QByteArray &oldData, const QByteArray &newData)
{
    ReplaceEntry entry;
    // Copy gives an empty result hash, so only the download hash guards it; the packed and patch
    // entries also carry the hash of newData that the written file must match. oldData is used
    // only to build the patch; the caller writes the installed old file itself.
    switch (treatment) {
    case Copy:
        writeFile(t.downloaded(rel), newData);
        entry = ReplaceEntry("mac", rel, QString(), 0, QString());
        break;
    case Lzma2:
        t.writeLzma2(rel + "._lzma2_", newData);
        entry = ReplaceEntry("mac", rel + "._lzma2_", sha512(newData), 0, rel);
        break;
    case Gzip:
        t.writeGzip(rel + ".gz", newData);
        entry = ReplaceEntry("mac", rel + ".gz", sha512(newData), 0, rel);
        break;
    case Patch:
        t.writePatch(rel + "_patch_", oldData, newData);
        entry = ReplaceEntry("mac", rel, sha512(newData), 0, rel, rel + "_patch_");
        break;
    }
    // Marks and resolves in one step, so the download hash covers the file just written: the patch
    // file for Patch, the key file otherwise.
    return resolved(published(entry), t.download());
}

// The download file the entry reads first, the same choice resolved hashes; tests use it to change
// that file's mode or to sign it.
QString downloadOf(const ReplaceEntry &entry)
{
    return entry.hasPatch() ? entry.m_patchKey : entry.m_key;
}

// Sets the process umask for the life of the object.
class UmaskGuard
{
public:
    // umask installs the new mask and returns the old one, which the destructor puts back when the
    // guard leaves scope, also when an ASSERT returns early.
    explicit UmaskGuard(mode_t mask)
        : m_previous(::umask(mask))
    { }
    ~UmaskGuard() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST_F(FileReplaceTest, EveryWayOfWritingKeepsTheInstalledModeAndGivesNewFilesTheDefault)
{
    // An empty flag set, used by the table as "nothing installed yet".
    const QFileDevice::Permissions none;
    // Qt permission flags in hex, one digit per class, with the owner and user digits kept equal;
    // each name spells out the resulting mode.
    const QFileDevice::Permissions rwxr_x___(0x7750), rw_______(0x6600), rwx______(0x7700),
        rwxrwxrwx(0x7777), rw_r__r__(0x6644), rw_r_____(0x6640);
    // Heads put before both old and new content in some cases; a case without one uses an empty
    // head, and the table says which heads must lead to an executable new file.
    const QByteArray elf("\177ELF\x02\x01\x01", 7);
    const QByteArray machO("\xcf\xfa\xed\xfe", 4);
    const QByteArray universal("\xca\xfe\xba\xbe\0\0\0\x02", 8);
    const QByteArray javaClass("\xca\xfe\xba\xbe\0\0\0\x34", 8);
    // Each case gives the way the download is written, where it goes, the mode already installed
    // and the mode expected after. An installed file keeps its mode, even a program over a data
    // file; a listed name or a new .dylib gets FileModes::executable, even over a world-writable
    // mode; any other new file gets FileModes::newFile unless its head makes it a program.
    const struct
    {
        const char *label;
        Treatment treatment;
        const char *rel;
        QFileDevice::Permissions installedMode; // none: nothing installed yet
        QFileDevice::Permissions expected;
        QByteArray head = {}; // the first bytes of the old and the new content
    } cases[] = {
        {"copy over a program", Copy, "MacOS/tool", rwxr_x___, rwxr_x___},
        {"lzma2 over a program", Lzma2, "MacOS/tool", rwxr_x___, rwxr_x___},
        {"gzip over a private file", Gzip, "Resources/key", rw_______, rw_______},
        {"patch of a program", Patch, "MacOS/tool", rwxr_x___, rwxr_x___},
        {"new file by copy", Copy, "Resources/new", none, FileModes::newFile},
        {"new file by lzma2", Lzma2, "Resources/new", none, FileModes::newFile},
        {"new file by gzip", Gzip, "Resources/new", none, FileModes::newFile},
        {"listed program, world-writable before", Copy, "MacOS/update", rwxrwxrwx,
         FileModes::executable},
        {"listed program by patch", Patch, "MacOS/qvxclient_mac", rwx______, FileModes::executable},
        {"new library", Lzma2, "Frameworks/libqvx.dylib", none, FileModes::executable},
        // A release may add a program under a name of its own: only its content says so.
        {"new client program by copy", Copy, "MacOS/Quorvelin", none, FileModes::executable, machO},
        {"new tool by lzma2", Lzma2, "SharedSupport/tool.app/Contents/MacOS/tool", none,
         FileModes::executable, elf},
        {"new framework binary by gzip", Gzip, "Frameworks/Qvx.framework/Versions/A/Qvx", none,
         FileModes::executable, universal},
        {"new script", Copy, "Resources/run.sh", none, FileModes::executable, "#!/bin/sh\n"},
        {"new Java class", Copy, "Resources/Applet.class", none, FileModes::newFile, javaClass},
        {"program over a data file", Copy, "Resources/tool", rw_r__r__, rw_r__r__, elf},
        {"patched program keeps its mode", Patch, "MacOS/helper", rw_r_____, rw_r_____, elf},
    };
    // Neither the umask nor the download's own mode may decide a mode.
    UmaskGuard umask(0);
    for (const auto &c : cases) {
        // The head, if any, starts both contents, so a patch from old to new keeps it.
        const QByteArray oldData = c.head + content("old");
        const QByteArray newData = c.head + content("new");
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(QDir(install()).removeRecursively());
        ASSERT_TRUE(QDir(download()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(download()));
        const QString target = installed(c.rel);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        if (c.installedMode != none) {
            ASSERT_TRUE(writeFile(target, oldData));
            ASSERT_TRUE(QFile::setPermissions(target, c.installedMode));
        }
        const ReplaceEntry entry = prepareTreatment(*this, c.treatment, c.rel, oldData, newData);
        // The download is made readable, writable and executable for all, so a mode carried over
        // from it would be seen.
        ASSERT_TRUE(QFile::setPermissions(downloaded(downloadOf(entry)), rwxrwxrwx));

        // A new file known by its content has its mode when it takes its name: a run cut off
        // right after the move must not leave a program that cannot run, which a later run
        // would find current and leave so.
        int modeAtMove = -1;
        setScratchMoveHook([&](const QString &destination) {
            struct stat info;
            // Looks at the scratch file given by WholeFile::scratchPathOf at the moment it moves
            // to the target, keeping the permission and special bits (07777).
            if (destination == target
                && ::lstat(QFile::encodeName(WholeFile::scratchPathOf(destination)).constData(),
                           &info)
                    == 0)
                modeAtMove = int(info.st_mode & 07777);
        });
        RollbackDataList shared;
        FileReplaceTaskSpecification task(entry, nullptr, &shared, &config, nullptr, 0.5);
        task.execute();
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        // Cleared right after the wait, before the ASSERTs below can return early.
        setScratchMoveHook({});
        ASSERT_EQ(task.state, int(TaskSpecification::Finished));
        EXPECT_EQ(contentOf(target), newData);
        EXPECT_EQ(QFileInfo(target).permissions(), c.expected);
        // Checked only for new files with a head; modeOf turns the expected Qt flags into the
        // numeric mode the hook recorded.
        if (c.installedMode == none && !c.head.isEmpty()) {
            EXPECT_EQ(modeAtMove, int(FileModes::modeOf(c.expected)));
        }
    }
}

TEST_F(FileReplaceTest, AnEmptyHashInstallsOnlyWithAValidSignatureOfTheDownload)
{
    // The signatures below are made with the development key, so the test only means something
    // when the build embeds that key.
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another public key";
    initCryptLibrary();
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    // Valid and OfTheUnflippedDownload both sign the download's real bytes; the second then
    // changes one bit on disk, so its signature no longer fits. OfOtherContent signs "other",
    // Missing writes no ".sig".
    enum Signature { Valid, OfOtherContent, OfTheUnflippedDownload, Missing };
    const struct
    {
        const char *label;
        Treatment treatment;
        Signature signature;
        bool ok;
    } cases[] = {
        {"copy, signed", Copy, Valid, true},
        {"copy, signature of other content", Copy, OfOtherContent, false},
        {"copy, no signature", Copy, Missing, false},
        {"lzma2, signed", Lzma2, Valid, true},
        {"lzma2, one bit flipped after signing", Lzma2, OfTheUnflippedDownload, false},
        {"patch, signed", Patch, Valid, true},
        {"patch, one bit flipped after signing", Patch, OfTheUnflippedDownload, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(QDir(install()).removeRecursively());
        ASSERT_TRUE(QDir(download()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(download()));
        const QString target = installed("MacOS/app");
        ASSERT_TRUE(writeFile(target, oldData));
        ReplaceEntry entry = prepareTreatment(*this, c.treatment, "MacOS/app", oldData, newData);
        // With no download hash the task must rely on the signature, as in the empty-hash case
        // above.
        entry.m_downloadHash.clear();
        // The patch file for Patch, the key file otherwise, so the signature covers what the task
        // reads first.
        const QString file = downloaded(downloadOf(entry));
        QByteArray bytes = contentOf(file);
        if (c.signature == Valid || c.signature == OfTheUnflippedDownload) {
            ASSERT_TRUE(writeFile(file + ".sig", signWithDevelopmentKey(bytes)));
        }
        if (c.signature == OfOtherContent) {
            ASSERT_TRUE(writeFile(file + ".sig", signWithDevelopmentKey("other")));
        }
        if (c.signature == OfTheUnflippedDownload) {
            // Flips bit 0x10 of the middle byte, for a 100-byte download byte 50, and rewrites the
            // file after the signature was made over the unflipped bytes.
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
            ASSERT_TRUE(writeFile(file, bytes));
        }
        const auto before = snapshot(install());

        // Captures log output so the checks below can show that neither the unpacker nor the
        // patcher logged anything.
        MessageCapture capture;
        RollbackDataList shared;
        FileReplaceTaskSpecification task(entry, nullptr, &shared, &config, nullptr, 0.5);
        TaskEventLog log;
        log.watch(&task, "t");
        task.execute();
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        if (c.ok) {
            EXPECT_EQ(task.state, int(TaskSpecification::Finished));
            EXPECT_EQ(contentOf(target), newData);
        } else {
            EXPECT_EQ(task.state, int(TaskSpecification::Failed));
            EXPECT_TRUE(
                log.filtered("t message").contains("t message Signature check failed for " + file));
            // The failure is reported with the download's path and the bundle is unchanged.
            EXPECT_EQ(snapshot(install()), before);
            // Nothing read the download before it was found wanting.
            EXPECT_FALSE(capture.contains("unpackFile"));
            EXPECT_FALSE(capture.contains("ApplyEnsemblePatch status"));
        }
    }
}

class FileReplaceListTest : public FileReplaceTest
{
protected:
    // Entries for files in folders that exist and in folders that do not, all gzip downloads.
    void addEntries(int n, const QString &folder)
    {
        // Each file is 50 lines seeded with its own path, so files differ; numbering starts at 0,
        // as in "MacOS/f0".
        for (int i = 0; i < n; ++i) {
            const QString rel = QString("%1/f%2").arg(folder).arg(i);
            const QByteArray data = content(qPrintable(rel), 50);
            writeGzip(rel + ".gz", data);
            entries.append(resolved(
                published(ReplaceEntry("mac", rel + ".gz", sha512(data), 0, rel)), download()));
        }
    }

    // For the next round of a test: no entries, an empty bundle and download folder.
    void startAfresh()
    {
        // Clears entries and re-creates both folders empty, for the next round of a loop.
        entries.clear();
        ASSERT_TRUE(QDir(install()).removeRecursively());
        ASSERT_TRUE(QDir(download()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(install()));
        ASSERT_TRUE(QDir().mkpath(download()));
    }

    // Sums the weights of the tasks in the half-open range [from, to).
    static double weightSum(const QList<TaskSpecification *> &tasks, int from, int to)
    {
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += tasks[i]->weight;
        return sum;
    }

    // Both lists are handed to the list task by pointer, so what is in them when it runs is what
    // it installs; deletes stays empty in every test here.
    QList<ReplaceEntry> entries;
    QList<DeleteEntry> deletes;
};

TEST_F(FileReplaceListTest, EmptyListFinishesAtOnce)
{
    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    // An empty list finishes inside execute itself: the state is checked without waiting, and no
    // subtask is made.
    EXPECT_EQ(list.state, int(TaskSpecification::Finished));
    EXPECT_TRUE(list.allTasks.isEmpty());
    EXPECT_EQ(log.filtered("l message"), QStringList({"l message Starting file updates"}));
}

TEST_F(FileReplaceListTest, FolderTasksComeFirstAndWeighATenthTogether)
{
    // MacOS exists; Frameworks/b and Frameworks/a do not, so a folder task is expected for each.
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    addEntries(3, "MacOS");
    addEntries(4, "Frameworks/b");
    addEntries(2, "Frameworks/a");
    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    list.execute();
    // 2 folder tasks and 9 file tasks.
    ASSERT_EQ(list.allTasks.size(), 11);
    const auto *first = qobject_cast<DirCreateTaskSpecification *>(list.allTasks[0]);
    const auto *second = qobject_cast<DirCreateTaskSpecification *>(list.allTasks[1]);
    ASSERT_TRUE(first && second);
    // Folder tasks come in path order, a before b, though b's entries were added first.
    EXPECT_EQ(first->path, installed("Frameworks/a"));
    EXPECT_EQ(second->path, installed("Frameworks/b"));
    // The folder tasks share a tenth of the weight, 0.1 / 2 = 0.05 each, and the nine files share
    // the other 0.9, 0.1 each.
    EXPECT_NEAR(first->weight, 0.05, 1e-12);
    for (int i = 2; i < 11; ++i)
        EXPECT_NEAR(list.allTasks[i]->weight, 0.1, 1e-12);
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Finished));
    for (const ReplaceEntry &entry : qAsConst(entries))
        EXPECT_TRUE(QFileInfo(installed(entry.m_installedName)).isFile());

    // Every folder there: no folder tasks, the files share the whole weight.
    FileReplaceListTaskSpecification again(&entries, &deletes, &config, nullptr, 0.4);
    again.execute();
    // Now every folder exists: only the 9 file tasks, each 1/9 of about 0.111, together 1.
    ASSERT_EQ(again.allTasks.size(), 9);
    EXPECT_NEAR(weightSum(again.allTasks, 0, 9), 1.0, 1e-12);
    EXPECT_NEAR(again.allTasks[0]->weight, 1.0 / 9, 1e-12);
    ASSERT_TRUE(waitUntil([&again] { return taskEnded(again); }));
    EXPECT_EQ(again.state, int(TaskSpecification::Finished));
}

TEST_F(FileReplaceListTest, HashesThatDifferOnlyInLetterCaseListTheSameFile)
{
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    ASSERT_TRUE(writeFile(installed("MacOS/lib"), "old"));
    ASSERT_TRUE(writeFile(downloaded("MacOS/lib"), "new"));
    // Two entries from different sections for one key, with no result hash and download hashes
    // that differ only in letter case.
    ReplaceEntry lower("first", "MacOS/lib", QString(), 0, QString());
    lower.m_downloadHash = sha512("new");
    ReplaceEntry upper("second", "MacOS/lib", QString(), 0, QString());
    // toUpper makes the second hash the same digest in capitals.
    upper.m_downloadHash = sha512("new").toUpper();
    entries << lower << upper;
    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Finished));
    EXPECT_EQ(contentOf(installed("MacOS/lib")), "new");
    // One task, one kept old file: the rollback brings it back.
    EXPECT_TRUE(list.rollbackList.rollback(nullptr));
    EXPECT_EQ(contentOf(installed("MacOS/lib")), "old");
}

TEST_F(FileReplaceListTest, AFileListedInTwoSectionsIsInstalledOnceAndComesBackOnRollback)
{
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    ASSERT_TRUE(writeFile(installed("MacOS/lib"), "old"));
    ASSERT_TRUE(writeFile(downloaded("MacOS/lib"), "new"));
    // One file listed in two sections, both resolved to the same download.
    entries << resolved(published(ReplaceEntry("first", "MacOS/lib", QString(), 0, QString())),
                        download())
            << resolved(published(ReplaceEntry("second", "MacOS/lib", QString(), 0, QString())),
                        download());
    // The second round appends an entry whose download is missing, so the list fails after lib is
    // installed and must roll it back; entries keeps its first two entries across rounds.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a later file fails" : "all files install");
        // Puts "old" back at the start of each round.
        ASSERT_TRUE(writeFile(installed("MacOS/lib"), "old"));
        if (fails)
            entries << withDownloadHash(
                ReplaceEntry("mac", "MacOS/missing", QString(), 0, QString()), sha512("missing"));
        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        list.execute();
        ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        EXPECT_EQ(list.state, int(fails ? TaskSpecification::Failed : TaskSpecification::Finished));
        // A failure leaves "old" through the list's own rollback; a success leaves "new" until the
        // rollback list is undone below.
        EXPECT_EQ(contentOf(installed("MacOS/lib")), fails ? "old" : "new");
        if (!fails) {
            EXPECT_TRUE(list.rollbackList.rollback(nullptr));
            EXPECT_EQ(contentOf(installed("MacOS/lib")), "old");
        }
    }
}

TEST_F(FileReplaceListTest, FailureInTheMiddleLeavesTheBundleExactlyAsBefore)
{
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(writeFile(installed(QString("MacOS/f%1").arg(i)), "old"));
    // One file with an executable mode, so the rollback must bring back modes, not only bytes.
    ASSERT_TRUE(QFile::setPermissions(installed("MacOS/f1"), QFileDevice::Permissions(0x7755)));
    // 4 replacements in MacOS, 3 new files in a new Resources/new folder and 2 in a new MacOS/more
    // folder, so folder tasks run too.
    addEntries(4, "MacOS");
    addEntries(3, "Resources/new");
    addEntries(2, "MacOS/more");
    // The sixth file does not match its hash.
    entries[5].m_installedHash = sha512("not this");
    const auto before = snapshot(install());

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    const QStringList messages = log.filtered("l message");
    EXPECT_TRUE(messages.contains("l message Signature check failed for "
                                  + installed(entries[5].m_installedName)));
    // The rollback message is the last one, after the failure.
    EXPECT_EQ(messages.last(), "l message rolling back file updates");
    // The snapshot lacks both new folders, so equality shows they were removed, and that f1's mode
    // came back.
    EXPECT_EQ(snapshot(install()), before);
    // After rolling back, the list's rollback list is empty.
    EXPECT_TRUE(list.rollbackList.isEmpty());
}

// A new file whose name another file takes while it is unpacked beside it fails the update with
// the reason; the rollback of a later failure leaves that other file as it is.
TEST_F(FileReplaceListTest, ANameTakenWhileANewFileIsWrittenKeepsItsFile)
{
    ASSERT_TRUE(QDir().mkpath(installed("Resources")));
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    ASSERT_TRUE(writeFile(installed("MacOS/f0"), "old"));
    const QByteArray data = content("a_new");
    writeLzma2("Resources/a_new._lzma2_", data);
    // The new file is listed first, before the entry that will fail.
    entries << resolved(published(ReplaceEntry("mac", "Resources/a_new._lzma2_", sha512(data), 0,
                                               "Resources/a_new")),
                        download());
    // Fails later on: its result does not match.
    addEntries(1, "MacOS");
    // addEntries made MacOS/f0; its result hash is set so it cannot match.
    entries.last().m_installedHash = sha512("not this");
    const QString taken = installed("Resources/a_new");
    const QByteArray theirs("theirs, since the unpacking began\n");
    // At the moment a written a_new would take its name, another file is put there; the task must
    // then fail with "File exists" and not overwrite it.
    setScratchMoveHook([&](const QString &destination) {
        if (QFileInfo(destination).fileName() == "a_new")
            writeFile(taken, theirs);
    });

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    const bool ended = waitUntil([&list] { return taskEnded(list); });
    setScratchMoveHook({});
    ASSERT_TRUE(ended);
    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    EXPECT_TRUE(log.filtered("l message")
                    .contains(QString("l message Could not unpack '%1' to '%2': File exists")
                                  .arg(downloaded("Resources/a_new._lzma2_"), taken)));
    // The rollback leaves the other file with its own content.
    EXPECT_EQ(contentOf(taken), theirs);
    EXPECT_EQ(contentOf(installed("MacOS/f0")), QByteArray("old"));
    // No file is left under the taken name with "_part_" added.
    EXPECT_FALSE(QFileInfo::exists(taken + "_part_"));
}

TEST_F(FileReplaceListTest, CancelWhileFilesWaitRollsBackAndAborts)
{
    ASSERT_TRUE(QDir().mkpath(installed("MacOS")));
    ASSERT_TRUE(writeFile(installed("MacOS/f0"), "old"));
    // 8 files in a folder that exists, so 8 file tasks and no folder tasks.
    addEntries(8, "MacOS");
    const auto before = snapshot(install());

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    ASSERT_EQ(list.allTasks.size(), 8);
    // Cancelled the moment the first file is in place, with most still waiting.
    QObject::connect(list.allTasks[0], &TaskSpecification::finished, &list,
                     [&list] { list.cancel(); });
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Aborted));
    EXPECT_EQ(log.filtered("l message").last(), "l message rolling back file updates");
    EXPECT_EQ(snapshot(install()), before);
    // The last file never started, as it was still waiting when the cancel came.
    EXPECT_EQ(list.allTasks[7]->state, int(TaskSpecification::Idle));
}

TEST_F(FileReplaceListTest, FolderThatCannotBeMadeFailsTheList)
{
    // A plain file stands where the folder Blocked must be made.
    ASSERT_TRUE(writeFile(installed("Blocked"), "a file where a folder should be"));
    // MacOS is not there yet either, so the snapshot check also covers folders the list made.
    addEntries(1, "MacOS");
    writeGzip("Blocked/f.gz", "x");
    entries.append(resolved(
        published(ReplaceEntry("mac", "Blocked/f.gz", sha512("x"), 0, "Blocked/f")), download()));
    const auto before = snapshot(install());

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    // The folder task's message names the path and why it could not be made.
    EXPECT_TRUE(log.lines.contains("l message Could not create dir '" + installed("Blocked")
                                   + "' because it already exists and is not a dir"));
    EXPECT_EQ(snapshot(install()), before);
}

TEST_F(FileReplaceListTest, RollbackAcrossFileSystemsRestoresEveryFilesBytesAndMode)
{
    // The bundle on its own file system: the old files come back from the download folder by
    // copying, not by renaming.
    PrivateTmpfs bundle(install());
    if (!bundle.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    const struct
    {
        Treatment treatment;
        const char *rel;
        QFileDevice::Permissions mode;
    } files[] = {
        {Copy, "MacOS/tool", QFileDevice::Permissions(0x7755)},
        {Lzma2, "MacOS/qvxclient_mac", QFileDevice::Permissions(0x7755)},
        {Gzip, "Frameworks/libqvx.1.dylib", QFileDevice::Permissions(0x7750)},
        {Patch, "Resources/data", QFileDevice::Permissions(0x6640)},
    };
    for (const auto &f : files) {
        // Each old content ends with rel, so every file and every patch base differs.
        ASSERT_TRUE(writeFile(installed(f.rel), oldData + f.rel));
        ASSERT_TRUE(QFile::setPermissions(installed(f.rel), f.mode));
        entries << prepareTreatment(*this, f.treatment, f.rel, oldData + f.rel, newData + f.rel);
    }
    // The last file does not match its hash, after the others are in place.
    ASSERT_TRUE(writeFile(installed("MacOS/last"), "old"));
    entries << prepareTreatment(*this, Gzip, "MacOS/last", "old", "new");
    entries.last().m_installedHash = sha512("not this");
    const auto before = snapshot(install());

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    // Bytes and modes must be back even though each old file came back by copy.
    EXPECT_EQ(snapshot(install()), before);
    for (const auto &f : files)
        EXPECT_EQ(QFileInfo(installed(f.rel)).permissions(), f.mode) << f.rel;
}

TEST_F(FileReplaceListTest, AFullBundleVolumeIsNamedInTheFailureAndEveryOldFileStays)
{
    // A tmpfs of only 512k on the bundle, which fillUp then fills.
    PrivateTmpfs bundle(install(), "512k");
    if (!bundle.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    const struct
    {
        Treatment treatment;
        const char *failure;
    } cases[] = {
        {Copy, "Could not copy '%source' to '%target'"},
        {Lzma2, "Could not unpack '%source' to '%target'"},
        {Gzip, "Could not unzip '%source' to '%target'"},
        {Patch, "Could not patch '%base' to '%target'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failure);
        // The mount point itself stays.
        for (const QFileInfo &info : QDir(install()).entryInfoList(
                 QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            // Removes the mount point's contents one by one: a folder recursively, a file alone.
            ASSERT_TRUE(info.isDir() ? QDir(info.filePath()).removeRecursively()
                                     : QFile::remove(info.filePath()));
        }
        ASSERT_TRUE(QDir(download()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(download()));
        entries.clear();
        const QString target = installed("MacOS/app");
        ASSERT_TRUE(writeFile(target, oldData));
        entries << prepareTreatment(*this, c.treatment, "MacOS/app", oldData, newData);
        // Filled after the old file and the downloads are written, so only the task's own writes
        // run out of room.
        ASSERT_TRUE(bundle.fillUp());
        const auto before = snapshot(install());

        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        TaskEventLog log;
        log.watch(&list, "l");
        list.execute();
        ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        EXPECT_EQ(list.state, int(TaskSpecification::Failed));
        // For Patch the message names the kept base in the download folder, the other cases the
        // download.
        const QString failure = QString(c.failure)
                                    .replace("%source", downloaded(entries[0].m_key))
                                    .replace("%base", downloaded("MacOS/app_old"))
                                    .replace("%target", target);
        const QStringList messages = log.filtered("l message");
        EXPECT_TRUE(messages.contains("l message " + failure + ": No space left on device"))
            << messages.join('\n').toStdString();
        EXPECT_EQ(messages.last(), "l message rolling back file updates");
        EXPECT_EQ(snapshot(install()), before);
        EXPECT_EQ(contentOf(target), oldData);
    }
}

// lstat looks at a link itself and not its target; 0 is returned for a name that cannot be read.
quint64 inodeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// On one volume a replaced file is kept aside as a second name of itself, not copied: nothing is
// written for it, the new file takes its place by a rename, so the kept name still holds the old
// bytes, and a rollback brings back the very same file.
TEST_F(FileReplaceListTest, AReplacedFileIsKeptAsASecondNameOfItself)
{
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    const struct
    {
        Treatment treatment;
        const char *rel;
    } files[] = {
        {Copy, "MacOS/tool"},
        {Lzma2, "MacOS/qvxclient_mac"},
        {Gzip, "Resources/data.bin"},
        {Patch, "Resources/patched"},
    };
    // Runs once where every file installs and once where the last one fails after the others are
    // in place.
    for (const bool lastFails : {false, true}) {
        SCOPED_TRACE(lastFails ? "the last file fails its check" : "every file is installed");
        ASSERT_NO_FATAL_FAILURE(startAfresh());
        QMap<QString, quint64> before;
        for (const auto &f : files) {
            ASSERT_TRUE(writeFile(installed(f.rel), oldData + f.rel));
            // Each file's inode before the run, to tell later whether a name still leads to the
            // same file.
            before[f.rel] = inodeOf(installed(f.rel));
            entries << prepareTreatment(*this, f.treatment, f.rel, oldData + f.rel,
                                        newData + f.rel);
        }
        ASSERT_TRUE(writeFile(installed("MacOS/last"), "old"));
        entries << prepareTreatment(*this, Gzip, "MacOS/last", "old", "new");
        if (lastFails)
            entries.last().m_installedHash = sha512("not this");

        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        list.execute();
        ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        ASSERT_EQ(list.state,
                  int(lastFails ? TaskSpecification::Failed : TaskSpecification::Finished));
        for (const auto &f : files) {
            SCOPED_TRACE(f.rel);
            // The kept name of each replaced file in the download folder.
            const QString kept = downloaded(QString(f.rel) + "_old");
            if (lastFails) {
                // After a failure the installed name is the very same inode again and the kept
                // name is gone.
                EXPECT_EQ(inodeOf(installed(f.rel)), before[f.rel]);
                EXPECT_EQ(contentOf(installed(f.rel)), oldData + f.rel);
                EXPECT_FALSE(QFileInfo::exists(kept));
            } else {
                // After success the installed name is a new inode, and the kept name is the old
                // one with the old bytes.
                EXPECT_EQ(contentOf(installed(f.rel)), newData + f.rel);
                EXPECT_NE(inodeOf(installed(f.rel)), before[f.rel]);
                EXPECT_EQ(inodeOf(kept), before[f.rel]);
                EXPECT_EQ(contentOf(kept), oldData + f.rel);
            }
        }
    }
}

// What the update replaced comes back, a link too, and no kept name of an installed file stays
// behind a failed update (as a second name it would add a link to the file for good).
TEST_F(FileReplaceListTest, WhatTheUpdateReplacedComesBackAndNoKeptNameStays)
{
    const QByteArray newData = content("new");
    const struct
    {
        const char *label;
        bool dangling; // the installed name is a link that leads nowhere, else a plain file
        bool unpackFails; // else the file is installed and a later file fails its check
    } cases[] = {
        {"a dangling link, undone by the list", true, false},
        {"a plain file, undone by the list", false, false},
        {"a plain file whose unpack fails", false, true},
        {"a dangling link whose unpack fails", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(startAfresh());
        ASSERT_TRUE(QDir().mkpath(installed("Resources")));
        const QString rel = "Resources/ro.txt";
        if (c.dangling) {
            // A relative link to a name that does not exist.
            ASSERT_TRUE(QFile::link("nowhere.txt", installed(rel)));
        } else {
            ASSERT_TRUE(writeFile(installed(rel), "old"));
            // Read-only for everyone, so the rollback must restore a mode that forbids writing.
            ASSERT_EQ(::chmod(QFile::encodeName(installed(rel)).constData(), 0444), 0);
        }
        if (c.unpackFails) {
            // Published as it is: it passes the download's check and fails the unpack.
            ASSERT_TRUE(writeFile(downloaded(rel + ".gz"), "not gzip at all"));
            entries << resolved(
                published(ReplaceEntry("mac", rel + ".gz", sha512(newData), 0, rel)), download());
        } else {
            // Here the file installs, then Resources/last fails its result hash and the list rolls
            // back.
            entries << prepareTreatment(*this, Gzip, rel, "old", newData);
            ASSERT_TRUE(writeFile(installed("Resources/last"), "old"));
            entries << prepareTreatment(*this, Gzip, "Resources/last", "old", "new");
            entries.last().m_installedHash = sha512("not this");
        }
        // The whole tree with modes is compared after the run.
        const QStringList before = treeWithModes(install());

        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        list.execute();
        ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        EXPECT_EQ(list.state, int(TaskSpecification::Failed));
        EXPECT_EQ(treeWithModes(install()), before);
        if (!c.dangling) {
            struct stat info;
            ASSERT_EQ(::lstat(QFile::encodeName(installed(rel)).constData(), &info), 0);
            // A link count of 1 shows no second name of the old file stayed anywhere.
            EXPECT_EQ(info.st_nlink, nlink_t(1));
        }
        // exists follows links and is false for a dangling one, so isSymLink also checks that no
        // kept link stays.
        EXPECT_FALSE(QFileInfo::exists(downloaded(rel + "_old"))
                     || QFileInfo(downloaded(rel + "_old")).isSymLink());
    }
}

// A FIFO, socket or device at an installed name is kept aside while a file takes its place, and
// a rollback brings that very node back. Where it cannot be kept (the bundle on another volume
// than the download folder), the file is not installed and the run says why, naming the path.
TEST_F(FileReplaceListTest, ANodeAtAnInstalledNameComesBackOrIsNotReplaced)
{
    const struct
    {
        const char *label;
        mode_t kind;
        dev_t device;
    } nodes[] = {
        {"a FIFO", S_IFIFO, 0},
        {"a socket", S_IFSOCK, 0},
        {"a device", S_IFCHR, makedev(1, 3)},
    };
    // Declared outside the loops so each round can drop the previous round's mount before clearing
    // the folders.
    std::unique_ptr<PrivateTmpfs> volume;
    for (const bool twoVolumes : {false, true}) {
        for (const auto &node : nodes) {
            SCOPED_TRACE(std::string(node.label) + (twoVolumes ? ", two volumes" : ""));
            volume.reset();
            ASSERT_NO_FATAL_FAILURE(startAfresh());
            // In the second pass the bundle sits on its own tmpfs, away from the download folder;
            // a round whose mount fails is skipped.
            if (twoVolumes) {
                volume = std::make_unique<PrivateTmpfs>(install());
                if (!volume->mounted())
                    continue;
            }
            ASSERT_TRUE(QDir().mkpath(installed("Resources")));
            const QString rel = "Resources/node";
            const QByteArray path = QFile::encodeName(installed(rel));
            // The node kind with mode 0640; a round whose node cannot be made is skipped.
            if (::mknod(path.constData(), node.kind | 0640, node.device) != 0)
                continue; // a device needs root
            struct stat before;
            ASSERT_EQ(::lstat(path.constData(), &before), 0);
            // Gzip ignores the old content, so the empty one passed is never used.
            entries << prepareTreatment(*this, Gzip, rel, "", content("new"));
            ASSERT_TRUE(writeFile(installed("Resources/last"), "old"));
            entries << prepareTreatment(*this, Gzip, "Resources/last", "old", "new");
            entries.last().m_installedHash = sha512("not this");

            FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
            QStringList messages;
            // Messages are gathered straight from the list's signal, so every one can be searched
            // below.
            QObject::connect(&list, &TaskSpecification::message,
                             [&messages](const QString &text) { messages << text; });
            list.execute();
            ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
            EXPECT_EQ(list.state, int(TaskSpecification::Failed));
            struct stat after;
            ASSERT_EQ(::lstat(path.constData(), &after), 0) << "the name stands empty";
            // Same kind and mode, same inode and same device number: the very node, not one made
            // anew in its place.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            // Nothing else stays: no scratch file, no kept name in the bundle.
            EXPECT_EQ(QDir(installed("Resources"))
                          .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
                      QStringList({"last", "node"}));
            EXPECT_EQ(contentOf(installed("Resources/last")), QByteArray("old"));
            if (twoVolumes) {
                const QString refused = messages.filter(installed(rel)).join('\n');
                // The label without its first two characters: "a FIFO".mid(2) is "FIFO", so a
                // message about the path must name the kind.
                EXPECT_TRUE(refused.contains(QString(node.label).mid(2)))
                    << messages.join('\n').toStdString();
            }
        }
    }
}

TEST_F(FileReplaceListTest, RollbackBringsBackReadOnlyAndOddModesExactly)
{
    // Run as root, a plain copy gives the owner root's access: 0444 would come back 0644.
    const QByteArray oldData = content("old");
    const QByteArray newData = content("new");
    const struct
    {
        Treatment treatment;
        const char *rel;
        int mode;
    } files[] = {
        {Copy, "Resources/readonly", 0444}, {Lzma2, "MacOS/tool", 0555},
        {Gzip, "Resources/private", 0400},  {Patch, "Resources/data", 0444},
        {Patch, "MacOS/helper", 0751},
    };
    for (const bool acrossFileSystems : {false, true}) {
        SCOPED_TRACE(acrossFileSystems ? "bundle on its own file system" : "one file system");
        ASSERT_NO_FATAL_FAILURE(startAfresh());
        // Declared inside the loop, so the object is destroyed at the close of each round.
        std::unique_ptr<PrivateTmpfs> bundle;
        if (acrossFileSystems) {
            bundle.reset(new PrivateTmpfs(install()));
            if (!bundle->mounted())
                continue;
        }
        for (const auto &f : files) {
            ASSERT_TRUE(writeFile(installed(f.rel), oldData + f.rel));
            // Set with chmod, so the exact octal mode is in place.
            ASSERT_EQ(::chmod(QFile::encodeName(installed(f.rel)).constData(), mode_t(f.mode)), 0);
            entries << prepareTreatment(*this, f.treatment, f.rel, oldData + f.rel,
                                        newData + f.rel);
        }
        // The last file fails its check once the others are in place.
        ASSERT_TRUE(writeFile(installed("MacOS/last"), "old"));
        entries << prepareTreatment(*this, Gzip, "MacOS/last", "old", "new");
        entries.last().m_installedHash = sha512("not this");
        const auto before = treeWithModes(install());

        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        list.execute();
        ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        EXPECT_EQ(list.state, int(TaskSpecification::Failed));
        for (const auto &f : files) {
            EXPECT_EQ(contentOf(installed(f.rel)), oldData + f.rel) << f.rel;
            // Compared as octal text, so a mismatch prints for example "644" against "444".
            EXPECT_EQ(QString::number(exactModeOf(installed(f.rel)), 8), QString::number(f.mode, 8))
                << f.rel;
        }
        EXPECT_EQ(treeWithModes(install()), before);
    }
}

} // namespace
