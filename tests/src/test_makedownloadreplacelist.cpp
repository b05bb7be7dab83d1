/*
 * Tests the builder that turns a product ini into five lists (downloads, replaces, deletes,
 * pre-install and post-install commands), both as a worker run on the test thread and as a task
 * run on the thread pool. ListBench lays out an installed bundle, a download folder and a
 * configuration for step one (clientUpdate 0) or step two (1), writes an ini whose "{word}"
 * placeholders become SHA-512 hashes, then runs MakeDownloadReplaceListFunc and records its
 * messages and progress. linesOf flattens every list into pipe-separated strings, so expectLists
 * can compare a whole list with one EXPECT_EQ after expanding the placeholders in the expected
 * downloads and replaces. Table-driven cases cover ini parsing, patch choice, detached signatures,
 * staging in step one, things that are not regular files and command programs. The task fixture
 * checks that the shared lists are replaced only when a run succeeds.
 */
#include "configuration.h"
#include "faketasks.h"
#include "fifo_test_support.h"
#include "filesha512.h"
#include "fs/filemodes.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "messagecapture.h"
#include "productini.h"
#include "signing_test_support.h"
#include "test_updateengine_support.h"
#include "testfiles.h"
#include "tmpfs_test_support.h"
#include "updatertestenv.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/types.h>
#else
#include <sys/sysmacros.h>
#endif

namespace {

// Hashes the UTF-8 bytes of the text and returns lowercase hex, 128 characters for SHA-512.
// "{^word}" relies on this lowercase form, because it differs only by toUpper.
QString sha512(const QString &content)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(content.toUtf8(), QCryptographicHash::Sha512).toHex());
}

// "{word}" stands for the SHA-512 of the text "word", in ini texts and expected lists alike;
// "{^word}" for the same in capitals.
QString expandHashes(const QString &text)
{
    // Group 1 is the optional caret and group 2 the word. "{}" also matches, with an empty word.
    // The object is static, so the pattern is compiled once and shared by every call.
    static const QRegularExpression placeholder(QStringLiteral("\\{(\\^?)([A-Za-z0-9]*)\\}"));
    QString result;
    // last marks where the previous match ended, so the text between matches is copied unchanged.
    int last = 0;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString hash = sha512(match.captured(2));
        // For example, "a={^x}::3" becomes "a=", then the uppercase hash of "x", then "::3", which
        // is appended after the loop.
        result += text.mid(last, match.capturedStart() - last)
            + (match.captured(1).isEmpty() ? hash : hash.toUpper());
        last = match.capturedEnd();
    }
    // Appends the tail after the last match; text with no placeholder comes back whole.
    return result + text.mid(last);
}

// Expands line by line. expectLists applies it only to downloads and replaces, since deletes and
// commands carry no hashes.
QStringList expandHashes(const QStringList &lines)
{
    QStringList result;
    for (const QString &line : lines)
        result << expandHashes(line);
    return result;
}

// The five lists as short lines, so that a whole list compares at once.
struct ListLines
{
    QStringList downloads = {}; // section|name|hash|size
    QStringList replaces = {}; // section|key|installedHash|installedSize|installedName|patchKey
    QStringList deletes = {}; // path|recursive
    QStringList pre = {}; // name|argument count:arguments joined by ";"|required
    // Same line format as pre.
    QStringList post = {};
};

// The count before the colon tells no arguments ("0:") from one empty argument ("1:"). Joining
// either list with ';' gives empty text, so the count is what tells them apart in the expected
// lines.
QString commandLine(const PrePostInstallCmd &cmd)
{
    return QString("%1|%2:%3|%4")
        .arg(cmd.m_name)
        .arg(cmd.m_arguments.size())
        .arg(cmd.m_arguments.join(';'))
        .arg(cmd.m_required ? "required" : "optional");
}

// Keeps each list's order, so a comparison also checks the order in which the builder added
// entries.
ListLines linesOf(const ReplaceListData &lists)
{
    ListLines lines;
    for (const DownloadEntry &d : lists.m_downloadList)
        lines.downloads
            << QString("%1|%2|%3|%4").arg(d.m_section, d.m_name, d.m_hash).arg(d.m_size);
    for (const ReplaceEntry &r : lists.m_replaceList)
        lines.replaces << QString("%1|%2|%3|%4|%5|%6")
                              .arg(r.m_section, r.m_key, r.m_installedHash)
                              .arg(r.m_installedSize)
                              .arg(r.m_installedName, r.m_patchKey);
    for (const DeleteEntry &e : lists.m_deleteList)
        lines.deletes << QString("%1|%2").arg(e.m_path, e.m_recursive ? "recursive" : "plain");
    for (const PrePostInstallCmd &c : lists.m_preinstallList)
        lines.pre << commandLine(c);
    for (const PrePostInstallCmd &c : lists.m_postinstallList)
        lines.post << commandLine(c);
    return lines;
}

// Only downloads and replaces go through expandHashes; the other three lists compare literally. An
// expected ListLines left as {} requires all five lists to be empty.
void expectLists(const ReplaceListData &lists, const ListLines &expected)
{
    const ListLines got = linesOf(lists);
    EXPECT_EQ(got.downloads, expandHashes(expected.downloads));
    EXPECT_EQ(got.replaces, expandHashes(expected.replaces));
    EXPECT_EQ(got.deletes, expected.deletes);
    EXPECT_EQ(got.pre, expected.pre);
    EXPECT_EQ(got.post, expected.post);
}

// A client bundle with installed files, a download folder and a product ini.
class ListBench
{
public:
    explicit ListBench(int step)
    {
        // installDir has no trailing slash, but installPath gets one below. Paths the worker
        // builds from installPath therefore show "//" in messages such as the copy failures
        // expected later.
        installDir = env.bundle() + "/Contents";
        // Step one stages files and step two expects leftovers in this session folder. It exists
        // before any test lays files in it.
        downloadDir = env.tempDir() + "/session";
        QDir().mkpath(downloadDir);
        // 0 selects step one and 1 selects step two. The start message and the staging behaviour
        // checked below depend on this value.
        configuration.clientUpdate = step;
        configuration.tempDir = downloadDir;
        configuration.installPath = installDir + "/";
    }

    // "path=content" writes a file, "path/" makes a folder; paths below the Contents folder.
    void install(const QStringList &files) { lay(installDir, files); }
    // Same "path=content" and "path/" syntax as install, under the download folder. It stands for
    // what an earlier, possibly interrupted, run left behind.
    void predownload(const QStringList &files) { lay(downloadDir, files); }

    // Writes where ProductIni::filePath places the ini for this configuration, with placeholders
    // expanded. The ASSERT inside a void helper only returns from the helper; gtest still records
    // the failure.
    void writeIni(const QString &text)
    {
        ASSERT_TRUE(writeFile(ProductIni::filePath(configuration), expandHashes(text).toUtf8()));
    }

    // Runs the worker on this thread and records what it sends.
    bool runWorker()
    {
        // The worker holds pointers to the bench's configuration and lists, which outlive it
        // because func is local to this call.
        MakeDownloadReplaceListFunc func(&configuration, &lists);
        // The signals are emitted on this thread during run, so the lambdas append in emission
        // order before run returns.
        QObject::connect(&func, &ASyncFunc::message, [this](const QString &m) { messages << m; });
        QObject::connect(&func, &ASyncFunc::progress, [this](qreal p) { progress << p; });
        // The returned bool is what the cases compare with their expected ok.
        return func.run();
    }

    // Owns the bundle and temporary folders the other members point into. It is declared first, so
    // it is built first and destroyed last.
    UpdaterTestEnv env;
    Configuration configuration;
    QString installDir;
    QString downloadDir;
    // Filled by the worker. MissingProductIniIsRejected seeds it to show that a failed run leaves
    // it empty.
    ReplaceListData lists;
    QStringList messages;
    QList<qreal> progress;

private:
    // Splits at the first '=', so content may itself contain '='. "MacOS/app=old" writes "old" to
    // root/MacOS/app. An entry without '=', such as "mdir/", is made as a folder.
    static void lay(const QString &root, const QStringList &files)
    {
        for (const QString &file : files) {
            const int eq = file.indexOf('=');
            if (eq < 0)
                ASSERT_TRUE(QDir().mkpath(root + "/" + file));
            else
                ASSERT_TRUE(writeFile(root + "/" + file.left(eq), file.mid(eq + 1).toUtf8()));
        }
    }
};

// Step two's first message; step one begins with "Compiling download and replace list for updater"
// instead.
const QString clientStart = "Compiling download and replace list for client";
// Sent once for each malformed line in the macosx section; the malformed-file-lines case expects
// it three times for three bad lines.
const QString invalidMacosx = "Warning: product ini contains invalid line in section macosx";

// One row of a table run by expectCase. Aggregate initialisation may stop early: later lists in
// expected stay empty, messages stay empty and ok stays true.
struct ListCase
{
    const char *name;
    QStringList installed;
    QStringList downloaded;
    // Raw ini text; "{word}" placeholders are expanded before writing.
    const char *ini;
    // Expected lists in ListLines order: downloads, replaces, deletes, pre, post.
    ListLines expected;
    QStringList messages = {}; // after the start text
    bool ok = true;
};

// Step two; the installed folder is the bundle's Contents folder.
const ListCase listCases[] = {
    {"current plain file", {"MacOS/app=new"}, {}, "[macosx]\nMacOS/app={new}::3\n", {}},
    {"hash compared regardless of letter case", {"app=new"}, {}, "[macosx]\napp={^new}::3\n", {}},
    {"missing plain file",
     {},
     {},
     "[macosx]\nMacOS/app={new}::3\n",
     {{"macosx|MacOS/app|{new}|3"}, {"macosx|MacOS/app||0||"}}},
    {"out-of-date plain file",
     {"MacOS/app=old"},
     {},
     "[macosx]\nMacOS/app={new}::3\n",
     {{"macosx|MacOS/app|{new}|3"}, {"macosx|MacOS/app||0||"}}},
    {"hash and separator only: size 0",
     {},
     {},
     "[macosx]\napp={new}::\n",
     {{"macosx|app|{new}|0"}, {"macosx|app||0||"}}},
    {"empty hash field needs a signature beside the installed file",
     {"app=new"},
     {},
     "[macosx]\napp=::5\n",
     {{"macosx|app||5", "macosx|app.sig||0"}, {"macosx|app||0||"}}},
    {"packed file, installed file current",
     {"MacOS/app=new"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n",
     {}},
    {"packed file, out of date, no patch",
     {"MacOS/app=old"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n",
     {{"macosx|app._lzma2_|{packed}|10"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|"}}},
    {"packed file with a matching patch",
     {"MacOS/app=old"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{old}::3::MacOS/app\n",
     {{"macosx|app_patch_|{patch}|7"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|app_patch_"}}},
    {"patch whose base does not match",
     {"MacOS/app=older"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{old}::3::MacOS/app\n",
     {{"macosx|app._lzma2_|{packed}|10"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|"}}},
    {"several patches: the one for the installed state",
     {"MacOS/app=v1"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{v3}::3::MacOS/app\n"
     "app1_patch_={p1}::5::{v1}::2::MacOS/app\n"
     "app2_patch_={p2}::6::{v2}::2::MacOS/app\n",
     {{"macosx|app1_patch_|{p1}|5"}, {"macosx|app._lzma2_|{v3}|3|MacOS/app|app1_patch_"}}},
    {"several patches with the same base: the one read last",
     {"MacOS/app=v1"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{v3}::3::MacOS/app\n"
     "app1_patch_={p1}::5::{v1}::2::MacOS/app\n"
     "app2_patch_={p2}::6::{v1}::2::MacOS/app\n",
     {{"macosx|app2_patch_|{p2}|6"}, {"macosx|app._lzma2_|{v3}|3|MacOS/app|app2_patch_"}}},
    {"patch never chosen for a missing file",
     {},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{old}::3::MacOS/app\n",
     {{"macosx|app._lzma2_|{packed}|10"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|"}}},
    {"patch not needed for a current file",
     {"MacOS/app=new"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{new}::3::MacOS/app\n",
     {{"macosx|app_patch_|{patch}|7"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|app_patch_"}}},
    {"patch of another section never meets the file",
     {"MacOS/app=old"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "[other]\napp_patch_={patch}::7::{old}::3::MacOS/app\n",
     {{"macosx|app._lzma2_|{packed}|10"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|"}}},
    {"plain line never takes a patch",
     {"app=old"},
     {},
     "[macosx]\napp={new}::3\napp_patch_={patch}::7::{old}::3::app\n",
     {{"macosx|app|{new}|3"}, {"macosx|app||0||"}}},
    {"five fields with empty installed name act as a plain line",
     {"app=old", "cur=new"},
     {},
     "[macosx]\napp={new}::3::{other}::9::\ncur={new}::3::{other}::9::\n",
     {{"macosx|app|{new}|3"}, {"macosx|app|{other}|9||"}}},
    {"malformed file lines are skipped",
     {},
     {},
     "[macosx]\na={x}\nb={x}::1::2\nc={new}::3\nd=1::2::3::4::5::6\n",
     {{"macosx|c|{new}|3"}, {"macosx|c||0||"}},
     {invalidMacosx, invalidMacosx, invalidMacosx}},
    {"malformed patch line rejects the product ini",
     {},
     {},
     "[a_files]\nx={new}::3\n[macosx]\nc={new}::3\nc_patch_={p}::1::{old}::3\n",
     {{"a_files|x|{new}|3"}, {"a_files|x||0||"}},
     {invalidMacosx},
     false},
    {"patch key in the delete section is a patch line",
     {"gone_patch_=x"},
     {},
     "[delete]\ngone_patch_=2\n",
     {},
     {"Warning: product ini contains invalid line in section delete"},
     false},
    {"patch key in a command section is never run",
     {},
     {},
     "[preinstall]\ntool_patch_={p}::1::{b}::2::tool\n",
     {}},
    {"common_client files lie in SharedSupport",
     {"SharedSupport/lib.dylib=old", "SharedSupport/cur=new"},
     {},
     "[common_client]\ncur={new}::3\nlib.dylib={new}::3\n"
     "x._lzma2_={packed}::4::{new}::3::Frameworks/x\n",
     {{"common_client|lib.dylib|{new}|3", "common_client|x._lzma2_|{packed}|4"},
      {"common_client|lib.dylib||0||", "common_client|x._lzma2_|{new}|3|Frameworks/x|"}}},
    {"download already present",
     {"a=old", "b=old"},
     {"a=new", "b=partial"},
     "[macosx]\na={new}::3\nb={new}::3\n",
     {{"macosx|b|{new}|3"}, {"macosx|a||0||", "macosx|b||0||"}}},
    {"patch already downloaded",
     {"MacOS/app=old"},
     {"app_patch_=patch"},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{old}::3::MacOS/app\n",
     {{}, {"macosx|app._lzma2_|{new}|3|MacOS/app|app_patch_"}}},
    {"same key in two sections: one transfer",
     {},
     {},
     "[first]\nlib={new}::3\n[second]\nlib={^new}::3\n",
     {{"first|lib|{new}|3"}, {"first|lib||0||", "second|lib||0||"}}},
    {"same download name for different files rejects the product ini",
     {},
     {},
     "[first]\nlib={new}::3\n[macosx]\nlib={other}::3\n",
     // Rejected before any line is decided.
     {{}, {}},
     {invalidMacosx},
     false},
    // One file on a file system that does not tell letter cases apart.
    {"download names that differ only in letter case reject the product ini",
     {},
     {},
     "[common_client]\nx._lzma2_={px}::4::{x}::1::Frameworks/x\n"
     "[macosx]\nX._lzma2_={pX}::4::{X}::1::MacOS/X\n",
     {{}, {}},
     {"Warning: product ini contains different lines for X._lzma2_ in sections common_client "
      "and macosx"},
     false},
    {"patch names that differ only in letter case reject the product ini",
     {"MacOS/app=old", "MacOS/other=old"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_={patch}::7::{old}::3::MacOS/app\n"
     "[other]\nother._lzma2_={packed2}::10::{new}::3::MacOS/other\n"
     "APP_patch_={patch2}::7::{old}::3::MacOS/other\n",
     {{}, {}},
     {"Warning: product ini contains different lines for APP_patch_ in sections macosx and "
      "other"},
     false},
    {"a signature name in another letter case rejects the product ini",
     {},
     {},
     "[macosx]\napp=::5\n[other]\nAPP.SIG={x}::3\n",
     {{}, {}},
     {"Warning: product ini contains different lines for APP.SIG in sections macosx and other"},
     false},
    {"delete modes",
     {"m0=x", "m1=x", "m2/sub/file=x", "m3=x", "m10=x", "m11=x", "m12=x", "mneg=x", "mtext=x",
      "mdir/"},
     {},
     "[delete]\nm0=0\nm1=1\nm2=2\nm3=3\nm10=10\nm11=11\nm12=12\nmdir=1\nmissing=0\nmneg=-4\n"
     "mtext=abc\n",
     {{},
      {},
      {"m0|plain", "m1|plain", "m11|plain", "m2|recursive", "m3|plain", "mdir|plain", "mneg|plain",
       "mtext|plain"}}},
    // Each program that runs is a current whole file of the release.
    {"pre- and post-install commands",
     {"b_plain=p", "c_empty_arg=p", "d_twice=p", "e_flag=p", "restart=p"},
     {},
     "[macosx]\nb_plain={p}::1\nc_empty_arg={p}::1\nd_twice={p}::1\ne_flag={p}::1\n"
     "restart={p}::1\n"
     "[preinstall]\n"
     "a_none=win32::linux64, -x\n"
     "b_plain=mac\n"
     "c_empty_arg=mac, , optional\n"
     "d_twice=mac::MAC, __QVX_DIR__a::--dir=__QVX_DIR__b__QVX_DIR__, optional, more\n"
     "e_flag=mac, -x, Optional\n"
     "f_blank=\n"
     "[postinstall]\n"
     "restart=mac::win64, --restart\n",
     {{},
      {},
      {},
      {"b_plain|0:|required", "c_empty_arg|1:|optional",
       "d_twice|2:INSTALL/a;--dir=INSTALL/bINSTALL/|optional",
       "d_twice|2:INSTALL/a;--dir=INSTALL/bINSTALL/|optional", "e_flag|1:-x|required"},
      {"restart|1:--restart|required"}}},
    {"no keys inside sections",
     {},
     {},
     "top=1\nother={x}::3\n",
     {},
     {"No files in product ini"},
     false},
};

// Runs one case in step two and compares the messages and the lists.
void expectCase(const ListCase &c)
{
    // All rows run inside one TEST, so the trace names the row behind any failure.
    SCOPED_TRACE(c.name);
    // Step two for every row, with a fresh bundle, so no files carry over between rows.
    ListBench bench(1);
    bench.install(c.installed);
    bench.predownload(c.downloaded);
    bench.writeIni(c.ini);
    EXPECT_EQ(bench.runWorker(), c.ok);
    // The start text is always the first message and comes before the row's own messages.
    EXPECT_EQ(bench.messages, QStringList(clientStart) + c.messages);

    // Commands may use __QVX_DIR__. The expectations write INSTALL/ for it and swap in
    // installPath, which already ends with "/". For example, "--dir=__QVX_DIR__b__QVX_DIR__" is
    // expected as "--dir=<installPath>b<installPath>".
    ListLines expected = c.expected;
    for (QStringList *commands : {&expected.pre, &expected.post})
        commands->replaceInStrings("INSTALL/", bench.configuration.installPath);
    expectLists(bench.lists, expected);
}

TEST(DownloadReplaceListBuilder, ProductInisAgainstAnInstalledBundle)
{
    // Each row builds and tears down its own bench inside expectCase.
    for (const ListCase &c : listCases)
        expectCase(c);
}

// Patch lines for several older versions, and one file named in two sections: every installed
// file is read once, and each hash is still compared and logged as before.
TEST(DownloadReplaceListBuilder, EachInstalledFileIsReadOnce)
{
    // Step two; installed app is at v1, cur at v5 (current) and lib is out of date.
    ListBench bench(1);
    bench.install({"MacOS/app=v1", "MacOS/cur=v5", "lib=lib"});
    // The patch line read last is tried first: the one that fits comes last.
    bench.writeIni("[macosx]\n"
                   "app._lzma2_={packed}::10::{v5}::2::MacOS/app\n"
                   "app1_patch_={p1}::5::{v1}::2::MacOS/app\n"
                   "app2_patch_={p2}::5::{v2}::2::MacOS/app\n"
                   "app3_patch_={p3}::5::{v3}::2::MacOS/app\n"
                   "app4_patch_={p4}::5::{v4}::2::MacOS/app\n"
                   "cur._lzma2_={packed}::10::{v5}::2::MacOS/cur\n"
                   "cur1_patch_={p1}::5::{v1}::2::MacOS/cur\n"
                   "cur2_patch_={p2}::5::{v2}::2::MacOS/cur\n"
                   "cur3_patch_={p3}::5::{v3}::2::MacOS/cur\n"
                   "cur4_patch_={p4}::5::{v4}::2::MacOS/cur\n"
                   "lib={old}::3\n"
                   "[other]\nlib={old}::3\n");
    QHash<QString, int> reads;
    // Counts hash reads per path. cleanPath merges the "//" that installPath's trailing slash puts
    // into the worker's paths, so they match the plain paths checked below.
    setFileHashHook([&reads](const QString &path) { ++reads[QDir::cleanPath(path)]; });
    MessageCapture log;
    const bool ok = bench.runWorker();
    // Cleared before the ASSERT, so a failed run cannot leave the hook set for later tests.
    setFileHashHook({});

    ASSERT_TRUE(ok);
    // app takes app1_patch_ because the installed file is v1. cur is current and gets nothing. lib
    // is fetched once from macosx but replaced in both sections.
    expectLists(
        bench.lists,
        {{"macosx|app1_patch_|{p1}|5", "macosx|lib|{old}|3"},
         {"macosx|app._lzma2_|{v5}|2|MacOS/app|app1_patch_", "macosx|lib||0||", "other|lib||0||"}});
    for (const char *file : {"MacOS/app", "MacOS/cur", "lib"})
        EXPECT_EQ(reads.value(bench.installDir + "/" + file), 1) << file;
    // Counts log lines by their prefixes to show that comparisons still happen even though each
    // file is read only once.
    int checks = 0;
    int compared = 0;
    for (const QString &line : log.lines()) {
        checks += line.startsWith("Check Sig ");
        compared += line.startsWith("SHA512 check: ");
    }
    // app: four bases; cur: four bases and its own hash; lib: its hash, once per section.
    EXPECT_EQ(checks, 8);
    // 4 for app, 5 for cur and 2 for lib, as the comment above splits them: 4 + 5 + 2 = 11.
    EXPECT_EQ(compared, 11);
}

// Something a user put at an installed path, or left in the download folder, that is not a
// regular file: the builder returns, and the file is replaced as one that cannot be read.
TEST(DownloadReplaceListBuilder, WhatIsNotARegularFileIsReplacedWithoutWaitingOnIt)
{
    enum Kind { Fifo, Device, Folder };
    const QString fifoText = "it is a FIFO, not a regular file";
    // step is the clientUpdate value, kind what is made at the path, expected the lists that must
    // result.
    const struct
    {
        const char *name;
        int step;
        Kind kind;
        const char *at; // below the installed folder, or with "download:" below the download one
        const char *ini;
        ListLines expected;
        QString logged; // the reason the log gives; empty: not checked
    } cases[] = {
        {"FIFO at a plain file",
         1,
         Fifo,
         "MacOS/app",
         "[macosx]\nMacOS/app={new}::3\n",
         {{"macosx|MacOS/app|{new}|3"}, {"macosx|MacOS/app||0||"}},
         fifoText},
        {"FIFO at a file with a patch for it",
         1,
         Fifo,
         "MacOS/app",
         "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
         "app_patch_={patch}::7::{old}::3::MacOS/app\n",
         {{"macosx|app._lzma2_|{packed}|10"}, {"macosx|app._lzma2_|{new}|3|MacOS/app|"}},
         fifoText},
        {"FIFO at an updater file in step one",
         0,
         Fifo,
         "MacOS/app",
         "[macosx]\nMacOS/app={new}::3\n",
         {{"macosx|MacOS/app|{new}|3"}, {"macosx|MacOS/app||0||"}},
         fifoText},
        // Read as a file, a device is empty and would pass for an empty file that is current.
        {"device at an empty file",
         1,
         Device,
         "empty",
         "[macosx]\nempty={}::0\n",
         {{"macosx|empty|{}|0"}, {"macosx|empty||0||"}},
         "it is a device, not a regular file"},
        {"folder at a file",
         1,
         Folder,
         "MacOS/app",
         "[macosx]\nMacOS/app={new}::3\n",
         {{"macosx|MacOS/app|{new}|3"}, {"macosx|MacOS/app||0||"}},
         "it is a folder, not a regular file"},
        {"FIFO where the download goes",
         1,
         Fifo,
         "download:app",
         "[macosx]\napp={new}::3\n",
         {{"macosx|app|{new}|3"}, {"macosx|app||0||"}},
         QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListBench bench(c.step);
        QString at = QString::fromUtf8(c.at);
        const bool inDownloads = at.startsWith("download:");
        // section(':', -1) drops the "download:" prefix. A path without a colon comes back whole,
        // so "MacOS/app" stays "MacOS/app".
        at = (inDownloads ? bench.downloadDir : bench.installDir) + "/" + at.section(':', -1);
        if (inDownloads)
            bench.install({"app=old"});
        // The FIFO, device or folder needs its parent folder to exist.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(at).path()));
        if (c.kind == Device) {
            // A link to /dev/null would lead out of the bundle, which is refused for its own
            // reason; only root can make the device itself.
            if (::mknod(QFile::encodeName(at).constData(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                std::cerr << "skipped: cannot make a device here" << std::endl;
                continue;
            }
        } else {
            // Folders are made with mkpath, FIFOs with the support helper.
            ASSERT_TRUE(c.kind == Fifo ? makeFifo(at) : QDir().mkpath(at));
        }
        bench.writeIni(c.ini);
        MessageCapture log;
        bool ok = false;
        // The message names the path the run would have blocked on.
        EXPECT_TRUE(returnsDespiteFifo(at, [&] { ok = bench.runWorker(); }))
            << "blocked on " << at.toStdString();
        // Every case expects a successful run; the odd file is treated as unreadable and replaced.
        EXPECT_TRUE(ok);
        expectLists(bench.lists, c.expected);
        if (!c.logged.isEmpty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.lines().join('\n').toStdString();
        }
        // Nothing of it is staged for the new updater.
        if (!inDownloads) {
            // c.at is used raw here, which is only a path below the installed folder when
            // inDownloads is false.
            EXPECT_FALSE(QFileInfo::exists(bench.downloadDir + "/" + c.at));
        }
    }
}

TEST(DownloadReplaceListBuilder, EmptyHashAcceptsAFileWithAValidSignature)
{
    // The signatures below are made with the development key and verify only if the build embeds
    // it.
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another public key";
    // Signing and verification below need the crypt library set up first.
    initCryptLibrary();
    ListBench bench(1);
    ASSERT_TRUE(writeFile(bench.installDir + "/signed", "new"));
    ASSERT_TRUE(writeFile(bench.installDir + "/signed.sig", signWithDevelopmentKey("new")));
    ASSERT_TRUE(writeFile(bench.installDir + "/forged", "newer"));
    ASSERT_TRUE(writeFile(bench.installDir + "/forged.sig", signWithDevelopmentKey("new")));
    // "::size" with no hash means the installed file is accepted only with a valid signature
    // beside it.
    bench.writeIni("[macosx]\nforged=::5\nsigned=::3\n");
    ASSERT_TRUE(bench.runWorker());
    // signed matches its signature and is left alone. forged's signature is for "new", not
    // "newer", so it is fetched again along with its .sig.
    expectLists(bench.lists,
                {{"macosx|forged||5", "macosx|forged.sig||0"}, {"macosx|forged||0||"}});
}

TEST(DownloadReplaceListBuilder, MissingProductIniIsRejected)
{
    // No ini is written, and step one sends the updater's start text.
    ListBench bench(0);
    // A stale entry seeded before the run; the empty expected lists show that the failure clears
    // it.
    bench.lists.m_deleteList << DeleteEntry("stale", false);
    EXPECT_FALSE(bench.runWorker());
    EXPECT_EQ(bench.messages,
              QStringList(
                  {"Compiling download and replace list for updater", "No files in product ini"}));
    expectLists(bench.lists, {});
}

TEST(DownloadReplaceListBuilder, ProgressCountsOnlyDeleteAndFileKeysAsDone)
{
    ListBench bench(1);
    // Five keys: a delete key, the file key app, the patch key, the malformed file line bad and a
    // command key.
    bench.writeIni("[delete]\ngone=0\n[macosx]\napp={new}::3\napp_patch_={p}::1::{old}::3::x\n"
                   "bad=1\n[preinstall]\ntool=mac, , optional\n");
    ASSERT_TRUE(bench.runWorker());
    // Steps of 0.2 fit five keys in the total. Per the test's name, the three reported are the
    // delete key and the two file keys.
    EXPECT_EQ(bench.progress, QList<qreal>({0.2, 0.4, 0.6}));
}

TEST(DownloadReplaceListBuilder, StepOneStagesCurrentFilesInTheDownloadFolder)
{
    // Step one copies current files into the download folder so the new updater can use them.
    ListBench bench(0);
    bench.install({"SharedSupport/update.app/Contents/MacOS/update=new",
                   "SharedSupport/update.app/Contents/Info.plist=plist",
                   "SharedSupport/libcur.dylib=lib", "MacOS/packed=unpacked", "MacOS/old=old"});
    // An interrupted earlier run left a partial file where a current one goes.
    bench.predownload({"SharedSupport/update.app/Contents/Info.plist=pl"});
    bench.writeIni("[common_client]\n"
                   "libcur.dylib={lib}::3\n"
                   "update.app/Contents/Info.plist={plist}::5\n"
                   "update.app/Contents/MacOS/update={new}::3\n"
                   "[macosx]\n"
                   "old={new}::3\n"
                   "packed._lzma2_={packedform}::7::{unpacked}::8::MacOS/packed\n");
    // In step one, only out-of-date files reach the lists.
    ASSERT_TRUE(bench.runWorker());
    EXPECT_EQ(bench.messages.value(0), QString("Compiling download and replace list for updater"));
    // old is out of date and goes to the lists. The current files, including the packed one, are
    // staged instead.
    expectLists(bench.lists, {{"macosx|old|{new}|3"}, {"macosx|old||0||"}});

    const struct
    {
        const char *staged;
        const char *content;
    } staged[] = {
        {"SharedSupport/update.app/Contents/MacOS/update", "new"},
        {"SharedSupport/update.app/Contents/Info.plist", "plist"},
        {"SharedSupport/libcur.dylib", "lib"},
        {"MacOS/packed", "unpacked"},
    };
    for (const auto &s : staged)
        EXPECT_EQ(contentOf(bench.downloadDir + "/" + s.staged), QByteArray(s.content)) << s.staged;
    // An out-of-date file is downloaded, never copied from the bundle.
    EXPECT_FALSE(QFile::exists(bench.downloadDir + "/old"));
    // The copy keeps the installed file's permissions; the updater's program can run.
    EXPECT_EQ(QFileInfo(bench.downloadDir + "/SharedSupport/update.app/Contents/Info.plist")
                  .permissions(),
              QFileInfo(bench.installDir + "/SharedSupport/update.app/Contents/Info.plist")
                  .permissions());
    // The updater program is expected with the executable modes plus user execute, whatever its
    // installed modes were.
    EXPECT_EQ(QFileInfo(bench.downloadDir + "/SharedSupport/update.app/Contents/MacOS/update")
                  .permissions(),
              FileModes::executable | QFileDevice::ExeUser);
}

TEST(DownloadReplaceListBuilder, StepTwoCopiesNothing)
{
    // In step two, current files stay only in the bundle.
    ListBench bench(1);
    bench.install({"MacOS/cur=new"});
    bench.writeIni("[macosx]\nMacOS/cur={new}::3\n");
    ASSERT_TRUE(bench.runWorker());
    EXPECT_FALSE(QFile::exists(bench.downloadDir + "/MacOS/cur"));
}

// A program or library whose execute bits were lost (a run cut off before they were given, or
// by hand) is current by its hash: the next run gives them, and downloads nothing for it.
TEST(DownloadReplaceListBuilder, ACurrentProgramOrLibraryGetsTheExecuteBitsItLacks)
{
    // Each row gives a file, its mode before the run and the mode expected afterwards.
    const struct
    {
        const char *file;
        int modeBefore;
        int modeAfter;
    } files[] = {
        {"Resources/libextra.dylib", 0644, 0755},
        {"MacOS/qvxclient_mac", 0600, 0755},
        {"Resources/data.txt", 0644, 0644},
        // Who runs a set-user-ID program was chosen for it: only the bits it has already count.
        {"MacOS/update", 04750, 04750},
    };
    ListBench bench(1);
    QString ini = "[macosx]\n";
    int n = 0;
    for (const auto &f : files) {
        const QString name = QString::fromLatin1(f.file);
        // Each file gets its own content and so its own hash. "content0" to "content3" are 8
        // characters, matching the size 8 in the ini lines.
        const QString content = QString("content%1").arg(n++);
        bench.install({name + "=" + content});
        // Set after writing so that the ini hash, not the mode, decides currency.
        ASSERT_EQ(::chmod(QFile::encodeName(bench.installDir + "/" + name).constData(),
                          mode_t(f.modeBefore)),
                  0);
        ini += name + "={" + content + "}::8\n";
    }
    bench.writeIni(ini);
    ASSERT_TRUE(bench.runWorker());
    // Every file is current, so nothing is downloaded or replaced; only modes may change.
    expectLists(bench.lists, {});
    for (const auto &f : files) {
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(bench.installDir + "/" + f.file).constData(), &info), 0);
        // Masking with 07777 keeps the permission, set-ID and sticky bits and drops the file type
        // bits.
        EXPECT_EQ(int(info.st_mode & 07777), f.modeAfter) << f.file;
    }
}

// Step one stages a current updater program as it must run, whatever bits the installed one lost.
TEST(DownloadReplaceListBuilder, StepOneStagesACurrentUpdaterProgramExecutable)
{
    // Step one with the updater program and a library both current but without execute bits.
    ListBench bench(0);
    const QString program = "SharedSupport/update.app/Contents/MacOS/update";
    bench.install({program + "=new", "SharedSupport/libcur.dylib=lib"});
    // An earlier run staged the program without its bits.
    bench.predownload({program + "=new"});
    // The installed copies and the earlier staged copy all lose their execute bits.
    for (const QString &file : {bench.installDir + "/" + program, bench.downloadDir + "/" + program,
                                bench.installDir + "/SharedSupport/libcur.dylib"})
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    bench.writeIni("[common_client]\n"
                   "libcur.dylib={lib}::3\n"
                   "update.app/Contents/MacOS/update={new}::3\n");
    ASSERT_TRUE(bench.runWorker());
    for (const QString &staged : {program, QString("SharedSupport/libcur.dylib")}) {
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(bench.downloadDir + "/" + staged).constData(), &info),
                  0);
        // Both staged files are expected executable despite 0644 at install and at the earlier
        // staging.
        EXPECT_EQ(int(info.st_mode & 07777), 0755) << staged.toStdString();
    }
}

// m_downloadHash is not in the compact lines, so it is checked separately here.
TEST(DownloadReplaceListBuilder, ReplaceEntriesCarryTheHashOfTheWholeDownload)
{
    ListBench bench(1);
    bench.install({"patched=old"});
    bench.writeIni("[macosx]\nplain={new}::3\npacked._lzma2_={packed}::6::{new}::3::packed\n"
                   "patched._lzma2_={packed}::6::{new}::3::patched\n"
                   "patched_1_patch_={patch}::5::{old}::3::patched\n");
    ASSERT_TRUE(bench.runWorker());
    // plain is missing, packed is missing and patched has a matching patch, so all three are
    // replaced.
    ASSERT_EQ(bench.lists.m_replaceList.size(), 3);
    QStringList hashes;
    for (const ReplaceEntry &r : qAsConst(bench.lists.m_replaceList))
        hashes << r.m_key + "|" + r.m_downloadHash;
    // Sorted, because only the pairing of key and hash is checked, not the order.
    hashes.sort();
    // The download hash is the hash of what is actually fetched: the plain file, the packed file,
    // or the patch when one applies.
    EXPECT_EQ(hashes,
              expandHashes(QStringList {"packed._lzma2_|{packed}", "patched._lzma2_|{patch}",
                                        "plain|{new}"}));
}

TEST(DownloadReplaceListBuilder, StepOneFailsWhenACurrentFileCannotBeStaged)
{
    // Step one must stage MacOS/cur because it is current.
    ListBench bench(0);
    bench.install({"MacOS/cur=new"});
    // A folder where the staged file must go cannot be replaced by it.
    bench.predownload({"MacOS/cur/"});
    bench.writeIni("[macosx]\nMacOS/cur={new}::3\n");
    EXPECT_FALSE(bench.runWorker());
    // Message 1 follows the start text. The source shows "//" from installPath's trailing slash.
    EXPECT_EQ(bench.messages.value(1),
              QString("Could not copy '%1' to '%2': Is a directory")
                  .arg(bench.installDir + "//MacOS/cur", bench.downloadDir + "/MacOS/cur"));
}

TEST(DownloadReplaceListBuilder, StepOneSaysWhyACurrentFileCouldNotBeStaged)
{
    ListBench bench(0);
    // A 256k tmpfs over the download folder. The test is skipped where it cannot be mounted.
    PrivateTmpfs session(bench.downloadDir, "256k");
    if (!session.mounted())
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    bench.install({"MacOS/cur=new"});
    bench.writeIni("[macosx]\nMacOS/cur={new}::3\n");
    // The tmpfs is filled before the run, so the copy hits the device limit.
    ASSERT_TRUE(session.fillUp());
    // Running out of space fails the step-one list instead of leaving a partial file behind.
    EXPECT_FALSE(bench.runWorker());
    EXPECT_EQ(bench.messages.value(1),
              QString("Could not copy '%1' to '%2': No space left on device")
                  .arg(bench.installDir + "//MacOS/cur", bench.downloadDir + "/MacOS/cur"));
    // A staged file cut short would end up in the new updater.
    EXPECT_FALSE(QFileInfo::exists(bench.downloadDir + "/MacOS/cur"));
}

// A command runs its program from the download folder under the program's key. One whose
// installed copy is current is not downloaded, so the builder puts the current copy there.
TEST(DownloadReplaceListBuilder, ACommandsCurrentProgramLiesWhereItRuns)
{
    // staged and absent check the download folder after the run; expected checks the five lists.
    const struct
    {
        const char *name;
        int step;
        QStringList installed;
        QStringList downloaded;
        const char *ini;
        QStringList staged; // "path=content" below the download folder after the run
        QStringList absent; // paths below the download folder that must not exist
        ListLines expected;
    } cases[] = {
        // "common_client" is read before the command sections.
        {"step two, shared-support program",
         1,
         {"SharedSupport/pre.sh=pre"},
         {},
         "[common_client]\npre.sh={pre}::3\n[preinstall]\npre.sh=mac, a\n",
         {"pre.sh=pre"},
         {"SharedSupport/pre.sh"},
         {{}, {}, {}, {"pre.sh|1:a|required"}}},
        {"step two, optional program below a folder, section read after the commands",
         1,
         {"tools/post.sh=post"},
         {},
         "[postinstall]\ntools/post.sh=mac, , optional\n[zz_tools]\ntools/post.sh={post}::4\n",
         {"tools/post.sh=post"},
         {},
         {{}, {}, {}, {}, {"tools/post.sh|1:|optional"}}},
        {"step two, a partial program left by an earlier run",
         1,
         {"SharedSupport/pre.sh=pre"},
         {"pre.sh=pr"},
         "[common_client]\npre.sh={pre}::3\n[preinstall]\npre.sh=mac\n",
         {"pre.sh=pre"},
         {},
         {{}, {}, {}, {"pre.sh|0:|required"}}},
        {"step two, five fields with an empty installed name",
         1,
         {"pre.sh=pre"},
         {},
         "[client]\npre.sh={pre}::3::{other}::5::\n[preinstall]\npre.sh=mac\n",
         {"pre.sh=pre"},
         {},
         {{}, {}, {}, {"pre.sh|0:|required"}}},
        {"step two, five fields whose download is the installed file",
         1,
         {"tools/pre=pre"},
         {},
         "[client]\npre.gz={pre}::3::{^pre}::3::tools/pre\n[preinstall]\npre.gz=mac\n",
         {"pre.gz=pre"},
         {"tools/pre"},
         {{}, {}, {}, {"pre.gz|0:|required"}}},
        {"step one, shared-support program",
         0,
         {"SharedSupport/pre.sh=pre"},
         {},
         "[common_client]\npre.sh={pre}::3\n[preinstall]\npre.sh=mac\n",
         {"pre.sh=pre", "SharedSupport/pre.sh=pre"},
         {},
         {{}, {}, {}, {"pre.sh|0:|required"}}},
        {"step one, program staged under its key anyway",
         0,
         {"tools/post.sh=post"},
         {},
         "[postinstall]\ntools/post.sh=mac\n[updater]\ntools/post.sh={post}::4\n",
         {"tools/post.sh=post"},
         {},
         {{}, {}, {}, {}, {"tools/post.sh|0:|required"}}},
        // Unpacked it would be the program, but the command names the packed download, which
        // is no program: an optional command is left out (a required one stops the run).
        {"packed program",
         1,
         {"SharedSupport/pre.sh=pre"},
         {},
         "[common_client]\npre.sh._lzma2_={packed}::9::{pre}::3::pre.sh\n"
         "[preinstall]\npre.sh._lzma2_=mac, , optional\n",
         {},
         {"pre.sh._lzma2_", "pre.sh"},
         {}},
        {"command for another platform",
         1,
         {"SharedSupport/pre.sh=pre"},
         {},
         "[common_client]\npre.sh={pre}::3\n[preinstall]\npre.sh=win32::linux64\n",
         {},
         {"pre.sh"},
         {}},
        {"out-of-date program is downloaded",
         1,
         {"SharedSupport/pre.sh=old"},
         {},
         "[common_client]\npre.sh={pre}::3\n[preinstall]\npre.sh=mac\n",
         {},
         {"pre.sh"},
         {{"common_client|pre.sh|{pre}|3"},
          {"common_client|pre.sh||0||"},
          {},
          {"pre.sh|0:|required"}}},
    };
    // Each row gets its own bench and step, so staging from one row cannot satisfy another.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListBench bench(c.step);
        bench.install(c.installed);
        bench.predownload(c.downloaded);
        bench.writeIni(c.ini);
        // On failure, the messages show why the builder refused.
        ASSERT_TRUE(bench.runWorker()) << bench.messages.join('\n').toStdString();
        expectLists(bench.lists, c.expected);
        for (const QString &file : c.staged) {
            // Splits at the first '=' into the staged path and its expected content.
            const QString path = bench.downloadDir + "/" + file.section('=', 0, 0);
            EXPECT_EQ(contentOf(path), file.section('=', 1).toUtf8()) << path.toStdString();
        }
        for (const QString &file : c.absent)
            EXPECT_FALSE(QFileInfo::exists(bench.downloadDir + "/" + file)) << file.toStdString();
    }
}

TEST(DownloadReplaceListBuilder, ACommandsCurrentProgramThatCannotBeStagedFailsTheList)
{
    // Two scenarios share this ini, each with its own bench in its own scope.
    const char *ini = "[client]\nbin/pre.sh={pre}::3\n[preinstall]\nbin/pre.sh=mac\n";
    {
        SCOPED_TRACE("a folder in its place");
        ListBench bench(1);
        bench.install({"bin/pre.sh=pre"});
        // A folder where the program would be copied makes the copy fail.
        bench.predownload({"bin/pre.sh/"});
        bench.writeIni(ini);
        EXPECT_FALSE(bench.runWorker());
        EXPECT_EQ(bench.messages.value(1),
                  QString("Could not copy '%1' to '%2': Is a directory")
                      .arg(bench.installDir + "//bin/pre.sh", bench.downloadDir + "/bin/pre.sh"));
    }
    {
        SCOPED_TRACE("a link out of the download folder on the way");
        ListBench bench(1);
        bench.install({"bin/pre.sh=pre"});
        const QString outside = bench.env.tempDir() + "/elsewhere";
        ASSERT_TRUE(QDir().mkpath(outside));
        // The download folder's bin becomes a link to a folder outside it.
        ASSERT_TRUE(QFile::link(outside, bench.downloadDir + "/bin"));
        bench.writeIni(ini);
        EXPECT_FALSE(bench.runWorker());
        EXPECT_EQ(bench.messages.value(1),
                  QString("Path '%1' leads outside '%2'")
                      .arg(bench.downloadDir + "/bin/pre.sh", bench.downloadDir));
        // The refused copy writes nothing through the link.
        EXPECT_FALSE(QFileInfo::exists(outside + "/pre.sh"));
    }
}

// Runs the real task, whose worker runs on the global thread pool.
class DownloadReplaceListTask : public ::testing::Test
{
protected:
    // Waits without a time limit for every pool job, so no worker is still running when the next
    // test begins.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(-1); }

    // One entry in each list, so any replacement or leftover is visible in a whole-list
    // comparison.
    ReplaceListData sharedWithOldRun()
    {
        ReplaceListData shared;
        shared.m_downloadList << DownloadEntry("s", "old", "h", 1);
        shared.m_replaceList << ReplaceEntry("s", "old", "", 0, "");
        shared.m_deleteList << DeleteEntry("old", true);
        shared.m_preinstallList << PrePostInstallCmd("old", {}, true);
        shared.m_postinstallList << PrePostInstallCmd("old", {}, false);
        return shared;
    }

    // Records the signals of watched tasks as lines such as "lists progress 0.05", in arrival
    // order.
    TaskEventLog log;
};

TEST_F(DownloadReplaceListTask, SuccessReplacesAllSharedLists)
{
    ListBench bench(1);
    bench.install({"gone=x"});
    bench.writeIni("[delete]\ngone=0\n[macosx]\napp={new}::3\n[postinstall]\napp=mac\n");
    ReplaceListData shared = sharedWithOldRun();
    // The last argument, 0.05, is the task's share of overall progress; the logged values below
    // are multiples of 0.05 / 3.
    MakeDownloadReplaceListTaskSpecification task(&bench.configuration, &shared, nullptr, 0.05);
    log.watch(&task, "lists");
    task.execute();
    // execute returns while the worker still runs, so the task is still Running here.
    EXPECT_EQ(task.state, TaskSpecification::Running);
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }));
    EXPECT_EQ(task.state, TaskSpecification::Finished);
    // Every old entry is gone, replaced by the new run's lists.
    expectLists(
        shared,
        {{"macosx|app|{new}|3"}, {"macosx|app||0||"}, {"gone|plain"}, {}, {"app|0:|required"}});
    // 0.05 / 3 ≈ 0.0166667, then twice that, then 0.05, followed by "finished".
    EXPECT_EQ(log.lines,
              QStringList({"lists message " + clientStart, "lists progress 0.0166667",
                           "lists progress 0.0333333", "lists progress 0.05", "lists finished"}));
}

TEST_F(DownloadReplaceListTask, FailureLeavesTheSharedListsAlone)
{
    ListBench bench(1);
    // A five-field patch line is required, so "broken" rejects the ini.
    bench.writeIni("[a]\nx={new}::3\n[b]\nx_patch_=broken\n");
    ReplaceListData shared = sharedWithOldRun();
    // Snapshot of the old lists, to compare after the failed run.
    const ListLines before = linesOf(shared);
    MakeDownloadReplaceListTaskSpecification task(&bench.configuration, &shared, nullptr, 0.05);
    log.watch(&task, "lists");
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }));
    EXPECT_EQ(task.state, TaskSpecification::Failed);
    expectLists(shared, before);
    EXPECT_EQ(
        log.filtered("lists message"),
        QStringList({"lists message " + clientStart,
                     "lists message Warning: product ini contains invalid line in section b"}));
    // A failed run ends with "canceled" rather than "finished".
    EXPECT_EQ(log.lines.last(), QString("lists canceled"));
}

// Notes the thread on which the worker reports its progress.
class ThreadProbeTask : public MakeDownloadReplaceListTaskSpecification
{
public:
    using MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification;

    // Wraps the base worker and adds one probe connection before returning it.
    ASyncFunc *createFunc() override
    {
        ASyncFunc *func = MakeDownloadReplaceListTaskSpecification::createFunc();
        // DirectConnection runs the lambda on the emitting thread, the worker's own thread; a
        // queued connection would report func's thread instead.
        QObject::connect(
            func, &ASyncFunc::progress, func, [this] { workerThread = QThread::currentThread(); },
            Qt::DirectConnection);
        return func;
    }

    // Written on the worker thread and read on the test thread, hence atomic.
    std::atomic<QThread *> workerThread {nullptr};
};

TEST_F(DownloadReplaceListTask, HashingRunsOffTheGuiThread)
{
    ListBench bench(1);
    bench.install({"app=old"});
    bench.writeIni("[macosx]\napp={new}::3\n");
    ReplaceListData shared;
    ThreadProbeTask task(&bench.configuration, &shared, nullptr, 0.05);
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return taskEnded(task); }));
    EXPECT_EQ(task.state, TaskSpecification::Finished);
    EXPECT_EQ(linesOf(shared).replaces, QStringList({"macosx|app||0||"}));
    // Non-null shows that progress was emitted at least once before the check.
    ASSERT_NE(task.workerThread.load(), nullptr);
    // The progress was sent from a thread other than the application's main thread.
    EXPECT_NE(task.workerThread.load(), QCoreApplication::instance()->thread());
}

// Without a hash a download is installed only with a valid detached signature: the signature
// is fetched with it.
const ListCase unhashedDownloadCases[] = {
    {"packed file without a download hash",
     {"MacOS/app=old"},
     {},
     "[macosx]\napp._lzma2_=::10::{new}::3::MacOS/app\n",
     {{"macosx|app._lzma2_||10", "macosx|app._lzma2_.sig||0"},
      {"macosx|app._lzma2_|{new}|3|MacOS/app|"}}},
    {"patch without a patch hash",
     {"MacOS/app=old"},
     {},
     "[macosx]\napp._lzma2_={packed}::10::{new}::3::MacOS/app\n"
     "app_patch_=::7::{old}::3::MacOS/app\n",
     {{"macosx|app_patch_||7", "macosx|app_patch_.sig||0"},
      {"macosx|app._lzma2_|{new}|3|MacOS/app|app_patch_"}}},
    {"a download there already, but no signature beside it",
     {},
     {"app=new"},
     "[macosx]\napp=::3\n",
     {{"macosx|app||3", "macosx|app.sig||0"}, {"macosx|app||0||"}}},
    {"the same file in two sections is fetched once, with one signature",
     {},
     {},
     "[macosx]\napp=::3\n[macosx_arm]\napp=::3\n",
     {{"macosx|app||3", "macosx|app.sig||0"}, {"macosx|app||0||", "macosx_arm|app||0||"}}},
    {"a listed file in the place of a signature",
     {},
     {},
     "[macosx]\napp=::3\napp.sig={other}::128\n",
     {{"macosx|app||3", "macosx|app.sig||0"}, {"macosx|app||0||", "macosx|app.sig||0||"}},
     {invalidMacosx},
     false},
};

TEST(DownloadReplaceListBuilder, AnUnhashedDownloadIsFetchedWithItsSignature)
{
    // Same runner as the main table: step two and a fresh bench per row.
    for (const ListCase &c : unhashedDownloadCases)
        expectCase(c);
}

TEST(DownloadReplaceListBuilder, AnUnhashedDownloadWithAValidSignatureIsNotFetchedAgain)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another public key";
    // The crypt library is set up for the signatures written below.
    initCryptLibrary();
    ListBench bench(1);
    // A downloaded app with a valid development-key signature beside it.
    ASSERT_TRUE(writeFile(bench.downloadDir + "/app", "new"));
    ASSERT_TRUE(writeFile(bench.downloadDir + "/app.sig", signWithDevelopmentKey("new")));
    // forged's signature is for "new" while its content is "newer", so it does not verify.
    ASSERT_TRUE(writeFile(bench.downloadDir + "/forged", "newer"));
    ASSERT_TRUE(writeFile(bench.downloadDir + "/forged.sig", signWithDevelopmentKey("new")));
    bench.writeIni("[macosx]\napp=::3\nforged=::5\n");
    ASSERT_TRUE(bench.runWorker());
    // app is not fetched again but is still replaced; forged is fetched again with its signature.
    expectLists(
        bench.lists,
        {{"macosx|forged||5", "macosx|forged.sig||0"}, {"macosx|app||0||", "macosx|forged||0||"}});
}

} // namespace
