/*
 * Installs a process-wide Qt message handler for as long as a LogCapture object lives. The
 * constructor points a static slot at the object and keeps the handler it replaced. The handler
 * appends each message to the object's list under its mutex. The destructor puts the kept handler
 * back and empties the slot.
 */
#ifndef FILEOPS_TEST_SUPPORT_H
#define FILEOPS_TEST_SUPPORT_H

// Helpers shared by the tests of rollback records, file tasks and checks.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects Qt debug/warning lines while alive (from any thread).
class LogCapture
{
public:
    LogCapture()
    {
        instance() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    bool contains(const QString &part) const
    {
        for (const QString &line : lines()) {
            if (line.contains(part))
                return true;
        }
        return false;
    }

private:
    static LogCapture *&instance()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    // Messages stop here and are not passed on, so they are not printed while a capture lives;
    // only a fatal one is also forwarded to the handler kept by the constructor.
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        LogCapture *self = instance();
        // A message that arrives after the destructor emptied the slot is dropped.
        if (!self)
            return;
        {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines.append(text);
        }
        if (type == QtFatalMsg && self->m_previous)
            self->m_previous(type, context, text);
    }

    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

#endif // FILEOPS_TEST_SUPPORT_H
