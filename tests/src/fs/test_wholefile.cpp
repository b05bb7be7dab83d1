// The scratch file that a new content is written under before it replaces its target: what
// another user left at the scratch name is removed, never written through.
#include "filecopyfunc.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "fs/filecontent.h"
#include "fs/wholefile.h"
#include "test_maintask_support.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Plant { NothingPlanted, SymLink, DanglingLink, HardLink, PlainFile };

const QByteArray theirs("someone else's file\n");
const QByteArray newContent = qvxrun::lines("new content");

// Where a whole write of target puts its scratch file: beside the file a link there leads to.
QString scratchOf(const QString &target)
{
    return WholeFile::scratchPathOf(WholeFile::destinationOf(target));
}

FileModes::Whole newFileMode()
{
    FileModes::Whole whenNew;
    whenNew.mode = FileModes::modeOf(FileModes::newFile);
    return whenNew;
}

// A file of the bundle, written whole as the tasks write one.
bool writeBundleFile(const QString &target, const ScratchFiller &fill, QString *reason,
                     FileIdentity *written = nullptr)
{
    WholeFile file(target, WholeFile::ReplaceThroughLink, newFileMode());
    file.makeNewProgramsExecutable();
    return file.writeThroughDescriptor(fill, reason, written);
}

// The whole file of target, written by a writer that is given only the scratch name.
bool writeByName(const QString &target, const std::function<bool(const QString &scratch)> &write)
{
    WholeFile file(target, WholeFile::ReplaceThroughLink, newFileMode());
    return file.writeByName([&](const QString &scratch, QString *) { return write(scratch); },
                            nullptr);
}

class ScratchFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(target, "old content"));
        ASSERT_TRUE(writeFile(source, newContent));
        ASSERT_TRUE(writeFile(packed, qvxrun::packLzma2(newContent)));
    }

    // Puts what the plant names at the scratch name of target; outside gets their bytes.
    bool plantAtScratch(Plant plant)
    {
        const QByteArray scratch = QFile::encodeName(scratchOf(target));
        QFile::remove(outside);
        QFile::remove(missing);
        if (plant != PlainFile && !writeFile(outside, theirs))
            return false;
        switch (plant) {
        case NothingPlanted:
            return true;
        case SymLink:
            return ::symlink(QFile::encodeName(outside).constData(), scratch.constData()) == 0;
        case DanglingLink:
            return ::symlink(QFile::encodeName(missing).constData(), scratch.constData()) == 0;
        case HardLink:
            return ::link(QFile::encodeName(outside).constData(), scratch.constData()) == 0;
        case PlainFile:
            return writeFile(scratchOf(target), theirs);
        }
        return false;
    }

    QTemporaryDir dir;
    const QString target = dir.filePath("Resources/file.txt");
    const QString source = dir.filePath("download/file.txt");
    const QString packed = dir.filePath("download/file.txt._lzma2_");
    const QString outside = dir.filePath("elsewhere/outside.txt");
    const QString missing = dir.filePath("elsewhere/created.txt");
};

TEST_F(ScratchFileTest, WhatLiesAtTheScratchNameIsReplacedNotFollowed)
{
    const struct
    {
        const char *name;
        std::function<bool(const QString &source, const QString &packed, const QString &target)>
            write;
    } writers[] = {
        {"copy",
         [](const QString &from, const QString &, const QString &to) {
             return FileCopyFunc(from, to).run();
         }},
        {"unpack",
         [](const QString &, const QString &from, const QString &to) {
             return FileUnpackFunc_lzma2(from, to).run();
         }},
    };
    for (const auto &writer : writers) {
        for (const Plant plant : {NothingPlanted, SymLink, DanglingLink, HardLink, PlainFile}) {
            SCOPED_TRACE(QString("%1, plant %2").arg(writer.name).arg(int(plant)).toStdString());
            ASSERT_TRUE(writeFile(target, "old content"));
            ASSERT_TRUE(plantAtScratch(plant));

            EXPECT_TRUE(writer.write(source, packed, target));
            EXPECT_EQ(contentOf(target), newContent);
            EXPECT_FALSE(QFileInfo(target).isSymLink());
            EXPECT_FALSE(QFileInfo::exists(scratchOf(target)));
            EXPECT_FALSE(QFileInfo(scratchOf(target)).isSymLink());
            if (plant != PlainFile) {
                EXPECT_EQ(contentOf(outside), theirs);
            }
            EXPECT_FALSE(QFileInfo::exists(missing));
        }
    }
}

// Should a link or a second name take the scratch file's place while the content is written,
// it is not moved over the target, nor is anything written through it.
TEST_F(ScratchFileTest, ALinkSwappedInWhileWritingIsNotInstalled)
{
    const auto swap = [this](const QString &scratch, bool hard) {
        QFile::remove(scratch);
        const QByteArray from = QFile::encodeName(outside);
        const QByteArray to = QFile::encodeName(scratch);
        return (hard ? ::link(from.constData(), to.constData())
                     : ::symlink(from.constData(), to.constData()))
            == 0;
    };
    const struct
    {
        const char *name;
        std::function<bool(const QString &target, bool hard)> write;
    } cases[] = {
        {"copy through the descriptor",
         [&](const QString &to, bool hard) {
             return writeBundleFile(to, ScratchFiller([&](int fd, QString *why) {
                                        return swap(scratchOf(to), hard)
                                            && copyContent(source, fd, why);
                                    }),
                                    nullptr);
         }},
        {"bytes through the descriptor",
         [&](const QString &to, bool hard) {
             return writeBundleFile(to, ScratchFiller([&](int fd, QString *why) {
                                        return swap(scratchOf(to), hard)
                                            && writeContent(newContent, fd, why);
                                    }),
                                    nullptr);
         }},
        {"gzip restore through the descriptor",
         [&](const QString &to, bool hard) {
             // zlib passes a source that is not gzip through as it is.
             return writeBundleFile(to, ScratchFiller([&](int fd, QString *why) {
                                        return swap(scratchOf(to), hard)
                                            && FileUnpackFunc_Zip::unpackInto(fd, source, why);
                                    }),
                                    nullptr);
         }},
        {"a writer that opens its name",
         [&](const QString &to, bool hard) {
             return writeByName(to, [&](const QString &scratch) { return swap(scratch, hard); });
         }},
    };
    for (const auto &c : cases) {
        for (const bool hard : {false, true}) {
            SCOPED_TRACE(
                QString("%1, %2").arg(c.name, hard ? "hard link" : "symbolic link").toStdString());
            ASSERT_TRUE(writeFile(target, "old content"));
            ASSERT_TRUE(writeFile(outside, theirs));
            EXPECT_FALSE(c.write(target, hard));
            EXPECT_EQ(contentOf(target), QByteArray("old content"));
            EXPECT_FALSE(QFileInfo(target).isSymLink());
            EXPECT_EQ(contentOf(outside), theirs);
            EXPECT_FALSE(QFileInfo(scratchOf(target)).isSymLink());
        }
    }
}

// A refused or failed write says why, in the system's words where the system refused.
TEST_F(ScratchFileTest, AFailedWriteNamesItsReason)
{
    const struct
    {
        const char *name;
        ScratchFiller fill;
        QString reason;
    } cases[] = {
        {"the scratch name taken by a second name",
         [&](int fd, QString *why) {
             const QByteArray scratch = QFile::encodeName(scratchOf(target));
             return ::unlink(scratch.constData()) == 0
                 && ::link(QFile::encodeName(outside).constData(), scratch.constData()) == 0
                 && writeContent(newContent, fd, why);
         },
         QString("another file took the scratch file's place while it was written")},
        {"a write that the system refuses",
         [](int, QString *why) { return writeContent(newContent, -1, why); },
         QString("Bad file descriptor")},
        {"a source that cannot be read",
         [&](int fd, QString *why) { return copyContent(missing, fd, why); },
         QString("No such file or directory")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(target, "old content"));
        ASSERT_TRUE(writeFile(outside, theirs));
        QString reason;
        EXPECT_FALSE(writeBundleFile(target, c.fill, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(contentOf(target), QByteArray("old content"));
        EXPECT_EQ(contentOf(outside), theirs);
    }
}

// A target that did not exist when the write started is new: a file that takes its name in the
// meantime keeps it. A target that existed is replaced as before.
TEST_F(ScratchFileTest, ANewFileNeverReplacesWhatTookItsName)
{
    const QString fresh = dir.filePath("Resources/a_new");
    const struct
    {
        const char *name;
        bool existed;
        bool ok;
        QByteArray after;
    } cases[] = {
        {"new, the name taken meanwhile", false, false, theirs},
        {"there before, replaced meanwhile", true, true, newContent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(fresh);
        if (c.existed) {
            ASSERT_TRUE(writeFile(fresh, "old content"));
        }
        setScratchMoveHook([&](const QString &destination) {
            if (destination == fresh) {
                QFile::remove(fresh);
                writeFile(fresh, theirs);
            }
        });
        QString reason;
        FileIdentity written;
        const bool ok = writeBundleFile(fresh, ScratchFiller([&](int fd, QString *why) {
                                            return copyContent(source, fd, why);
                                        }),
                                        &reason, &written);
        setScratchMoveHook({});
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(contentOf(fresh), c.after);
        EXPECT_FALSE(QFileInfo::exists(scratchOf(fresh)));
        if (!c.ok) {
            EXPECT_EQ(reason, "File exists");
        }
    }
}

// The object every whole write goes through: until commit the target is as it was, dropped it
// leaves nothing, and the file has its mode and its bytes before it takes the name.
TEST_F(ScratchFileTest, TheWholeFileAppearsOnlyAtCommitAndDroppedLeavesNothing)
{
    FileModes::Whole whole;
    whole.mode = 0640;
    {
        WholeFile file(target, WholeFile::Replace, whole);
        ASSERT_TRUE(file.open(nullptr));
        ASSERT_TRUE(writeContent(newContent, file.fd(), nullptr));
        EXPECT_TRUE(QFileInfo::exists(scratchOf(target)));
        EXPECT_EQ(contentOf(target), QByteArray("old content"));
    }
    EXPECT_FALSE(QFileInfo::exists(scratchOf(target)));
    EXPECT_EQ(contentOf(target), QByteArray("old content"));

    // A link at the target is what a plain replace replaces: not the file it leads to.
    ASSERT_TRUE(QFile::remove(target));
    ASSERT_TRUE(writeFile(outside, theirs));
    ASSERT_TRUE(QFile::link(outside, target));
    mode_t modeAtMove = 0;
    QByteArray bytesAtMove;
    setScratchMoveHook([&](const QString &destination) {
        struct stat info;
        if (::lstat(QFile::encodeName(WholeFile::scratchPathOf(destination)).constData(), &info)
            == 0)
            modeAtMove = info.st_mode & 07777;
        bytesAtMove = contentOf(WholeFile::scratchPathOf(destination));
    });
    WholeFile file(target, WholeFile::Replace, whole);
    ASSERT_TRUE(file.open(nullptr));
    ASSERT_TRUE(writeContent(newContent, file.fd(), nullptr));
    QString reason;
    EXPECT_TRUE(file.commit(&reason)) << qPrintable(reason);
    setScratchMoveHook({});
    EXPECT_EQ(modeAtMove, mode_t(0640));
    EXPECT_EQ(bytesAtMove, newContent);
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(contentOf(target), newContent);
    EXPECT_EQ(contentOf(outside), theirs);
    EXPECT_FALSE(QFileInfo::exists(scratchOf(target)));
}

// Opened again, the object starts over: the first scratch file and its descriptor do not stay.
TEST_F(ScratchFileTest, OpenedTwiceLeavesNothingOfTheFirstOpen)
{
    FileModes::Whole whole;
    whole.mode = 0644;
    int first = -1;
    {
        WholeFile file(target, WholeFile::Replace, whole);
        ASSERT_TRUE(file.open(nullptr));
        first = file.fd();
        const QString firstScratch = file.scratchPath();
        ASSERT_TRUE(file.open(nullptr));
        if (file.fd() != first) {
            EXPECT_EQ(::fcntl(first, F_GETFD), -1);
        }
        EXPECT_TRUE(firstScratch == file.scratchPath() || !QFileInfo::exists(firstScratch));
    }
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
    EXPECT_EQ(QDir(QFileInfo(target).path()).entryList(QDir::Files), QStringList {"file.txt"});
    EXPECT_EQ(contentOf(target), QByteArray("old content"));
}

// Opened again, the mode is chosen again from what lies at the target then: the first open's
// choice (the replaced file's mode, a new program's) does not stay.
TEST_F(ScratchFileTest, OpenedAgainChoosesTheModeAnew)
{
    const struct
    {
        const char *name;
        bool targetAtFirstOpen;
        QByteArray firstContent; // sealed before the second open; empty: not written
    } cases[] = {
        {"replaced file gone", true, QByteArray()},
        {"program sealed, then data", false, QByteArray("#!/bin/sh\necho hi\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(target);
        if (c.targetAtFirstOpen) {
            ASSERT_TRUE(writeFile(target, "old content", 0600));
        }
        WholeFile file(target, WholeFile::ReplaceThroughLink, newFileMode());
        file.makeNewProgramsExecutable();
        ASSERT_TRUE(file.open(nullptr));
        if (!c.firstContent.isEmpty()) {
            ASSERT_TRUE(writeContent(c.firstContent, file.fd(), nullptr));
            ASSERT_TRUE(file.seal(nullptr));
        }
        QFile::remove(target);
        ASSERT_TRUE(file.open(nullptr));
        ASSERT_TRUE(writeContent(newContent, file.fd(), nullptr));
        QString reason;
        ASSERT_TRUE(file.commit(&reason)) << qPrintable(reason);
        struct stat info;
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, FileModes::modeOf(FileModes::newFile));
        EXPECT_EQ(contentOf(target), newContent);
    }
}

// A write through a link goes to the end of its chain: relative texts are taken from the folder
// of the link that holds them, links on the way (a linked folder too) are followed. A link that
// leads nowhere, dangling or round a loop, is written over itself; so is a plain name, whatever
// its folders are.
TEST(WholeFileDestination, TheEndOfTheLinkChainOrTheNameItself)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(writeFile(root + "/real/lib.dylib", "library"));
    ASSERT_TRUE(QDir().mkpath(root + "/app/Frameworks"));
    const auto link = [&](const char *text, const QString &at) {
        return ::symlink(text, QFile::encodeName(root + at).constData()) == 0;
    };
    ASSERT_TRUE(link("../../real/lib.dylib", "/app/Frameworks/lib.dylib"));
    ASSERT_TRUE(link("Frameworks/lib.dylib", "/app/current.dylib"));
    ASSERT_TRUE(link("../real", "/app/Shared"));
    ASSERT_TRUE(link("./lib.dylib", "/real/again.dylib"));
    ASSERT_TRUE(link("missing.dylib", "/app/dangling.dylib"));
    ASSERT_TRUE(link("loop2", "/app/loop1"));
    ASSERT_TRUE(link("loop1", "/app/loop2"));

    const struct
    {
        const char *target;
        const char *destination;
    } cases[] = {
        {"/app/Frameworks/lib.dylib", "/real/lib.dylib"},
        {"/app/current.dylib", "/real/lib.dylib"},
        {"/app/Shared/again.dylib", "/real/lib.dylib"},
        {"/app/Shared/lib.dylib", "/app/Shared/lib.dylib"},
        {"/app/dangling.dylib", "/app/dangling.dylib"},
        {"/app/loop1", "/app/loop1"},
        {"/app/none.dylib", "/app/none.dylib"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(WholeFile::destinationOf(root + c.target), root + c.destination);
    }
    // A relative name comes back absolute once a link is followed, and as it is otherwise.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root + "/app"));
    EXPECT_EQ(WholeFile::destinationOf("current.dylib"), root + "/real/lib.dylib");
    EXPECT_EQ(WholeFile::destinationOf("none.dylib"), QString("none.dylib"));
    ASSERT_TRUE(QDir::setCurrent(saved));
}

// A writer given only the name may be fooled into leaving another file there, a plain one of
// ours too: only the file that open made takes the target's name.
TEST_F(ScratchFileTest, AWriterByNameMovesInOnlyTheFileMadeForIt)
{
    FileModes::Whole whole;
    whole.mode = 0644;
    WholeFile file(target, WholeFile::Replace, whole);
    ASSERT_TRUE(file.open(nullptr));
    file.closeForWriterByName();
    const QString scratch = file.scratchPath();
    // Moved aside, not removed: the new file cannot get the made one's inode.
    ASSERT_TRUE(QFile::rename(scratch, dir.filePath("aside")));
    ASSERT_TRUE(writeFile(scratch, theirs));
    QString reason;
    EXPECT_FALSE(file.commit(&reason));
    EXPECT_EQ(reason, QString("another file took the scratch file's place while it was written"));
    EXPECT_EQ(contentOf(target), QByteArray("old content"));
}

} // namespace
