// The session record's lines in update.ini's bytes. The file is the user's as well: only the
// record's lines change, and every other byte stays as the user wrote it. A text is parsed once
// (UpdateIniLexer), its lines are kept, dropped or joined by the record's, and the result is put
// together again; a place for the record counts only when the record is read from there alone
// and the drop finds exactly those lines again.
#ifndef UPDATEINISPLICE_H
#define UPDATEINISPLICE_H

#include <QByteArray>
#include <QString>

namespace UpdateIniSplice {

struct Record
{
    int version = 0;
    QString dir;
    QString qvxdir;
    QString type;
};

inline bool operator==(const Record &a, const Record &b)
{
    return a.version == b.version && a.dir == b.dir && a.qvxdir == b.qvxdir && a.type == b.type;
}

// The four keys of group "current".
extern const char *const recordKeys[4];

// The text QSettings writes for a string value in an INI file.
QByteArray escapedValue(const QString &value);
// The record's entries as QSettings writes them, in its order, each ended by lineEnd.
QByteArray recordLines(const Record &record, const QByteArray &lineEnd);

// text with its record replaced by record. False when the record cannot be placed where
// QSettings would read it. A file without a record gets lines of its own for it, which
// withoutRecord takes away again to the byte; a record left in a group by an earlier writer is
// replaced where it stands. exists: text is a file's (perhaps empty) content, not no file.
bool withRecord(const QByteArray &text, bool exists, const Record &record, QByteArray *result);
// text without its record (the four keys of "current", wherever QSettings reads them); *changed
// says whether there was one to drop. Other keys of the group stay. *onlyRecord: text is
// nothing but the record withRecord writes into a file that did not exist.
QByteArray withoutRecord(const QByteArray &text, bool *changed, bool *onlyRecord = nullptr);
// The copy step two reads: the groups "update" and "Channel" of source as they stand (with its
// BOM, so that they decode as before), and record. False as for withRecord.
bool stagedCopy(const QByteArray &source, const Record &record, QByteArray *result);

} // namespace UpdateIniSplice

#endif // UPDATEINISPLICE_H
