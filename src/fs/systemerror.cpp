#include "fs/systemerror.h"

#include <cerrno>
#include <cstring>

SystemError SystemError::fromErrno(int errnum)
{
    SystemError error;
    error.m_code = errnum;
    error.m_text = systemErrorText(errnum);
    return error;
}

SystemError SystemError::last()
{
    return fromErrno(errno);
}

SystemError SystemError::because(const QString &text)
{
    SystemError error;
    error.m_text = text;
    return error;
}

void SystemError::reportTo(QString *reason) const
{
    report(reason, m_text);
}

void SystemError::report(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

void SystemError::reportErrno(QString *reason, int errnum)
{
    if (reason)
        *reason = systemErrorText(errnum);
}

QString withSystemReason(const QString &text, const QString &reason)
{
    const QString why = reason.trimmed();
    if (why.isEmpty())
        return text;
    if (text.endsWith(QLatin1Char('.')))
        return text + QStringLiteral(" (") + why + QLatin1Char(')');
    return text + QStringLiteral(": ") + why;
}

QString systemErrorText(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}
