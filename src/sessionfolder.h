// The session folders: one download folder per update session, made in the temporary folder
// and named "quorvelin_temp_" followed by a number. A session record names one of them, and
// only such a folder may be reused or removed on the record's word.
#ifndef SESSIONFOLDER_H
#define SESSIONFOLDER_H

#include <QString>

namespace SessionFolder {

// Numbers 0 to kCount - 1 are tried in turn.
constexpr int kCount = 1000;

// The folder with number n inside tempPath.
QString path(const QString &tempPath, int n);

// True when the last name of dir is one that path() gives, wherever dir lies.
bool hasSessionName(const QString &dir);

// True only for a folder this updater makes: directly inside the current temporary folder,
// named as session folders are named, a real folder (not a link) and owned by the current
// user. Otherwise reason (when given) says what is wrong with dir.
bool isOurs(const QString &dir, QString *reason = nullptr);

// Like QDir::mkpath: makes path and every missing folder above it, true when path is a folder
// afterwards. Each new folder is private, 0700 whatever the umask, so that nobody else may plant
// a file or a link in it between two runs; folders that were already there keep their modes.
// False with *reason (when not null) naming the folder that could not be made and why.
bool makePath(const QString &path, QString *reason = nullptr);

// Makes a new session folder, mode 0700, in tempPath (made first when missing) under the first
// name path() gives that is free, and returns its path. Empty when none can be made, with
// *reason (when not null) saying why: the folder and the system's reason, or that every name is
// taken.
QString makeNew(const QString &tempPath, QString *reason = nullptr);

// Narrows an existing folder of ours (not a link) to 0700.
bool makePrivate(const QString &dir);

} // namespace SessionFolder

#endif // SESSIONFOLDER_H
