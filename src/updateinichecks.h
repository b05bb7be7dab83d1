// Whether the updater will read new bytes of update.ini as it must, asked of QSettings itself
// before they replace the file: the record as written, and everything else as before.
#ifndef UPDATEINICHECKS_H
#define UPDATEINICHECKS_H

#include "updateinisplice.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

namespace UpdateIniChecks {

using Record = UpdateIniSplice::Record;

// What QSettings reads of a file.
struct Reading
{
    Record record; // as readRecord reads it, first thing after the file is read
    bool versionRead = false;
    QMap<QString, QVariant> values; // every key, once the whole file is read
};

// The record in group "current" of the file at path, read through QSettings as the updater
// reads it; false when its version is no number.
bool readRecord(const QString &path, Record *record);
// QSettings' reading of the file at path.
Reading readingOf(const QString &path);

// QSettings' reading of bytes as a file's content; false, with why, when it cannot be had.
using Reader = std::function<bool(const QByteArray &bytes, Reading *reading, QString *why)>;

// The checks of the three changes: the record as written and every other key as before; no
// record; the record and the settings groups of source.
bool readsAsRecordWritten(const QByteArray &before, const QByteArray &after, const Record &record,
                          const Reader &read, QString *why);
bool readsWithoutRecord(const QByteArray &after, const Reader &read, QString *why);
bool readsAsStagedCopy(const QByteArray &source, const QByteArray &copy, const Record &record,
                       const Reader &read, QString *why);

} // namespace UpdateIniChecks

#endif // UPDATEINICHECKS_H
