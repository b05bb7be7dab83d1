#include "faketasks.h"
#include "filecopytaskspecification.h"
#include "fs/ownfile.h"
#include "messagecapture.h"
#include "rollback.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

struct stat statOf(const QString &path)
{
    struct stat info
    { };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

class WarningReceiver : public QObject
{
    Q_OBJECT
signals:
    void message(QString message);
};

class RollbackTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return dir.filePath(name); }
    QStringList undo(RollbackDataList &list, bool expected)
    {
        QSignalSpy spy(&receiver, &WarningReceiver::message);
        EXPECT_EQ(list.rollback(&receiver), expected);
        EXPECT_TRUE(list.isEmpty());
        QStringList texts;
        for (const QList<QVariant> &args : spy)
            texts << args.at(0).toString();
        return texts;
    }

    QTemporaryDir dir;
    WarningReceiver receiver;
};

TEST_F(RollbackTest, EmptyListSucceedsSilently)
{
    RollbackDataList list;
    EXPECT_TRUE(undo(list, true).isEmpty());
}

TEST_F(RollbackTest, UndoesNewestFirstSoFilesGoBeforeTheirFolders)
{
    ASSERT_TRUE(QDir().mkpath(path("a/b")));
    ASSERT_TRUE(writeFile(path("a/b/f"), "x"));
    RollbackDataList list;
    list.append(RollbackData(RollbackData::DIR_CREATE, path("a")));
    list.append(RollbackData(RollbackData::DIR_CREATE, path("a/b")));
    list.append(RollbackData(RollbackData::FILE_CREATE, path("a/b/f")));

    EXPECT_TRUE(undo(list, true).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("a")));
}

TEST_F(RollbackTest, RenameIsUndoneBackToTheOldName)
{
    ASSERT_TRUE(writeFile(path("new"), "content"));
    RollbackDataList list;
    list.append(RollbackData(RollbackData::FILE_RENAME, path("old"), path("new")));
    EXPECT_EQ(list.first().path, path("new"));
    EXPECT_EQ(list.first().path2, path("old"));

    EXPECT_TRUE(undo(list, true).isEmpty());
    EXPECT_EQ(contentOf(path("old")), QByteArray("content"));
    EXPECT_FALSE(QFileInfo::exists(path("new")));
}

TEST_F(RollbackTest, RenameBackAcrossFileSystemsKeepsEachFilesModeAndTimes)
{
    // The kept files lie on another file system than the place they go back to, so the
    // rename is a copy.
    PrivateTmpfs bundle(path("bundle"));
    if (!bundle.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    const QFileDevice::Permissions modes[] = {
        QFileDevice::Permissions(0x7755), // rwxr-xr-x
        QFileDevice::Permissions(0x7700), // rwx------
        QFileDevice::Permissions(0x6640), // rw-r-----
    };
    RollbackDataList list;
    for (int i = 0; i < 3; ++i) {
        const QString kept = path(QString("kept%1").arg(i));
        ASSERT_TRUE(writeFile(kept, QByteArray::number(i)));
        ASSERT_TRUE(QFile::setPermissions(kept, modes[i]));
        // Times of long ago, which the copy back keeps as a move would.
        const struct timespec times[2] = {{1000000000 + i, 0}, {1000000000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(kept).constData(), times, 0), 0);
        list.append(RollbackData(RollbackData::FILE_RENAME,
                                 bundle.folder() + QString("/f%1").arg(i), kept));
    }
    EXPECT_TRUE(undo(list, true).isEmpty());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QString restored = bundle.folder() + QString("/f%1").arg(i);
        EXPECT_EQ(contentOf(restored), QByteArray::number(i));
        EXPECT_EQ(QFileInfo(restored).permissions(), modes[i]);
        EXPECT_EQ(statOf(restored).st_mtime, 1000000000 + i);
        EXPECT_FALSE(QFileInfo::exists(path(QString("kept%1").arg(i))));
    }
}

TEST_F(RollbackTest, FailedUndoWarnsWithTheReasonAndTheRestIsStillUndone)
{
    // Oldest to newest: a folder that is no longer empty, a missing file, a rename whose old
    // name is taken again, and a file that can be removed.
    ASSERT_TRUE(QDir().mkpath(path("d")));
    ASSERT_TRUE(writeFile(path("d/stray"), "x"));
    ASSERT_TRUE(writeFile(path("old"), "taken"));
    ASSERT_TRUE(writeFile(path("new"), "moved"));
    ASSERT_TRUE(writeFile(path("made"), "x"));
    RollbackDataList list;
    list.append(RollbackData(RollbackData::DIR_CREATE, path("d")));
    list.append(RollbackData(RollbackData::FILE_CREATE, path("gone")));
    list.append(RollbackData(RollbackData::FILE_RENAME, path("old"), path("new")));
    list.append(RollbackData(RollbackData::FILE_CREATE, path("made")));

    const QStringList texts = undo(list, false);
    EXPECT_EQ(
        texts,
        QStringList({QString("warning: rollback rename %1 to %2 failed: File exists")
                         .arg(path("old"), path("new")),
                     QString("warning: rollback create file %1 failed: No such file or directory")
                         .arg(path("gone")),
                     QString("warning: rollback create dir %1 failed: Directory not empty")
                         .arg(path("d"))}));
    EXPECT_FALSE(QFileInfo::exists(path("made")));
    EXPECT_EQ(contentOf(path("old")), QByteArray("taken"));
    EXPECT_EQ(contentOf(path("new")), QByteArray("moved"));
    EXPECT_TRUE(QFileInfo::exists(path("d/stray")));
}

// A rollback removes the file that the update wrote, and not one that has taken its name since.
TEST_F(RollbackTest, OnlyTheFileTheUpdateWroteIsRemoved)
{
    const struct
    {
        const char *label;
        bool taken;
    } cases[] = {
        {"still the written file", false},
        {"another file took the name", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeFile(path("download/new"), "new"));
        ASSERT_TRUE(QDir().mkpath(path("bundle")));
        RollbackDataList list;
        FileCopyTaskSpecification copy(&list, path("download/new"), path("bundle/new"), nullptr,
                                       1.0);
        copy.execute();
        ASSERT_TRUE(waitUntil([&copy] { return taskEnded(copy); }));
        ASSERT_EQ(copy.state, int(TaskSpecification::Finished));
        ASSERT_EQ(list.size(), 1);
        if (c.taken) {
            ASSERT_TRUE(writeFile(path("theirs"), "theirs"));
            ASSERT_EQ(::rename(QFile::encodeName(path("theirs")).constData(),
                               QFile::encodeName(path("bundle/new")).constData()),
                      0);
        }

        const QStringList texts = undo(list, !c.taken);
        if (c.taken) {
            EXPECT_EQ(texts,
                      QStringList({QString("warning: rollback create file %1 failed: another "
                                           "file has taken its name")
                                       .arg(path("bundle/new"))}));
            EXPECT_EQ(contentOf(path("bundle/new")), QByteArray("theirs"));
            ASSERT_TRUE(QFile::remove(path("bundle/new")));
        } else {
            EXPECT_TRUE(texts.isEmpty());
            EXPECT_FALSE(QFileInfo::exists(path("bundle/new")));
        }
    }
}

// A file the update replaced: the record that keeps the old file and the record of the written
// one are undone as one move of the kept file over the written one.
TEST_F(RollbackTest, AReplacedFileComesBackInOneMoveOverTheWrittenOne)
{
    const struct
    {
        const char *label;
        const char *atTheName; // "written", "theirs" or "" (nothing)
        bool acrossFileSystems;
        bool undone;
    } cases[] = {
        {"the written file is still there", "written", false, true},
        {"the written file is gone", "", false, true},
        {"another file took the name", "theirs", false, false},
        {"from another volume, the written file is still there", "written", true, true},
        {"from another volume, another file took the name", "theirs", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir scope;
        ASSERT_TRUE(scope.isValid());
        const QString bundleFolder = scope.filePath("bundle");
        std::unique_ptr<PrivateTmpfs> volume;
        if (c.acrossFileSystems) {
            volume.reset(new PrivateTmpfs(bundleFolder));
            if (!volume->mounted())
                continue;
        }
        ASSERT_TRUE(QDir().mkpath(bundleFolder));
        const QString installed = bundleFolder + "/ro.txt";
        const QString kept = scope.filePath("ro.txt_old");
        ASSERT_TRUE(writeFile(kept, "old"));
        ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0444), 0);
        // Times of long ago, which a copy back must keep too.
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(kept).constData(), times, 0), 0);
        const struct stat keptBefore = statOf(kept);

        RollbackDataList list;
        list.append(RollbackData(RollbackData::FILE_RENAME, installed, kept));
        ASSERT_TRUE(writeFile(installed, "written"));
        RollbackData written(RollbackData::FILE_CREATE, installed);
        written.file = FileIdentity::at(installed);
        list.append(written);
        if (qstrcmp(c.atTheName, "theirs") == 0) {
            // Made while the written file still exists, so it cannot get its inode number.
            ASSERT_TRUE(writeFile(bundleFolder + "/theirs", "theirs"));
            ASSERT_EQ(::rename(QFile::encodeName(bundleFolder + "/theirs").constData(),
                               QFile::encodeName(installed).constData()),
                      0);
        } else if (qstrcmp(c.atTheName, "") == 0) {
            ASSERT_TRUE(QFile::remove(installed));
        }

        const QStringList texts = undo(list, c.undone);
        if (c.undone) {
            EXPECT_TRUE(texts.isEmpty()) << qPrintable(texts.join('\n'));
            EXPECT_EQ(contentOf(installed), QByteArray("old"));
            const struct stat back = statOf(installed);
            EXPECT_EQ(back.st_mode & 07777, 0444u);
            EXPECT_EQ(back.st_mtime, keptBefore.st_mtime);
            if (!c.acrossFileSystems) {
                EXPECT_EQ(back.st_ino, keptBefore.st_ino);
            }
            EXPECT_FALSE(QFileInfo::exists(kept));
        } else {
            const QString why = ": another file has taken its name";
            EXPECT_EQ(texts,
                      QStringList(
                          {QString("warning: rollback create file %1 failed").arg(installed) + why,
                           QString("warning: rollback rename %1 to %2 failed").arg(installed, kept)
                               + why}));
            EXPECT_EQ(contentOf(installed), QByteArray("theirs"));
            EXPECT_EQ(contentOf(kept), QByteArray("old"));
        }
    }
}

// Leaves errno changed, as looking up a translation may: the warning's text is built after the
// undo failed.
class ErrnoChangingTranslator : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char *, const char *, const char *, int) const override
    {
        errno = EDOM;
        return QString();
    }
};

TEST_F(RollbackTest, WarningNamesTheReasonOfTheUndoThatFailed)
{
    ErrnoChangingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    ASSERT_TRUE(QDir().mkpath(path("d")));
    ASSERT_TRUE(writeFile(path("d/stray"), "x"));
    RollbackDataList list;
    list.append(RollbackData(RollbackData::DIR_CREATE, path("d")));
    list.append(RollbackData(RollbackData::FILE_CREATE, path("gone")));
    const QStringList texts = undo(list, false);
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(
        texts,
        QStringList({QString("warning: rollback create file %1 failed: No such file or directory")
                         .arg(path("gone")),
                     QString("warning: rollback create dir %1 failed: Directory not empty")
                         .arg(path("d"))}));
}

TEST_F(RollbackTest, ReceiverWithoutMessageMethodStillUndoes)
{
    ASSERT_TRUE(writeFile(path("made"), "x"));
    RollbackDataList list;
    list.append(RollbackData(RollbackData::FILE_CREATE, path("made")));
    list.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    QObject plain;
    MessageCapture log;
    EXPECT_FALSE(list.rollback(&plain));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path("made")));
    EXPECT_TRUE(log.contains("Warning: message signal was not found in RollbackData::message"));

    // Without a receiver nothing is reported at all.
    list.append(RollbackData(RollbackData::FILE_CREATE, path("missing")));
    EXPECT_FALSE(list.rollback(nullptr));
}

TEST_F(RollbackTest, AppendingAListKeepsItsOrder)
{
    RollbackDataList local;
    local.append(RollbackData(RollbackData::DIR_CREATE, "x"));
    local.append(RollbackData(RollbackData::FILE_CREATE, "x/y"));
    RollbackDataList shared;
    shared.append(RollbackData(RollbackData::FILE_CREATE, "first"));
    shared.append(local);
    ASSERT_EQ(shared.size(), 3);
    EXPECT_EQ(shared.at(1).path, "x");
    EXPECT_EQ(shared.at(2).path, "x/y");
    EXPECT_EQ(shared.at(2).op, int(RollbackData::FILE_CREATE));
    EXPECT_TRUE(shared.at(2).path2.isEmpty());
    shared.clear();
    EXPECT_TRUE(shared.isEmpty());
}

TEST(RollbackDeathTest, WrongConstructorForOperationStopsTheProgram)
{
    EXPECT_DEATH(RollbackData(RollbackData::FILE_CREATE, "a", "b"), "op==FILE_RENAME");
    EXPECT_DEATH(RollbackData(RollbackData::FILE_RENAME, "a"), "op!=FILE_RENAME");
    EXPECT_DEATH(RollbackData(7, "a").rollback(nullptr), "Should not reach here");
}

} // namespace

#include "test_rollback.moc"
