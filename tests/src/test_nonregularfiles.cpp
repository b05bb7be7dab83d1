// Every reader of a file that the bundle, a download or a user put at a path, against what can
// lie there instead of a file: a FIFO must not hold it in open(), a device must not pass for an
// empty file, and each says why it read nothing.
#include "containerheader.h"
#include "crypt_exception.h"
#include "cryptwrapper.h"
#include "fifo_test_support.h"
#include "filesha512.h"
#include "fileunpacktaskspecification_zip.h"
#include "fs/descriptor.h"
#include "fs/filecontent.h"
#include "platformlaunch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>

namespace {

struct Outcome
{
    bool read;
    QString why; // empty where the reader gives no reason
};

using Reader = std::function<Outcome(const QString &path, const QString &scratch)>;

// The content goes to a file of the test's own.
int scratchFile(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
}

TEST(NonRegularFiles, EveryReaderRefusesWhatIsNotARegularFileAndSaysWhy)
{
    const struct
    {
        const char *name;
        bool saysWhy;
        Reader read;
    } readers[] = {
        {"content copy", true,
         [](const QString &path, const QString &scratch) {
             const Descriptor out(scratchFile(scratch));
             Outcome outcome {false, {}};
             outcome.read = copyContent(path, out.get(), &outcome.why);
             return outcome;
         }},
        {"hash of an installed file", true,
         [](const QString &path, const QString &) {
             QString hex;
             Outcome outcome {false, {}};
             outcome.read = fileSha512Hex(path, &hex, &outcome.why);
             return outcome;
         }},
        {"gzip download", true,
         [](const QString &path, const QString &scratch) {
             const Descriptor out(scratchFile(scratch));
             Outcome outcome {false, {}};
             outcome.read = FileUnpackFunc_Zip::unpackInto(out.get(), path, &outcome.why);
             return outcome;
         }},
        {"container header", false,
         [](const QString &path, const QString &) {
             quint64 size = 0;
             return Outcome {ContainerHeader::plainUnpackedSize(path, &size), {}};
         }},
        {"bundle's property list", false,
         [](const QString &path, const QString &) {
             return Outcome {!PlatformLaunch::plistBundleExecutable(path).isEmpty(), {}};
         }},
        {"whole file for signing", true,
         [](const QString &path, const QString &) {
             try {
                 readWholeFile(path.toStdString());
                 return Outcome {true, {}};
             } catch (const crypt_exception &e) {
                 return Outcome {false, QString::fromStdString(e.what())};
             }
         }},
    };

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("fifo");
    const QString device = dir.filePath("device");
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(makeFifo(fifo));
    ASSERT_TRUE(QFile::link("/dev/null", device));
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct
    {
        QString path;
        QString why;
    } places[] = {
        {fifo, "it is a FIFO, not a regular file"},
        // Read, it is empty: a valid empty gzip stream, a file whose hash is that of nothing.
        {device, "it is a device, not a regular file"},
        {folder, "it is a folder, not a regular file"},
    };
    for (const auto &reader : readers) {
        for (const auto &place : places) {
            SCOPED_TRACE(std::string(reader.name) + " of " + place.path.toStdString());
            Outcome outcome {true, {}};
            EXPECT_TRUE(returnsDespiteFifo(place.path, [&] {
                outcome = reader.read(place.path, dir.filePath("out"));
            })) << "blocked on the FIFO";
            EXPECT_FALSE(outcome.read);
            if (reader.saysWhy) {
                EXPECT_TRUE(outcome.why.endsWith(place.why)) << outcome.why.toStdString();
            }
        }
    }
}

} // namespace
