/*
 * Checks that bytes meant for update.ini read back through QSettings as intended. Each check takes
 * a Reader that turns bytes into a Reading, which holds the record under "current" plus every
 * key's value. It compares the readings and, on a mismatch, fills why with the first field or key
 * that differs. readsAsRecordWritten wants the record as written and every other key unchanged,
 * readsWithoutRecord wants no record field left, and readsAsStagedCopy wants the record plus the
 * "update/" and "Channel/" keys carried over. readRecord and readingOf read a file on disk the
 * same way.
 */
#include "updateinichecks.h"

#include "updateinilexer.h"

#include <QSettings>
#include <QStringList>

namespace UpdateIniChecks {

namespace {

using UpdateIniSplice::recordKeys;

// The record's own keys are dropped so that changing them is not counted as a change to the rest
// of the file.
QMap<QString, QVariant> withoutRecordKeys(QMap<QString, QVariant> values)
{
    // Each name is removed as "current/<name>", the form allKeys gives for keys in that group.
    for (const char *name : recordKeys)
        values.remove(QLatin1String("current/") + QLatin1String(name));
    return values;
}

// The first key under prefix whose value differs between the two readings; null when none.
QString firstDifference(const QMap<QString, QVariant> &was, const QMap<QString, QVariant> &is,
                        const QString &prefix)
{
    // Both maps are walked, so a key found in only one is reported either way; an empty prefix
    // matches every key. Example: was holds "update/url" and is lacks it, so "update/url" is
    // returned.
    for (const QMap<QString, QVariant> *values : {&was, &is}) {
        for (auto it = values->constBegin(); it != values->constEnd(); ++it) {
            if (!it.key().startsWith(prefix))
                continue;
            if (!was.contains(it.key()) || !is.contains(it.key())
                || was.value(it.key()) != is.value(it.key()))
                return it.key();
        }
    }
    return QString();
}

// The record as the updater would read it from bytes, equal to record; else why names the
// first value read otherwise, and the group that hides the record when there is one.
bool recordReadsAsWritten(const QByteArray &bytes, const Reading &reading, const Record &record,
                          QString *why)
{
    const Record &read = reading.record;
    // Fields are checked in the order version, dir, qvxdir, type, and only the first mismatch is
    // named. A version that did not read as a number counts as a mismatch.
    const QString wrong = !reading.versionRead || read.version != record.version
        ? QStringLiteral("version")
        : read.dir != record.dir       ? QStringLiteral("dir")
        : read.qvxdir != record.qvxdir ? QStringLiteral("qvxdir")
        : read.type != record.type     ? QStringLiteral("type")
                                       : QString();
    if (wrong.isNull())
        return true;
    // QSettings looks a key up in the last group whose name sorts before it; a group below
    // "current" can be that one.
    for (const UpdateIniLexer::Segment &segment : UpdateIniLexer::parse(bytes).segments) {
        if (segment.kind == UpdateIniLexer::Kind::Header && !segment.general
            && segment.section.startsWith(QLatin1String("current/"))) {
            *why = QStringLiteral("the group \"%1\" keeps QSettings from reading the record's "
                                  "\"%2\"")
                       .arg(segment.section, wrong);
            return false;
        }
    }
    *why = QStringLiteral("QSettings would not read the record's \"%1\" as written").arg(wrong);
    return false;
}

struct Readings
{
    Reading was;
    Reading is;
};

// Both readings, and the record read from after as written.
bool readsWithRecord(const QByteArray &before, const QByteArray &after, const Record &record,
                     const Reader &read, Readings *readings, QString *why)
{
    // Evaluation stops at the first failure: if reading before fails, why keeps the Reader's text
    // and the later steps do not run.
    return read(before, &readings->was, why) && read(after, &readings->is, why)
        && recordReadsAsWritten(after, readings->is, record, why);
}

} // namespace

bool readRecord(const QString &path, Record *record)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    bool versionRead = false;
    // A missing or non-numeric version leaves versionRead false, while the missing string fields
    // read as empty.
    record->version = settings.value(QStringLiteral("version")).toInt(&versionRead);
    record->dir = settings.value(QStringLiteral("dir")).toString();
    record->qvxdir = settings.value(QStringLiteral("qvxdir")).toString();
    record->type = settings.value(QStringLiteral("type")).toString();
    settings.endGroup();
    return versionRead;
}

Reading readingOf(const QString &path)
{
    Reading reading;
    reading.versionRead = readRecord(path, &reading.record);
    // A second QSettings reads every key, those under current included, into values.
    QSettings settings(path, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        reading.values.insert(key, settings.value(key));
    return reading;
}

bool readsAsRecordWritten(const QByteArray &before, const QByteArray &after, const Record &record,
                          const Reader &read, QString *why)
{
    Readings r;
    if (!readsWithRecord(before, after, record, read, &r, why))
        return false;
    const QString changed = firstDifference(withoutRecordKeys(r.was.values),
                                            withoutRecordKeys(r.is.values), QString());
    if (!changed.isNull()) {
        *why
            = QStringLiteral("the record would change what QSettings reads as \"%1\"").arg(changed);
        return false;
    }
    return true;
}

bool readsWithoutRecord(const QByteArray &after, const Reader &read, QString *why)
{
    Reading is;
    if (!read(after, &is, why))
        return false;
    // A version that was read counts as left over by itself, while the string fields count only
    // when non-empty. A record left with empty dir, qvxdir and type and no readable version
    // therefore passes.
    const QString left = is.versionRead ? QStringLiteral("version")
        : !is.record.dir.isEmpty()      ? QStringLiteral("dir")
        : !is.record.qvxdir.isEmpty()   ? QStringLiteral("qvxdir")
        : !is.record.type.isEmpty()     ? QStringLiteral("type")
                                        : QString();
    if (left.isNull())
        return true;
    *why = QStringLiteral("QSettings would still read the record's \"%1\"").arg(left);
    return false;
}

bool readsAsStagedCopy(const QByteArray &source, const QByteArray &copy, const Record &record,
                       const Reader &read, QString *why)
{
    Readings r;
    if (!readsWithRecord(source, copy, record, read, &r, why))
        return false;
    // Only keys under "update/" and "Channel/" must match, so other groups may differ. A
    // difference under "update/" is named ahead of one under "Channel/".
    const QString lost = firstDifference(r.was.values, r.is.values, QStringLiteral("update/"));
    const QString lostChannel
        = firstDifference(r.was.values, r.is.values, QStringLiteral("Channel/"));
    if (lost.isNull() && lostChannel.isNull())
        return true;
    *why = QStringLiteral("the copy would not carry \"%1\" as QSettings reads it")
               .arg(lost.isNull() ? lostChannel : lost);
    return false;
}

} // namespace UpdateIniChecks
