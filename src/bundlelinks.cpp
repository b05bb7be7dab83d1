#include "bundlelinks.h"

#include "fs/confinement.h"
#include "fs/folders.h"
#include "fs/symlink.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>

namespace {

const char *const kToolBundles[] = {"update", "package_inst", "error_report", "QtWebEngineProcess"};

const char *const kQtModules[] = {
    "Core",
    "Gui",
    "Widgets",
    "Network",
    "PrintSupport",
    "Sql",
    "Svg",
    "Quick",
    "QuickWidgets",
    "Qml",
    "WebChannel",
    "WebEngineCore",
    "WebEngineWidgets",
    "Positioning",
    "DBus",
    "SerialPort",
};

const char *const kWebEngineResources[]
    = {"icudtl.dat", "qtwebengine_resources.pak", "qtwebengine_resources_100p.pak",
       "qtwebengine_resources_200p.pak"};

} // namespace

bool BundleLinks::createSymlink(const QString &target, const QString &linkPath)
{
    // A link that already leads there stays: nothing to do, and nothing to cut off.
    if (symlinkLeadsTo(linkPath, target))
        return true;
    struct stat existing;
    if (::lstat(QFile::encodeName(linkPath).constData(), &existing) != 0) {
        if (makeSymlink(target, linkPath))
            return true;
        qDebug() << "Failed to create symlink" << target << "->" << linkPath
                 << systemErrorText(errno);
        return false;
    }
    // A real file or folder at the name was put there on purpose (a tool's own copy): trading
    // it for a link could lose the only copy, so it stays.
    if (S_ISREG(existing.st_mode) || S_ISDIR(existing.st_mode)) {
        qDebug() << "Not replacing" << (S_ISREG(existing.st_mode) ? "a real file" : "a folder")
                 << "with a symlink:" << target << "->" << linkPath;
        return false;
    }
    // Another link (a dangling one too), a FIFO or a device: replaced in one step, so that the
    // name never stands empty.
    QString reason;
    if (replaceWithSymlink(target, linkPath, &reason))
        return true;
    qDebug() << "Failed to create symlink" << target << "->" << linkPath << reason;
    return false;
}

void BundleLinks::createClientBundleLinks(const QString &installPath)
{
    // An empty path would put the links below the working directory.
    if (installPath.isEmpty())
        return;
    QString contents = installPath;
    if (!contents.endsWith(QLatin1Char('/')))
        contents += QLatin1Char('/');
    const QString sharedSupport = contents + QStringLiteral("SharedSupport/");
    const QString frameworksUp = QStringLiteral("../../../../Frameworks/");
    // A linked folder on the way would have the links made, and files replaced, elsewhere.
    const auto inside = [&contents](const QString &linkPath) {
        if (PathConfinement::staysInside(contents, linkPath, false))
            return true;
        qDebug() << "Not creating symlink outside the bundle:" << linkPath;
        return false;
    };

    for (const char *tool : kToolBundles) {
        const QString folder = sharedSupport + QString::fromLatin1(tool)
            + QStringLiteral(".app/Contents/Frameworks");
        for (const char *module : kQtModules) {
            const QString library
                = QStringLiteral("libQt5") + QString::fromLatin1(module) + QStringLiteral(".dylib");
            const QString linkPath = folder + QLatin1Char('/') + library;
            if (QFile::exists(linkPath) || !inside(linkPath))
                continue;
            // One level: a tool bundle that is missing stays missing.
            makeFolder(folder, S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
            const QString target = frameworksUp + library;
            makeSymlink(target, linkPath);
            qDebug() << "Creating tools framework symlink:" << target << linkPath;
        }
    }

    const QString webEngineMacOS
        = sharedSupport + QStringLiteral("QtWebEngineProcess.app/Contents/MacOS/");
    QList<QPair<QString, QString>> links = {
        {frameworksUp + QStringLiteral("libquazip.dylib"),
         sharedSupport + QStringLiteral("error_report.app/Contents/Frameworks/libquazip.dylib")}};
    for (const char *name : kWebEngineResources)
        links.append({QStringLiteral("../../../../Data/resources/") + QString::fromLatin1(name),
                      webEngineMacOS + QString::fromLatin1(name)});
    links.append({QStringLiteral("../../../../qtwebengine_locales"),
                  webEngineMacOS + QStringLiteral("qtwebengine_locales")});
    for (const auto &link : qAsConst(links)) {
        if (inside(link.second))
            createSymlink(link.first, link.second);
    }
}
