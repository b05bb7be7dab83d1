/*
 * Starts the updater: brings up protobuf and the log, clears leftovers under the install path,
 * loads translations for the system locale, then builds the configuration and the window. A
 * command line that does not parse ends before the event loop; otherwise the update is started two
 * seconds into the loop.
 */
#include "configuration.h"
#include "fs/filetree.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "updateengine.h"
#include "updateinidata.h"
#include "updatelog.h"
#include "updateversions.h"

#include <QApplication>
#include <QDebug>
#include <QLocale>
#include <QString>
#include <QTimer>
#include <QTranslator>

int main(int argc, char **argv)
{
    protobufLibraryInit();
    registerUpdateVersionsMetaType();
    UpdateLog *log = UpdateLog::instance();
    qInstallMessageHandler(updateMessageHandler);
    // Support reads every entry in the log, whatever logging rules the user's Qt programs have;
    // the application object reads those rules, so this comes first.
    log->takeEveryMessage();

    QApplication app(argc, argv);

    const QString base = Configuration::getInstallPath();
    qDebug() << "Quorvelin updater started";

    // Cleaning uses the install path read directly, before any configuration exists, so it runs
    // even when the arguments are refused.
    UpdateEngine::removeQt4Files(base);
    UpdateEngine::removeOldFiles(base);
    UpdateEngine::removeOldFiles(base + QStringLiteral("/old"));
    UpdateEngine::removeOldFiles(base + QStringLiteral("/imageformats"));
    UpdateEngine::removeOldFiles(base + QStringLiteral("/accessible"));
    UpdateEngine::removeOldFiles(base + QStringLiteral("/sqldrivers"));
    // It goes only once it is empty; a failure here never stops the start.
    removeEmptyFolder(base + QStringLiteral("/old"));
    UpdateIniData::removeLeftoverScratch();
    qDebug() << "Removing old files done";

    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    QTranslator qtTranslator;
    updateTranslator.load(base + QStringLiteral("/translations/update_") + locale);
    app.installTranslator(&updateTranslator);
    qtTranslator.load(base + QStringLiteral("/translations/qt_") + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    MainWindow window(&config);

    // Stays 1 when parsing fails without a refusal text to show.
    int exitCode = 1;
    if (!config.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        if (!config.argumentsRefusal.isEmpty())
            exitCode = window.endBeforeStart(config.argumentsRefusal);
    } else {
        // onStartUpdate returns early until the configuration is initialised; Configuration::ready
        // calls it too, and its m_Started flag lets only the first call that finds it ready start
        // the engine.
        QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
        window.updateVersionLabel();
        window.show();
        window.delete_force_update_files();
        exitCode = app.exec();
        // Only the path that ran the event loop closes the log and shuts protobuf down.
        log->close();
        protobufLibraryShutdown();
    }
    return exitCode;
}
