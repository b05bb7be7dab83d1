#include "processtools.h"

#include "fs/filetree.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"
#include "platformlaunch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

QString ProcessTools::tempFilePath(const QString &name)
{
    const QString temp = QDir::tempPath();
    if (temp.isEmpty())
        return QString();
    return temp + QStringLiteral("/") + name;
}

namespace {

const char *starterScriptName = "update.sh";

QString noTempFolderText()
{
    return QCoreApplication::translate("QWidget", "no temporary folder");
}

// What the window adds to its "Could not start" text.
QString writeFailureText(const QString &path, const QString &why)
{
    if (path.isEmpty())
        return noTempFolderText();
    return QCoreApplication::translate("QWidget", "failed to write '%1' (%2)").arg(path, why);
}

} // namespace

QString ProcessTools::argsFilePath()
{
    return tempFilePath(QStringLiteral("qvxclientupdateargs"));
}

QString ProcessTools::starterScriptPath()
{
    return tempFilePath(QString::fromLatin1(starterScriptName));
}

bool ProcessTools::writeArgsFile(const QStringList &args, QString *reason)
{
    const QString path = argsFilePath();
    if (path.isEmpty()) {
        qDebug() << "Failed to write update arguments: no temporary folder";
        SystemError::report(reason, noTempFolderText());
        return false;
    }
    QByteArray content;
    for (const QString &arg : args) {
        // The reader decodes UTF-8; any other encoding would change non-ASCII arguments.
        content += arg.toUtf8() + '\n';
    }
    QString why;
    // A cut-off list could name a wrong version, an older one another run's: on failure none at
    // all is left, the safer start.
    if (!writeFreshFile(path, content, S_IRUSR | S_IWUSR, &why)) {
        qDebug() << "Failed to write update arguments" << path << why;
        SystemError::report(reason, why);
        return false;
    }
    return true;
}

QString ProcessTools::clientUpdaterBundle(const QString &dir)
{
    return dir + QStringLiteral("/SharedSupport/update.app");
}

QString ProcessTools::clientBundle(const QString &dir)
{
    // The bundle whose files were updated: a copy of the client may be called "Quorvelin 3
    // Client 2.app", and a bundle of the usual name beside it is another, older one.
    if (dir.isEmpty())
        return QString();
    return QDir::cleanPath(dir + QStringLiteral("/.."));
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &args, QString *reason)
{
    qDebug() << "startClientUpdater" << dir << args;
    qDebug() << "startNewUpdater_mac" << dir << args;
    SystemError::report(reason, QString());
    QString why;
    // A new updater that cannot run (a temporary folder mounted noexec) is known before anything
    // is written, and its reason is the one to show.
    if (PlatformLaunch::openBundleCommand(clientUpdaterBundle(dir), &why).isEmpty()) {
        qDebug() << "Failed to write temp update starter for second update step" << why;
        SystemError::report(reason, why);
        return false;
    }
    // Without its arguments the new updater runs as step one again, and hands over again.
    if (!writeArgsFile(args, &why)) {
        SystemError::report(reason, writeFailureText(argsFilePath(), why));
        return false;
    }

    const QString script = writeUpdateStarterScript(clientUpdaterBundle(dir),
                                                    QString::fromLatin1(starterScriptName), &why);
    if (script.isEmpty()) {
        qDebug() << "Failed to write temp update starter for second update step";
        // Left alone, the arguments would make a later start without arguments a step two.
        clearName(argsFilePath());
        if (!why.isEmpty())
            SystemError::report(reason, writeFailureText(starterScriptPath(), why));
        return false;
    }
    qDebug() << "starting" << script;
    // Never destroyed: the shell and what it starts outlive this process, which closes next.
    QProcess *process = new QProcess;
    process->start(QStringLiteral("/bin/sh"), QStringList {script}, QIODevice::NotOpen);
    return true;
}

bool ProcessTools::startQvxClient(const QString &dir, QString *reason)
{
    qDebug() << "startQvxClient";
    qDebug() << "startQvxClient_mac" << dir;
    SystemError::report(reason, QString());
    const QString bundle = clientBundle(dir);
    QString program;
    QStringList arguments;
    QString why;
    if (bundle.isEmpty()
        || !PlatformLaunch::openBundleProgram(bundle, &program, &arguments, &why)) {
        qDebug() << "No client to start in" << dir << why;
        SystemError::report(reason, why);
        return false;
    }
    qDebug() << "starting" << program << arguments;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!process.startDetached()) {
        // Qt does not learn the system's reason of a detached start.
        why = process.error() == QProcess::UnknownError
            ? QCoreApplication::translate("QWidget", "cannot run '%1'").arg(program)
            : QCoreApplication::translate("QWidget", "cannot run '%1' (%2)")
                  .arg(program, process.errorString());
        qDebug() << "Failed to start" << program << why;
        SystemError::report(reason, why);
        return false;
    }
    return true;
}

QString writeUpdateStarterScript(const QString &bundlePath, const QString &scriptName,
                                 QString *reason)
{
    SystemError::report(reason, QString());
    const QString content = PlatformLaunch::openBundleCommand(bundlePath);
    if (content.isEmpty())
        return QString();
    const QString path = ProcessTools::tempFilePath(scriptName);
    if (path.isEmpty()) {
        SystemError::report(reason, noTempFolderText());
        return QString();
    }
    // Paths are bytes in the file-system encoding, so the script names the bundle as it is.
    QString why;
    if (!writeFreshFile(path, QFile::encodeName(content), S_IRWXU, &why)) {
        qDebug() << "writeUpdateStarterScript" << path << why;
        SystemError::report(reason, why);
        return QString();
    }
    return path;
}
