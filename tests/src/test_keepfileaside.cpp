// Keeping a file aside before it is replaced or read as a patch's base: a second name of it where
// the volume allows one, else a copy that carries its whole mode, owner and times.

#include "basekeeptaskspecification.h"
#include "faketasks.h"
#include "fs/keptfile.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "tree_modes_test_support.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct stat statOf(const QString &path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Runs keepIn with a folder on the volume of dir, then with one on a volume of its own where a
// private tmpfs can be mounted. *acrossTwo is false when the second could not be had.
void onOneVolumeAndAcrossTwo(
    const QTemporaryDir &dir,
    const std::function<void(const QString &folder, bool otherVolume)> &keepIn, bool *acrossTwo)
{
    *acrossTwo = true;
    for (const bool otherVolume : {false, true}) {
        SCOPED_TRACE(otherVolume ? "across two volumes" : "on one volume");
        std::unique_ptr<PrivateTmpfs> volume;
        QString folder = dir.filePath("session");
        if (otherVolume) {
            volume = std::make_unique<PrivateTmpfs>(dir.filePath("volume"));
            if (!volume->mounted()) {
                *acrossTwo = false;
                continue;
            }
            folder = volume->folder();
        }
        ASSERT_TRUE(QDir().mkpath(folder));
        keepIn(folder, otherVolume);
    }
}

// The kept file is the original (on one volume) or a whole copy of it: content, every mode bit
// and the owner.
void expectKeptAs(const QString &kept, const struct stat &original, const QByteArray &content,
                  bool otherVolume)
{
    const struct stat info = statOf(kept);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_ino == original.st_ino, !otherVolume);
    EXPECT_EQ(contentOf(kept), content);
    EXPECT_EQ(QString::number(info.st_mode & 07777, 8),
              QString::number(original.st_mode & 07777, 8));
    EXPECT_EQ(info.st_uid, original.st_uid);
    EXPECT_EQ(info.st_gid, original.st_gid);
}

TEST(KeepFileAside, ASecondNameOnOneVolumeAndAWholeCopyAcrossTwo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("installed");
    const QString victim = dir.filePath("victim");
    ASSERT_TRUE(writeFile(source, "old content"));
    ASSERT_TRUE(writeFile(victim, "not ours"));
    // Only root can give the copy another owner, and only then keeps the set-ID bit.
    const bool root = ::geteuid() == 0;
    const QByteArray name = QFile::encodeName(source);
    if (root) {
        ASSERT_EQ(::chown(name.constData(), 1234, 1234), 0);
    }
    ASSERT_EQ(::chmod(name.constData(), root ? 04750 : 0750), 0);
    const struct stat original = statOf(source);

    const auto keepIn = [&](const QString &folder, bool otherVolume) {
        const QString kept = folder + "/installed_old";
        // What an earlier run or someone else left there is replaced, not followed.
        ASSERT_TRUE(QFile::link(victim, kept));

        QString reason;
        ASSERT_TRUE(KeptFile::keep(source, kept, &reason)) << qPrintable(reason);
        expectKeptAs(kept, original, "old content", otherVolume);
        EXPECT_EQ(contentOf(victim), QByteArray("not ours"));
        EXPECT_EQ(contentOf(source), QByteArray("old content"));
        ASSERT_TRUE(QFile::remove(kept));
    };
    bool acrossTwo = false;
    onOneVolumeAndAcrossTwo(dir, keepIn, &acrossTwo);
    if (!acrossTwo)
        GTEST_SKIP() << "cannot mount a private tmpfs here: one volume only";
}

// A patch's base is the file that a link at the installed name leads to, kept as that file's
// second name on one volume and as a whole copy of it across two; the link stays as it is.
TEST(KeepFileAside, APatchBaseIsTheFileALinkLeadsTo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString real = dir.filePath("real");
    const QString source = dir.filePath("installed");
    ASSERT_TRUE(writeFile(real, "content"));
    ASSERT_TRUE(QFile::link("real", source));
    const bool root = ::geteuid() == 0;
    const QByteArray name = QFile::encodeName(real);
    if (root) {
        ASSERT_EQ(::chown(name.constData(), 1234, 1234), 0);
    }
    ASSERT_EQ(::chmod(name.constData(), root ? 04750 : 0750), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.constData(), times, 0), 0);
    const struct stat original = statOf(real);

    const auto keepIn = [&](const QString &folder, bool otherVolume) {
        const QString kept = folder + "/installed_old";

        BaseKeepTaskSpecification task(source, kept, folder + "/installed", nullptr);
        task.followLink = true;
        task.execute();
        ASSERT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        ASSERT_EQ(task.state, int(TaskSpecification::Finished));
        expectKeptAs(kept, original, "content", otherVolume);
        EXPECT_EQ(QFileInfo(kept).lastModified(), QFileInfo(real).lastModified());
        EXPECT_EQ(QFile::symLinkTarget(source), real);
        ASSERT_TRUE(QFile::remove(kept));
    };
    bool acrossTwo = false;
    onOneVolumeAndAcrossTwo(dir, keepIn, &acrossTwo);
    if (!acrossTwo)
        GTEST_SKIP() << "cannot mount a private tmpfs here: one volume only";
}

TEST(KeepFileAside, AMissingFileIsNotKeptAndSaysWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kept = dir.filePath("gone_old");
    ASSERT_TRUE(writeFile(kept, "stale"));
    QString reason;
    EXPECT_FALSE(KeptFile::keep(dir.filePath("gone"), kept, &reason));
    EXPECT_EQ(reason, QString("No such file or directory"));
    EXPECT_FALSE(QFileInfo::exists(kept));
}

} // namespace
