/*
 * Runs the lzma2 unpack, gzip unpack, patch and copy tasks on real files in a temporary folder and
 * checks what each one leaves behind. Each case writes a source file and puts an older target in
 * place. It then runs the task through the shared run helper and compares the final state, the
 * emitted messages, the rollback records and the folder listing. The makeTask helper picks the
 * lzma2 or gzip task from a Kind, so one case table covers both formats. Failure texts are
 * compared whole: the task's "Could not ..." prefix filled with source and target, then ": " and a
 * reason. Further tests cover unwritable targets, links, errno changing during logging, the
 * FileUnpackFunc_Zip restore and patch status codes.
 */
#include "errnochanginglog.h"
#include "faketasks.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "messagecapture.h"
#include "rollback.h"
#include "test_maintask_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace {

using qvxrun::makePatch;
using qvxrun::packGzip;
using qvxrun::packLzma2;

// Builds a fixed text of 50000 numbers that cycle through 0..976. Each number is followed by a
// newline when i % 7 == 0 and a space otherwise, so i = 0 gives "0\n" and i = 1 gives "1 ". The
// cases below expect its packed form cut to 200 or 1000 bytes to be incomplete.
QByteArray sampleContent()
{
    QByteArray data;
    for (int i = 0; i < 50000; ++i)
        data += QByteArray::number(i % 977) + (i % 7 ? ' ' : '\n');
    return data;
}

// Selects both the task that makeTask builds and the failure prefix the check expects ("unpack"
// for Lzma2, "unzip" for Gzip).
enum class Kind { Lzma2, Gzip };

// One row of the table in GoodAndCorruptSources. A null source writes no download, so the task
// meets a missing file. The content field is compared only when ok is true, and the reason only
// when it is false.
struct UnpackCase
{
    const char *label;
    Kind kind;
    std::function<QByteArray()> source; // null: no source file
    bool ok;
    QByteArray content; // of the target after success
    const char *reason; // after the failure text
};

class UnpackTaskTest : public ::testing::Test
{
protected:
    // Every path() below resolves inside this folder, and QTemporaryDir deletes it with its
    // contents when the fixture is destroyed.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString path(const QString &name) const { return dir.filePath(name); }

    // Any Kind other than Lzma2 builds the zip task. Records may be null; the second test passes
    // nullptr to check that success without a list still finishes.
    static std::unique_ptr<SlowFileOpSpecification>
    makeTask(Kind kind, RollbackDataList *records, const QString &source, const QString &target)
    {
        if (kind == Kind::Lzma2)
            return std::make_unique<FileUnpackTaskSpecification_lzma2>(records, source, target,
                                                                       nullptr, 0.8);
        return std::make_unique<FileUnpackTaskSpecification_zip>(records, source, target, nullptr,
                                                                 0.8);
    }

    // Runs the task to its end; returns its messages.
    static QStringList run(SlowFileOpSpecification &task)
    {
        TaskEventLog log;
        // Tags the task "t". filtered("t message") then keeps only its message events, which is
        // why every expected text starts with "t message ".
        log.watch(&task, "t");
        task.execute();
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void. A timeout is recorded and the messages gathered so far are still
        // returned.
        EXPECT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        return log.filtered("t message");
    }

    QTemporaryDir dir;
};

TEST_F(UnpackTaskTest, GoodAndCorruptSources)
{
    const QByteArray content = sampleContent();
    // XOR with a nonzero value always changes the byte fromEnd places before the end. A gzip
    // stream ends with a 4-byte CRC-32 and a 4-byte length, so fromEnd = 8 hits the first CRC
    // byte. The data still inflates, but its check fails.
    const auto corruptCrc = [](QByteArray data, int fromEnd) {
        data[data.size() - fromEnd] = char(data[data.size() - fromEnd] ^ 0x5a);
        return data;
    };
    // Reasons come from three places: the engine's own finding for lzma2, zlib's text for gzip,
    // and the system's error text for a missing source.
    const UnpackCase cases[] = {
        {"lzma2", Kind::Lzma2, [&]() { return packLzma2(content); }, true, content, nullptr},
        {"lzma2 empty file", Kind::Lzma2, []() { return packLzma2({}); }, true, QByteArray(),
         nullptr},
        {"lzma2 wrong checksum",
         Kind::Lzma2,
         [&]() {
             QByteArray c = packLzma2(content);
             c[5] = char(c[5] ^ 0x01); // inside the varint of the checksum
             return c;
         },
         false,
         {},
         "the packed file is damaged or incomplete"},
        {"lzma2 truncated",
         Kind::Lzma2,
         [&]() { return packLzma2(content).left(200); },
         false,
         {},
         "the packed file is damaged or incomplete"},
        {"lzma2 not a container",
         Kind::Lzma2,
         []() { return QByteArray("plain"); },
         false,
         {},
         "the packed file is damaged or incomplete"},
        {"lzma2 missing source", Kind::Lzma2, nullptr, false, {}, "No such file or directory"},
        {"gzip", Kind::Gzip, [&]() { return packGzip(content); }, true, content, nullptr},
        {"gzip empty", Kind::Gzip, []() { return packGzip({}); }, true, QByteArray(), nullptr},
        {"gzip wrong data check",
         Kind::Gzip,
         [&]() { return corruptCrc(packGzip(content), 8); },
         false,
         {},
         "damaged gzip data (incorrect data check)"},
        {"gzip truncated",
         Kind::Gzip,
         [&]() { return packGzip(content).left(1000); },
         false,
         {},
         "damaged gzip data (unexpected end of file)"},
        {"gzip missing source", Kind::Gzip, nullptr, false, {}, "No such file or directory"},
        // zlib passes data that is not gzip through unchanged.
        {"gzip plain data", Kind::Gzip, []() { return QByteArray("as is\n"); }, true,
         QByteArray("as is\n"), nullptr},
    };

    for (const UnpackCase &c : cases) {
        SCOPED_TRACE(c.label);
        // The same two names are reused each round, so both are removed first. A case with a null
        // source then truly sees no file, and no earlier result survives.
        const QString source = path("download");
        const QString target = path("bundle/file");
        QFile::remove(source);
        QFile::remove(target);
        ASSERT_TRUE(QDir().mkpath(path("bundle")));
        if (c.source) {
            const QByteArray bytes = c.source();
            // Every packer output here, even for empty content, holds some bytes; an empty result
            // would mean the case table itself went wrong.
            ASSERT_FALSE(bytes.isEmpty());
            ASSERT_TRUE(writeFile(source, bytes));
        }
        // An earlier version of the file is in place.
        ASSERT_TRUE(writeFile(target, "installed"));

        // A fresh list each round, so the count of one below belongs to this case alone.
        RollbackDataList records;
        auto task = makeTask(c.kind, &records, source, target);
        const QStringList messages = run(*task);
        // Only plain files are listed, so the bundle folder must hold exactly the target. Anything
        // the task wrote beside it during a success or a failure would add a second name.
        const QStringList files = QDir(path("bundle")).entryList(QDir::Files);
        EXPECT_EQ(files, QStringList({"file"})) << "no scratch file may remain";
        if (c.ok) {
            EXPECT_EQ(task->state, int(TaskSpecification::Finished));
            EXPECT_TRUE(messages.isEmpty());
            EXPECT_EQ(contentOf(target), c.content);
            // Exactly one FILE_CREATE record for the target, even though a file was already in
            // place before the task ran.
            ASSERT_EQ(records.size(), 1);
            EXPECT_EQ(records[0].op, int(RollbackData::FILE_CREATE));
            EXPECT_EQ(records[0].path, target);
        } else {
            // For example, the lzma2 truncated case expects "t message Could not unpack '<source>'
            // to '<target>': the packed file is damaged or incomplete", with %1 and %2 filled by
            // arg().
            const QString text = c.kind == Kind::Lzma2 ? "t message Could not unpack '%1' to '%2': "
                                                       : "t message Could not unzip '%1' to '%2': ";
            EXPECT_EQ(task->state, int(TaskSpecification::Failed));
            EXPECT_EQ(messages, QStringList({text.arg(source, target) + c.reason}));
            // A failure records nothing to roll back, which matches the target still holding
            // "installed".
            EXPECT_TRUE(records.isEmpty());
            // A failed restore never touches what was there before.
            EXPECT_EQ(contentOf(target), QByteArray("installed"));
        }
    }
}

TEST_F(UnpackTaskTest, TargetThatCannotBeWrittenFailsAndNothingIsRecordedWithoutAList)
{
    const QByteArray content = sampleContent();
    // Both sources hold the same content, so each pass of the loop expects the same "out" bytes.
    ASSERT_TRUE(writeFile(path("c_lzma2_"), packLzma2(content)));
    ASSERT_TRUE(writeFile(path("c.gz"), packGzip(content)));
    for (Kind kind : {Kind::Lzma2, Kind::Gzip}) {
        const QString source = path(kind == Kind::Lzma2 ? "c_lzma2_" : "c.gz");
        SCOPED_TRACE(source.toStdString());

        // The parent folders do not exist. The check below requires the task to fail without
        // creating any of them.
        auto missingFolder = makeTask(kind, nullptr, source, path("no/such/folder/file"));
        run(*missingFolder);
        EXPECT_EQ(missingFolder->state, int(TaskSpecification::Failed));
        EXPECT_FALSE(QFileInfo::exists(path("no")));

        // A folder in the target's place stays a folder.
        ASSERT_TRUE(QDir().mkpath(path("folder")));
        // The target is an existing directory. The task must fail, leave it a directory, and leave
        // no "folder_part_" scratch file beside it.
        auto folder = makeTask(kind, nullptr, source, path("folder"));
        run(*folder);
        EXPECT_EQ(folder->state, int(TaskSpecification::Failed));
        EXPECT_TRUE(QFileInfo(path("folder")).isDir());
        EXPECT_FALSE(QFileInfo::exists(path("folder_part_")));

        // Without a rollback list a success records nothing and still finishes.
        auto unrecorded = makeTask(kind, nullptr, source, path("out"));
        run(*unrecorded);
        EXPECT_EQ(unrecorded->state, int(TaskSpecification::Finished));
        EXPECT_EQ(contentOf(path("out")), content);
        // Removed so that the Gzip pass starts without an existing "out".
        QFile::remove(path("out"));
    }
}

TEST_F(UnpackTaskTest, ReplacedFileKeepsItsModeAndLinksAreWrittenThrough)
{
    ASSERT_TRUE(writeFile(path("new.gz"), packGzip("#!/bin/sh\n")));
    ASSERT_TRUE(writeFile(path("real"), "old"));
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser
        | QFile::WriteUser | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup;
    ASSERT_TRUE(QFile::setPermissions(path("real"), mode));
    ASSERT_TRUE(QFile::link(path("real"), path("link")));

    // The target is the link. The checks require the link to stay a link, while the new bytes and
    // the old mode end up on the file it points to.
    FileUnpackTaskSpecification_zip task(nullptr, path("new.gz"), path("link"), nullptr, 1.0);
    run(task);
    EXPECT_EQ(task.state, int(TaskSpecification::Finished));
    EXPECT_TRUE(QFileInfo(path("link")).isSymLink());
    EXPECT_EQ(contentOf(path("real")), QByteArray("#!/bin/sh\n"));
    EXPECT_EQ(QFile::permissions(path("real")), mode);
}

// One row of the reason test. make builds the task once the target is known, because full-disk
// cases put the target on the small volume rather than in the bundle folder.
struct ReasonCase
{
    const char *label;
    const char *failure; // the task's own text, filled with source and target
    // Fills %1 of the failure text; %2 is always the target.
    QString source; // named first in the text
    bool fullDisk; // the target lies on a full file system
    std::function<std::unique_ptr<TaskSpecification>(const QString &target)> make;
    const char *reason;
};

// The engine logs a line on its way out of a failure, and a log line may change errno (formatting
// its local time does, with TZ naming a zone that does not exist): the reason is still the one
// of the call that failed, or the engine's own finding.
TEST_F(UnpackTaskTest, ReasonIsTheRealOneWhateverHappensToErrnoOnTheWayOut)
{
    const QByteArray content = sampleContent();
    QByteArray damaged = packLzma2(content);
    damaged[5] = char(damaged[5] ^ 0x01); // inside the varint of the checksum
    // The base differs from content only in its first three bytes. The patch from it to content
    // applies to app_old but not to other_old, whose checksum does not match.
    QByteArray oldData = content;
    oldData.replace(0, 3, "old");
    ASSERT_TRUE(writeFile(path("c_lzma2_"), packLzma2(content)));
    ASSERT_TRUE(writeFile(path("damaged_lzma2_"), damaged));
    ASSERT_TRUE(writeFile(path("plain_lzma2_"), "plain"));
    ASSERT_TRUE(writeFile(path("c.gz"), packGzip(content)));
    ASSERT_TRUE(writeFile(path("cut.gz"), packGzip(content).left(1000)));
    ASSERT_TRUE(writeFile(path("app_old"), oldData));
    ASSERT_TRUE(writeFile(path("other_old"), "another base"));
    ASSERT_TRUE(writeFile(path("app_patch_"), makePatch(oldData, content)));
    ASSERT_TRUE(writeFile(path("plain"), content));

    // Returns a factory for each source name. The inner closure captures this for path() and the
    // literal's pointer, which stays valid for the whole test.
    const auto unpack = [this](const char *source) {
        return [this, source](const QString &target) -> std::unique_ptr<TaskSpecification> {
            return std::make_unique<FileUnpackTaskSpecification_lzma2>(nullptr, path(source),
                                                                       target, nullptr, 1.0);
        };
    };
    const auto unzip = [this](const char *source) {
        return [this, source](const QString &target) -> std::unique_ptr<TaskSpecification> {
            return std::make_unique<FileUnpackTaskSpecification_zip>(nullptr, path(source), target,
                                                                     nullptr, 1.0);
        };
    };
    // Varies only the base; every patch case reads the same app_patch_.
    const auto patchOf = [this](const char *base) {
        return [this, base](const QString &target) -> std::unique_ptr<TaskSpecification> {
            return std::make_unique<FileTaskSpecification_patch>(
                nullptr, path(base), path("app_patch_"), target, nullptr, 1.0);
        };
    };
    const auto copyOf = [this](const char *source) {
        return [this, source](const QString &target) -> std::unique_ptr<TaskSpecification> {
            return std::make_unique<FileCopyTaskSpecification>(nullptr, path(source), target,
                                                               nullptr, 1.0);
        };
    };
    const char *unpackText = "Could not unpack '%1' to '%2'";
    const char *unzipText = "Could not unzip '%1' to '%2'";
    const char *patchText = "Could not patch '%1' to '%2'";
    // none_lzma2_ and none_old are never written, so those cases fail with the system's text for a
    // missing file.
    const ReasonCase cases[] = {
        {"lzma2 damaged", unpackText, path("damaged_lzma2_"), false, unpack("damaged_lzma2_"),
         "the packed file is damaged or incomplete"},
        {"lzma2 not a container", unpackText, path("plain_lzma2_"), false, unpack("plain_lzma2_"),
         "the packed file is damaged or incomplete"},
        {"lzma2 source missing", unpackText, path("none_lzma2_"), false, unpack("none_lzma2_"),
         "No such file or directory"},
        {"lzma2 full disk", unpackText, path("c_lzma2_"), true, unpack("c_lzma2_"),
         "No space left on device"},
        {"gzip cut short", unzipText, path("cut.gz"), false, unzip("cut.gz"),
         "damaged gzip data (unexpected end of file)"},
        {"gzip full disk", unzipText, path("c.gz"), true, unzip("c.gz"), "No space left on device"},
        {"patch for another base", patchText, path("other_old"), false, patchOf("other_old"),
         "the patch does not fit this file (checksum mismatch)"},
        {"patch base missing", patchText, path("none_old"), false, patchOf("none_old"),
         "No such file or directory"},
        {"patch full disk", patchText, path("app_old"), true, patchOf("app_old"),
         "No space left on device"},
        {"copy full disk", "Could not copy '%1' to '%2'", path("plain"), true, copyOf("plain"),
         "No space left on device"},
    };

    // A 256k private tmpfs for the full-disk cases. When it cannot be mounted, those cases are
    // skipped rather than failed.
    PrivateTmpfs volume(path("volume"), "256k");
    for (const ReasonCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.fullDisk && !volume.mounted())
            continue; // needs root on Linux
        const QString target = c.fullDisk ? volume.folder() + "/file" : path("bundle/file");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        QFile::remove(target);
        if (c.fullDisk) {
            // Leaves the volume without free space. Each full-disk round ends by removing .filler
            // from the volume folder, so the next such case starts from a freed volume and fills
            // it again.
            ASSERT_TRUE(volume.fillUp());
        }

        // Constructed before the task starts and kept until the round ends, so it is in place for
        // every line logged while the task fails.
        ErrnoChangingLog log;
        std::unique_ptr<TaskSpecification> task = c.make(target);
        TaskEventLog events;
        events.watch(task.get(), "t");
        task->execute();
        // ASSERT, so a task that never ends stops the test instead of running on into the next
        // round.
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(*task); }));
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Exactly one message per case, with the reason of the failing call, not whatever errno
        // holds after logging.
        EXPECT_EQ(
            events.filtered("t message"),
            QStringList("t message " + QString(c.failure).arg(c.source, target) + ": " + c.reason));
        if (c.fullDisk) {
            QFile::remove(volume.folder() + "/.filler");
        }
    }
}

TEST(UnpackFuncTest, GzipRestoreWritesWhereItIsTold)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("a.gz"), packGzip("abc")));
    // run() reports success as a bool, and the output is written to exactly the path it was given.
    EXPECT_TRUE(FileUnpackFunc_Zip(dir.filePath("a.gz"), dir.filePath("out")).run());
    EXPECT_EQ(contentOf(dir.filePath("out")), QByteArray("abc"));
    // A missing source leaves no empty file behind.
    EXPECT_FALSE(FileUnpackFunc_Zip(dir.filePath("none.gz"), dir.filePath("out2")).run());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out2")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("out2_part_")));
}

// A link put at the scratch name before the restore must not make it write wherever the link
// points: the restore makes its scratch file anew.
TEST(UnpackFuncTest, GzipRestoreNeverWritesThroughALink)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("a.gz"), packGzip("abc")));
    ASSERT_TRUE(writeFile(dir.filePath("elsewhere"), "not ours"));
    // One link points at an existing file and one at a name that does not exist yet. The restore
    // must go through neither.
    const struct
    {
        const char *label;
        QString pointsTo;
    } cases[] = {
        {"to a file", dir.filePath("elsewhere")},
        {"to nothing yet", dir.filePath("made_through_the_link")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString target = dir.filePath("scratch");
        QFile::remove(target);
        // Creates target + "_part_" as a link to c.pointsTo, at the name the restore uses for its
        // scratch file.
        ASSERT_TRUE(QFile::link(c.pointsTo, target + "_part_"));
        EXPECT_TRUE(FileUnpackFunc_Zip(dir.filePath("a.gz"), target).run());
        EXPECT_EQ(contentOf(target), QByteArray("abc"));
        // After success the scratch name is no longer a link, the file it pointed to is unchanged,
        // and the dangling target was never created.
        EXPECT_FALSE(QFileInfo(target + "_part_").isSymLink());
        EXPECT_EQ(contentOf(dir.filePath("elsewhere")), QByteArray("not ours"));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("made_through_the_link")));
    }
}

// One row of the patch test. The status is matched against the "ApplyEnsemblePatch status = %1"
// log line, and logLine names the one extra line that status must add.
struct PatchCase
{
    const char *label;
    bool baseExists;
    std::function<QByteArray(const QByteArray &oldData, const QByteArray &newData)> patch;
    int status;
    const char *logLine; // the extra line for the status, or null
    const char *reason; // after the failure text
};

TEST_F(UnpackTaskTest, PatchResultsAndTheirLogLines)
{
    const QByteArray oldData = sampleContent();
    QByteArray newData = oldData;
    // Edits at two places, an insertion at 1000 and a 10-byte replacement at 30000, so the patch
    // carries real differences.
    newData.insert(1000, "inserted text");
    newData.replace(30000, 10, "changed!!!");
    // Overwrites one byte of a copy of the patch. The table pairs byte 0 set to 0 with "not a
    // patch" (status 5) and byte 4 set to 1 with "unknown version" (status 6).
    const auto header = [](QByteArray p, int at, char value) {
        p[at] = value;
        return p;
    };
    const PatchCase cases[] = {
        {"applies", true, makePatch, 1, nullptr, nullptr},
        {"other base", true,
         [](const QByteArray &, const QByteArray &n) { return makePatch("another base", n); }, 8,
         nullptr, "the patch does not fit this file (checksum mismatch)"},
        {"missing base", false, makePatch, 4, nullptr, "No such file or directory"},
        {"not a patch", true,
         [&](const QByteArray &o, const QByteArray &n) { return header(makePatch(o, n), 0, 0); }, 5,
         "Not a quorpatch patch", "not a patch file"},
        {"other version", true,
         [&](const QByteArray &o, const QByteArray &n) { return header(makePatch(o, n), 4, 1); }, 6,
         "Wrong version patch", "the patch has an unknown version"},
        {"header only", true,
         [&](const QByteArray &o, const QByteArray &n) { return makePatch(o, n).left(8); }, 7,
         "Corrupt patch", "the patch is damaged"},
        {"payload cut short", true,
         [&](const QByteArray &o, const QByteArray &n) {
             // Drops the last 20 bytes. The header stays whole, but the decoder fails (status 20).
             const QByteArray p = makePatch(o, n);
             return p.left(p.size() - 20);
         },
         20, "Stream error (likely out of memory or disk space)",
         "the patch data could not be decoded (status 20)"},
    };
    for (const PatchCase &c : cases) {
        SCOPED_TRACE(c.label);
        const QString base = path("app_old");
        const QString patch = path("app_patch_");
        const QString target = path("bundle/app");
        QFile::remove(base);
        // The target is reset every round, and the base is removed and written again only when the
        // case wants it, so a missing-base case really lacks it.
        ASSERT_TRUE(writeFile(target, "installed"));
        if (c.baseExists) {
            ASSERT_TRUE(writeFile(base, oldData));
        }
        const QByteArray patchBytes = c.patch(oldData, newData);
        ASSERT_FALSE(patchBytes.isEmpty());
        ASSERT_TRUE(writeFile(patch, patchBytes));

        // Collects the log lines written during this round only, which is what the status and
        // extra-line checks read.
        MessageCapture capture;
        RollbackDataList records;
        FileTaskSpecification_patch task(&records, base, patch, target, nullptr, 0.8);
        const QStringList messages = run(task);
        EXPECT_TRUE(capture.contains(QString("ApplyEnsemblePatch status = %1").arg(c.status)));
        // Each of the four lines must appear only when it is the case's logLine. For "applies" and
        // "other base" logLine is null, so none may appear.
        for (const char *line : {"Not a quorpatch patch", "Wrong version patch", "Corrupt patch",
                                 "Stream error (likely out of memory or disk space)"})
            EXPECT_EQ(capture.contains(line), c.logLine && QString(line) == c.logLine) << line;
        EXPECT_EQ(QDir(path("bundle")).entryList(QDir::Files), QStringList({"app"}));
        // Status 1 is the only one treated as success. Every other status must fail, keep
        // "installed" and record nothing.
        if (c.status == 1) {
            EXPECT_EQ(task.state, int(TaskSpecification::Finished));
            EXPECT_TRUE(messages.isEmpty());
            EXPECT_EQ(contentOf(target), newData);
            EXPECT_EQ(records.size(), 1);
        } else {
            EXPECT_EQ(task.state, int(TaskSpecification::Failed));
            EXPECT_EQ(messages,
                      QStringList({QString("t message Could not patch '%1' to '%2': %3")
                                       .arg(base, target, c.reason)}));
            EXPECT_EQ(contentOf(target), QByteArray("installed"));
            EXPECT_TRUE(records.isEmpty());
        }
        // The base is only read.
        if (c.baseExists) {
            EXPECT_EQ(contentOf(base), oldData);
        }
    }
}

} // namespace
