// Removing a folder with all below it: a link is removed like a file and never followed.
#include "asuser_test_support.h"
#include "fs/filetree.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool present(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

TEST(FileTree, ALinkGoesAndIsNeverFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tree = dir.filePath("tree");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(writeFile(outside + "/kept.txt", "data"));
    ASSERT_TRUE(writeFile(tree + "/a.txt", "data"));
    ASSERT_TRUE(writeFile(tree + "/.hidden", "data"));
    ASSERT_TRUE(writeFile(tree + "/sub/deeper/b.txt", "data"));
    ASSERT_TRUE(writeFile(tree + "/links/c.txt", "data"));
    ASSERT_TRUE(QFile::link(outside, tree + "/links/to_folder"));
    ASSERT_TRUE(QFile::link(outside + "/kept.txt", tree + "/links/to_file"));
    ASSERT_TRUE(QFile::link(tree, tree + "/links/to_itself"));

    EXPECT_TRUE(removeTree(tree));

    EXPECT_FALSE(present(tree));
    EXPECT_EQ(contentOf(outside + "/kept.txt"), QByteArray("data"));
}

// A link in the folder's own place leads elsewhere: nothing behind it goes.
TEST(FileTree, ALinkAtThePathRemovesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("docs/letter.txt"), "data"));
    ASSERT_TRUE(QFile::link(dir.filePath("docs"), dir.filePath("tree")));
    EXPECT_FALSE(removeTree(dir.filePath("tree")));
    EXPECT_TRUE(QFileInfo(dir.filePath("tree")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("docs/letter.txt")));
    EXPECT_FALSE(removeTree(dir.filePath("missing")));
}

// A tree deeper than the descriptors a process may hold is removed all the same; what stays says
// why in errno: the first thing that could not be removed, not the folder left full above it.
TEST(FileTree, AnyDepthGoesAndAFailureSaysWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString tree = dir.filePath("tree");
    const struct
    {
        const char *label;
        std::function<bool()> make;
        bool asUser; // made and removed as an ordinary user
        bool gone;
        int error;
    } cases[] = {
        {"300 levels, 256 descriptors",
         [&] {
             QString deepest = tree;
             for (int level = 0; level < 300; ++level)
                 deepest += "/d";
             return QDir().mkpath(deepest) && writeFile(deepest + "/leaf.txt", "data");
         },
         false, true, 0},
        {"a file in a folder the user may not change",
         [&] {
             return writeFile(tree + "/a/locked/kept.txt", "data")
                 && writeFile(tree + "/a/z.txt", "data")
                 && ::chmod(QFile::encodeName(tree + "/a/locked").constData(), 0555) == 0;
         },
         true, false, EACCES},
    };
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<AsOrdinaryUser> user;
        if (c.asUser) {
            user = std::make_unique<AsOrdinaryUser>();
            if (!user->active())
                continue; // only root can act as another user
        }
        ASSERT_TRUE(c.make());
        struct rlimit lowered = limit;
        lowered.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        errno = 0;
        const bool removed = removeTree(tree);
        const int error = errno;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        EXPECT_EQ(removed, c.gone);
        EXPECT_EQ(present(tree), !c.gone);
        if (!c.gone) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
            EXPECT_TRUE(QFileInfo::exists(tree + "/a/locked/kept.txt"));
            EXPECT_FALSE(present(tree + "/a/z.txt"));
            ::chmod(QFile::encodeName(tree + "/a/locked").constData(), 0755);
            EXPECT_TRUE(removeTree(tree));
        }
    }
}

} // namespace
