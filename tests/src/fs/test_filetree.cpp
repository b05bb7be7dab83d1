// Removing a folder with all below it: a link is never followed, and is removed or kept as asked.
#include "fs/filetree.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool present(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

TEST(FileTree, ALinkIsNeverFollowedAndGoesOrStaysAsAsked)
{
    for (const LinksInTree links : {LinksInTree::Remove, LinksInTree::Keep}) {
        const bool gone = links == LinksInTree::Remove;
        SCOPED_TRACE(gone ? "links removed" : "links kept");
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

        EXPECT_EQ(removeTree(tree, links), gone);

        EXPECT_TRUE(QFileInfo::exists(outside + "/kept.txt"));
        EXPECT_FALSE(present(tree + "/a.txt"));
        EXPECT_FALSE(present(tree + "/.hidden"));
        EXPECT_FALSE(present(tree + "/sub"));
        EXPECT_FALSE(present(tree + "/links/c.txt"));
        EXPECT_EQ(present(tree + "/links/to_folder"), !gone);
        EXPECT_EQ(present(tree + "/links/to_file"), !gone);
        EXPECT_EQ(present(tree), !gone);
    }
}

// A link in the folder's own place leads elsewhere: nothing behind it goes.
TEST(FileTree, ALinkAtThePathRemovesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(writeFile(dir.filePath("docs/letter.txt"), "data"));
    ASSERT_TRUE(QFile::link(dir.filePath("docs"), dir.filePath("tree")));
    EXPECT_FALSE(removeTree(dir.filePath("tree"), LinksInTree::Remove));
    EXPECT_TRUE(QFileInfo(dir.filePath("tree")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("docs/letter.txt")));
    EXPECT_FALSE(removeTree(dir.filePath("missing"), LinksInTree::Remove));
}

} // namespace
