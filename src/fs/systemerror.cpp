/*
 * Hands a failure text to a caller that gave somewhere to put it, and adds the system's reason to
 * a text of ours.
 */
#include "fs/systemerror.h"

#include <cerrno>
#include <cstring>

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
    // Trimmed first, so a blank reason leaves the text alone; "Done." with " gone " gives "Done.
    // (gone)".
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
