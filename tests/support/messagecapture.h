// Collects the text of every Qt message while it lives, from any thread. A capture made while
// another lives takes the messages until it goes; a fatal message still reaches the handler that
// was there before.
//
//   MessageCapture log;
//   runSomething();
//   EXPECT_TRUE(log.contains("Failed to write"));
#ifndef MESSAGECAPTURE_H
#define MESSAGECAPTURE_H

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class MessageCapture
{
public:
    MessageCapture()
    {
        QMutexLocker lock(&mutex());
        m_outer = current();
        current() = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(m_previous);
        current() = m_outer;
    }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return m_lines;
    }
    bool contains(const QString &part) const
    {
        for (const QString &line : lines())
            if (line.contains(part))
                return true;
        return false;
    }
    void clear()
    {
        QMutexLocker lock(&mutex());
        m_lines.clear();
    }

private:
    static QMutex &mutex()
    {
        static QMutex guard;
        return guard;
    }
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler fatal = nullptr;
        {
            QMutexLocker lock(&mutex());
            MessageCapture *capture = current();
            if (!capture)
                return;
            capture->m_lines.append(text);
            if (type == QtFatalMsg)
                fatal = capture->m_previous;
        }
        if (fatal)
            fatal(type, context, text);
    }

    MessageCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

#endif // MESSAGECAPTURE_H
