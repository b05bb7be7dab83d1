/*
 * Drives one update session. The constructor reads the settings and sets the network proxy.
 * initialize then looks at the session record in update.ini: it continues the named folder when
 * the version matches and the folder passes SessionFolder::isOurs, or otherwise drops or removes
 * folder and record, and then writes a new record. startUpdate builds the root task, wires its
 * signals and starts a one-second timer that polls download figures. onTaskFinished and
 * onTaskCanceled end the run, and only the finished path calls cleanup. m_State gates each step.
 */
#include "updateengine.h"

#include "configuration.h"
#include "cryptwrapper.h"
#include "fs/filetree.h"
#include "fs/systemerror.h"
#include "leftoverfiles.h"
#include "maintaskspecification.h"
#include "processtools.h"
#include "proxysetting.h"
#include "sessionfolder.h"
#include "taskspecification.h"
#include "updateinidata.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTimer>

#include <cerrno>
#include <cstdlib>

namespace {

// A function-local static, so it exists on first use; while it holds an empty function,
// createMainTask builds MainTaskSpecification.
UpdateEngine::MainTaskFactory &mainTaskFactory()
{
    static UpdateEngine::MainTaskFactory factory;
    return factory;
}

QString canonicalOrEmpty(const QString &path)
{
    // Empty input gives empty output. canonicalFilePath also gives empty for a path that does not
    // exist, and it resolves links, so a client reached through a link is compared by its real
    // location.
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

bool isSameOrInside(const QString &path, const QString &folder)
{
    // The separator keeps a sibling with a longer name out: with folder "/tmp/a", "/tmp/ab" is not
    // inside, but "/tmp/a/b" is.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

void logIgnoredRecord(const QString &dir, const QString &reason)
{
    qWarning() << "Session record ignored, folder left alone:" << dir << reason;
}

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent)
    , m_State(PRE_INIT)
    , m_Config(config)
    , m_MainTask(nullptr)
    , m_Timer(nullptr)
    , m_NetworkManager(nullptr)
{
    connect(m_Config, &Configuration::message, this, &UpdateEngine::message);

    m_Timer = new QTimer(this);
    connect(m_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);

    m_NetworkManager = new QNetworkAccessManager(this);

    // Settings are read here, before the proxy setting below is used.
    m_Config->readUpdateIniSettings();

    QNetworkProxy proxy;
    if (proxyFromSetting(m_Config->proxy, &proxy)) {
        if (proxy.type() != QNetworkProxy::NoProxy)
            qDebug() << "UpdateEngine proxy" << proxy.hostName() << proxy.port();
        m_NetworkManager->setProxy(proxy);
        // A valid setting returns here; only an invalid one falls through to the queued
        // fatalError.
        return;
    }
    // Whoever made us has had no chance to connect yet: report from the event loop.
    const QString text
        = QStringLiteral("'%1' is an invalid proxy specification").arg(m_Config->proxy);
    qDebug() << "UpdateEngine" << text;
    QMetaObject::invokeMethod(
        this, [this, text]() { emit fatalError(text); }, Qt::QueuedConnection);
}

bool UpdateEngine::initialize()
{
    Q_ASSERT_X(m_State == PRE_INIT, "UpdateEngine::initialize", "m_State == PRE_INIT");

    // If the crypto library fails to start, initialize ends with fatalError before any session
    // record is read or written.
    try {
        initCryptLibrary();
    } catch (const crypt_exception &e) {
        qDebug() << "initialize" << e.what();
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }

    // Seeds the C random generator from the current time in seconds; before Qt 5.15 the Qt wrapper
    // qsrand is used.
    const uint seed = static_cast<uint>(QDateTime::currentSecsSinceEpoch());
#if QT_VERSION < QT_VERSION_CHECK(5, 15, 0)
    qsrand(seed);
#else
    std::srand(seed);
#endif

    int previousVersion = 0;
    QString dir;
    QString qvxdir;
    // With no record read, dir and qvxdir stay empty and a fresh session folder is made below.
    if (UpdateIniData::get(&previousVersion, nullptr, &dir, &qvxdir)) {
        qDebug() << "Current version =" << previousVersion
                 << "/ new version =" << m_Config->versionNr;
        // Step two learns its client folder from the record alone; without it the fallback
        // would be the session folder step two runs from.
        const bool stepTwo = m_Config->clientUpdate == 1;
        // Same version: the recorded folder is continued only if it passes isOurs. Otherwise the
        // record is dropped and a new folder is made, except in step two, which stops and keeps
        // the record.
        if (previousVersion == m_Config->versionNr) {
            QString reason;
            if (SessionFolder::isOurs(dir, &reason)) {
                // A run under an older, looser umask may have left it open to others.
                if (!SessionFolder::makePrivate(dir))
                    qWarning() << "Could not make the session folder private:" << dir;
                qDebug() << "Continuing previous session";
                emit message(
                    QStringLiteral("Previous update session for v. %1 found").arg(previousVersion));
            } else {
                logIgnoredRecord(dir, reason);
                if (stepTwo)
                    return refuseSession();
                dir.clear();
                qvxdir.clear();
                removeSessionRecord();
            }
        } else {
            // Another version: the old folder is removed only if mayRemoveSessionDir passes for
            // both the recorded client folder and the parent of the install path. Either way the
            // record is dropped, unless step two must refuse.
            qDebug() << "Cleaning up previous session";
            emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                             .arg(previousVersion)
                             .arg(dir));
            // The record's client folder may not be the one running now (a moved client).
            const QStringList clients {qvxdir,
                                       Configuration::getInstallPath() + QStringLiteral("../")};
            if (mayRemoveSessionDir(dir, clients)) {
                emit message(removeTree(dir) ? QStringLiteral("Ok")
                                             : QStringLiteral("Failed to remove directory"));
            } else {
                if (stepTwo)
                    return refuseSession();
                emit message(QStringLiteral("Failed to remove directory"));
            }
            dir.clear();
            qvxdir.clear();
            removeSessionRecord();
        }
    }

    // Taken before initalizeStart fills in the folder. An empty dir means the folder is made in
    // this run, and only then is it removed below when the record cannot be written.
    const bool freshFolder = dir.isEmpty();
    if (!m_Config->initalizeStart(dir, qvxdir))
        return false;

    qDebug() << "initialize"
             << "modifying update.ini" << m_Config->clientUpdate;
    QString reason;
    // Records the new session: the version, the temporary folder and install path from the
    // configuration, and the client type.
    if (!UpdateIniData::modify(m_Config->versionNr, m_Config->tempDir, m_Config->installPath,
                               m_Config->clientType, &reason)) {
        qDebug() << "Failed to write to update.ini" << reason;
        // No record names the folder just made, so nothing would ever use or remove it; rmdir
        // leaves it be unless it is still empty.
        QString why;
        if (freshFolder && !removeEmptyFolder(m_Config->tempDir, &why))
            qDebug() << "Session folder stays:" << m_Config->tempDir << why;
        emit error(withSystemReason(QStringLiteral("Failed to write update.ini. The updater does "
                                                   "not seem to have the required write "
                                                   "permissions."),
                                    reason));
        return false;
    }
    // Only here does the state become POST_INIT, which startUpdate asserts.
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::refuseSession()
{
    // The record stays, so that a second start stops here as well; the folder it names is
    // neither reused nor removed.
    qDebug() << "*Error* Unable to continue the update session";
    // Its false becomes initialize's result, so the caller stops as on any failed start.
    emit fatalError(QStringLiteral("Unable to continue the update session."));
    return false;
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT_X(m_State == POST_INIT, "UpdateEngine::startUpdate", "m_State == POST_INIT");
    qDebug() << "Starting update";

    m_MainTask = createMainTask();
    if (!m_MainTask) {
        // With no root task nothing could ever end the session: do not hold the window open.
        m_State = CANCELED;
        emit fatalError(QStringLiteral("No update task available"));
        return true;
    }
    connect(m_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);

    m_State = RUNNING;
    // While RUNNING, onTimer polls the download figures once per second.
    m_Timer->start(1000);
    m_MainTask->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT_X(m_State == CANCELED, "UpdateEngine::resetAfterCancel", "m_State==CANCELED");
    // Back to PRE_INIT, so initialize may run again. The root task is disconnected first so its
    // late signals reach no slot here, and deleteLater frees it after its pending events.
    m_State = PRE_INIT;
    if (m_MainTask) {
        disconnect(m_MainTask, nullptr, this, nullptr);
        m_MainTask->deleteLater();
        m_MainTask = nullptr;
    }
}

void UpdateEngine::cancelUpdate()
{
    // Only a running root task is asked to cancel; the end arrives later through onTaskCanceled.
    if (m_State == RUNNING && m_MainTask)
        m_MainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_MainTask)
        return;
    qulonglong done = 0;
    qulonglong total = 0;
    qulonglong speed = 0;
    bool downloading = false;
    // The figures start at zero, so any the task does not set are reported as zero.
    m_MainTask->getDownloadProgress(&done, &total, &speed, &downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    // A root task reports its end once; anything after that is not ours to act on.
    if (m_State != RUNNING)
        return;
    m_Timer->stop();
    // cleanup runs before the state becomes FINISHED and before updateFinished is emitted, so the
    // folder and record are already handled when listeners learn of the end.
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
    // Sent once more with all zeros after the timer has stopped.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    if (m_State != RUNNING)
        return;
    m_Timer->stop();
    m_State = CANCELED;
    // An abort differs from other cancellations only by this message; updateCanceled is emitted
    // either way.
    if (m_MainTask->state == TaskSpecification::Aborted)
        emit message(QStringLiteral("User aborted update"));
    m_MainTask->deleteLater();
    m_MainTask = nullptr;
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    // With clientUpdate 0, only the record is removed; the session folder and hand-over files are
    // left as they are.
    if (m_Config->clientUpdate == 0) {
        removeSessionRecord();
        qDebug() << "Deleted local update.ini" << UpdateIniData::iniPath();
        emit message(QStringLiteral("Removed temporary update.ini"));
        return;
    }

    qDebug() << "Removing temporary files";
    emit message(QStringLiteral("Remove temporary files..."));
    QString dir;
    QString stayedWhy;
    // A record whose folder fails the guard is still removed. The folder then stays with nothing
    // left to name it, and its reason is reported unless the folder is already gone.
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
        const QFileInfo folder(dir);
        QString why;
        if (!mayRemoveSessionDir(dir, QStringList {m_Config->installPath}, &why)) {
            // A folder already gone leaves nothing behind.
            if (folder.exists() || folder.isSymLink())
                stayedWhy = why;
        } else if (!removeTree(dir)) {
            // When removeTree fails, the system's text for the current errno stands as the reason.
            stayedWhy = systemErrorText(errno);
        }
        removeSessionRecord();
    }
    // The hand-over's files in the temporary folder have done their work once step two runs.
    for (const QString &handOverFile :
         {ProcessTools::argsFilePath(), ProcessTools::starterScriptPath()}) {
        QString why;
        // An empty path is skipped, and a failure to clear a name is only logged.
        if (!handOverFile.isEmpty() && !clearName(handOverFile, &why))
            qWarning() << "Could not remove" << handOverFile << why;
    }
    if (!stayedWhy.isEmpty()) {
        // Nothing removes the folder later: its record is gone with the session.
        qWarning() << "Temporary files stayed in" << dir << stayedWhy;
        emit message(
            withSystemReason(QStringLiteral("Temporary files stayed in %1").arg(dir), stayedWhy));
        return;
    }
    emit message(QStringLiteral("Temporary files removed."));
}

bool UpdateEngine::mayRemoveSessionDir(const QString &dir, const QStringList &clientDirs,
                                       QString *why) const
{
    QString reason;
    // Checks run in order: the folder must first be one of ours, then no client folder may be it
    // or lie inside it. A client path that is empty or missing is skipped, because
    // canonicalOrEmpty gives empty for it.
    if (!SessionFolder::isOurs(dir, &reason)) {
        logIgnoredRecord(dir, reason);
        SystemError::report(why, reason);
        return false;
    }
    // Even a folder of ours is not emptied when a client we update lives inside it.
    const QString target = canonicalOrEmpty(dir);
    for (const QString &clientDir : clientDirs) {
        const QString client = canonicalOrEmpty(clientDir);
        // Example: dir "/tmp/quorvelin_temp_3" with client "/tmp/quorvelin_temp_3/app" matches, so
        // the folder stays.
        if (!client.isEmpty() && isSameOrInside(client, target)) {
            logIgnoredRecord(dir, QStringLiteral("holds the client"));
            SystemError::report(why, QStringLiteral("it holds the client"));
            return false;
        }
    }
    return true;
}

void UpdateEngine::removeSessionRecord()
{
    // The run goes on: a record left behind is replaced by the next write of one.
    QString reason;
    if (!UpdateIniData::remove(&reason))
        qWarning() << "Could not remove the session record from" << UpdateIniData::iniPath()
                   << reason;
}

TaskSpecification *UpdateEngine::createMainTask()
{
    // A non-empty factory from setMainTaskFactory replaces the default. Its result may be null,
    // which startUpdate turns into a fatalError.
    if (mainTaskFactory())
        return mainTaskFactory()(m_NetworkManager, m_Config, this);
    return new MainTaskSpecification(m_NetworkManager, m_Config, this, 1.0);
}

void UpdateEngine::setMainTaskFactory(const MainTaskFactory &factory)
{
    mainTaskFactory() = factory;
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    // Static pass-throughs; the engine's state plays no part.
    LeftoverFiles::removeOldFiles(dir);
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    LeftoverFiles::removeQt4Files(dir);
}
