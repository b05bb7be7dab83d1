#include "updatelog.h"

#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "fs/ownfile.h"

#include <QAtomicPointer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString &logTimeFormat()
{
    static const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");
    return format;
}

const char *levelField(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\t|\tDebug\t|\t";
    case QtWarningMsg:
        return "\t|\tWarning\t|\t";
    case QtCriticalMsg:
        return "\t|\tCritical\t|\t";
    case QtFatalMsg:
        return "\t|\tFatal\t|\t";
    case QtInfoMsg:
        return "\t|\tInfo\t|\t";
    }
    return nullptr;
}

// The text's lines: split at every mandatory line break of Unicode (LF, VT, FF, CR, NEL, LS, PS;
// CR LF is one break), since any of them may start a new line for a reader of the file. A break
// at the very end opens no further line; an empty text is one empty line.
QStringList textLines(const QString &text)
{
    QStringList lines;
    QString line;
    for (int i = 0; i < text.size(); ++i) {
        switch (text.at(i).unicode()) {
        case '\r':
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            Q_FALLTHROUGH();
        case '\n':
        case '\v':
        case '\f':
        case 0x85:
        case 0x2028:
        case 0x2029:
            lines.append(line);
            line.clear();
            break;
        default:
            line.append(text.at(i));
        }
    }
    if (lines.isEmpty() || !line.isEmpty())
        lines.append(line);
    return lines;
}

const char kLogFolderName[] = "quorvelin_update_log";

bool isQtsOwnCategory(const char *name)
{
    return name && (std::strcmp(name, "qt") == 0 || std::strncmp(name, "qt.", 3) == 0);
}

std::atomic<QLoggingCategory::CategoryFilter> s_qtFilter {nullptr};

// Qt's logging rules (QT_LOGGING_RULES, QT_LOGGING_CONF, the qtlogging.ini files, set rules)
// would hold messages back before the handler sees them. Here they may switch categories on, and
// off only for Qt's own debug and info output, which Qt keeps off by default for most of its
// categories: some of them tell of every repaint.
void everyMessageFilter(QLoggingCategory *category)
{
    // Null while installFilter runs this over the categories that exist already.
    if (const QLoggingCategory::CategoryFilter qtFilter = s_qtFilter.load())
        qtFilter(category);
    if (!isQtsOwnCategory(category->categoryName())) {
        category->setEnabled(QtDebugMsg, true);
        category->setEnabled(QtInfoMsg, true);
    }
    category->setEnabled(QtWarningMsg, true);
    category->setEnabled(QtCriticalMsg, true);
}

QAtomicPointer<UpdateLog> s_instance;
QBasicMutex s_instanceMutex;

// Qt may warn from inside our own write (a full disk, a closed device); such a message must not
// re-enter the log on the same thread.
thread_local bool t_writing = false;

} // namespace

UpdateLog *UpdateLog::instance()
{
    UpdateLog *log = s_instance.loadAcquire();
    if (log)
        return log;
    QMutexLocker locker(&s_instanceMutex);
    log = s_instance.loadAcquire();
    if (!log) {
        log = new UpdateLog;
        s_instance.storeRelease(log);
        log->openLogFile();
    }
    return log;
}

UpdateLog *UpdateLog::setInstance(UpdateLog *log)
{
    QMutexLocker locker(&s_instanceMutex);
    return s_instance.fetchAndStoreOrdered(log);
}

UpdateLog::UpdateLog(const QString &tempPath)
    : m_tempPath(tempPath.isEmpty() ? QDir::tempPath() : tempPath)
{
    // Without a temporary folder there is no marker; the root folder is not a stand-in for it.
    // Only its existence counts: whatever lies there (a link that leads nowhere, a FIFO, a file
    // of someone else's) is looked at, never opened or followed.
    m_enabled = !m_tempPath.isEmpty()
        && FileIdentity::at(m_tempPath + QStringLiteral("/qvx_update_log")).known();
}

UpdateLog::~UpdateLog()
{
    QMutexLocker locker(&m_mutex);
    delete file;
    file = nullptr;
}

void UpdateLog::openLogFile()
{
    if (!m_enabled)
        return;
    QString name = QDateTime::currentDateTime().toString(Qt::ISODate);
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    name.replace(QLatin1Char('T'), QStringLiteral("__"));
    name = QStringLiteral("update__") + name + QStringLiteral(".log");

    const QString folder = QDir::toNativeSeparators(
        m_tempPath + QDir::separator() + QLatin1String(kLogFolderName) + QDir::separator());

    QMutexLocker locker(&m_mutex);
    t_writing = true;
    // A new folder is 0700 and a new file 0600 whatever the umask: one that takes the owner's
    // bits would make them of no use even to us. The log is opened at the very start, before any
    // other thread exists that could make a file meanwhile.
    const mode_t previousMask = ::umask(077);
    // In a shared temporary folder anyone may have made the folder first, or put a link or a
    // second name of their victim's file there, to have our log written over it.
    Descriptor fd;
    const Descriptor folderFd(openFolderOfOurs(m_tempPath, kLogFolderName, 0700));
    if (folderFd.isOpen())
        fd.reset(openPlainFileOfOursIn(folderFd.get(), name, 0600));
    ::umask(previousMask);
    if (fd.isOpen()) {
        file = new Descriptor(std::move(fd));
        m_fileName = folder + name;
    }
    // No log to write: the run goes on as without the marker.
    if (!file)
        m_enabled = false;
    t_writing = false;
}

void UpdateLog::takeEveryMessage()
{
    if (!m_enabled)
        return;
    const QLoggingCategory::CategoryFilter qtFilter
        = QLoggingCategory::installFilter(everyMessageFilter);
    if (qtFilter != everyMessageFilter)
        s_qtFilter.store(qtFilter);
}

void UpdateLog::close()
{
    QMutexLocker locker(&m_mutex);
    if (!file)
        return;
    t_writing = true;
    file->close();
    t_writing = false;
}

QString UpdateLog::fileName() const
{
    return file ? m_fileName : QString();
}

void UpdateLog::write(QtMsgType type, const QString &msg)
{
    if (!m_enabled || t_writing)
        return;
    const char *level = levelField(type);
    if (!level)
        return;
    {
        QMutexLocker locker(&m_mutex);
        t_writing = true;
        // A log file that could not be opened takes nothing, quietly.
        if (file && file->isOpen()) {
            // Each line of the text is an entry of its own with the same time and level: a line
            // without them is dropped by readers, and text after a break could pose as an entry.
            // The lines are written in the local 8-bit encoding.
            const QString time = QDateTime::currentDateTime().toString(logTimeFormat());
            QString entries;
            for (const QString &line : textLines(msg))
                entries += time + QLatin1String(level) + line + QLatin1Char('\n');
            const QByteArray bytes = entries.toLocal8Bit();
            writeAll(file->get(), bytes.constData(), bytes.size());
        }
        t_writing = false;
    }
    if (type == QtFatalMsg)
        std::abort();
}

void updateMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    Q_UNUSED(context);
    UpdateLog::instance()->write(type, msg);
}

void logShownText(const QString &text)
{
    // No quotes, no escapes and no trailing blank trimmed: the line holds the text as shown.
    qInfo().noquote().nospace() << text;
}
