/*
 * Reads the product ini of an update: it finds the file in the download folder, sorts sections by
 * name into delete, preinstall, postinstall and file sections, and splits values on "::". Command
 * values become Command records whose programs are their keys, counted once per OS-list item
 * naming this platform. commandPrograms gives the candidates that wholeFileKeys then checks
 * against file lines. Both walk groups with beginGroup and endGroup, so the QSettings must stand
 * at its top level when they are called.
 */
#include "productini.h"

#include "configuration.h"

#include <QSettings>

namespace {

const QString patchKeySuffix = QStringLiteral("_patch_");
const QString installDirPlaceholder = QStringLiteral("__QVX_DIR__");
const QString fieldSeparator = QStringLiteral("::");

} // namespace

QString ProductIni::fileName(int clientUpdate)
{
    // Only 1 gets the prefix; any other value, such as 0, gets none.
    return (clientUpdate == 1 ? QStringLiteral("qvx_") : QString())
        + Configuration::clientTypeString(clientUpdate) + QStringLiteral(".ini");
}

QString ProductIni::filePath(const Configuration &configuration)
{
    return configuration.tempDir + QLatin1Char('/') + fileName(configuration.clientUpdate);
}

ProductIni::SectionKind ProductIni::sectionKind(const QString &section)
{
    if (section == QLatin1String("delete"))
        return DeleteSection;
    if (section == QLatin1String("preinstall"))
        return PreinstallSection;
    if (section == QLatin1String("postinstall"))
        return PostinstallSection;
    // Any section name not matched above counts as a file section, so a misspelt command section
    // is read as files.
    return FileSection;
}

bool ProductIni::isPatchKey(const QString &key)
{
    return key.endsWith(patchKeySuffix, Qt::CaseSensitive);
}

QStringList ProductIni::splitFields(const QString &value)
{
    // Splitting keeps empty parts by default, also on Qt versions without Qt::KeepEmptyParts.
    return value.split(fieldSeparator);
}

quint64 ProductIni::sizeFromText(const QString &text)
{
    bool ok = false;
    // Base 10 rejects a sign, letters or overflow: "-1", "12a" and "0x10" all give 0.
    const quint64 size = text.toULongLong(&ok, 10);
    return ok ? size : 0;
}

bool ProductIni::deleteModeRemoves(int mode)
{
    // Worked: modes 0 to 9 and 11 remove, 10 and 12 or more do not; only 2 also recurses.
    return mode < 10 || mode == 11;
}

bool ProductIni::deleteModeIsRecursive(int mode)
{
    return mode == 2;
}

ProductIni::Command ProductIni::parseCommand(const QStringList &items)
{
    Command command;
    if (items.isEmpty())
        return command;
    command.present = true;
    command.osList = splitFields(items.at(0));
    if (items.size() >= 2)
        command.arguments = splitFields(items.at(1));
    const QString flag = items.size() >= 3 ? items.at(2) : QString();
    // A missing third item counts as required; only the exact lowercase "optional" makes a command
    // optional.
    command.required = flag != QLatin1String("optional");
    return command;
}

QStringList ProductIni::substituteInstallDir(const QStringList &arguments,
                                             const QString &installPath)
{
    QStringList result = arguments;
    for (QString &argument : result) {
        // The contains check skips the copy-on-write detach for arguments without the placeholder;
        // replace then changes every occurrence.
        if (argument.contains(installDirPlaceholder, Qt::CaseSensitive))
            argument.replace(installDirPlaceholder, installPath, Qt::CaseSensitive);
    }
    return result;
}

int ProductIni::timesForThisPlatform(const QStringList &osList)
{
    int times = 0;
    for (const QString &name : osList) {
        // A name osCodeFromName does not know gives 0 and never matches, since the current code is
        // not 0; "mac::MAC" gives 2.
        if (osCodeFromName(name) == currentOsCode())
            ++times;
    }
    return times;
}

QSet<QString> ProductIni::commandPrograms(QSettings &settings)
{
    QSet<QString> programs;
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        // endGroup below is needed so the next beginGroup opens a top-level group, not a child of
        // this one.
        if (sectionKind(group) != PreinstallSection && sectionKind(group) != PostinstallSection)
            continue;
        settings.beginGroup(group);
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys) {
            if (isPatchKey(key))
                continue;
            const Command command = parseCommand(settings.value(key).toStringList());
            // Patch keys are skipped and the key is taken as the program, so one key in both
            // sections is listed once.
            if (command.present && timesForThisPlatform(command.osList) > 0)
                programs.insert(key);
        }
        settings.endGroup();
    }
    return programs;
}

bool ProductIni::isWholeFileLine(const QStringList &fields)
{
    // Worked: "x::A::x::y::z" has five fields with field 0 equal to field 2, so it counts; an
    // empty field 0 never matches.
    if (fields.size() == 2)
        return true;
    return fields.size() == 5
        && (fields.at(4).isEmpty()
            || (!fields.at(0).isEmpty()
                && fields.at(0).compare(fields.at(2), Qt::CaseInsensitive) == 0));
}

QSet<QString> ProductIni::wholeFileKeys(QSettings &settings, const QSet<QString> &candidates)
{
    QSet<QString> keys;
    if (candidates.isEmpty())
        return keys;
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        if (sectionKind(group) != FileSection)
            continue;
        settings.beginGroup(group);
        // A key that is a whole-file line in any one file section is kept, even if another section
        // lists it differently.
        for (const QString &key : candidates) {
            if (!isPatchKey(key) && settings.contains(key)
                && isWholeFileLine(splitFields(settings.value(key).toString())))
                keys.insert(key);
        }
        settings.endGroup();
    }
    return keys;
}

int countProductIniKeys(QSettings &settings)
{
    int count = 0;
    const QStringList groups = settings.childGroups();
    for (const QString &group : groups) {
        settings.beginGroup(group);
        // allKeys also counts keys of subgroups inside the group.
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

int osCodeFromName(const QString &name)
{
    const QString lower = name.toLower();
    if (lower == QLatin1String("win32"))
        return 1;
    if (lower == QLatin1String("win64"))
        return 2;
    if (lower == QLatin1String("linux32"))
        return 3;
    if (lower == QLatin1String("linux64"))
        return 4;
    if (lower == QLatin1String("mac"))
        return 5;
    return 0;
}

int currentOsCode()
{
    // Matches the "mac" code of osCodeFromName.
    return 5;
}
