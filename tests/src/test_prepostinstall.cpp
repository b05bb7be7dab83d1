#include "configuration.h"
#include "faketasks.h"
#include "fifo_test_support.h"
#include "mainwindowaccess.h"
#include "makedownloadreplacelistfunc.h"
#include "prepostinstalltaskspecification.h"
#include "productini.h"
#include "replacelistdata.h"
#include "testfiles.h"
#include "tree_modes_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Stands in for the main window: counts the restart questions it would ask.
class RebootWindow : public QWidget
{
    Q_OBJECT

public:
    int questions = 0;

public slots:
    void onRebootWithConfirmation() { ++questions; }
};

class PrePostInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.tempDir = dir.path();
    }

    void TearDown() override { g_MainWindow = nullptr; }

    // A shell script in the download folder with the given body.
    void script(const QString &name, const QByteArray &body)
    {
        const QString file = dir.filePath(name);
        ASSERT_TRUE(writeFile(file, "#!/bin/sh\n" + body + "\n"));
        ASSERT_TRUE(QFile::setPermissions(file, QFile::permissions(file) | QFile::ExeOwner));
    }

    // Runs one command task to its end; returns its messages.
    QStringList runCommand(PrePostInstallCmd &cmd, int *state)
    {
        PrePostInstallTaskSpecification task(&cmd, &config, nullptr, 0.1);
        TaskEventLog log;
        log.watch(&task, "t");
        task.execute();
        EXPECT_TRUE(waitUntil([&task] { return taskEnded(task); }));
        *state = task.state;
        return log.filtered("t message");
    }

    QTemporaryDir dir;
    Configuration config;
};

struct ExitCase
{
    const char *label;
    QByteArray body; // empty: no program at all
    bool required;
    int state;
    QStringList messages; // after "Starting <name>"; "*" matches any error text
};

TEST_F(PrePostInstallTest, ExitCodesDecideTheEndAndTheMessages)
{
    const QString f = "t message Failed to complete cmd, exit code: 1";
    const ExitCase cases[] = {
        {"zero",
         "exit 0",
         true,
         TaskSpecification::Finished,
         {"t message cmd completed sucessfully"}},
        {"one required", "exit 1", true, TaskSpecification::Failed, {f}},
        {"one optional", "exit 1", false, TaskSpecification::Finished, {f}},
        {"two required", "exit 2", true, TaskSpecification::Failed, {}},
        {"two optional", "exit 2", false, TaskSpecification::Finished, {}},
        {"crash required", "kill -9 $$", true, TaskSpecification::Failed, {}},
        {"missing required", "", true, TaskSpecification::Failed, {"*"}},
        {"missing optional", "", false, TaskSpecification::Finished, {"*"}},
        // The shell hands on the low eight bits of 1010, as any program's exit would.
        {"reboot",
         "exit 1010",
         true,
         TaskSpecification::Finished,
         {"t message cmd completed sucessfully, reboot required"}},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(dir.filePath("cmd"));
        if (!c.body.isEmpty())
            script("cmd", c.body);
        PrePostInstallCmd cmd("cmd", {}, c.required);
        int state = -1;
        const QStringList messages = runCommand(cmd, &state);
        EXPECT_EQ(state, c.state);
        ASSERT_EQ(messages.size(), c.messages.size() + 1) << messages.join('\n').toStdString();
        EXPECT_EQ(messages.first(), "t message Starting cmd");
        for (int i = 0; i < c.messages.size(); ++i) {
            if (c.messages[i] == "*")
                EXPECT_TRUE(messages[i + 1].startsWith("t message Failed to start cmd: "));
            else
                EXPECT_EQ(messages[i + 1], c.messages[i]);
        }
    }
}

TEST_F(PrePostInstallTest, ArgumentsGetTwoHyphensAndTheStoredCommandStaysAsItWas)
{
    script("args", "for a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/seen\"");
    PrePostInstallCmd cmd("args", {"a", "b=1"}, true);
    int state = -1;
    runCommand(cmd, &state);
    EXPECT_EQ(state, int(TaskSpecification::Finished));
    EXPECT_EQ(contentOf(dir.filePath("seen")), QByteArray("--a\n--b=1\n"));
    EXPECT_EQ(cmd.m_arguments, QStringList({"a", "b=1"}));
}

// A program arrives as a download, without execute bits; only its owner gets the one it needs.
TEST_F(PrePostInstallTest, ADownloadedProgramWithoutExecuteBitsRuns)
{
    const QString file = dir.filePath("pre.sh");
    ASSERT_TRUE(writeFile(file, "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\n"));
    const QFileDevice::Permissions rw_r__r__(0x6644);
    ASSERT_TRUE(QFile::setPermissions(file, rw_r__r__));
    PrePostInstallCmd cmd("pre.sh", {}, true);
    int state = -1;
    const QStringList messages = runCommand(cmd, &state);
    EXPECT_EQ(state, int(TaskSpecification::Finished)) << messages.join('\n').toStdString();
    EXPECT_EQ(contentOf(dir.filePath("ran")), QByteArray("ran\n"));
    EXPECT_EQ(QFile::permissions(file), rw_r__r__ | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

TEST_F(PrePostInstallTest, RestartRequestReachesTheWindowOnlyWhenThereIsOne)
{
    script("reboot", "exit 1010");
    PrePostInstallCmd cmd("reboot", {}, true);
    int state = -1;

    // Without a window the request still counts as success.
    runCommand(cmd, &state);
    EXPECT_EQ(state, int(TaskSpecification::Finished));

    RebootWindow window;
    g_MainWindow = &window;
    runCommand(cmd, &state);
    EXPECT_EQ(state, int(TaskSpecification::Finished));
    EXPECT_TRUE(waitUntil([&window] { return window.questions == 1; }));
}

// An installer cut off half-way could leave the bundle in a state that no rollback knows: a
// cancel lets the started program run to its end and takes effect after it.
TEST_F(PrePostInstallTest, CancelLetsAStartedCommandRunToItsEnd)
{
    // Runs until the test lets it go, then leaves its mark.
    script("slow",
           "d=\"$(dirname \"$0\")\"\necho started > \"$d/slow.started\"\n"
           "while [ ! -e \"$d/go\" ]; do sleep 0.05; done\necho done > \"$d/slow.done\"");
    script("next", "echo ran > \"$(dirname \"$0\")/next.ran\"");
    QList<PrePostInstallCmd> commands {{"slow", {}, true}, {"next", {}, true}};
    PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.1);
    // Whatever fails below, the program is let go, so that its worker ends.
    const std::unique_ptr<void, std::function<void(void *)>> letGo(
        this, [this](void *) { writeFile(dir.filePath("go"), ""); });
    list.execute();
    ASSERT_TRUE(waitUntil([this] { return QFile::exists(dir.filePath("slow.started")); }));
    list.cancel();
    // Long enough for a stopped program to show: a cancel used to end it within 200 ms.
    EXPECT_FALSE(waitUntil([&list] { return taskEnded(list); }, 1500));
    ASSERT_EQ(list.allTasks.size(), 2);
    EXPECT_EQ(list.allTasks[0]->state, int(TaskSpecification::Running));

    ASSERT_TRUE(writeFile(dir.filePath("go"), ""));
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(contentOf(dir.filePath("slow.done")), QByteArray("done\n"));
    EXPECT_EQ(list.allTasks[0]->state, int(TaskSpecification::Finished));
    // The cancel holds back what was not started yet.
    EXPECT_EQ(list.state, int(TaskSpecification::Aborted));
    EXPECT_FALSE(QFile::exists(dir.filePath("next.ran")));
}

TEST_F(PrePostInstallTest, ListRunsInOrderAndStopsAtTheFirstRequiredFailure)
{
    script("ok", "echo \"$1\" >> \"$(dirname \"$0\")/order\"");
    script("bad", "echo bad >> \"$(dirname \"$0\")/order\"; exit 1");
    QList<PrePostInstallCmd> commands {{"ok", {"1"}, true},
                                       {"bad", {}, false},
                                       {"ok", {"2"}, true},
                                       {"bad", {}, true},
                                       {"ok", {"3"}, true}};
    PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.1);
    TaskEventLog log;
    log.watch(&list, "l");
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Failed));
    EXPECT_EQ(contentOf(dir.filePath("order")), QByteArray("--1\nbad\n--2\nbad\n"));
    const QStringList messages = log.filtered("l message");
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.first(), "l message Starting install condition");
    EXPECT_EQ(messages.count("l message Failed to complete bad, exit code: 1"), 2);
    EXPECT_EQ(messages.count("l message Starting ok"), 2);
}

TEST_F(PrePostInstallTest, ListWeightsAndEmptyList)
{
    QList<PrePostInstallCmd> commands;
    PrePostInstallListTaskSpecification empty(&commands, &config, nullptr, 0.1);
    TaskEventLog log;
    log.watch(&empty, "e");
    empty.execute();
    EXPECT_EQ(empty.state, int(TaskSpecification::Finished));
    EXPECT_TRUE(log.filtered("e message").isEmpty());

    // Every command weighs 0.1 whatever their number: twelve make 1.2 of the list.
    script("ok", "exit 0");
    for (int i = 0; i < 12; ++i)
        commands.append(PrePostInstallCmd("ok", {}, true));
    PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.5);
    list.execute();
    ASSERT_EQ(list.allTasks.size(), 12);
    double sum = 0.0;
    for (const TaskSpecification *task : qAsConst(list.allTasks))
        sum += task->weight;
    EXPECT_NEAR(sum, 1.2, 1e-9);
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Finished));

    // A reset list runs again from the start.
    list.reset();
    EXPECT_EQ(list.state, int(TaskSpecification::Idle));
    list.execute();
    ASSERT_TRUE(waitUntil([&list] { return taskEnded(list); }));
    EXPECT_EQ(list.state, int(TaskSpecification::Finished));
}

// A session folder in a folder of its own, and beside it a program that leaves a mark when it
// runs: everything a command's name could lead to outside the session.
class SessionProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        session = root.path() + "/quorvelin_temp_0";
        outside = root.path() + "/x.sh";
        mark = root.path() + "/ran";
        ASSERT_TRUE(QDir().mkdir(session));
        ASSERT_TRUE(QFile::setPermissions(session, QFileDevice::Permissions(0x7700)));
        config.clientUpdate = 1;
        config.tempDir = session;
        config.installPath = root.path() + "/install/";
    }

    QByteArray marking(const char *who) const
    {
        return QByteArray("#!/bin/sh\necho ") + who + " >> '" + QFile::encodeName(mark) + "'\n";
    }

    // Runs the list to its end; its messages.
    QStringList runList(QList<PrePostInstallCmd> &commands, int *state)
    {
        PrePostInstallListTaskSpecification list(&commands, &config, nullptr, 0.1);
        TaskEventLog log;
        log.watch(&list, "l");
        list.execute();
        EXPECT_TRUE(waitUntil([&list] { return taskEnded(list); }));
        *state = list.state;
        return log.filtered("l message");
    }

    QTemporaryDir root;
    QString session;
    QString outside;
    QString mark;
    Configuration config;
};

struct PlantedCase
{
    const char *label;
    QString name; // "@" stands for the folder that holds the session folder
    // Lays out the session folder; the outside program is there already.
    std::function<bool(const QString &session, const QString &outside)> plant;
    QString reason; // "@" as above, "%" for the session folder
};

// Whatever a name or the session folder holds, the execute bit and the start reach no file
// outside it, nor anything there but a plain file of ours.
TEST_F(SessionProgramTest, NoNameReachesAFileOutsideTheSessionFolder)
{
    const auto nothing = [](const QString &, const QString &) { return true; };
    const auto link = [](const QString &from, const QString &to) {
        return ::symlink(QFile::encodeName(to).constData(), QFile::encodeName(from).constData())
            == 0;
    };
    const PlantedCase cases[] = {
        {"climbs out", "../x.sh", nothing, "Path '%/../x.sh' leads outside '%'"},
        {"climbs out through a folder that is there", "sub/../../x.sh",
         [](const QString &s, const QString &) { return QDir().mkdir(s + "/sub"); },
         "Path '%/sub/../../x.sh' leads outside '%'"},
        {"absolute", "@/x.sh", nothing, "Path '@/x.sh' leads outside '%'"},
        {"empty", "", nothing, "No program named in '%'"},
        {"link to the program outside", "link.sh",
         [link](const QString &s, const QString &o) { return link(s + "/link.sh", o); },
         "Cannot run '%/link.sh': it is a symbolic link"},
        {"link to the folder outside", "up/x.sh",
         [link](const QString &s, const QString &o) {
             return link(s + "/up", QFileInfo(o).absolutePath());
         },
         "Cannot run '%/up/x.sh' through '%/up': it is a symbolic link"},
        {"second name of the program outside", "hard.sh",
         [](const QString &s, const QString &o) {
             return ::link(QFile::encodeName(o).constData(),
                           QFile::encodeName(s + "/hard.sh").constData())
                 == 0;
         },
         "Cannot run '%/hard.sh': it has 2 links"},
        // Its program could be swapped for another between the check and the start.
        {"in a folder others may write", "open/x.sh",
         [this](const QString &s, const QString &) {
             return QDir().mkdir(s + "/open")
                 && ::chmod(QFile::encodeName(s + "/open").constData(), 0777) == 0
                 && writeFile(s + "/open/x.sh", marking("open"), 0755);
         },
         "Cannot run '%/open/x.sh' through '%/open': others may write to it"},
        {"FIFO", "fifo", [](const QString &s, const QString &) { return makeFifo(s + "/fifo"); },
         "Cannot run '%/fifo': it is a FIFO, not a regular file"},
    };
    const QString above = root.path();
    for (const PlantedCase &c : cases) {
        // Already executable it shows the start refused, without it the bit refused too.
        for (const int outsideMode : {0644, 0755}) {
            for (const bool required : {true, false}) {
                SCOPED_TRACE(std::string(c.label) + (required ? ", required" : ", optional")
                             + (outsideMode == 0755 ? ", executable" : ""));
                QDir(session).removeRecursively();
                ASSERT_TRUE(QDir().mkdir(session));
                ASSERT_TRUE(QFile::setPermissions(session, QFileDevice::Permissions(0x7700)));
                QFile::remove(mark);
                ASSERT_TRUE(writeFile(outside, marking("outside"), outsideMode));
                ASSERT_TRUE(c.plant(session, outside));
                ASSERT_TRUE(writeFile(session + "/next.sh", marking("next"), 0644));
                const QString name = QString(c.name).replace("@", above);

                QList<PrePostInstallCmd> commands {{name, {}, required}, {"next.sh", {}, true}};
                int state = -1;
                const QStringList messages = runList(commands, &state);

                EXPECT_EQ(exactModeOf(outside), outsideMode);
                const QString reason = QString(c.reason).replace("@", above).replace("%", session);
                EXPECT_TRUE(messages.contains("l message Failed to start " + name + ": " + reason))
                    << messages.join('\n').toStdString();
                // A required command that cannot run stops the list; an optional one does not.
                EXPECT_EQ(state,
                          int(required ? TaskSpecification::Failed : TaskSpecification::Finished));
                EXPECT_EQ(contentOf(mark), required ? QByteArray() : QByteArray("next\n"));
            }
        }
    }
}

struct IniProgramCase
{
    const char *label;
    QString key; // "@" stands for the folder that holds the session folder
    QString section; // the file line the ini holds for it, if any
    QString line;
    // Stops the run however the command is flagged.
    bool unsafe;
};

// Only a file that the ini lists as a whole file runs; a name outside the session folder stops
// the run before anything is downloaded, one that names no such file is no command.
TEST_F(SessionProgramTest, OnlyWholeFilesOfTheIniRun)
{
    const QByteArray ok = marking("ok");
    const QString okHash = QCryptographicHash::hash(ok, QCryptographicHash::Sha512).toHex();
    const QString iniName = ProductIni::fileName(1);
    const IniProgramCase cases[] = {
        {"climbs out", "../x.sh", {}, {}, true},
        {"climbs out through a folder", "sub/../../x.sh", {}, {}, true},
        {"absolute", "@/x.sh", {}, {}, true},
        {"dot", "./ok.sh", {}, {}, true},
        {"the product ini", iniName, {}, {}, false},
        {"a download that no line names", "left.sh", {}, {}, false},
        {"a packed download", "p.sh._lzma2_", "client", okHash + "::9::" + okHash + "0::9::p.sh",
         false},
    };
    for (const IniProgramCase &c : cases) {
        for (const bool required : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (required ? ", required" : ", optional"));
            QDir(session).removeRecursively();
            ASSERT_TRUE(QDir().mkdir(session));
            ASSERT_TRUE(QFile::setPermissions(session, QFileDevice::Permissions(0x7700)));
            ASSERT_TRUE(QDir().mkdir(session + "/sub"));
            QFile::remove(mark);
            ASSERT_TRUE(writeFile(outside, marking("outside"), 0644));
            // Downloads already there: they are not fetched again.
            ASSERT_TRUE(writeFile(session + "/ok.sh", ok, 0644));
            ASSERT_TRUE(writeFile(session + "/left.sh", marking("left"), 0644));
            ASSERT_TRUE(writeFile(session + "/p.sh._lzma2_", marking("packed"), 0644));
            const QString key = QString(c.key).replace("@", root.path());
            QString ini = "[client]\nok.sh=" + okHash + "::" + QString::number(ok.size()) + "\n";
            if (!c.section.isEmpty())
                ini += "[" + c.section + "]\n" + key + "=" + c.line + "\n";
            ini += "[preinstall]\n" + key + "=mac" + (required ? "" : ", , optional")
                + "\nok.sh=mac\n";
            ASSERT_TRUE(writeFile(ProductIni::filePath(config), ini.toUtf8(), 0644));

            ReplaceListData lists;
            MakeDownloadReplaceListFunc builder(&config, &lists);
            QStringList messages;
            QObject::connect(&builder, &ASyncFunc::message,
                             [&messages](const QString &m) { messages << m; });
            const bool built = builder.run();

            const QString warning = c.unsafe
                ? "Warning: product ini contains unsafe path in section preinstall: " + key
                : "Warning: product ini contains a program without a whole-file line in section "
                  "preinstall: "
                    + key;
            EXPECT_TRUE(messages.contains(warning)) << messages.join('\n').toStdString();
            EXPECT_EQ(built, !c.unsafe && !required) << messages.join('\n').toStdString();
            if (built) {
                EXPECT_TRUE(messages.contains("Skipping optional " + key));
                QList<PrePostInstallCmd> commands = lists.m_preinstallList;
                ASSERT_EQ(commands.size(), 1);
                EXPECT_EQ(commands[0].m_name, "ok.sh");
                int state = -1;
                runList(commands, &state);
                EXPECT_EQ(state, int(TaskSpecification::Finished));
            }
            EXPECT_EQ(contentOf(mark), built ? QByteArray("ok\n") : QByteArray());
            EXPECT_EQ(exactModeOf(outside), 0644);
            for (const char *file : {"left.sh", "p.sh._lzma2_"})
                EXPECT_EQ(exactModeOf(session + "/" + file), 0644) << file;
            EXPECT_EQ(exactModeOf(ProductIni::filePath(config)), 0644);
        }
    }
}

} // namespace

#include "test_prepostinstall.moc"
