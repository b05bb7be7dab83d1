// Failure texts that say why: the updater's own text first, then the system's reason.
#ifndef FS_SYSTEMERROR_H
#define FS_SYSTEMERROR_H

#include <QString>

// Gives a caller that asked for one (reason may be null) why a call failed: a text of ours, or
// the system's words for an errno value.
namespace SystemError {

void report(QString *reason, const QString &text);
void reportErrno(QString *reason, int errnum);

} // namespace SystemError

// text followed by the reason: "Could not copy 'a' to 'b': No space left on device". A text that
// ends a sentence gets the reason in parentheses. An empty reason leaves the text as it is.
QString withSystemReason(const QString &text, const QString &reason);

// The system's text for an errno value, as strerror gives it.
QString systemErrorText(int errnum);

#endif // FS_SYSTEMERROR_H
