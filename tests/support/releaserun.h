// One whole update as a user's machine runs it: an installed client bundle with the updater
// program of this build inside, a release for a newer version made with qvx-publish and served
// on 127.0.0.1 from inside the test process, and the installed updater run as a program. Step
// one updates the updater and hands over to its new copy, step two updates the client and
// starts it; the run ends when the client has started and no updater is left, or when the
// guard or the stall detector gives up (a failed step waits for the answer to its error box),
// and then everything the run started is killed.
//
//   ReleaseRun run(QVX_UPDATE_PROGRAM, QVX_PUBLISH_PROGRAM);
//   run.setBundleName("Quorvelin 3 Client 2.app");              // before anything is installed
//   ASSERT_TRUE(run.installUpdater()) << run.problem().toStdString();
//   ASSERT_TRUE(run.installClient("qvxclient_mac"));          // program + Info.plist
//   run.addFile(ReleaseRun::StepTwo, "client", "Resources/notes.txt", notes, ReleaseRun::Packed);
//   run.addLine(ReleaseRun::StepTwo, "delete", "Resources/old.txt", "0");
//   ASSERT_TRUE(run.publish()) << run.problem().toStdString();
//   const ReleaseRun::Result result = run.run();
//   EXPECT_EQ(result.end, ReleaseRun::ClientStarted) << result.report();
//   EXPECT_EQ(result.clientStarts, QStringList {run.contents() + "/MacOS/qvxclient_mac"});
//
// Every release carries the new updater (the same program without the installed one's trailer)
// first in step one's section "updater" and in step two's "common_client", as a real release
// does. The updater's environment (TMPDIR, HOME, XDG folders, QVX_CONFIG_DIR) points into the
// run's own temporary folder, which is removed with the object; logging is on.
#ifndef RELEASERUN_H
#define RELEASERUN_H

#include "testhttpserver.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

class ReleaseRun
{
public:
    enum Step { StepOne, StepTwo };
    enum Form {
        AsItIs,
        Packed,
        // Packed, but its line names another installed hash than the file unpacks to (a
        // publisher's slip): step two fails on it once it is unpacked, and rolls back.
        PackedUnderAnotherHash
    };
    enum End {
        ClientStarted, // the client started and no updater is left
        UpdaterEnded, // no updater is left and the client never started
        Stalled, // nothing was logged for the stall time (an error box is waiting)
        TimedOut, // the guard ran out
        NotStarted, // the updater could not be started at all
    };

    struct Result
    {
        End end = NotStarted;
        // Step one's exit code; -1 when it crashed or was killed.
        int stepOneExitCode = -1;
        // One line per start of a client program made by clientProgram: the program's path.
        QStringList clientStarts;
        // The update logs of both steps, oldest first.
        QString logs;
        // What the updater programs wrote to stdout and stderr.
        QString output;

        // The end, the exit code, the client starts and the logs, for a failed expectation.
        std::string report() const;
    };

    ReleaseRun(const QString &updaterProgram, const QString &publishProgram);
    ~ReleaseRun();
    ReleaseRun(const ReleaseRun &) = delete;
    ReleaseRun &operator=(const ReleaseRun &) = delete;

    // What went wrong in the last step that returned false.
    QString problem() const { return m_problem; }

    int version() const { return m_version; }
    QString root() const { return m_rootPath; }
    QString path(const QString &relative) const;
    // The folder that holds the installed bundle (and any other bundle a test puts beside it).
    QString installFolder() const;
    // Default "Quorvelin 3 Client.app"; set it before anything is installed.
    void setBundleName(const QString &name) { m_bundleName = name; }
    QString bundle() const;
    QString contents() const { return bundle() + QStringLiteral("/Contents"); }
    QString tempDir() const { return path(QStringLiteral("tmp")); }
    // The file that clientProgram appends to.
    QString clientMarker() const { return path(QStringLiteral("client-started")); }

    // A stand-in client: appends its own path to the client marker and ends.
    QByteArray clientProgram() const;
    // An XML Info.plist whose CFBundleExecutable is executable.
    static QByteArray infoPlist(const QString &executable);

    // The installed updater: this build's program with a trailer of its own, so that step one
    // has to fetch the new one.
    bool installUpdater();
    // The name under Contents/MacOS that the release gives the new updater (default "update").
    // Another name needs update.app's Info.plist in the release to name it.
    void setReleaseUpdaterName(const QString &name) { m_releaseUpdaterName = name; }
    // The stand-in client at Contents/MacOS/program of bundlePath (default: the installed
    // bundle) and the Info.plist that names it.
    bool installClient(const QString &program, const QString &bundlePath = QString());

    // A file of the release, installed at rel below its section's folder: AsItIs as a plain
    // download (two fields), Packed as an LZMA2 container named rel + "._lzma2_" (five fields).
    void addFile(Step step, const QString &section, const QString &rel, const QByteArray &content,
                 Form form = AsItIs);
    // Any other line of a product ini (a command, a deletion), its value as written.
    void addLine(Step step, const QString &section, const QString &key, const QString &value);
    // Packs, hashes and signs the release with qvx-publish into the image server's folder and
    // points the alpha channel at it. Once, after installUpdater.
    bool publish();

    // Runs the installed updater's step one and waits for the end of the whole update.
    Result run(int guardMs = 90000, int stallMs = 20000);

private:
    // A line of a product ini; a file's line is made when the release is published.
    struct Entry
    {
        Step step;
        QString section;
        QString key; // for a file: its installed path below the section's folder
        QString value;
        bool isFile;
        QString source; // for a file: where its content lies
        Form form;
    };

    bool publisher(const QStringList &arguments, QByteArray *output = nullptr);
    bool hashOf(const QString &file, QString *hash);
    // Puts the file into the image server's folder and returns its product-ini line.
    bool publishFile(const Entry &file, QString *key, QString *value);
    bool publishIni(Step step, const QString &name);
    QString updateLogs() const;
    qint64 activity() const;
    bool groupAlive() const;
    void killGroup();

    QTemporaryDir m_root;
    QString m_updaterProgram;
    QString m_publishProgram;
    QString m_signingKey;
    QString m_rootPath;
    QString m_bundleName = QStringLiteral("Quorvelin 3 Client.app");
    int m_version = 301;
    QString m_versionString = QStringLiteral("3.0.1");
    QString m_releaseUpdaterName = QStringLiteral("update");
    QList<Entry> m_entries;
    int m_fileCount = 0;
    // What each served path holds.
    QHash<QString, QByteArray> m_served;
    bool m_published = false;
    TestHttpServer m_server;
    QProcess m_process;
    qint64 m_group = 0;
    QString m_problem;
};

#endif // RELEASERUN_H
