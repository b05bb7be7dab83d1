// Benchmark of the updater's own work (not a test).
//
//   qvx_bench_updater hash FILE
//       prints "<sha512 in lower-case hex>  FILE" as sha512sum does, computed by the hashing
//       code of the installed-file check.
//   qvx_bench_updater tasks [--work DIR] [ENTRIES...]
//       for a product ini of each number of entries (default 10000 100000 1000000): the time
//       the list builder takes, and the time to build the download and the replace task trees
//       from its lists, up to where the first download would start, and the time to free them.
//   qvx_bench_updater wastes [--work DIR]
//       the list phase with one and with four patch lines per installed file, and the bytes a
//       whole replace step writes per byte of new content, each against its target.
//   qvx_bench_updater updateini [--work DIR] [KIB...]
//       for a shared-support update.ini of each size (default 1023 KiB), once of "[" lines and
//       once of ordinary lines: the time to write the session record, stage step two's copy and
//       drop the record again, and whether the file is then byte for byte as it was.
//   qvx_bench_updater removetree [--work DIR] [N...]
//       the time to remove a folder tree, per entry: one folder with N subfolders of two files,
//       and a chain of N folders with one file each (default 500 1000 2000 4000). The time per
//       entry stays about the same as N grows when the removal takes linear time. The fastest
//       of three rounds counts.

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filesha512.h"
#include "fs/descriptor.h"
#include "fs/filetree.h"
#include "makedownloadreplacelistfunc.h"
#include "productini.h"
#include "replacelistdata.h"
#include "updateinidata.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <QEventLoop>

#include <cstdio>
#include <memory>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int hashFile(const QString &path)
{
    QFile file(path);
    QString hex;
    if (!file.open(QIODevice::ReadOnly) || !fileSha512Hex(file, file.size(), &hex)) {
        std::fprintf(stderr, "qvx_bench_updater: cannot read %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s  %s\n", qPrintable(hex), qPrintable(path));
    return 0;
}

// The updater writes its debug lines only to an update log that is switched off by default.
void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

QString sha512Of(const QByteArray &content)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex());
}

// Entries are spread over folders of 1000 files. The first 1000 are installed, half of them
// current and half out of date, so the list builder hashes real files; the others are missing
// and get downloaded whole, as on a first install.
constexpr int filesPerFolder = 1000;
constexpr int installedFiles = 1000;

QString entryPath(int i)
{
    return QString::asprintf("d%04d/f%07d", i / filesPerFolder, i);
}

QByteArray entryContent(int i)
{
    return QByteArray("installed file ") + QByteArray::number(i) + QByteArray(4000, 'x');
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool layOut(const Configuration &configuration, int entries)
{
    QByteArray ini = "[macosx]\n";
    ini.reserve(entries * 160);
    const QByteArray missingHash = sha512Of("missing").toLatin1();
    for (int i = 0; i < entries; ++i) {
        const QString path = entryPath(i);
        QByteArray hash = missingHash;
        if (i < installedFiles) {
            const QString local = configuration.installPath + path;
            QDir().mkpath(QFileInfo(local).path());
            const QByteArray content = entryContent(i);
            if (!writeBytes(local, content))
                return false;
            // Every second installed file is out of date.
            hash = sha512Of(i % 2 ? content : content + "new").toLatin1();
        }
        ini += path.toLatin1() + '=' + hash + "::4100\n";
    }
    return writeBytes(ProductIni::filePath(configuration), ini);
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// [--work DIR] [SIZE...]: the folder to work in (empty: the temporary folder) and the sizes.
QList<int> workAndSizes(QStringList args, const QList<int> &defaults, QString *workRoot)
{
    if (args.size() >= 2 && args.first() == QLatin1String("--work")) {
        *workRoot = args.at(1);
        args = args.mid(2);
    }
    QList<int> sizes;
    for (const QString &arg : args)
        sizes << arg.toInt();
    return sizes.isEmpty() ? defaults : sizes;
}

int benchTasks(const QStringList &args)
{
    QString workRoot;
    const QList<int> sizes = workAndSizes(args, {10000, 100000, 1000000}, &workRoot);

    qInstallMessageHandler(dropMessage);
    QNetworkAccessManager manager;
    std::printf("%10s %12s %12s %12s %12s %12s %12s\n", "entries", "downloads", "list s",
                "download s", "replace s", "tasks s", "free s");
    for (int entries : sizes) {
        QTemporaryDir work(workRoot.isEmpty() ? QDir::tempPath() + "/qvx_bench_updater-XXXXXX"
                                              : workRoot + "/qvx_bench_updater-XXXXXX");
        if (entries < 1 || !work.isValid()) {
            std::fprintf(stderr, "qvx_bench_updater: bad size or no work folder\n");
            return 1;
        }
        Configuration configuration;
        configuration.clientUpdate = 1;
        configuration.tempDir = work.filePath("session");
        configuration.installPath = work.filePath("client") + '/';
        configuration.streams = 6;
        QDir().mkpath(configuration.tempDir);
        QDir().mkpath(configuration.installPath);
        if (!layOut(configuration, entries)) {
            std::fprintf(stderr, "qvx_bench_updater: cannot write the product ini\n");
            return 1;
        }

        ReplaceListData lists;
        QElapsedTimer timer;
        timer.start();
        MakeDownloadReplaceListFunc builder(&configuration, &lists);
        if (!builder.run()) {
            std::fprintf(stderr, "qvx_bench_updater: the list builder failed\n");
            return 1;
        }
        const double listTime = seconds(timer);

        // Both trees are built as the main task builds them; their first children would start
        // from the event loop, which is not entered here.
        timer.restart();
        auto downloads = std::make_unique<DownloadFileListTaskSpecification>(
            &lists.m_downloadList, &manager, &configuration, nullptr, 0.4);
        downloads->execute();
        const double downloadTime = seconds(timer);
        timer.restart();
        auto replaces = std::make_unique<FileReplaceListTaskSpecification>(
            &lists.m_replaceList, &lists.m_deleteList, &configuration, nullptr, 0.4);
        replaces->execute();
        const double replaceTime = seconds(timer);

        timer.restart();
        downloads.reset();
        replaces.reset();
        const double freeTime = seconds(timer);

        std::printf("%10d %12d %12.3f %12.3f %12.3f %12.3f %12.3f\n", entries,
                    int(lists.m_downloadList.size()), listTime, downloadTime, replaceTime,
                    downloadTime + replaceTime, freeTime);
        std::fflush(stdout);
    }
    return 0;
}

// A goal of the updater's own work: a ratio that must stay at or below its limit.
struct Target
{
    QString what;
    double ratio;
    double limit;
};

bool cannotLayOut()
{
    std::fprintf(stderr, "qvx_bench_updater: cannot lay out the files to measure\n");
    return false;
}

std::unique_ptr<QTemporaryDir> makeWork(const QString &workRoot, const char *name)
{
    const QString root = workRoot.isEmpty() ? QDir::tempPath() : workRoot;
    auto work = std::make_unique<QTemporaryDir>(root + "/qvx_bench_updater-" + name + "-XXXXXX");
    if (!work->isValid()) {
        std::fprintf(stderr, "qvx_bench_updater: no work folder in %s\n", qPrintable(root));
        return nullptr;
    }
    return work;
}

void setUpStepTwo(Configuration &configuration, const QTemporaryDir &work)
{
    configuration.clientUpdate = 1;
    configuration.tempDir = work.filePath("session");
    configuration.installPath = work.filePath("client") + '/';
    configuration.streams = 6;
    QDir().mkpath(configuration.tempDir);
    QDir().mkpath(configuration.installPath + "Resources");
}

// Distinct content of one version of one file.
QByteArray versionContent(int file, int version, int size)
{
    QByteArray line
        = "file " + QByteArray::number(file) + " version " + QByteArray::number(version) + " line ";
    QByteArray content;
    content.reserve(size + 64);
    for (int i = 0; content.size() < size; ++i)
        content += line + QByteArray::number(i) + '\n';
    content.resize(size);
    return content;
}

// Releases that carry patches from several older versions: each installed file is named by
// four patch lines, one of which fits it, against one line that fits. The fitting line is read
// first, so it is tried last.
bool benchPatchLines(const QString &workRoot, QList<Target> *targets)
{
    constexpr int files = 16;
    constexpr int size = 4 << 20;
    const auto work = makeWork(workRoot, "patches");
    if (!work)
        return false;
    Configuration configuration;
    setUpStepTwo(configuration, *work);
    const QList<int> lineCounts = {1, 4};
    QByteArray inis[2];
    for (int i = 0; i < files; ++i) {
        const QByteArray name = "Resources/f" + QByteArray::number(i);
        // The installed file is version 1; the release is version 5.
        if (!writeBytes(configuration.installPath + QString::fromLatin1(name),
                        versionContent(i, 1, size)))
            return cannotLayOut();
        const QByteArray line = name + "._lzma2_=" + sha512Of("packed").toLatin1()
            + "::100::" + sha512Of(versionContent(i, 5, size)).toLatin1()
            + "::" + QByteArray::number(size) + "::" + name + '\n';
        for (int k = 0; k < lineCounts.size(); ++k) {
            inis[k] += line;
            for (int base = 1; base <= lineCounts[k]; ++base)
                inis[k] += name + '_' + QByteArray::number(base)
                    + "_patch_=" + sha512Of("patch").toLatin1()
                    + "::50::" + sha512Of(versionContent(i, base, size)).toLatin1()
                    + "::" + QByteArray::number(size) + "::" + name + '\n';
        }
    }

    std::printf("\n=== list phase: %d installed files of %d MiB, one patch line of each fits\n",
                files, size >> 20);
    std::printf("  %-30s %12s\n", "patch lines per file", "list s");
    double fastest[2] = {0, 0};
    for (int k = 0; k < lineCounts.size(); ++k) {
        if (!writeBytes(ProductIni::filePath(configuration), "[macosx]\n" + inis[k]))
            return cannotLayOut();
        for (int round = 0; round < 3; ++round) {
            ReplaceListData lists;
            MakeDownloadReplaceListFunc builder(&configuration, &lists);
            QElapsedTimer timer;
            timer.start();
            const bool ok = builder.run();
            const double time = seconds(timer);
            if (!ok || lists.m_downloadList.size() != files) {
                std::fprintf(stderr, "qvx_bench_updater: the list builder chose no patches\n");
                return false;
            }
            if (round == 0 || time < fastest[k])
                fastest[k] = time;
        }
        std::printf("  %-30d %12.3f\n", lineCounts[k], fastest[k]);
    }
    targets->append({QStringLiteral("list phase, four patch lines per file against one"),
                     fastest[1] / fastest[0], 1.2});
    return true;
}

// Bytes this process has handed to write() so far; -1 where the system does not say.
qint64 bytesWrittenSoFar()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

bool writeGzip(const QString &path, const QByteArray &content)
{
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb1");
    if (!out)
        return false;
    const bool written
        = gzwrite(out, content.constData(), unsigned(content.size())) == content.size();
    return gzclose(out) == Z_OK && written;
}

// A whole replace step of step two on one volume: half the files are copied from their
// download, half unpacked from gzip. Everything it writes is counted, the old files it keeps
// for a rollback included, against the bytes of the new files.
bool benchReplaceWrites(const QString &workRoot, QList<Target> *targets)
{
    constexpr int files = 64;
    constexpr int size = 1 << 20;
    const auto work = makeWork(workRoot, "replace");
    if (!work)
        return false;
    Configuration configuration;
    setUpStepTwo(configuration, *work);
    QList<ReplaceEntry> entries;
    QList<DeleteEntry> deletes;
    qint64 newBytes = 0;
    for (int i = 0; i < files; ++i) {
        const QString rel = QString::asprintf("Resources/f%d", i);
        const QByteArray next = versionContent(i, 2, size);
        if (!writeBytes(configuration.installPath + rel, versionContent(i, 1, size)))
            return cannotLayOut();
        ReplaceEntry entry;
        const QString download = configuration.tempDir + '/' + rel + (i % 2 ? ".gz" : "");
        QDir().mkpath(QFileInfo(download).path());
        if (i % 2 ? !writeGzip(download, next) : !writeBytes(download, next))
            return cannotLayOut();
        if (i % 2)
            entry = ReplaceEntry("macosx", rel + ".gz", sha512Of(next), size, rel);
        else
            entry = ReplaceEntry("macosx", rel, QString(), 0, QString());
        QFile written(download);
        if (!written.open(QIODevice::ReadOnly))
            return cannotLayOut();
        entry.m_downloadHash = sha512Of(written.readAll());
        entries << entry;
        newBytes += next.size();
    }

    std::printf("\n=== replace step: %d files of %d MiB replaced, half copied and half unpacked, "
                "bundle and session folder on one volume\n",
                files, size >> 20);
    const qint64 before = bytesWrittenSoFar();
    QElapsedTimer timer;
    timer.start();
    FileReplaceListTaskSpecification list(&entries, &deletes, &configuration, nullptr, 1.0);
    QEventLoop loop;
    QObject::connect(&list, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    list.execute();
    if (list.state == TaskSpecification::Running)
        loop.exec();
    const double time = seconds(timer);
    const qint64 after = bytesWrittenSoFar();
    if (list.state != TaskSpecification::Finished) {
        std::fprintf(stderr, "qvx_bench_updater: the replace step failed\n");
        return false;
    }
    if (before < 0 || after < 0) {
        std::printf("  not measured: this system does not count the bytes a process writes\n");
        return true;
    }
    const double ratio = double(after - before) / double(newBytes);
    std::printf("  %12s %14s %14s %12s\n", "replace s", "new bytes", "bytes written", "per new");
    std::printf("  %12.3f %14lld %14lld %12.2f\n", time, static_cast<long long>(newBytes),
                static_cast<long long>(after - before), ratio);
    targets->append(
        {QStringLiteral("replace step, bytes written per byte of new content"), ratio, 1.3});
    return true;
}

int benchWastes(const QStringList &args)
{
    QString workRoot;
    if (args.size() == 2 && args.first() == QLatin1String("--work"))
        workRoot = args.at(1);
    else if (!args.isEmpty()) {
        std::fprintf(stderr, "usage: qvx_bench_updater wastes [--work DIR]\n");
        return 2;
    }
    qInstallMessageHandler(dropMessage);
    QList<Target> targets;
    const bool ok = benchPatchLines(workRoot, &targets) && benchReplaceWrites(workRoot, &targets);
    std::printf("\nTargets\n");
    for (const Target &t : qAsConst(targets))
        std::printf("  %-58s ratio %.2f, limit %.2f: %s\n", qPrintable(t.what), t.ratio, t.limit,
                    t.ratio <= t.limit ? "met" : "MISSED");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// An update.ini of size bytes made of line, the rest of the last line padded with ';'.
QByteArray iniOf(const QByteArray &line, int size)
{
    QByteArray text = "[update]\nstreams=2\n";
    text.reserve(size);
    while (text.size() + line.size() <= size)
        text += line;
    return text + QByteArray(size - text.size(), '\n');
}

int benchUpdateIni(const QStringList &args)
{
    QString workRoot;
    const QList<int> sizes = workAndSizes(args, {1023}, &workRoot);

    qInstallMessageHandler(dropMessage);
    const struct
    {
        const char *name;
        QByteArray line;
    } kinds[] = {{"[ lines", "[\n"}, {"key lines", "key0123=value of a setting\n"}};
    std::printf("%10s %10s %10s %10s %10s %10s %10s\n", "content", "KiB", "write s", "copy s",
                "drop s", "total s", "as before");
    int status = 0;
    for (int kib : sizes) {
        for (const auto &kind : kinds) {
            QTemporaryDir work(workRoot.isEmpty() ? QDir::tempPath() + "/qvx_bench_updater-XXXXXX"
                                                  : workRoot + "/qvx_bench_updater-XXXXXX");
            if (kib < 1 || !work.isValid()) {
                std::fprintf(stderr, "qvx_bench_updater: bad size or no work folder\n");
                return 1;
            }
            const QString shared = work.filePath("Client.app/Contents/SharedSupport");
            const QString session = work.filePath("session");
            QDir().mkpath(shared + "/update.app/Contents/MacOS");
            QDir().mkpath(session + "/SharedSupport");
            Configuration::setApplicationDirOverride(shared + "/update.app/Contents/MacOS");
            const QByteArray before = iniOf(kind.line, kib * 1024);
            if (!writeBytes(shared + "/update.ini", before)) {
                std::fprintf(stderr, "qvx_bench_updater: cannot write update.ini\n");
                return 1;
            }
            QString reason;
            QElapsedTimer timer;
            timer.start();
            bool ok = UpdateIniData::modify(905, session, work.filePath("Client.app/"),
                                            "update_macosx", &reason);
            const double writeTime = seconds(timer);
            timer.restart();
            ok = ok && UpdateIniData::modifyTempIni(session + "/SharedSupport", &reason);
            const double copyTime = seconds(timer);
            timer.restart();
            ok = ok && UpdateIniData::remove(&reason);
            const double dropTime = seconds(timer);
            Configuration::setApplicationDirOverride(QString());
            QFile after(shared + "/update.ini");
            const bool same = after.open(QIODevice::ReadOnly) && after.readAll() == before;
            if (!ok) {
                std::fprintf(stderr, "qvx_bench_updater: %s\n", qPrintable(reason));
                status = 1;
            }
            std::printf("%10s %10d %10.3f %10.3f %10.3f %10.3f %10s\n", kind.name, kib, writeTime,
                        copyTime, dropTime, writeTime + copyTime + dropTime, same ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return status;
}

// Two files of a few bytes in the folder folderFd.
bool twoFilesIn(int folderFd)
{
    for (const char *name : {"a.txt", "b.txt"}) {
        Descriptor file(::openat(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!file.isOpen() || ::write(file.get(), "data", 4) != 4)
            return false;
    }
    return true;
}

// One folder at tree with width subfolders of two files each; the entries below tree.
bool layOutWide(const QString &tree, int width, int *entries)
{
    if (!QDir().mkpath(tree))
        return false;
    Descriptor top(::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < width; ++i) {
        const QByteArray name = "sub" + QByteArray::number(i);
        if (!top.isOpen() || ::mkdirat(top.get(), name.constData(), 0755) != 0)
            return false;
        Descriptor sub(::openat(top.get(), name.constData(), O_RDONLY | O_DIRECTORY));
        if (!sub.isOpen() || !twoFilesIn(sub.get()))
            return false;
    }
    *entries = width * 3;
    return true;
}

// A chain of depth folders below tree with a file each, made folder by folder through
// descriptors: the whole path is longer than a path the system takes.
bool layOutDeep(const QString &tree, int depth, int *entries)
{
    if (!QDir().mkpath(tree))
        return false;
    Descriptor folder(::open(QFile::encodeName(tree).constData(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < depth; ++i) {
        if (!folder.isOpen() || ::mkdirat(folder.get(), "d", 0755) != 0)
            return false;
        folder = Descriptor(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY));
        Descriptor file(::openat(folder.get(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!file.isOpen())
            return false;
    }
    *entries = depth * 2;
    return true;
}

int benchRemoveTree(const QStringList &args)
{
    QString workRoot;
    const QList<int> sizes = workAndSizes(args, {500, 1000, 2000, 4000}, &workRoot);
    qInstallMessageHandler(dropMessage);
    const struct
    {
        const char *shape;
        bool (*layOut)(const QString &tree, int size, int *entries);
    } shapes[] = {{"wide", layOutWide}, {"deep", layOutDeep}};
    std::printf("%10s %10s %10s %10s %14s\n", "shape", "N", "entries", "remove s", "us per entry");
    QList<Target> targets;
    for (const auto &shape : shapes) {
        double first = 0;
        double last = 0;
        for (int size : sizes) {
            // The fastest of a few rounds counts: others' work on the machine only adds.
            double time = 0;
            int entries = 0;
            for (int round = 0; round < 3; ++round) {
                const auto work = makeWork(workRoot, "removetree");
                if (!work)
                    return 1;
                const QString tree = work->filePath("tree");
                if (size < 1 || !shape.layOut(tree, size, &entries)) {
                    cannotLayOut();
                    return 1;
                }
                QElapsedTimer timer;
                timer.start();
                const bool removed = removeTree(tree);
                const double roundTime = seconds(timer);
                if (!removed || QFileInfo::exists(tree)) {
                    std::fprintf(stderr, "qvx_bench_updater: the tree was not removed\n");
                    return 1;
                }
                if (round == 0 || roundTime < time)
                    time = roundTime;
            }
            const double perEntry = time * 1e6 / entries;
            if (first == 0)
                first = perEntry;
            last = perEntry;
            std::printf("%10s %10d %10d %10.3f %14.2f\n", shape.shape, size, entries, time,
                        perEntry);
            std::fflush(stdout);
        }
        // Time per entry at the largest N against the smallest: about 1 when linear, N's growth
        // when quadratic.
        targets << Target {
            QString("time per entry of a %1 tree, largest N to smallest").arg(shape.shape),
            last / first, 2.0};
    }
    std::printf("\nTargets\n");
    for (const Target &t : qAsConst(targets)) {
        std::printf("  %-58s ratio %.2f, limit %.2f: %s\n", qPrintable(t.what), t.ratio, t.limit,
                    t.ratio <= t.limit ? "met" : "MISSED");
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.at(0) == QLatin1String("hash"))
        return hashFile(args.at(1));
    if (!args.isEmpty() && args.at(0) == QLatin1String("tasks"))
        return benchTasks(args.mid(1));
    if (!args.isEmpty() && args.at(0) == QLatin1String("wastes"))
        return benchWastes(args.mid(1));
    if (!args.isEmpty() && args.at(0) == QLatin1String("updateini"))
        return benchUpdateIni(args.mid(1));
    if (!args.isEmpty() && args.at(0) == QLatin1String("removetree"))
        return benchRemoveTree(args.mid(1));
    const bool help = args.size() == 1
        && (args.first() == QLatin1String("-h") || args.first() == QLatin1String("--help"));
    std::fprintf(help ? stdout : stderr,
                 "usage: qvx_bench_updater hash FILE\n"
                 "       qvx_bench_updater tasks [--work DIR] [ENTRIES...]\n"
                 "       qvx_bench_updater wastes [--work DIR]\n"
                 "       qvx_bench_updater updateini [--work DIR] [KIB...]\n"
                 "       qvx_bench_updater removetree [--work DIR] [N...]\n");
    return help ? 0 : 2;
}
