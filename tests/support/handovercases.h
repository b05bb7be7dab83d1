// The two names in the temporary folder through which step one hands over (the arguments file
// and the starter script), taken beforehand by something step one cannot write through: a folder,
// or, in a shared sticky folder, another user's file. Either way the hand-over must stop with the
// reason and leave nothing at the other name.
//
//   for (const HandOverCase &c : handOverCases()) {
//       ASSERT_TRUE(c.plantIn(tempDir));
//       ...
//       EXPECT_FALSE(QFile::exists(c.otherIn(tempDir)));
//   }
#ifndef HANDOVERCASES_H
#define HANDOVERCASES_H

#include "testfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <vector>

struct HandOverCase
{
    const char *label;
    const char *planted; // the name taken in the temporary folder
    const char *other; // the other hand-over name: nothing may be left there
    bool folder; // a folder there, else a file of root's that an ordinary user runs into
    int error; // what writing at the planted name fails with

    // What the other user's file holds.
    static QByteArray theirs() { return "--nouser\n"; }

    QString plantedIn(const QString &temp) const
    {
        return temp + QLatin1Char('/') + QLatin1String(planted);
    }
    QString otherIn(const QString &temp) const
    {
        return temp + QLatin1Char('/') + QLatin1String(other);
    }
    // Clears both names in temp, then puts the folder or the file at the planted one.
    bool plantIn(const QString &temp) const
    {
        for (const QString &name : {plantedIn(temp), otherIn(temp)}) {
            QDir(name).removeRecursively();
            QFile::remove(name);
        }
        return folder ? QDir().mkpath(plantedIn(temp)) : writeFile(plantedIn(temp), theirs());
    }
};

inline std::vector<HandOverCase> handOverCases()
{
#ifdef Q_OS_MACOS
    const int folderError = EPERM;
#else
    const int folderError = EISDIR;
#endif
    return {
        {"folder at the arguments name", "qvxclientupdateargs", "update.sh", true, folderError},
        {"folder at the script name", "update.sh", "qvxclientupdateargs", true, folderError},
        {"another user's file at the arguments name", "qvxclientupdateargs", "update.sh", false,
         EPERM},
        {"another user's file at the script name", "update.sh", "qvxclientupdateargs", false,
         EPERM},
    };
}

#endif // HANDOVERCASES_H
