/*
 * Downloads a list of entries into the configured temp folder as parallel subtasks, then checks
 * signatures for the files that came without a hash. The run creates every folder the entries
 * need, then makes one download subtask per entry, each with an equal share. When that round has
 * finished, subtasksDone adds the signature checks to the same subtask list and starts them as a
 * second round. m_signatureChecksAdded allows that second round once, and reset clears it for a
 * new run.
 */
#include "downloadfilelisttaskspecification.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "fs/systemerror.h"
#include "sessionfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace {

// Qt's network manager opens at most this many connections to one host and queues any further
// request. A queued transfer receives nothing, so the stall clock would run out on it while the
// others download and fail a healthy update.
constexpr int managerConnectionsPerHost = 6;

int parallelDownloads(const Configuration *configuration)
{
    const int streams = configuration ? configuration->streams : 0;
    // No configuration or a stream count under 1 gives 6; any other count is capped at the
    // per-host limit, so 10 streams give 6 and 3 give 3.
    return streams < 1 ? 6 : qMin(streams, managerConnectionsPerHost);
}

} // namespace

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(
    QList<DownloadEntry> *downloads, QNetworkAccessManager *manager, Configuration *configuration,
    QObject *parent, double weight)
    : ComposedTaskSpecification(parallelDownloads(configuration), parent, weight)
    , downloads(downloads)
    , manager(manager)
    , configuration(configuration)
    , totalBytes(0)
{ }

DownloadFileListTaskSpecification::~DownloadFileListTaskSpecification() = default;

void DownloadFileListTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void DownloadFileListTaskSpecification::reset()
{
    clearSubtasks();
    totalBytes = 0;
    m_signatureChecksAdded = false;
    TaskSpecification::reset();
}

void DownloadFileListTaskSpecification::getDownloadProgress(qulonglong *done, qulonglong *total,
                                                            qulonglong *speed, bool *downloading)
{
    // The total is the sum of the sizes the entries state, added up when the subtasks are made,
    // not what the subtasks report.
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    *total = totalBytes;
}

void DownloadFileListTaskSpecification::makeSubtasksAndStart()
{
    if (!downloads || downloads->isEmpty()) {
        emit message(tr("No downloads needed"));
        finish();
        return;
    }
    // createTargetDirs fails the task itself, so this only stops.
    if (!createTargetDirs())
        return;
    emit message(tr("Downloading files"));

    // Every file weighs the same whatever its size: with 4 entries each download has weight 0.25.
    const double share = 1.0 / downloads->size();
    for (const DownloadEntry &entry : qAsConst(*downloads)) {
        addSubTask(new DownloadFileTaskSpecification(entry, manager, configuration, this, share));
        totalBytes += entry.m_size;
    }
    state = Running;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createTargetDirs()
{
    const QDir dir(configuration->tempDir);
    // Seeded with "." because an entry without a folder part lands directly in the temp folder.
    // Any other folder is made once, however many entries share it.
    QSet<QString> done {QStringLiteral(".")};
    for (const DownloadEntry &entry : qAsConst(*downloads)) {
        const QString path = QFileInfo(entry.m_name).path();
        if (done.contains(path))
            continue;
        QString reason;
        if (!SessionFolder::makePath(dir.filePath(path), &reason)) {
            // A download folder that does not exist has no canonical path.
            const QString base = dir.exists() ? dir.canonicalPath() : dir.absolutePath();
            emit message(withSystemReason(
                tr("Could not create dir %1").arg(base + QLatin1Char('/') + path), reason));
            fail();
            return false;
        }
        done.insert(path);
    }
    return true;
}

void DownloadFileListTaskSpecification::subtasksDone()
{
    // Checks are added only when every download finished; a failed round goes straight to the base
    // handling.
    if (!m_signatureChecksAdded && subtasksState() == Finished) {
        m_signatureChecksAdded = true;
        if (addSignatureChecks()) {
            // Cleared before the checks start, so their end is handled like the end of a first
            // round.
            subtasksDoneCalled = false;
            startSubtasks();
            return;
        }
    }
    ComposedTaskSpecification::subtasksDone();
}

bool DownloadFileListTaskSpecification::addSignatureChecks()
{
    const QLatin1String suffix(".sig");
    QSet<QString> unhashed;
    for (const DownloadEntry &entry : qAsConst(*downloads)) {
        if (entry.m_hash.isEmpty())
            unhashed.insert(entry.m_name);
    }
    // A download without a hash has its signature queued with it, itself without a hash: that
    // one is what the check reads, not something to check.
    QSet<QString> checked;
    for (const DownloadEntry &entry : qAsConst(*downloads)) {
        const QString &name = entry.m_name;
        // With unhashed "a.bin" and "a.bin.sig" both listed, "a.bin" gets a check and "a.bin.sig"
        // is skipped. A hashed entry is checked inside its own download task, and a name listed
        // twice is checked once.
        if (!entry.m_hash.isEmpty() || checked.contains(name)
            || (name.endsWith(suffix) && unhashed.contains(name.chopped(suffix.size()))))
            continue;
        checked.insert(name);
        auto *check = new CheckSignatureTaskSpecification(
            configuration->tempDir + QLatin1Char('/') + name, QString(), true, this, 0.0);
        connect(check, &CheckSignatureTaskSpecification::checkDone, this,
                &DownloadFileListTaskSpecification::onSignatureCheckDone);
        addSubTask(check);
    }
    // False when nothing needs a check, so subtasksDone completes the task at once.
    return !checked.isEmpty();
}

void DownloadFileListTaskSpecification::onSignatureCheckDone(bool pass,
                                                             CheckSignatureTaskSpecification *task)
{
    // Only the file that failed its check is deleted; the check has already reported the failure.
    if (!pass)
        removeUnverifiedDownload(task->filePath);
}
