// Writes that meet a full file system: the user is told so, and nothing half-written stays.

#include "configuration.h"
#include "faketasks.h"
#include "filecopytaskspecification.h"
#include "filerenametaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "replacelistdata.h"
#include "rollback.h"
#include "test_maintask_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

// Every expected failure message ends with ": " followed by this text, so the tests require the
// tasks to pass on the system's own error text for a full disk.
const QString noSpace = QStringLiteral("No space left on device");

class FullVolumeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A private 256k tmpfs under the temporary folder is small enough to fill quickly, and it
        // keeps the full disk away from the rest of the machine.
        volume = std::make_unique<PrivateTmpfs>(dir.filePath("volume"), "256k");
        // Where mounting is not possible, the test is skipped rather than failed.
        if (!volume->mounted())
            GTEST_SKIP() << "cannot mount a private tmpfs here";
    }

    QString path(const QString &name) const { return dir.filePath(name); }
    QString onVolume(const QString &name) const { return dir.filePath("volume/" + name); }

    // Empties the volume, puts the earlier version of a file there if asked, then fills it up.
    void prepareVolume(const QString &installed)
    {
        // Every entry is removed, hidden ones such as ".filler" included, so each case in a loop
        // starts from an empty volume and not from the previous case's filler.
        QDir folder(volume->folder());
        for (const QString &name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                    | QDir::Hidden | QDir::System))
            ASSERT_TRUE(QFile::remove(folder.filePath(name)));
        // The earlier file is written before filling, so it takes up space and stays there; fillUp
        // afterwards leaves no room for new content.
        if (!installed.isEmpty()) {
            ASSERT_TRUE(writeFile(onVolume(installed), "installed"));
        }
        ASSERT_TRUE(volume->fillUp());
    }

    // Sorting by name makes the result comparable with fixed lists; ".filler" comes before "file"
    // because '.' sorts before letters.
    QStringList volumeFiles() const
    {
        return QDir(volume->folder())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                       QDir::Name);
    }

    QTemporaryDir dir;
    std::unique_ptr<PrivateTmpfs> volume;
};

// What lies at the target before the write, and what the write does with it.
enum class Earlier {
    None,
    Kept, // a write through a scratch file leaves it as it was
    RemovedFirst // a copy that keeps a file aside replaces what was there
};

struct FullVolumeCase
{
    const char *label;
    // %1 is replaced by source and %2 by the target on the volume.
    QString failure; // the task's own text, filled with source and target
    QString source; // the file named first in the text
    Earlier earlier;
    // Builds the task that writes to the target and adds any rollback entries it creates to the
    // given list.
    std::function<std::unique_ptr<TaskSpecification>(RollbackDataList *, const QString &target)>
        make;
};

TEST_F(FullVolumeTest, EachWriteNamesTheFullDiskAndLeavesTheTargetAsItWas)
{
    const QByteArray oldData = qvxrun::lines("old", 4000);
    const QByteArray newData = qvxrun::lines("new", 4000);
    // All sources lie outside the volume, so only the write to the target meets the full file
    // system.
    ASSERT_TRUE(writeFile(path("download"), newData));
    ASSERT_TRUE(writeFile(path("download._lzma2_"), qvxrun::packLzma2(newData)));
    ASSERT_TRUE(writeFile(path("download.gz"), qvxrun::packGzip(newData)));
    ASSERT_TRUE(writeFile(path("app_old"), oldData));
    ASSERT_TRUE(writeFile(path("app_patch_"), qvxrun::makePatch(oldData, newData)));

    const FullVolumeCase cases[] = {
        {"copy", "Could not copy '%1' to '%2'", path("download"), Earlier::Kept,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileCopyTaskSpecification>(records, path("download"), target,
                                                                nullptr, 1.0);
         }},
        {"copy that keeps the mode (a file kept aside)", "Could not copy '%1' to '%2'",
         path("download"), Earlier::RemovedFirst,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileCopyTaskSpecification>(records, path("download"), target,
                                                                nullptr, 1.0, true);
         }},
        {"lzma2 unpack", "Could not unpack '%1' to '%2'", path("download._lzma2_"), Earlier::Kept,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileUnpackTaskSpecification_lzma2>(
                 records, path("download._lzma2_"), target, nullptr, 1.0);
         }},
        {"gzip unpack", "Could not unzip '%1' to '%2'", path("download.gz"), Earlier::Kept,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileUnpackTaskSpecification_zip>(records, path("download.gz"),
                                                                      target, nullptr, 1.0);
         }},
        {"patch", "Could not patch '%1' to '%2'", path("app_old"), Earlier::Kept,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileTaskSpecification_patch>(
                 records, path("app_old"), path("app_patch_"), target, nullptr, 1.0);
         }},
        // Onto another file system a rename is a copy.
        {"rename", "Could not rename '%1' to '%2'", path("moved"), Earlier::None,
         [&](RollbackDataList *records, const QString &target) {
             return std::make_unique<FileRenameTaskSpecification>(path("moved"), target, records,
                                                                  nullptr, 1.0);
         }},
    };

    for (const FullVolumeCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Rewritten in every case, so the final check on "moved" holds even though only the rename
        // case reads it.
        ASSERT_TRUE(writeFile(path("moved"), newData));
        const QString target = onVolume("file");
        // Only the rename case uses Earlier::None, and its target starts out absent.
        prepareVolume(c.earlier == Earlier::None ? QString() : "file");

        RollbackDataList records;
        std::unique_ptr<TaskSpecification> task = c.make(&records, target);
        TaskEventLog log;
        log.watch(task.get(), "t");
        task->execute();
        // The task ends on its own after execute returns, so the test polls; ASSERT stops the
        // whole test if the task never ends.
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(*task); }));

        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Exactly one message is expected: the task's failure text with source and target filled
        // in, then the disk-full reason.
        EXPECT_EQ(log.filtered("t message"),
                  QStringList("t message " + c.failure.arg(c.source, target) + ": " + noSpace));
        // A write that failed must leave no rollback entries, or a later undo would act on a file
        // that was never written.
        EXPECT_TRUE(records.isEmpty());
        // No scratch file and no part of the new content: only what was there before.
        EXPECT_EQ(volumeFiles(),
                  c.earlier == Earlier::Kept ? QStringList({".filler", "file"})
                                             : QStringList(".filler"));
        // Only where the earlier file was left in place can its content still be checked; in the
        // RemovedFirst case it is gone.
        if (c.earlier == Earlier::Kept) {
            EXPECT_EQ(contentOf(target), QByteArray("installed"));
        }
        EXPECT_EQ(contentOf(path("moved")), newData) << "a failed move keeps its source";
    }
}

TEST_F(FullVolumeTest, UndoingAMoveOntoAFullDiskLeavesNoPartialFile)
{
    // The kept old file lies on another file system than its place in the bundle.
    const QByteArray oldData = qvxrun::lines("old", 4000);
    ASSERT_TRUE(writeFile(path("kept"), oldData));
    prepareVolume(QString());
    RollbackDataList records;
    // The undo moves the kept file back onto the full volume, and that move becomes a copy across
    // file systems.
    records.append(RollbackData(RollbackData::FILE_RENAME, onVolume("file"), path("kept")));
    // The rollback reports failure because the copy cannot finish.
    EXPECT_FALSE(records.rollback(nullptr));
    // Only the filler remains: the partly written file was removed.
    EXPECT_EQ(volumeFiles(), QStringList(".filler"));
    // The failed move leaves its source whole.
    EXPECT_EQ(contentOf(path("kept")), oldData);
}

// The installed file to be patched does not fit into the full download folder: the user learns
// that, not that the patcher found no base, and the bundle stays as it was.
TEST_F(FullVolumeTest, APatchBaseThatDoesNotFitNamesTheFullDisk)
{
    const QString rel = QStringLiteral("Resources/data.bin");
    const QByteArray oldData = qvxrun::lines("old", 4000);
    const QByteArray newData = qvxrun::lines("new", 4000);
    const QByteArray patch = qvxrun::makePatch(oldData, newData);
    Configuration config;
    // The install path is outside the volume, but the temp folder is on it, so the base copy made
    // for patching has to be written to the full disk.
    config.installPath = path("Contents") + "/";
    config.tempDir = volume->folder();
    const QString installed = path("Contents/") + rel;
    const QString baseCopy = onVolume(rel + "_old");
    ASSERT_TRUE(writeFile(installed, oldData));
    ASSERT_TRUE(writeFile(onVolume(rel + "_patch_"), patch));
    // About 8192 bytes stay free, so the patch file is already in place and the base copy can
    // start but cannot finish; the next assert confirms that it does not fit.
    ASSERT_TRUE(volume->fillLeaving(QStringLiteral(".filler"), 8192));
    ASSERT_LT(volume->freeSpace(), oldData.size());
    ReplaceEntry entry("mac", rel, qvxrun::sha512(newData), 0, rel, rel + "_patch_");
    // The patch file's hash is set as the download hash, so the file already on the volume matches
    // it.
    entry.m_downloadHash = qvxrun::sha512(patch);
    QList<ReplaceEntry> entries({entry});
    QList<DeleteEntry> deletes;

    FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 1.0);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));

    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    const QString failure
        = QString("l message Could not patch '%1' to '%2': ").arg(baseCopy, installed) + noSpace;
    // contains is used rather than equality, since the list task may log other messages too; on
    // failure, all messages are printed.
    EXPECT_TRUE(log.filtered("l message").contains(failure))
        << qPrintable(log.filtered("l message").join(" | "));
    EXPECT_EQ(contentOf(installed), oldData);
    // No partial base copy may stay in the download folder.
    EXPECT_FALSE(QFileInfo::exists(baseCopy));
}

} // namespace
