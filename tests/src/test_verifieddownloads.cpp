// Whole update runs in which a download has no hash in the product ini, so that only its
// detached signature vouches for it, and step-one runs with a tampered download.
#include "fs/filemodes.h"
#include "test_maintask_fixture.h"
#include "test_maintask_support.h"
#include "test_peaksize.h"
#include "testfiles.h"

#include <gtest/gtest.h>

using namespace qvxrun;

namespace {

// Adds to SignedRunTest a signed product ini served for the step that config.clientUpdate picks,
// and a filter for signature-failure log lines.
class VerifiedDownloadRunTest : public SignedRunTest
{
public:
    // The product ini of the step, packed and signed on the server; values maps "section/key"
    // to the line.
    void serveProductIni(const QMap<QString, QString> &values)
    {
        // The values are turned into QVariant lines, the form MainTaskRunTest::serveProductIni
        // takes.
        QMap<QString, QVariant> lines;
        for (auto it = values.begin(); it != values.end(); ++it)
            lines.insert(it.key(), it.value());
        // clientUpdate 1 serves the client's product ini, any other value the updater's.
        MainTaskRunTest::serveProductIni(config.clientUpdate == 1
                                             ? QStringLiteral("qvx_client_macosx.ini")
                                             : QStringLiteral("update_macosx.ini"),
                                         lines);
    }

    QStringList signatureFailures() const
    {
        return log.filtered("main message Signature check failed");
    }
};

// Byte count as decimal text, the way the ini lines give sizes.
QString size(const QByteArray &data)
{
    return QString::number(data.size());
}

TEST_F(VerifiedDownloadRunTest, StepTwoInstallsAnUnhashedFileOnlyWithItsSignature)
{
    config.clientUpdate = 1;
    const QByteArray oldTool = lines("tool v1");
    const QByteArray newTool = lines("tool v2");
    const QByteArray packed = packLzma2(newTool);
    ASSERT_TRUE(writeFile(installed("MacOS/tool"), oldTool));
    ASSERT_TRUE(QFile::setPermissions(installed("MacOS/tool"), FileModes::executable));
    const QByteArray newReadme = "read me, signed\n";
    // The tool line lists the packed size, the unpacked bytes' sha512 and size and the install
    // path; the readme line is "::" and a size only, with no hash, so its signature alone vouches
    // for it.
    serveProductIni({
        {"mac/MacOS/tool._lzma2_",
         QStringList({QString(), size(packed), sha512(newTool), size(newTool), "MacOS/tool"})
             .join("::")},
        {"common_client/readme.txt", "::" + size(newReadme)},
    });
    serve("mac/MacOS/tool._lzma2_", packed);
    serve("common_client/readme.txt", newReadme);

    // The forged round runs first and must leave the bundle as it was, so the signed round then
    // starts from the old tool.
    for (const bool signedRightly : {false, true}) {
        SCOPED_TRACE(signedRightly ? "signatures of the downloads" : "a forged signature");
        log.lines.clear();
        // The tool's signature is always right; only the readme's changes between rounds.
        serve("mac/MacOS/tool._lzma2_.sig", signWithDevelopmentKey(packed));
        serve("common_client/readme.txt.sig",
              signWithDevelopmentKey(signedRightly ? newReadme : QByteArray("forged")));
        const auto before = snapshot(env.bundle(), WithModes);
        if (signedRightly) {
            ASSERT_EQ(runUpdate(), TaskSpecification::Finished);
            EXPECT_EQ(contentOf(installed("MacOS/tool")), newTool);
            EXPECT_EQ(QFileInfo(installed("MacOS/tool")).permissions(), FileModes::executable);
            EXPECT_EQ(contentOf(installed("SharedSupport/readme.txt")), newReadme);
            // A signature and a file without a hash are not checked against one.
            EXPECT_TRUE(signatureFailures().isEmpty())
                << signatureFailures().join('\n').toStdString();
        } else {
            ASSERT_EQ(runUpdate(), TaskSpecification::Failed);
            // A failed run leaves files and modes of the whole bundle unchanged, tool included.
            EXPECT_EQ(snapshot(env.bundle(), WithModes), before);
            // Exactly one failure is logged, naming the readme's path in the session folder.
            EXPECT_EQ(
                signatureFailures(),
                QStringList("main message Signature check failed for " + session("readme.txt")));
        }
    }
}

TEST_F(VerifiedDownloadRunTest, StepOneStagesAnUnhashedSharedSupportFileAndRefusesATamperedOne)
{
    config.clientUpdate = 0;
    // Resources of the updater app: the line has no hash, only a size.
    const QString key = QStringLiteral("update.app/Contents/Resources/extra.txt");
    const QByteArray extra = lines("extra");
    serveProductIni({{"common_client/" + key, "::" + size(extra)}});
    serve("common_client/" + key, extra);

    for (const bool signedRightly : {false, true}) {
        SCOPED_TRACE(signedRightly ? "signature of the download" : "signature of other bytes");
        log.lines.clear();
        serve("common_client/" + key + ".sig",
              signWithDevelopmentKey(signedRightly ? extra : QByteArray("other")));
        const auto before = snapshot(env.bundle(), WithModes);
        ASSERT_EQ(runUpdate(),
                  signedRightly ? TaskSpecification::Finished : TaskSpecification::Failed);
        // Step one leaves the bundle alone either way; the file is only staged in the session's
        // SharedSupport folder.
        EXPECT_EQ(snapshot(env.bundle(), WithModes), before);
        if (signedRightly) {
            EXPECT_EQ(contentOf(session("SharedSupport/" + key)), extra);
        } else {
            EXPECT_FALSE(QFileInfo::exists(session("SharedSupport/" + key)));
            EXPECT_EQ(signatureFailures(),
                      QStringList("main message Signature check failed for " + session(key)));
        }
    }
}

// Anyone on the path can answer for the image server: a download that brings more than the
// product ini states for it, or a signature of more than its bound, fails the run before the
// session folder fills up, and the bundle stays as it was.
TEST_F(VerifiedDownloadRunTest, ADownloadPastItsBoundFailsTheRunWithTheBundleUnchanged)
{
    config.clientUpdate = 1;
    const QByteArray readme = "twenty bytes of text";
    // The stated size in every case is this file's 20 bytes.
    ASSERT_EQ(readme.size(), 20);
    ASSERT_TRUE(writeFile(installed("SharedSupport/readme.txt"), "old readme\n"));
    TestHttpServer::Reply paddedSig
        = TestHttpServer::Reply::ok(signWithDevelopmentKey(readme) + QByteArray(64 * 1024, '\0'));
    paddedSig.sendLength = false;
    const struct
    {
        const char *name;
        QString hash;
        QString remote;
        TestHttpServer::Reply reply;
        qint64 bound;
    } cases[] = {
        {"endless body for 20 stated bytes", sha512(readme), "common_client/readme.txt",
         TestHttpServer::Reply::endless(readme, 16 << 20), 20},
        {"Content-Length above the stated size", sha512(readme), "common_client/readme.txt",
         TestHttpServer::Reply::ok(readme + readme), 20},
        {"padded signature of an unhashed line", QString(), "common_client/readme.txt.sig",
         paddedSig, 64 * 1024},
    };
    // The first two cases keep the hash and overstep the 20 stated bytes; the third has no hash,
    // so the padded signature is fetched and must stop at 64 KiB.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        serveProductIni({{"common_client/readme.txt", c.hash + "::" + size(readme)}});
        serve("common_client/readme.txt", readme);
        serve("common_client/readme.txt.sig", signWithDevelopmentKey(readme));
        // Replaces the reply at the one remote path under test; the other downloads keep their
        // plain replies.
        server.setReply(QString("/images/%1/%2").arg(version).arg(c.remote), c.reply);
        // Each case fetches its own product ini.
        for (const char *name : {"qvx_client_macosx.ini", "qvx_client_macosx.ini.sig"})
            QFile::remove(session(name));
        log.lines.clear();
        const auto before = snapshot(env.bundle(), WithModes);
        const QString download = session(QFileInfo(c.remote).fileName());
        // Tracks the largest size the download and its _part_ file reach during the run.
        PeakSize written({download, download + "_part_"});

        ASSERT_EQ(runUpdate(), TaskSpecification::Failed);
        EXPECT_EQ(snapshot(env.bundle(), WithModes), before);
        // Bound checked: 20 bytes for the readme cases and 64 KiB for the signature, so the
        // session folder never fills.
        EXPECT_LE(written.peak(), c.bound);
        EXPECT_EQ(log.filtered("main message Unable to download " + c.remote).size(), 1)
            << log.lines.join('\n').toStdString();
        // Five "exceeds" lines naming the remote path and the bound are expected, beside the
        // single "Unable to download" line.
        EXPECT_EQ(log.filtered(QString("main message Download of %1 exceeds %2 bytes")
                                   .arg(c.remote)
                                   .arg(c.bound))
                      .size(),
                  5);
    }
}

} // namespace
