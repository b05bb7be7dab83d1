// update.ini as a file: its bytes are read and replaced whole or not at all, through a scratch
// file beside it, and only where the updater may: a regular file the running user may write, or
// a link that stays inside the client. What the new bytes are (UpdateIniSplice) and whether
// they read as they must (UpdateIniChecks) are asked of the caller's edit and check.
#ifndef UPDATEINIFILE_H
#define UPDATEINIFILE_H

#include "updateinichecks.h"
#include "updateinisplice.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

namespace UpdateIniFile {

using Record = UpdateIniSplice::Record;

// update.ini holds a few settings; anything near this is no settings file of ours.
constexpr qint64 maxFileSize = 1 << 20;

// The bytes of a regular file at path (a link followed), refused when larger than any
// update.ini of ours would be.
bool read(const QString &path, QByteArray *bytes, QString *why);

// The file QSettings is given for an update.ini: the file itself, or, when QSettings would
// search the rest of it for the ']' of each of its section lines, a private copy in which each
// has one and which QSettings reads the same. The copy goes with the object.
class ReadableCopy
{
public:
    explicit ReadableCopy(const QString &path);
    ReadableCopy(const QString &path, const QByteArray &bytes);
    ~ReadableCopy();
    ReadableCopy(const ReadableCopy &) = delete;
    ReadableCopy &operator=(const ReadableCopy &) = delete;

    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_folder;
};

// The record in group "current" of the file at path, whose content is bytes, as the updater
// reads it; false when its version is no number.
bool readRecord(const QString &path, const QByteArray &bytes, Record *record);

// The new bytes of the file at path, made from its present ones (empty when there is none, and
// exists false); *remove set: the file goes instead.
using Edit = std::function<bool(const QByteArray &before, bool exists, QByteArray *after,
                                bool *remove, QString *why)>;
// Whether the updater will read after (made from before) as it must; why says what it would not.
using Check = std::function<bool(const QByteArray &before, const QByteArray &after,
                                 const UpdateIniChecks::Reader &read, QString *why)>;

// Changes the file at path by edit, whole or not at all. Refused before anything is written:
// a file the running user may not write, anything but a regular file, and a link that does
// not lead to a regular file inside the folder that holds path's folder; new bytes that check
// finds the updater would not read as it must, or that make the file larger than the updater
// reads. A link is left leading to an emptied file when edit removes the file. On false,
// reason says why.
bool change(const QString &path, const Edit &edit, const Check &check, QString *reason);

// Removes what a killed change at path may have left behind.
void removeLeftoverScratch(const QString &path);

// The process's umask, read without changing it where the system allows.
mode_t currentUmask();

} // namespace UpdateIniFile

#endif // UPDATEINIFILE_H
