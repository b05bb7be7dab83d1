// A rollback cut off at any instant (power loss, SIGKILL) leaves every installed name with the
// old file or the new one, and the next run makes the bundle whole. The rollback runs in a child
// process that ends itself at one step; the parent looks at the bundle and runs once more.
#include "configuration.h"
#include "faketasks.h"
#include "fifo_test_support.h"
#include "filereplacelisttaskspecification.h"
#include "fs/keptfile.h"
#include "fs/wholefile.h"
#include "replacelistdata.h"
#include "rollback.h"
#include "test_maintask_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "tree_modes_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using qvxrun::sha512;

enum Form { Whole, Lzma2, Gzip, Patch };

// One installed name and what the release makes of it.
struct ReleaseFile
{
    const char *rel;
    Form form;
    int oldMode; // 0: no file before; -1: a dangling link before; fifoBefore
    int newMode; // what the name carries once the release is installed
};

// A FIFO lies at the name before: kept aside as a second name of itself, which only one volume
// allows (across two the file is not installed, which the test of the whole release does not
// want).
const int fifoBefore = -2;

const ReleaseFile releaseFiles[] = {
    {"Resources/ro.txt", Gzip, 0444, 0444},
    {"SharedSupport/update.app/Contents/MacOS/update", Lzma2, 0755, 0755},
    {"Resources/data", Patch, 0640, 0640},
    {"MacOS/tool", Whole, 0750, 0750},
    {"Resources/link.txt", Gzip, -1, 0644},
    {"Resources/added", Gzip, 0, 0644},
    // Programs and libraries by their names: executable from the moment they take their names.
    {"Resources/libextra.dylib", Gzip, 0, 0755},
    {"MacOS/qvxclient_mac", Whole, 0644, 0755},
    {"Resources/pipe", Gzip, fifoBefore, 0644},
    // Installed last; in a failing release its result does not match, which rolls back the rest.
    {"MacOS/last", Gzip, 0644, 0644},
};

const char danglingTarget[] = "nowhere.txt";

QByteArray oldContent(const QString &rel)
{
    QByteArray data;
    for (int i = 0; i < 300; ++i)
        data += "old " + rel.toUtf8() + ' ' + QByteArray::number(i * 31 % 97) + '\n';
    return data;
}

QByteArray newContent(const QString &rel)
{
    QByteArray data = oldContent(rel);
    data.replace("old ", "new ");
    return data + "more\n";
}

QString downloadKey(const ReleaseFile &f)
{
    const QString rel = QString::fromLatin1(f.rel);
    switch (f.form) {
    case Whole:
        return rel;
    case Lzma2:
        return rel + "._lzma2_";
    case Gzip:
        return rel + ".gz";
    case Patch:
        return rel + "_patch_";
    }
    return rel;
}

// A bundle and a download folder below root.
struct Layout
{
    explicit Layout(const QString &root)
        : root(root)
    { }
    QString install() const { return root + "/Contents"; }
    QString download() const { return root + "/download"; }
    QString installed(const QString &rel) const { return install() + "/" + rel; }
    QString downloaded(const QString &key) const { return download() + "/" + key; }

    // Whether the release has f here: a FIFO only when bundle and download folder share a volume.
    bool has(const ReleaseFile &f) const
    {
        if (f.oldMode != fifoBefore)
            return true;
        struct stat bundle, folder;
        return ::stat(QFile::encodeName(install()).constData(), &bundle) == 0
            && ::stat(QFile::encodeName(root).constData(), &folder) == 0
            && bundle.st_dev == folder.st_dev;
    }

    void configure(Configuration *config) const
    {
        config->installPath = install() + "/";
        config->tempDir = download();
    }

    // The installed bundle before the update, and the release's downloads.
    bool layOut() const
    {
        if (!QDir().mkpath(install()) || !QDir().mkpath(download()))
            return false;
        for (const ReleaseFile &f : releaseFiles) {
            if (!has(f))
                continue;
            const QString rel = QString::fromLatin1(f.rel);
            const QString path = installed(rel);
            if (!QDir().mkpath(QFileInfo(path).absolutePath()))
                return false;
            if (f.oldMode == fifoBefore && !makeFifo(path))
                return false;
            if (f.oldMode > 0
                && (!writeFile(path, oldContent(rel))
                    || ::chmod(QFile::encodeName(path).constData(), mode_t(f.oldMode)) != 0))
                return false;
            if (f.oldMode == -1 && !QFile::link(danglingTarget, path))
                return false;
            QByteArray download;
            switch (f.form) {
            case Whole:
                download = newContent(rel);
                break;
            case Lzma2:
                download = qvxrun::packLzma2(newContent(rel));
                break;
            case Gzip:
                download = qvxrun::packGzip(newContent(rel));
                break;
            case Patch:
                download = qvxrun::makePatch(oldContent(rel), newContent(rel));
                break;
            }
            if (download.isEmpty() || !writeFile(downloaded(downloadKey(f)), download))
                return false;
        }
        return true;
    }

    // The replace entries of the release; lastFails makes the last file miss its hash.
    QList<ReplaceEntry> entries(bool lastFails) const
    {
        QList<ReplaceEntry> list;
        for (const ReleaseFile &f : releaseFiles) {
            if (!has(f))
                continue;
            const QString rel = QString::fromLatin1(f.rel);
            const QString key = downloadKey(f);
            ReplaceEntry entry = f.form == Whole ? ReplaceEntry("mac", key, QString(), 0, QString())
                : f.form == Patch ? ReplaceEntry("mac", rel, sha512(newContent(rel)), 0, rel, key)
                                  : ReplaceEntry("mac", key, sha512(newContent(rel)), 0, rel);
            entry.m_downloadHash = sha512(contentOf(downloaded(key)));
            list << entry;
        }
        if (lastFails)
            list.last().m_installedHash = sha512("not this");
        return list;
    }

    // The entries of the next run: only what is not installed yet, as the list builder finds it
    // once it has swept the scratch files of a cut-off write.
    QList<ReplaceEntry> entriesStillToInstall() const
    {
        QList<ReplaceEntry> list;
        const QList<ReplaceEntry> all = entries(false);
        int i = 0;
        for (const ReleaseFile &f : releaseFiles) {
            if (!has(f))
                continue;
            const QString path = installed(QString::fromLatin1(f.rel));
            WholeFile::removeLeftoverOf(path);
            const QFileInfo info(path);
            if (info.isSymLink() || !info.isFile() || contentOf(path) != newContent(f.rel))
                list << all[i];
            ++i;
        }
        return list;
    }

    // Why some installed name holds neither its old file nor its new one; empty when each does.
    QString whyNotOldOrNew() const
    {
        for (const ReleaseFile &f : releaseFiles) {
            if (!has(f))
                continue;
            const QString rel = QString::fromLatin1(f.rel);
            const QString path = installed(rel);
            // One look at the name: files are renamed over it meanwhile, from other threads, and
            // a FIFO put back there is not waited on.
            const QString linkText = QFile::symLinkTarget(path);
            const int fd = ::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            QFile file;
            struct stat info = {};
            int mode = -1;
            QByteArray content;
            if (fd >= 0 && ::fstat(fd, &info) == 0) {
                mode = int(info.st_mode & 07777);
                if (S_ISREG(info.st_mode) && file.open(fd, QIODevice::ReadOnly))
                    content = file.readAll();
            }
            file.close();
            if (fd >= 0)
                ::close(fd);
            const bool isFile = mode >= 0 && S_ISREG(info.st_mode);
            const bool isNew = isFile && content == newContent(rel) && mode == f.newMode;
            bool isOld = false;
            if (f.oldMode == 0)
                isOld = linkText.isEmpty() && mode == -1;
            else if (f.oldMode == fifoBefore)
                isOld = mode == 0600 && S_ISFIFO(info.st_mode);
            else if (f.oldMode < 0)
                isOld = linkText.endsWith(danglingTarget);
            else
                isOld = isFile && content == oldContent(rel) && mode == f.oldMode;
            if (!isOld && !isNew)
                return QString("%1 holds neither file (mode %2)").arg(rel).arg(mode, 0, 8);
        }
        return QString();
    }

    // Runs the list to its end; its state.
    int install(QList<ReplaceEntry> entries) const
    {
        Configuration config;
        configure(&config);
        QList<DeleteEntry> deletes;
        FileReplaceListTaskSpecification list(&entries, &deletes, &config, nullptr, 0.4);
        list.execute();
        if (!waitUntil([&list] { return taskEnded(list); }, 60000))
            return -1;
        return list.state;
    }

    QString root;
};

const char childRootVariable[] = "QVX_ROLLBACK_CHILD_ROOT";
const char childStepVariable[] = "QVX_ROLLBACK_CHILD_STEP";
const int brokenInvariant = 3;

// Calls onStep at every step of a rollback once the first record is undone: each record, each
// put-back and copy-back, and each move of a finished copy into place.
class RollbackSteps
{
public:
    explicit RollbackSteps(const std::function<void()> &onStep)
    {
        setRollbackStepHook([onStep](const RollbackData &) {
            rollingBack() = true;
            onStep();
        });
        KeptFile::setStepHook([onStep](const char *, const QString &) { onStep(); });
        setScratchMoveHook([onStep](const QString &) {
            if (rollingBack())
                onStep();
        });
    }
    ~RollbackSteps()
    {
        setRollbackStepHook({});
        KeptFile::setStepHook({});
        setScratchMoveHook({});
        rollingBack() = false;
    }

private:
    static bool &rollingBack()
    {
        static bool value = false;
        return value;
    }
};

// The child: installs the failing release in the bundle the parent laid out and ends itself
// with SIGKILL at the given step of the rollback. At every step before that, every installed name
// must hold its old or its new file.
TEST(InterruptedRollbackChild, DISABLED_InstallsAFailingReleaseAndEndsAtAStep)
{
    if (qEnvironmentVariableIsEmpty(childRootVariable))
        GTEST_SKIP() << "run by InterruptedRollbackTest only";
    const Layout layout(qEnvironmentVariable(childRootVariable));
    const int killAt = qEnvironmentVariableIntValue(childStepVariable);
    int steps = 0;
    RollbackSteps hooks([&] {
        if (!layout.whyNotOldOrNew().isEmpty())
            _exit(brokenInvariant);
        if (++steps == killAt)
            ::raise(SIGKILL);
    });
    EXPECT_EQ(layout.install(layout.entries(true)), int(TaskSpecification::Failed));
    EXPECT_EQ(layout.whyNotOldOrNew(), QString());
}

// The child: installs the release in the bundle the parent laid out and ends itself with SIGKILL
// just before the k-th file takes its name. At every step before that, every installed name must
// hold its old file or its new one with its final mode.
TEST(InterruptedInstallChild, DISABLED_InstallsAReleaseAndEndsAtAStep)
{
    if (qEnvironmentVariableIsEmpty(childRootVariable))
        GTEST_SKIP() << "run by InterruptedRollbackTest only";
    const Layout layout(qEnvironmentVariable(childRootVariable));
    const int killAt = qEnvironmentVariableIntValue(childStepVariable);
    int steps = 0;
    setScratchMoveHook([&](const QString &) {
        const QString why = layout.whyNotOldOrNew();
        if (!why.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            _exit(brokenInvariant);
        }
        if (++steps == killAt)
            ::raise(SIGKILL);
    });
    EXPECT_EQ(layout.install(layout.entries(false)), int(TaskSpecification::Finished));
    setScratchMoveHook({});
    EXPECT_EQ(layout.whyNotOldOrNew(), QString());
}

class InterruptedRollbackTest : public ::testing::TestWithParam<bool>
{
protected:
    // The child run on a freshly laid out bundle, ended at step killAt (0: never); true when it
    // ended itself there, false when it ran to its end.
    // Runs the child suite once for each step it can end at, until it runs to its end: after
    // every end each name holds its old file or its new one, and one more run of the release
    // (what is not installed yet, and nothing else) gives what a clean install gives, mode and
    // all.
    void endAtEveryStep(const char *suite, int leastSteps)
    {
        ASSERT_TRUE(dir.isValid());
        if (GetParam() && ::geteuid() != 0)
            GTEST_SKIP() << "a second file system needs root";

        std::unique_ptr<Layout> reference = freshLayout(0);
        ASSERT_TRUE(reference);
        ASSERT_EQ(reference->install(reference->entries(false)), int(TaskSpecification::Finished));
        const QStringList expected = treeWithModes(reference->install());

        int killed = 0;
        for (int step = 1; step < 100; ++step) {
            SCOPED_TRACE(QString("ended at step %1").arg(step).toStdString());
            std::unique_ptr<Layout> layout = freshLayout(step);
            ASSERT_TRUE(layout);
            QString failure;
            const bool ended = runChild(*layout, step, &failure, suite);
            ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure.right(1500));
            EXPECT_EQ(layout->whyNotOldOrNew(), QString());
            EXPECT_EQ(layout->install(layout->entriesStillToInstall()),
                      int(TaskSpecification::Finished));
            EXPECT_EQ(treeWithModes(layout->install()), expected);
            if (!ended)
                break;
            ++killed;
        }
        EXPECT_GE(killed, leastSteps);
    }

    bool runChild(const Layout &layout, int killAt, QString *failure,
                  const char *suite = "InterruptedRollbackChild")
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(childRootVariable, layout.root);
        environment.insert(childStepVariable, QString::number(killAt));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests", QString("--gtest_filter=%1.*").arg(suite)});
        if (!child.waitForFinished(120000)) {
            child.kill();
            child.waitForFinished();
            *failure = "the child did not end";
            return false;
        }
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        if (!killed && child.exitCode() != 0)
            *failure = QString("the child ended with %1:\n%2")
                           .arg(child.exitCode())
                           .arg(QString::fromLocal8Bit(child.readAll().right(3000)));
        return killed;
    }

    // A fresh bundle below a new folder, on its own file system when asked.
    std::unique_ptr<Layout> freshLayout(int round)
    {
        const QString root = dir.filePath(QString("round%1").arg(round));
        auto layout = std::make_unique<Layout>(root);
        if (GetParam()) {
            volumes.push_back(std::make_unique<PrivateTmpfs>(layout->install()));
            if (!volumes.back()->mounted())
                return nullptr;
        }
        if (!layout->layOut())
            return nullptr;
        return layout;
    }

    QTemporaryDir dir;
    std::vector<std::unique_ptr<PrivateTmpfs>> volumes;
};

TEST_P(InterruptedRollbackTest, EveryNameKeepsAFileAndTheNextRunMakesTheBundleWhole)
{
    // Each replaced file is one step, each added one another, and each move of a copy.
    endAtEveryStep("InterruptedRollbackChild", 6);
}

TEST_P(InterruptedRollbackTest, EveryNameKeepsAFileWithItsModeWhenTheInstallIsCutOff)
{
    endAtEveryStep("InterruptedInstallChild", int(sizeof releaseFiles / sizeof releaseFiles[0]));
}

INSTANTIATE_TEST_SUITE_P(Volumes, InterruptedRollbackTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "BundleOnItsOwnFileSystem" : "OneFileSystem";
                         });

} // namespace
