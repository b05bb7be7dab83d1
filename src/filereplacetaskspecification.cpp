#include "filereplacetaskspecification.h"

#include "basekeeptaskspecification.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "fs/confinement.h"
#include "fs/filemodes.h"
#include "fs/filetree.h"
#include "fs/keptfile.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"
#include "sessionfolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>

const QStringList FileReplaceTaskSpecification::executableNames = {
    QStringLiteral("qvxclient_mac"),
    QStringLiteral("update"),
    QStringLiteral("error_report"),
    QStringLiteral("package_inst"),
    QStringLiteral("QtWebEngineProcess"),
    QStringLiteral("libQt5Core"),
    QStringLiteral("libQt5Gui"),
    QStringLiteral("libQt5Network"),
    QStringLiteral("libQt5PrintSupport"),
    QStringLiteral("libQt5Sql"),
    QStringLiteral("libQt5Svg"),
    QStringLiteral("libQt5Widgets"),
    QStringLiteral("libQt5Qml"),
    QStringLiteral("libQt5Quick"),
    QStringLiteral("libQt5QuickWidgets"),
    QStringLiteral("libQt5Positioning"),
    QStringLiteral("libQt5WebChannel"),
    QStringLiteral("libQt5WebEngineCore"),
    QStringLiteral("libQt5WebEngineWidgets"),
    QStringLiteral("libQt5DBus"),
    QStringLiteral("libQt5SerialPort"),
};

const QStringList FileReplaceTaskSpecification::executableSuffixes = {QStringLiteral("dylib")};

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           QList<DeleteEntry> *deleteList,
                                                           RollbackDataList *sharedRollbackList,
                                                           Configuration *configuration,
                                                           QObject *parent, double weight)
    : ComposedTaskSpecification(1, parent, weight)
    , entry(entry)
    , deleteList(deleteList)
    , sharedRollbackList(sharedRollbackList)
    , configuration(configuration)
{ }

FileReplaceTaskSpecification::~FileReplaceTaskSpecification() = default;

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(entry.m_key));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = configuration ? configuration->tempDir : QString();
    const QString installPath = configuration ? configuration->installPath : QString();
    const QString relativePath = entry.localRelativePath(QString());
    const QString source = QDir(tempDir).filePath(entry.m_key);
    m_InstalledPath = QDir(installPath).filePath(relativePath);
    // The writers write a linked file where the link points. The undo records, the kept old
    // file and the check must name that file too: undoing under the link's name would leave
    // the new content in place and put a plain file where the link was.
    m_Target = WholeFile::destinationOf(m_InstalledPath);
    const QString baseCopy = tempDir + QLatin1Char('/') + relativePath + QStringLiteral("_old");
    const QString patchFile = tempDir + QLatin1Char('/') + entry.m_patchKey;
    m_Backup.clear();

    // The list builder refuses such paths already; links on disk can change while it runs.
    const QList<QPair<QString, QString>> confined = {{installPath, m_InstalledPath},
                                                     {tempDir, source},
                                                     {tempDir, baseCopy},
                                                     {tempDir, patchFile}};
    for (const auto &rule : confined) {
        if (!PathConfinement::staysInside(rule.first, rule.second, true)) {
            emit message(PathConfinement::outsideText(rule.second, rule.first));
            state = Running;
            fail();
            return;
        }
    }

    qDebug() << "FileReplaceTaskSpecification: spec:" << entry.m_key << " src:" << source
             << " dstFile:" << m_Target << " hasPatch:" << (entry.hasPatch() ? "true" : "false")
             << " patchFile:" << entry.m_patchKey;

    // The rule goes by the installed name, not by the name of a file it links to. The writer
    // gives the mode before the file takes its name: a run cut off right after the move must
    // not leave a program that cannot run, and a later run finds it current by its hash.
    const bool executable = isExecutableByRule(m_InstalledPath);
    const auto writer = [this, executable](SlowFileOpSpecification *task) {
        task->targetExecutable = executable;
        if (executable)
            qDebug() << "Set executable flag on" << m_InstalledPath;
        addSubTask(task);
    };
    if (!entry.hasInstalledName()) {
        // Nothing after the copy looks at the file again.
        addDownloadCheck(source);
        addBackupTask(baseCopy);
        writer(new FileCopyTaskSpecification(&localRollbackList, source, m_Target, this, 1.0));
    } else {
        if (entry.hasPatch()) {
            qDebug() << "HAS PATCH" << entry.m_patchKey;
            const bool removed = clearName(baseCopy);
            qDebug() << "Remove" << baseCopy << (removed ? "true" : "false");
            const QString baseDir = QFileInfo(baseCopy).absolutePath();
            const bool baseDirExists = QFileInfo::exists(baseDir);
            qDebug() << "tempOldAbsPath" << baseDir << baseDirExists;
            if (!baseDirExists) {
                const bool created = SessionFolder::makePath(baseDir);
                qDebug() << "Created" << baseDir << created;
            }
            // A base that cannot be there fails the patch with the reason; only a regular file
            // is read as a base.
            struct stat base;
            QString missing;
            if (::lstat(QFile::encodeName(m_Target).constData(), &base) != 0)
                missing = systemErrorText(errno);
            else if (!S_ISREG(base.st_mode))
                missing = nonRegularFileText(base.st_mode);
            if (!missing.isEmpty())
                qDebug() << "Copy" << m_Target << "->" << baseCopy << false << missing;
            emit message(tr("Patching %1").arg(relativePath));
            addDownloadCheck(patchFile);
            if (missing.isEmpty())
                addBaseTask(baseCopy);
            auto *patch = new FileTaskSpecification_patch(&localRollbackList, baseCopy, patchFile,
                                                          m_Target, this, 0.8);
            if (!missing.isEmpty())
                patch->setBaseFailure(missing);
            writer(patch);
        } else {
            addDownloadCheck(source);
            addBackupTask(baseCopy);
            if (QFileInfo(source).suffix() == QLatin1String("_lzma2_"))
                writer(new FileUnpackTaskSpecification_lzma2(&localRollbackList, source, m_Target,
                                                             this, 0.8));
            else
                writer(new FileUnpackTaskSpecification_zip(&localRollbackList, source, m_Target,
                                                           this, 0.8));
        }
        addSubTask(
            new CheckSignatureTaskSpecification(m_Target, entry.m_installedHash, true, this, 0.2));
    }

    state = Running;
    startSubtasks();
}

namespace {

// Whether something that a file can take the place of lies at path itself (a link not
// followed): a file, a link, a FIFO, a socket or a device; not a folder.
bool holdsReplaceableEntry(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

} // namespace

void FileReplaceTaskSpecification::addDownloadCheck(const QString &download)
{
    // Checked again, as the file may have changed since it was downloaded: what does not match
    // its hash is neither installed nor handed to the unpacker or the patcher. An empty hash
    // asks for the download's detached signature.
    addSubTask(
        new CheckSignatureTaskSpecification(download, entry.m_downloadHash, true, this, 0.0));
}

void FileReplaceTaskSpecification::addBackupTask(const QString &backup)
{
    // Whatever the new file takes the place of (a dangling link, a FIFO, a device too) is kept,
    // so that a rollback brings it back; what cannot be kept fails the replace with the reason
    // before anything is written. A folder in the target's place fails the write anyway.
    if (!holdsReplaceableEntry(m_Target))
        return;
    m_Backup = backup;
    SessionFolder::makePath(QFileInfo(m_Backup).absolutePath());
    // Weightless: keeping the old file adds nothing the progress has to show.
    addSubTask(new FileCopyTaskSpecification(nullptr, m_Target, m_Backup, this, 0.0, true));
}

void FileReplaceTaskSpecification::addBaseTask(const QString &base)
{
    // The patch only reads the base, so it doubles as the kept old file. The installed file is
    // only ever replaced by a rename, so a second name of it keeps the old content.
    m_Backup = base;
    addSubTask(new BaseKeepTaskSpecification(m_Target, base, m_Target, this));
}

void FileReplaceTaskSpecification::addRestoreRecord()
{
    // Stands before the record of the written file, so an undo first removes the new file and
    // then moves the old one back.
    localRollbackList.prepend(RollbackData(RollbackData::FILE_RENAME, m_Target, m_Backup));
    m_Backup.clear();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    if (subtasksState() == Finished) {
        if (!m_Backup.isEmpty())
            addRestoreRecord();
        if (sharedRollbackList)
            sharedRollbackList->append(localRollbackList);
    } else {
        rollBackHere();
    }
    ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::rollBackHere()
{
    if (!m_Backup.isEmpty()) {
        // The old file must come back when the new one was written or the old one is gone; a
        // write that failed left it untouched.
        bool written = false;
        for (const RollbackData &record : qAsConst(localRollbackList))
            written
                = written || (record.op == RollbackData::FILE_CREATE && record.path == m_Target);
        if (written || !holdsReplaceableEntry(m_Target))
            addRestoreRecord();
        else
            dropKeptFile();
    }
    localRollbackList.rollback(this);
}

void FileReplaceTaskSpecification::dropKeptFile()
{
    // Kept as a second name, it would add a link to the installed file for good.
    QString reason;
    if (!removeName(m_Backup, &reason))
        qDebug() << "Could not remove the kept file" << m_Backup << reason;
    m_Backup.clear();
}

void FileReplaceTaskSpecification::reset()
{
    clearSubtasks();
    rollBackHere();
    // With no children left this only clears the end flags of the last run and the base.
    ComposedTaskSpecification::reset();
}

bool FileReplaceTaskSpecification::isExecutableByRule(const QString &path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    return executableNames.contains(info.fileName())
        || executableSuffixes.contains(info.completeSuffix());
}

bool FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path, QString *reason)
{
    if (!isExecutableByRule(path))
        return true;
    if (!FileModes::makeExecutable(path, reason))
        return false;
    qDebug() << "Set executable flag on" << path;
    return true;
}
