/*
 * Reads the update-session record from update.ini under the install path, rewrites or drops it
 * there, and stages a copy of it in a session folder. Each write passes UpdateIniFile::change an
 * edit and a check. The edit builds the new bytes with UpdateIniSplice. The check has
 * UpdateIniChecks confirm that QSettings reads those bytes as required, before anything is
 * replaced. get and modifyTempIni both go through usableRecord, so a copy is staged only from a
 * record that get would accept.
 */
#include "updateinidata.h"

#include "configuration.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"
#include "updateinichecks.h"
#include "updateinifile.h"
#include "updateinisplice.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QSettings>

namespace {

// Named through Qt's meta-object data, e.g. "NoError"; a value the enum does not name gives the
// fallback text.
const char *statusName(QSettings::Status status)
{
    const char *name = QMetaEnum::fromType<QSettings::Status>().valueToKey(status);
    return name ? name : "UnknownStatus";
}

// Common end of the three writes: it logs NoError or AccessError by ok alone, and on failure
// passes why to SystemError::report for reason; ok is returned as given.
bool reportWrite(const char *label, bool ok, const QString &why, QString *reason)
{
    if (ok) {
        qDebug() << label << statusName(QSettings::NoError);
        return true;
    }
    qDebug() << label << statusName(QSettings::AccessError) << why;
    SystemError::report(reason, why);
    return false;
}

QString unplacedText()
{
    return QStringLiteral("the record cannot be placed where it would be read");
}

} // namespace

// A relative folder is resolved against the current directory, so the result is always an absolute
// path.
QString UpdateIniData::pathIn(const QString &folder)
{
    return QDir(folder).absoluteFilePath(QStringLiteral("update.ini"));
}

QString UpdateIniData::iniPath()
{
    return pathIn(Configuration::getInstallPath());
}

namespace {

// The record get reads, when it is usable; else why says what is missing.
bool usableRecord(const QString &path, UpdateIniSplice::Record *record, QString *why)
{
    // QSettings would wait in open() for a writer of a FIFO; and no larger file is read than
    // the updater ever writes.
    QByteArray bytes;
    // A missing file is no read error here: readRecord still runs on empty bytes, and the
    // existence check below names the reason.
    if (QFileInfo::exists(path) && !UpdateIniFile::read(path, &bytes, why)) {
        qDebug() << "get" << path << "not read:" << *why;
        return false;
    }
    const bool versionRead = UpdateIniFile::readRecord(path, bytes, record);
    qDebug() << "get" << path << record->version << record->dir << record->qvxdir << record->type;
    // The checks run in this order and the first that fails sets why; e.g. a versioned record
    // lacking both type and dir reports the missing client type. Success also needs the session
    // folder to exist now.
    if (!QFileInfo::exists(path))
        *why = QStringLiteral("there is no session record: '%1' does not exist").arg(path);
    else if (!versionRead)
        *why = QStringLiteral("the session record in '%1' has no version").arg(path);
    else if (record->type.isEmpty())
        *why = QStringLiteral("the session record in '%1' names no client type").arg(path);
    else if (record->dir.isEmpty())
        *why = QStringLiteral("the session record in '%1' names no session folder").arg(path);
    else if (!QFileInfo::exists(record->dir))
        *why = QStringLiteral("the session folder '%1' does not exist").arg(record->dir);
    else
        return true;
    return false;
}

} // namespace

// Outputs are written only after the record is accepted, so on false they keep their values.
bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *qvxdir)
{
    UpdateIniSplice::Record record;
    QString why;
    if (!usableRecord(iniPath(), &record, &why))
        return false;
    if (version)
        *version = record.version;
    if (type)
        *type = record.type;
    if (dir)
        *dir = record.dir;
    if (qvxdir)
        *qvxdir = record.qvxdir;
    return true;
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &qvxdir,
                           const QString &type)
{
    return modify(version, dir, qvxdir, type, nullptr);
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &qvxdir,
                           const QString &type, QString *reason)
{
    const QString path = iniPath();
    qDebug() << "modify" << path << version << dir << qvxdir << type;
    const UpdateIniSplice::Record record {version, dir, qvxdir, type};
    QString why;
    // The check gets before as well as after, so it can require every other key to read as it did.
    const bool ok = UpdateIniFile::change(
        path,
        [&record](const QByteArray &before, bool exists, QByteArray *after, bool *,
                  QString *whyNot) {
            if (UpdateIniSplice::withRecord(before, exists, record, after))
                return true;
            *whyNot = unplacedText();
            return false;
        },
        [&record](const QByteArray &before, const QByteArray &after,
                  const UpdateIniChecks::Reader &read, QString *whyNot) {
            return UpdateIniChecks::readsAsRecordWritten(before, after, record, read, whyNot);
        },
        &why);
    return reportWrite("UpdateiniData::modify write result", ok, why, reason);
}

bool UpdateIniData::remove(QString *reason)
{
    const QString path = iniPath();
    qDebug() << "remove" << path;
    QString why;
    // The edit never fails: withoutRecord sets remove when the whole file should go. Its changed
    // flag is unused, because change itself skips the write when the bytes come out equal.
    const bool ok = UpdateIniFile::change(
        path,
        [](const QByteArray &before, bool, QByteArray *after, bool *remove, QString *) {
            // Only a file the updater made for its record goes; the user's stays, empty or not.
            bool changed = false;
            *after = UpdateIniSplice::withoutRecord(before, &changed, remove);
            return true;
        },
        [](const QByteArray &, const QByteArray &after, const UpdateIniChecks::Reader &read,
           QString *whyNot) { return UpdateIniChecks::readsWithoutRecord(after, read, whyNot); },
        &why);
    return reportWrite("UpdateiniData::remove write result", ok, why, reason);
}

bool UpdateIniData::modifyTempIni(const QString &dir)
{
    return modifyTempIni(dir, nullptr);
}

bool UpdateIniData::modifyTempIni(const QString &dir, QString *reason)
{
    const QString target = pathIn(dir);
    qDebug() << "modifyTempIni" << target;
    UpdateIniSplice::Record record;
    QString why;
    // The record must pass the same checks as in get; only then is its type replaced by
    // Configuration::clientTypeString(1).
    if (!usableRecord(iniPath(), &record, &why)) {
        qDebug() << "Failed to read existing update.ini" << why;
        SystemError::report(reason, why);
        return false;
    }
    record.type = Configuration::clientTypeString(1);
    QByteArray source;
    // The source bytes are read afresh, and the edit ignores the target's present bytes, so the
    // copy comes from source and record alone.
    bool ok = UpdateIniFile::read(iniPath(), &source, &why);
    if (ok) {
        // The copy is made anew: settings dropped since an earlier staging do not come back.
        ok = UpdateIniFile::change(
            target,
            [&source, &record](const QByteArray &, bool, QByteArray *after, bool *,
                               QString *whyNot) {
                if (UpdateIniSplice::stagedCopy(source, record, after))
                    return true;
                *whyNot = unplacedText();
                return false;
            },
            [&source, &record](const QByteArray &, const QByteArray &after,
                               const UpdateIniChecks::Reader &read, QString *whyNot) {
                return UpdateIniChecks::readsAsStagedCopy(source, after, record, read, whyNot);
            },
            &why);
    }
    return reportWrite("UpdateiniData::modifyTempIni write result", ok, why, reason);
}

// Only scratch beside the main update.ini is cleared, not scratch beside staged copies in session
// folders.
void UpdateIniData::removeLeftoverScratch()
{
    UpdateIniFile::removeLeftoverScratch(iniPath());
}
