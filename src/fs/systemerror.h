// Failure texts that say why: the updater's own text first, then the system's reason.
#ifndef FS_SYSTEMERROR_H
#define FS_SYSTEMERROR_H

#include <QString>

// Why a file-system call failed: the errno value where the system refused, and the text a user
// is shown (the system's words, or ours where the system said nothing).
class SystemError
{
public:
    SystemError() = default;
    // The system's reason for errnum, as strerror gives it.
    static SystemError fromErrno(int errnum);
    // errno as it is now.
    static SystemError last();
    // A reason in the updater's own words.
    static SystemError because(const QString &text);

    int code() const { return m_code; }
    const QString &text() const { return m_text; }

    // Gives the text to a caller that asked for one (reason may be null).
    void reportTo(QString *reason) const;
    static void report(QString *reason, const QString &text);
    static void reportErrno(QString *reason, int errnum);

private:
    int m_code = 0;
    QString m_text;
};

// text followed by the reason: "Could not copy 'a' to 'b': No space left on device". A text that
// ends a sentence gets the reason in parentheses. An empty reason leaves the text as it is.
QString withSystemReason(const QString &text, const QString &reason);

// The system's text for an errno value, as strerror gives it.
QString systemErrorText(int errnum);

#endif // FS_SYSTEMERROR_H
