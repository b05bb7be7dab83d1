#include "fileunpacktaskspecification_zip.h"

#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <cerrno>

#include <zlib.h>

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &source, const QString &target)
    : SlowFileOpFunc(source, target)
{ }

FileUnpackFunc_Zip::~FileUnpackFunc_Zip() = default;

bool FileUnpackFunc_Zip::run()
{
    const QString source = sourcePath;
    // Through the descriptor that made the scratch file: a second name put at the scratch name
    // meanwhile is never written.
    return writeTargetThroughScratch(
        [&source](int fd, QString *why) { return unpackInto(fd, source, why); });
}

namespace {

// zlib's own words for a stream it cannot restore; for a failed read the system's, which zlib
// took down when the read failed (errno may have changed since).
QString gzipReason(gzFile in)
{
    int status = Z_OK;
    QByteArray text(gzerror(in, &status));
    // zlib puts what it read from first ("<fd:7>: "); the message names the file already.
    const int from = text.startsWith("<fd:") ? text.indexOf(">: ") : -1;
    if (from >= 0)
        text.remove(0, from + 3);
    if (status == Z_ERRNO)
        return QString::fromLocal8Bit(text);
    return FileUnpackFunc_Zip::tr("damaged gzip data (%1)").arg(QString::fromUtf8(text));
}

} // namespace

bool FileUnpackFunc_Zip::unpackInto(int fd, const QString &source, QString *reason)
{
    gzFile in = nullptr;
    const auto fail = [&](const QString &why) {
        if (in)
            gzclose(in);
        SystemError::report(reason, why);
        return false;
    };
    // A FIFO in the download's place would hold the unpacking in open().
    QString why;
    Descriptor packed(openRegularFile(source, 0, nullptr, &why));
    if (!packed.isOpen())
        return fail(why);
    errno = 0;
    in = gzdopen(packed.get(), "rb");
    const int openError = errno;
    if (!in)
        return fail(openError ? systemErrorText(openError) : tr("the gzip file cannot be read"));
    packed.release();
    gzrewind(in);
    char buffer[16384];
    for (;;) {
        const int n = gzread(in, buffer, sizeof(buffer));
        if (n < 0)
            return fail(gzipReason(in));
        if (n > 0) {
            if (!writeAll(fd, buffer, n)) {
                const int error = errno;
                return fail(systemErrorText(error));
            }
            continue;
        }
        // A stream cut short also ends with 0; zlib only tells through its error state.
        int status = Z_OK;
        gzerror(in, &status);
        if (status != Z_OK)
            return fail(gzipReason(in));
        gzclose(in);
        return true;
    }
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList,
                                                                 const QString &source,
                                                                 const QString &target,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not unzip '%1' to '%2'").arg(source, target), rollbackList,
                              source, target, parent, weight)
{ }

FileUnpackTaskSpecification_zip::~FileUnpackTaskSpecification_zip() = default;

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(sourcePath, targetPath);
}
