// The owner's execute bit for a downloaded program: only a regular file of ours gets it, nothing
// else of its mode changes, and nothing is reached through a link or blocked on by a FIFO.
#include "fs/filemodes.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

mode_t modeAt(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool putFile(const QString &path, mode_t mode)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") == 10 && file.flush()
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

TEST(FileModes, OwnerExecuteBitGoesOnlyToARegularFileOfOursAndChangesNothingElse)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath("program");
    const struct
    {
        const char *label;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"a download", 0644, 0744},
        {"set-group-ID and sticky kept", 03640, 03740},
        {"no rights for others stay none", 0600, 0700},
        {"executable already", 0750, 0750},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(program);
        ASSERT_TRUE(putFile(program, c.before));
        QString reason;
        EXPECT_TRUE(FileModes::makeExecutableForOwner(program, &reason));
        EXPECT_EQ(modeAt(program), c.after);
        EXPECT_EQ(reason, QString());
    }

    // What a link leads to, and a FIFO, stay as they were.
    const QString target = dir.filePath("target");
    ASSERT_TRUE(putFile(target, 0644));
    ASSERT_TRUE(QFile::link(target, dir.filePath("link")));
    EXPECT_TRUE(FileModes::makeExecutableForOwner(dir.filePath("link")));
    EXPECT_EQ(modeAt(target), mode_t(0644));
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    EXPECT_TRUE(FileModes::makeExecutableForOwner(fifo));
    EXPECT_EQ(modeAt(fifo), mode_t(0644));
    EXPECT_TRUE(FileModes::makeExecutableForOwner(dir.filePath("missing")));
    // Nor does a file with a second name: the change would reach the other name's file too.
    const QString second = dir.filePath("second");
    ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(second).constData()),
              0);
    EXPECT_TRUE(FileModes::makeExecutableForOwner(second));
    EXPECT_EQ(modeAt(target), mode_t(0644));
}

} // namespace
