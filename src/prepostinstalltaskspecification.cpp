#include "prepostinstalltaskspecification.h"

#include "configuration.h"
#include "fs/sessionprogram.h"
#include "mainwindowaccess.h"
#include "replacelistdata.h"

#include <QDebug>
#include <QProcess>
#include <QWidget>

namespace {

const int kStartTimeoutMs = 30000;
const int kKillTimeoutMs = 5000;

} // namespace

PrePostInstallFunc::PrePostInstallFunc(PrePostInstallCmd *command, Configuration *configuration)
    : name(command ? command->m_name : QString())
    , arguments(command ? command->m_arguments : QStringList())
    , required(command ? command->m_required : true)
    , tempDir(configuration ? configuration->tempDir : QString())
{ }

PrePostInstallFunc::~PrePostInstallFunc() = default;

bool PrePostInstallFunc::run()
{
    const bool notRequired = !required;
    QStringList args;
    for (const QString &argument : qAsConst(arguments))
        args << QStringLiteral("--") + argument;

    qDebug() << "Starting" << name << "args" << args;
    qDebug() << "temp dir:" << tempDir;
    emit message(tr("Starting %1").arg(name));

    // A download arrives without execute bits; the program it holds has passed its check by
    // now. The bit and the start reach only a file of ours inside the session folder.
    QString why;
    const QString program = SessionProgram::prepare(tempDir, name, &why);
    if (program.isEmpty()) {
        qDebug() << "Refused to start" << name << ":" << why;
        emit message(tr("Failed to start %1: %2").arg(name, why));
        return notRequired;
    }
    QProcess process;
    bool finished = false;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&finished](int, QProcess::ExitStatus) { finished = true; });
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << name << "state" << process.state();

    if (!process.waitForStarted(kStartTimeoutMs)) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(tr("Failed to start %1: %2").arg(name, process.errorString()));
        // A program that hangs while starting must not outlive this worker.
        process.kill();
        process.waitForFinished(kKillTimeoutMs);
        return notRequired;
    }

    qDebug() << "Wait for started completed";
    // No time limit, and a cancel does not stop it either: an installer cut off half-way can
    // leave the bundle in a state that no rollback knows. A cancel takes effect after its end.
    if (!finished && !process.waitForFinished(-1) && !finished) {
        qDebug() << "Failed to run process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(tr("Failed to run %1: %2").arg(name, process.errorString()));
        return notRequired;
    }

    qDebug() << "Wait for finished completed";
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << code;

    switch (code) {
    case 0:
        emit message(tr("%1 completed sucessfully").arg(name));
        return true;
    case kRebootExitCode:
    case kRebootExitCodeLowBits:
        emit message(tr("%1 completed sucessfully, reboot required").arg(name));
        emit reboot_with_confirmation();
        return true;
    case 1:
        emit message(tr("Failed to complete %1, exit code: %2").arg(name).arg(code));
        return notRequired;
    default:
        return notRequired;
    }
}

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(PrePostInstallCmd *command,
                                                                 Configuration *configuration,
                                                                 QObject *parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , command(command)
    , configuration(configuration)
{ }

PrePostInstallTaskSpecification::~PrePostInstallTaskSpecification() = default;

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *func = new PrePostInstallFunc(command, configuration);
    if (g_MainWindow) {
        QObject::connect(func, SIGNAL(reboot_with_confirmation()), g_MainWindow,
                         SLOT(onRebootWithConfirmation()), Qt::QueuedConnection);
    }
    return func;
}

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(
    QList<PrePostInstallCmd> *commands, Configuration *configuration, QObject *parent,
    double weight)
    : ComposedTaskSpecification(1, parent, weight)
    , commands(commands)
    , configuration(configuration)
{ }

PrePostInstallListTaskSpecification::~PrePostInstallListTaskSpecification() = default;

void PrePostInstallListTaskSpecification::execute()
{
    if (commands && !commands->isEmpty()) {
        emit message(tr("Starting install condition"));
        for (int i = 0; i < commands->size(); ++i)
            addSubTask(
                new PrePostInstallTaskSpecification(&(*commands)[i], configuration, this, 0.1));
    }
    state = Running;
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    clearSubtasks();
    // With no children left this only clears the end flags of the last run and the base.
    ComposedTaskSpecification::reset();
}
