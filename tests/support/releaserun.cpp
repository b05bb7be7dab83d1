#include "releaserun.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

namespace {

// Path of the updater below the bundle's Contents folder; installUpdater writes it there and run
// starts it from there.
const QString updaterRel = QStringLiteral("SharedSupport/update.app/Contents/MacOS/update");

// One shell word, whatever the path holds.
QString quoted(const QString &path)
{
    QString inner = path;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

const char *endName(ReleaseRun::End end)
{
    switch (end) {
    case ReleaseRun::ClientStarted:
        return "the client started";
    case ReleaseRun::UpdaterEnded:
        return "the updater ended without starting the client";
    case ReleaseRun::Stalled:
        return "stalled: nothing logged for a while, an error box is waiting";
    case ReleaseRun::TimedOut:
        return "timed out";
    case ReleaseRun::NotStarted:
        return "the updater could not be started";
    }
    // Reached only for a value outside the enum.
    return "?";
}

} // namespace

// Puts the end and step one's exit code first, then every client start, the update logs and the
// merged output, as one text for a failing test's message.
std::string ReleaseRun::Result::report() const
{
    QString text = QStringLiteral("end: %1; step one's exit code: %2\nclient starts: %3\n")
                       .arg(QString::fromLatin1(endName(end)))
                       .arg(stepOneExitCode)
                       .arg(clientStarts.join(QStringLiteral(", ")));
    text += QStringLiteral("---- update logs ----\n") + logs;
    text += QStringLiteral("---- output ----\n") + output;
    return text.toStdString();
}

ReleaseRun::ReleaseRun(const QString &updaterProgram, const QString &publishProgram)
    : m_updaterProgram(updaterProgram)
    , m_publishProgram(publishProgram)
    , m_signingKey(QStringLiteral(QVX_SOURCE_DIR "/keys/development-signing-key.private.der"))
    // The updater knows its folder by its resolved path; so do the paths handed to the test.
    , m_rootPath(QFileInfo(m_root.path()).canonicalFilePath())
{
    // The bundle goes under install, the served release under server, sources and signed inis
    // under staging, and the run gets its own config and home.
    for (const char *folder : {"install", "server", "staging", "tmp", "config", "home/run"})
        QDir(m_root.path()).mkpath(QString::fromLatin1(folder));
    // Qt wants its runtime folder private.
    ::chmod(QFile::encodeName(path(QStringLiteral("home/run"))).constData(), 0700);
    // Only what the run writes turns logging on.
    writeFile(path(QStringLiteral("tmp/qvx_update_log")), QByteArray(), 0644);
    // The image server answers straight from the server folder, where publishFile and publishIni
    // place the release.
    m_server.setFileRoot(path(QStringLiteral("server")));
}

ReleaseRun::~ReleaseRun()
{
    // The group goes first, so that step two and whatever it started do not outlive the test.
    killGroup();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString ReleaseRun::path(const QString &relative) const
{
    return m_rootPath + QLatin1Char('/') + relative;
}

QString ReleaseRun::installFolder() const
{
    return path(QStringLiteral("install"));
}

QString ReleaseRun::bundle() const
{
    return installFolder() + QLatin1Char('/') + m_bundleName;
}

// Each start appends the started program's path as one line, so two starts leave two lines and run
// reports two entries in clientStarts.
QByteArray ReleaseRun::clientProgram() const
{
    return QStringLiteral("#!/bin/sh\necho \"$0\" >> %1\n").arg(quoted(clientMarker())).toUtf8();
}

// CFBundleExecutable names the program inside Contents/MacOS that starts the bundle.
QByteArray ReleaseRun::infoPlist(const QString &executable)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "  <key>CFBundleIdentifier</key>\n"
                          "  <string>example.quorvelin.client</string>\n"
                          "  <key>CFBundleExecutable</key>\n  <string>%1</string>\n"
                          "  <key>CFBundlePackageType</key>\n  <string>APPL</string>\n"
                          "</dict>\n</plist>\n")
        .arg(executable.toHtmlEscaped())
        .toUtf8();
}

bool ReleaseRun::installUpdater()
{
    if (!QFileInfo(m_updaterProgram).isExecutable()
        || !QFileInfo(m_publishProgram).isExecutable()) {
        m_problem = QStringLiteral("the updater '%1' or qvx-publish '%2' is not built")
                        .arg(m_updaterProgram, m_publishProgram);
        return false;
    }
    // Without its symbols the program packs in a fraction of the time.
    const QString newUpdater = path(QStringLiteral("staging/update"));
    // If strip is missing or fails, the unstripped program is copied instead.
    const QString strip = QStandardPaths::findExecutable(QStringLiteral("strip"));
    QFile::remove(newUpdater);
    if (strip.isEmpty()
        || QProcess::execute(strip, {QStringLiteral("-o"), newUpdater, m_updaterProgram}) != 0) {
        // QFile::copy does not overwrite, so any half-written output of strip is removed first.
        QFile::remove(newUpdater);
        if (!QFile::copy(m_updaterProgram, newUpdater)) {
            m_problem = QStringLiteral("cannot copy '%1'").arg(m_updaterProgram);
            return false;
        }
    }
    const QByteArray program = contentOf(newUpdater);
    // The installed copy gets one extra line at its end, so the bundle's updater and the published
    // staging/update differ in content.
    if (program.isEmpty() || !writeFile(newUpdater, program, 0755)
        || !writeFile(contents() + QLatin1Char('/') + updaterRel,
                      program + "\nquorvelin updater 3.0.0\n", 0755)) {
        m_problem = QStringLiteral("cannot install the updater into '%1'").arg(bundle());
        return false;
    }
    return true;
}

bool ReleaseRun::installClient(const QString &program, const QString &bundlePath)
{
    // An empty bundlePath means the run's own bundle.
    const QString at = bundlePath.isEmpty() ? bundle() : bundlePath;
    return writeFile(at + QStringLiteral("/Contents/MacOS/") + program, clientProgram(), 0755)
        && writeFile(at + QStringLiteral("/Contents/Info.plist"), infoPlist(program), 0644);
}

void ReleaseRun::addFile(Step step, const QString &section, const QString &rel,
                         const QByteArray &content, Form form)
{
    // Each file gets its own source in staging (file0, file1, ...), so equal relative names in
    // different steps never share a source.
    const QString source = path(QStringLiteral("staging/file%1").arg(m_fileCount++));
    writeFile(source, content, 0644);
    // The value stays empty here; publishFile fills it in when the ini is written.
    m_entries.append({step, section, rel, QString(), true, source, form});
}

void ReleaseRun::addLine(Step step, const QString &section, const QString &key,
                         const QString &value)
{
    // A plain key=value line; nothing is served for it.
    m_entries.append({step, section, key, value, false, QString(), AsItIs});
}

bool ReleaseRun::publisher(const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(m_publishProgram, arguments);
    // Waits at most two minutes; a crash, a nonzero exit or a timeout puts the arguments and the
    // program's error output into m_problem.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        m_problem = QStringLiteral("qvx-publish %1 failed: %2")
                        .arg(arguments.join(QLatin1Char(' ')),
                             QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool ReleaseRun::hashOf(const QString &file, QString *hash)
{
    QByteArray output;
    if (!publisher({QStringLiteral("hash"), file}, &output))
        return false;
    *hash = QString::fromLatin1(output.trimmed());
    return true;
}

bool ReleaseRun::publishFile(const Entry &file, QString *key, QString *value)
{
    const bool packed = file.form != AsItIs;
    *key = packed ? file.key + QStringLiteral("._lzma2_") : file.key;
    const QString served
        = path(QStringLiteral("server/%1/%2/%3").arg(m_version).arg(file.section, *key));
    // Both steps' files share the image server's folders: one path, one content.
    const QByteArray content = contentOf(file.source);
    // The same path may be published twice only with the same content.
    if (m_served.contains(served) && m_served.value(served) != content) {
        m_problem = QStringLiteral("two different files of the release at '%1'").arg(served);
        return false;
    }
    m_served.insert(served, content);
    QDir().mkpath(QFileInfo(served).absolutePath());
    // Clears the target, since QFile::copy does not overwrite.
    QFile::remove(served);
    const bool placed = packed ? publisher({QStringLiteral("pack"), file.source, served})
                               : QFile::copy(file.source, served);
    if (!placed) {
        // A failing pack has already set a more precise reason, which is kept.
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("cannot serve '%1'").arg(served);
        return false;
    }
    QString servedHash;
    if (!hashOf(served, &servedHash))
        return false;
    *value = servedHash + QStringLiteral("::") + QString::number(QFileInfo(served).size());
    if (packed) {
        QString plainHash;
        if (!hashOf(file.source, &plainHash))
            return false;
        // The plain hash is replaced by the SHA-512 of the content plus "other", so it cannot
        // match the unpacked file.
        if (file.form == PackedUnderAnotherHash)
            plainHash
                = QString::fromLatin1(QCryptographicHash::hash(contentOf(file.source) + "other",
                                                               QCryptographicHash::Sha512)
                                          .toHex());
        *value += QStringLiteral("::") + plainHash + QStringLiteral("::")
            + QString::number(QFileInfo(file.source).size()) + QStringLiteral("::") + file.key;
    }
    return true;
}

bool ReleaseRun::publishIni(Step step, const QString &name)
{
    // Sections in the order they were first named, each with its lines in order.
    QStringList sections;
    // The map sorts by section, so the separate list keeps the order of first appearance; each
    // section ends with an empty line, for example "[updater]\nk=v\n\n".
    QMap<QString, QStringList> lines;
    for (const Entry &entry : qAsConst(m_entries)) {
        if (entry.step != step)
            continue;
        QString key = entry.key;
        QString value = entry.value;
        // File entries get their key and value from publishing; a failure stops the whole ini.
        if (entry.isFile && !publishFile(entry, &key, &value))
            return false;
        if (!sections.contains(entry.section))
            sections.append(entry.section);
        lines[entry.section].append(key + QLatin1Char('=') + value);
    }
    QByteArray text;
    for (const QString &section : qAsConst(sections))
        text += (QLatin1Char('[') + section + QStringLiteral("]\n")
                 + lines.value(section).join(QLatin1Char('\n')) + QStringLiteral("\n\n"))
                    .toUtf8();
    // Signed in its plain form, served packed with the signature beside it.
    const QString plain = path(QStringLiteral("staging/") + name);
    const QString served = path(QStringLiteral("server/%1/").arg(m_version) + name);
    // Signing is assumed to leave plain.sig beside the plain file, which is moved next to the
    // packed ini; the chain stops at the first failing step.
    return writeFile(plain, text, 0644) && publisher({QStringLiteral("sign"), plain, m_signingKey})
        && publisher({QStringLiteral("pack"), plain, served + QStringLiteral("._lzma2_")})
        && QFile::rename(plain + QStringLiteral(".sig"), served + QStringLiteral(".sig"));
}

bool ReleaseRun::publish()
{
    m_problem.clear();
    // Fails with a reason instead of publishing an ini that no one can fetch.
    if (!m_server.isListening()) {
        m_problem = QStringLiteral("the image server does not listen");
        return false;
    }
    // The new updater comes first in both product inis.
    const QString newUpdater = path(QStringLiteral("staging/update"));
    // A second call would prepend the updater entries again.
    if (!QFileInfo::exists(newUpdater) || m_published) {
        m_problem = QStringLiteral("publish() comes once, after installUpdater()");
        return false;
    }
    m_published = true;
    const QString macos = QStringLiteral("update.app/Contents/MacOS/");
    // Each prepend puts its entry first in the list, so the new updater heads each step's entries:
    // in section updater below SharedSupport for step one, and in common_client for step two.
    m_entries.prepend({StepTwo, QStringLiteral("common_client"), macos + m_releaseUpdaterName,
                       QString(), true, newUpdater, Packed});
    m_entries.prepend({StepOne, QStringLiteral("updater"),
                       QStringLiteral("SharedSupport/") + macos + m_releaseUpdaterName, QString(),
                       true, newUpdater, Packed});
    // Step one's ini is published before step two's, and both share m_served, so a path used with
    // different content in both is refused.
    if (!publishIni(StepOne, QStringLiteral("update_macosx.ini"))
        || !publishIni(StepTwo, QStringLiteral("qvx_client_macosx.ini")))
        return false;
    // The alpha channel points the updater at the server and names the version.
    return writeFile(path(QStringLiteral("config/update.ini")),
                     QStringLiteral("[Channel]\nalpha=%1\nalphaRevno=%2\n")
                         .arg(m_server.baseUrl())
                         .arg(m_version)
                         .toUtf8(),
                     0644);
}

QString ReleaseRun::updateLogs() const
{
    QString all;
    const QDir folder(tempDir() + QStringLiteral("/quorvelin_update_log"));
    // Logs are read in name order, each under a "== name" line.
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
        all += QStringLiteral("== ") + name + QLatin1Char('\n')
            + QString::fromUtf8(contentOf(folder.filePath(name)));
    return all;
}

qint64 ReleaseRun::activity() const
{
    qint64 bytes = 0;
    const QDir folder(tempDir() + QStringLiteral("/quorvelin_update_log"));
    for (const QFileInfo &log : folder.entryInfoList(QDir::Files))
        bytes += log.size();
    // Any growth of the logs or of the updater's output counts as activity and restarts run's
    // stall timer.
    return bytes + QFileInfo(path(QStringLiteral("updater.out"))).size();
}

bool ReleaseRun::groupAlive() const
{
    // A signal 0 only probes: success or EPERM means some member of the group still exists;
    // m_group 0 means there is no group.
    return m_group > 0 && (::kill(pid_t(-m_group), 0) == 0 || errno == EPERM);
}

void ReleaseRun::killGroup()
{
    if (groupAlive())
        ::kill(pid_t(-m_group), SIGKILL);
    // Cleared so later probes and a second kill find no group.
    m_group = 0;
}

ReleaseRun::Result ReleaseRun::run(int guardMs, int stallMs)
{
    Result result;
    const QString setsid = QStandardPaths::findExecutable(QStringLiteral("setsid"));
    // Without setsid the run is not started at all, and the result keeps its default end.
    if (setsid.isEmpty()) {
        result.output = QStringLiteral("no setsid: the run could not be stopped as a whole");
        return result;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = path(QStringLiteral("home"));
    // HOME, the XDG folders, TMPDIR and the config folder all point into the run's tree, so the
    // updater reads and writes nothing outside it, and updateLogs finds its logs under tempDir().
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    environment.insert(QStringLiteral("TMPDIR"), tempDir());
    environment.insert(QStringLiteral("QVX_CONFIG_DIR"), path(QStringLiteral("config")));
    // Offscreen needs no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // The output goes to a file: step two inherits it and outlives step one.
    const QString output = path(QStringLiteral("updater.out"));
    m_process.setStandardOutputFile(output);
    // A session of its own: step two and whatever it starts stay in its process group, and
    // the group is killed as a whole at the end.
    m_process.start(setsid,
                    {contents() + QLatin1Char('/') + updaterRel, QStringLiteral("--nouser"),
                     QStringLiteral("update_macosx"), QString::number(m_version), m_versionString});
    if (!m_process.waitForStarted(10000)) {
        result.output = m_process.errorString();
        return result;
    }
    // The started process's id is used as the id of the group to probe and to kill.
    m_group = m_process.processId();

    QDeadlineTimer guard(guardMs);
    QDeadlineTimer stall(stallMs);
    QDeadlineTimer gone(QDeadlineTimer::Forever);
    qint64 lastActivity = -1;
    for (;;) {
        // Polls every 100 ms while the event loop keeps the image server answering.
        QTest::qWait(100);
        const bool started = !contentOf(clientMarker()).isEmpty();
        const bool alive = groupAlive();
        // The run counts as a success only once the client has written and the whole group is
        // gone.
        if (started && !alive) {
            result.end = ClientStarted;
            break;
        }
        if (!alive) {
            // Between the steps and before the client's first line the group may look empty.
            if (gone.isForever())
                gone.setRemainingTime(3000);
            if (gone.hasExpired()) {
                result.end = UpdaterEnded;
                break;
            }
        } else {
            gone = QDeadlineTimer(QDeadlineTimer::Forever);
        }
        const qint64 now = activity();
        if (now != lastActivity) {
            lastActivity = now;
            stall.setRemainingTime(stallMs);
        }
        // A stall counts only before the client starts; with stallMs 20000, logs and output that
        // do not grow for 20 s end the run as Stalled.
        if (!started && stall.hasExpired()) {
            result.end = Stalled;
            break;
        }
        // The guard caps the whole run whatever else happens.
        if (guard.hasExpired()) {
            result.end = TimedOut;
            break;
        }
    }
    // Whatever ended the loop, the group and step one are stopped before the results are read.
    killGroup();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // A killed or crashed step one leaves the exit code at its default.
    if (m_process.exitStatus() == QProcess::NormalExit)
        result.stepOneExitCode = m_process.exitCode();
    const QString starts = QString::fromUtf8(contentOf(clientMarker()));
    // One entry per client start, empty lines dropped.
    result.clientStarts = starts.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.logs = updateLogs();
    result.output = QString::fromUtf8(contentOf(output));
    return result;
}
