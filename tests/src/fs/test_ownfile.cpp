// Files and folders of our own: a refusal says what the file or folder is instead.
#include "fs/descriptor.h"
#include "fs/ownfile.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each case is checked twice, with and without a stat buffer, so a null info pointer is covered
// too; the reason starts as "unchanged", so a refusal must overwrite it with the expected text and
// a success must leave it alone.
TEST(OwnFile, APlainFileOfOursOpensAndAnyOtherSaysWhyNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("file");
    const QByteArray name = QFile::encodeName(file);
    const struct
    {
        const char *label;
        std::function<bool()> make;
        QString reason; // empty: it opens
    } cases[] = {
        {"a plain file of ours", [&] { return writeFile(file, "data"); }, QString()},
        {"a file with a second name",
         [&] {
             // The second name stays in place while the file is opened, so the file's link count
             // is 2; the loop removes it again before the next case.
             return writeFile(file, "data")
                 && ::link(name.constData(), QFile::encodeName(dir.filePath("second")).constData())
                 == 0;
         },
         QStringLiteral("it has 2 links")},
        {"another user's file",
         [&] { return writeFile(file, "data") && ::chown(name.constData(), 65534, 65534) == 0; },
         QStringLiteral("it belongs to user 65534")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(file);
        QFile::remove(dir.filePath("second"));
        // A failed setup is skipped only when not running as root, where chown to user 65534 is
        // refused; under root any failed setup stops the test.
        if (!c.make()) {
            ASSERT_NE(::geteuid(), 0u);
            continue; // only root gives a file away
        }
        for (const bool wantInfo : {true, false}) {
            struct stat info = {};
            QString reason = QStringLiteral("unchanged");
            Descriptor fd(openPlainFileOfOurs(file, wantInfo ? &info : nullptr, &reason));
            EXPECT_EQ(fd.isOpen(), c.reason.isEmpty());
            if (c.reason.isEmpty()) {
                EXPECT_EQ(reason, QStringLiteral("unchanged"));
                if (wantInfo) {
                    // The filled stat buffer must name the same file that a fresh look at the path
                    // finds.
                    EXPECT_EQ(FileIdentity::of(info), FileIdentity::at(file));
                }
            } else {
                EXPECT_EQ(reason, c.reason);
            }
        }
    }
}

// A folder that is there but is not one of ours fails with its own errno, not one left over from
// an earlier call.
TEST(OwnFile, AFolderNotOfOursSaysWhyInErrno)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath("logs");
    const struct
    {
        const char *label;
        std::function<bool()> make;
        int error; // 0: it opens
    } cases[] = {
        {"missing, made", [] { return true; }, 0},
        {"ours, already there", [&] { return QDir().mkdir(folder); }, 0},
        {"others may write it",
         [&] {
             // Write access for others (0777) or for the group (0770) must each give EPERM, while
             // the mode mkdir gives by itself opens.
             return QDir().mkdir(folder)
                 && ::chmod(QFile::encodeName(folder).constData(), 0777) == 0;
         },
         EPERM},
        {"its group may write it",
         [&] {
             return QDir().mkdir(folder)
                 && ::chmod(QFile::encodeName(folder).constData(), 0770) == 0;
         },
         EPERM},
        {"a file", [&] { return writeFile(folder, "data"); }, ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Both a folder and a plain file may be left at the path by the case before, so both are
        // cleared.
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        ASSERT_TRUE(c.make());
        errno = 0;
        Descriptor fd(openFolderOfOurs(dir.path(), "logs", 0700));
        // errno is read at once, before any assertion macro can overwrite it.
        const int error = errno;
        EXPECT_EQ(fd.isOpen(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << std::strerror(error);
        }
    }
}

} // namespace
