#include "platformlaunch.h"

#include "fs/confinement.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <cerrno>
#include <sys/stat.h>

namespace {

// Empty when path is a folder, else the system's reason why not.
QString whyNotAFolder(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return systemErrorText(errno);
    return S_ISDIR(info.st_mode) ? QString() : systemErrorText(ENOTDIR);
}

// Empty when program is an executable file, else why the system would not run it.
QString whyNotRunnable(const QString &program)
{
    const QFileInfo info(program);
    if (!info.exists())
        return systemErrorText(ENOENT);
    if (info.isDir())
        return systemErrorText(EISDIR);
    if (!info.isFile() || !info.isExecutable())
        return systemErrorText(EACCES);
    return QString();
}

bool isPlainWordChar(QChar c)
{
    if (c.unicode() >= 0x80)
        return true;
    if (c.isLetterOrNumber())
        return true;
    return QStringLiteral("/._-+,:@%=").contains(c);
}

} // namespace

QString PlatformLaunch::shellEscaped(const QString &path)
{
    QString escaped;
    escaped.reserve(path.size() * 2);
    for (const QChar c : path) {
        if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("'\n'"); // a backslash would join the lines instead
        else if (isPlainWordChar(c))
            escaped += c;
        else
            escaped += QLatin1Char('\\') + c;
    }
    return escaped;
}

QString PlatformLaunch::macOpenBundleCommand(const QString &bundlePath)
{
    return QStringLiteral("open ") + shellEscaped(bundlePath);
}

QString PlatformLaunch::directOpenBundleCommand(const QString &bundlePath, QString *reason)
{
    const QString executable = bundleExecutable(bundlePath, reason);
    if (executable.isEmpty())
        return QString();
    return QStringLiteral("exec ") + shellEscaped(executable);
}

QString PlatformLaunch::openBundleCommand(const QString &bundlePath, QString *reason)
{
#ifdef Q_OS_MACOS
    const QString why = whyNotAFolder(bundlePath);
    SystemError::report(reason, why);
    if (!why.isEmpty())
        return QString();
    return macOpenBundleCommand(bundlePath);
#else
    return directOpenBundleCommand(bundlePath, reason);
#endif
}

bool PlatformLaunch::openBundleProgram(const QString &bundlePath, QString *program,
                                       QStringList *arguments, QString *reason)
{
    SystemError::report(reason, QString());
#ifdef Q_OS_MACOS
    const QString why = whyNotAFolder(bundlePath);
    if (!why.isEmpty()) {
        SystemError::report(reason, why);
        return false;
    }
    *program = QStringLiteral("/usr/bin/open");
    *arguments = QStringList {bundlePath};
    return true;
#else
    *program = bundleExecutable(bundlePath, reason);
    *arguments = QStringList();
    return !program->isEmpty();
#endif
}

QString PlatformLaunch::plistBundleExecutable(const QString &plistPath)
{
    // The bundle's own file, but a FIFO put in its place must not hold the client's start.
    QString why;
    QFile file;
    if (!openRegularFileInto(plistPath, &file, nullptr, &why)) {
        qDebug() << "Cannot read" << plistPath << why;
        return QString();
    }
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return QString();
    // Only the direct key and string pairs of the first top-level dictionary count: nested
    // dictionaries, arrays and any later dictionary describe other things.
    QString executable;
    if (xml.readNextStartElement() && xml.name() == QLatin1String("dict")) {
        bool found = false;
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key"))
                return QString();
            const bool named = xml.readElementText() == QLatin1String("CFBundleExecutable");
            if (!xml.readNextStartElement())
                return QString(); // a key without its value
            if (named && !found && xml.name() == QLatin1String("string")) {
                executable = xml.readElementText();
                found = true;
                continue;
            }
            found = found || named;
            xml.skipCurrentElement();
        }
    }
    // The rest must be well-formed too: a broken tail may hide what the system would read.
    while (!xml.atEnd())
        xml.readNext();
    return xml.hasError() ? QString() : executable;
}

QString PlatformLaunch::bundleExecutable(const QString &bundlePath, QString *reason)
{
    SystemError::report(reason, QString());
    QString path = bundlePath;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString notAFolder = whyNotAFolder(path.isEmpty() ? bundlePath : path);
    if (path.isEmpty() || !notAFolder.isEmpty()) {
        SystemError::report(reason, notAFolder);
        return QString();
    }
    QString bundleName = QFileInfo(path).fileName();
    if (bundleName.endsWith(QLatin1String(".app")))
        bundleName.chop(4);
    const QStringList names {plistBundleExecutable(path + QStringLiteral("/Contents/Info.plist")),
                             bundleName};
    QString firstFailure;
    for (const QString &name : names) {
        // A name is one file name inside Contents/MacOS, never a way out of it.
        if (!PathConfinement::isSafeRelativePath(name) || name.contains(QLatin1Char('/')))
            continue;
        const QString program = path + QStringLiteral("/Contents/MacOS/") + name;
        const QString why = whyNotRunnable(program);
        if (why.isEmpty())
            return program;
        // The program the bundle names is the one a user looks for.
        if (firstFailure.isEmpty())
            firstFailure
                = QCoreApplication::translate("QWidget", "cannot run '%1' (%2)").arg(program, why);
    }
    SystemError::report(reason, firstFailure);
    return QString();
}
