/*
 * Builds the worker function for BaseKeepTaskSpecification: a FileCopyFunc from the installed file
 * to the base that accepts only a regular file, and that may first resolve a link at the installed
 * path to the file it leads to. createFunc copies sourcePath, targetPath and followLink into the
 * function when it is called, so followLink must be set before then.
 */
#include "basekeeptaskspecification.h"

#include "filecopyfunc.h"
#include "filetaskspecification_patch.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>

namespace {

class BaseKeepFunc : public FileCopyFunc
{
public:
    BaseKeepFunc(const QString &installed, const QString &base, bool followLink)
        : FileCopyFunc(installed, base, true)
        , m_followLink(followLink)
    {
        // Makes the copy refuse anything but a regular file.
        onlyRegularFile = true;
    }

    bool run() override
    {
        // stat follows links, so a link leading nowhere fails here with errno's text, before any
        // copy starts.
        if (m_followLink) {
            // Resolved here rather than when the task was made: the link may change meanwhile.
            const QString file = WholeFile::destinationOf(sourcePath);
            struct stat info;
            if (::stat(QFile::encodeName(file).constData(), &info) != 0)
                return failWith(systemErrorText(errno));
            // The copy then reads the resolved file rather than the link.
            sourcePath = file;
        }
        return FileCopyFunc::run();
    }

private:
    const bool m_followLink;
};

} // namespace

BaseKeepTaskSpecification::BaseKeepTaskSpecification(const QString &installed, const QString &base,
                                                     const QString &target, QObject *parent)
    : FileCopyTaskSpecification(nullptr, installed, base, parent, 0.0, true)
{
    // The message names the base and the target, so it reads like a failure of the patch itself.
    errorText = FileTaskSpecification_patch::tr("Could not patch '%1' to '%2'").arg(base, target);
}

BaseKeepTaskSpecification::~BaseKeepTaskSpecification() = default;

ASyncFunc *BaseKeepTaskSpecification::createFunc()
{
    // Values are taken now; a later change to followLink does not reach this function.
    return new BaseKeepFunc(sourcePath, targetPath, followLink);
}
