/*
 * Tests the step that fetches the product ini and its signature into the session folder, and the
 * reading of a container's stated unpacked size. Three helpers build containers: packed() through
 * the engine's own compressor, containerHead() as header fields with no payload, and packedZeros()
 * as a raw LZMA2 container of zero bytes. IniDownloadTest runs an IniDownloadTaskSpecification
 * against the test image server. Each case first clears the session folder, the server's replies
 * and the event log, then calls serve() before run(). It checks request counts, messages, child
 * weights and which files are left behind.
 */
#include "containerheader.h"
#include "cryptwrapper.h"
#include "inidownloadtaskspecification.h"
#include "signing_test_support.h"
#include "test_download_support.h"
#include "test_peaksize.h"
#include "testfiles.h"

#include <QDir>

#include <lzma.h>
#include <lzma2container.h>
#include <streams.h>

#include <memory>

namespace {

// Used both as config.versionNr and in imagePath(), so the paths served are the paths the task
// asks for.
const int version = 31;
// The plain ini that the tests pack, sign and expect back unpacked in the session folder.
const QByteArray iniContent("[common_client]\nContents/MacOS/qvxclient_mac="
                            "00ff::1234\n[delete]\nold.txt=\n");

// The product ini as the server stores it: in the engine's container.
QByteArray packed(const QByteArray &content, const QString &scratchDir)
{
    // Both files lie in the scratch folder and not the session folder, so packing leaves nothing
    // the task could take for a download; an empty result means writing or compressing failed.
    const QString in = scratchDir + "/plain";
    const QString out = scratchDir + "/packed";
    if (!writeFile(in, content)
        || !quorpatch::CompressFile(in.toUtf8().constData(), out.toUtf8().constData(), false))
        return QByteArray();
    return contentOf(out);
}

// Little-endian base-128: seven bits per byte, low bits first, with the high bit set on every byte
// but the last. For example 300 (0x12C) gives 0xAC then 0x02.
QByteArray varint(quint32 value)
{
    QByteArray bytes;
    while (value >= 0x80) {
        bytes += char((value & 0x7F) | 0x80);
        value >>= 7;
    }
    return bytes + char(value);
}

// The header of a container up to the unpacked size of its block.
QByteArray containerHead(quint32 magic, quint32 directive, quint32 unpackedSize)
{
    // Fields in order: magic, a fixed checksum, directive, the property byte 0x1C, and the
    // unpacked size, with no payload after them; the tests only need what is read before
    // unpacking.
    return varint(magic) + varint(0x12345678) + varint(directive) + char(0x1C)
        + varint(unpackedSize);
}

// A plain container of size zero bytes, packed with a small dictionary so that a large file
// costs little to make and to serve.
QByteArray packedZeros(quint32 size)
{
    // The whole unpacked content is held in memory, 64 MiB at kIniBound, because the CRC below is
    // taken over it.
    const QByteArray zeros(int(size), '\0');
    lzma_options_lzma options;
    // Preset 0 fills in every option, and then the dictionary is cut to 1 MiB.
    lzma_lzma_preset(&options, 0);
    options.dict_size = 1u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK)
        return QByteArray();
    // Zeros pack very small, so a sixty-fourth of the size plus 64 KiB is room enough. For 64 MiB
    // that is 1048576 + 65536 bytes; if the room ran out, lzma_code would not reach
    // LZMA_STREAM_END and the helper would return empty.
    QByteArray data(int(size / 64 + 65536), '\0');
    stream.next_in = reinterpret_cast<const uint8_t *>(zeros.constData());
    stream.avail_in = zeros.size();
    stream.next_out = reinterpret_cast<uint8_t *>(data.data());
    stream.avail_out = data.size();
    // One call with LZMA_FINISH packs everything; anything but LZMA_STREAM_END is treated as
    // failure below.
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    // Drops the unused tail, keeping only the bytes the encoder wrote.
    data.resize(data.size() - int(stream.avail_out));
    lzma_end(&stream);
    // For LZMA2 the filter properties are a single byte, the one containerHead() fixes at 0x1C.
    uint8_t property = 0;
    if (result != LZMA_STREAM_END || lzma_properties_encode(filters, &property) != LZMA_OK)
        return QByteArray();
    // The checksum covers the unpacked content, not the packed bytes.
    const quint32 checksum = quorpatch::CalculateCrc(
        reinterpret_cast<const quorpatch::u8 *>(zeros.constData()), zeros.size());
    // Same field order as containerHead() with directive 1, but with a real checksum and property
    // and the packed payload after the size.
    return varint(quorpatch::kContainerMagic) + varint(checksum) + varint(1) + char(property)
        + varint(size) + data;
}

// The largest unpacked ini the tests expect to be accepted; one byte more is refused.
const quint32 kIniBound = 64u * 1024 * 1024;

TEST(ContainerHeaderTest, StatedSizeOfPlainContainersOnly)
{
    const quint32 magic = quorpatch::kContainerMagic;
    // Only the container magic with directive 1 yields a size; other directives, another magic, a
    // cut-off header or no bytes at all must fail.
    const struct
    {
        const char *name;
        QByteArray head;
        bool ok;
        quint64 size;
    } cases[] = {
        {"empty file", containerHead(magic, 1, 0), true, 0},
        {"at the bound", containerHead(magic, 1, kIniBound), true, kIniBound},
        {"largest stated size", containerHead(magic, 1, 0xFFFFFFFFu) + "\x5D\0\0", true,
         0xFFFFFFFFu},
        {"other magic", containerHead(magic + 1, 1, 10), false, 0},
        {"rebuilt from programs", containerHead(magic, 2, 10), false, 0},
        {"unknown directive", containerHead(magic, 3, 10), false, 0},
        {"cut before the size", containerHead(magic, 1, 300).left(9), false, 0},
        {"size cut short", containerHead(magic, 1, 0xFFFFFFFFu).chopped(1), false, 0},
        {"nothing", QByteArray(), false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with 7 so that a failing call can be checked to leave the output untouched.
        quint64 size = 7;
        EXPECT_EQ(ContainerHeader::plainUnpackedSize(c.head, &size), c.ok);
        // On failure the size must still be the seed, never a partial value.
        EXPECT_EQ(size, c.ok ? c.size : 7u);
    }
    // The file-path overload, checked on a real container from the engine's compressor and on a
    // file that does not exist.
    QTemporaryDir scratch;
    const QByteArray packedIni = packed(iniContent, scratch.path());
    ASSERT_FALSE(packedIni.isEmpty());
    quint64 size = 0;
    ASSERT_TRUE(writeFile(scratch.path() + "/ini", packedIni));
    EXPECT_TRUE(ContainerHeader::plainUnpackedSize(scratch.path() + "/ini", &size));
    // The stated size is the plain content's length, read without unpacking anything.
    EXPECT_EQ(size, quint64(iniContent.size()));
    EXPECT_FALSE(ContainerHeader::plainUnpackedSize(scratch.path() + "/missing", &size));
}

class IniDownloadTest : public ImageServerTest
{
protected:
    // The session folder lies below the base fixture's dir and serves as config.tempDir, where the
    // task writes its files; clientUpdate 1 selects the client's file names.
    void SetUp() override
    {
        ImageServerTest::SetUp();
        initCryptLibrary();
        ASSERT_TRUE(scratch.isValid());
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/session"));
        config.tempDir = dir.path() + "/session";
        config.versionNr = version;
        config.clientUpdate = 1;
    }

    // These names follow config.clientUpdate at the time of the call, so a case that changes the
    // step also changes which paths are served and checked.
    QString ini() const { return IniDownloadTaskSpecification::iniName(config.clientUpdate); }
    QString sig() const { return IniDownloadTaskSpecification::signatureName(config.clientUpdate); }
    QString pack() const { return IniDownloadTaskSpecification::packedName(config.clientUpdate); }
    QString inSession(const QString &name) const { return config.tempDir + "/" + name; }

    // The image server holds the packed ini and its signature.
    void serve(const QByteArray &packedIni, const QByteArray &signature)
    {
        // Both replies are keyed by version and name, the paths the task is expected to request.
        server.setReply(imagePath(version, pack()), TestHttpServer::Reply::ok(packedIni));
        server.setReply(imagePath(version, sig()), TestHttpServer::Reply::ok(signature));
    }

    bool run()
    {
        // A fresh task for each run with weight 0.1; its events are logged with the prefix "ini",
        // which messages() and the progress filter below depend on. The result is waitUntil's, so
        // a run that never ends fails the assertion in the caller.
        task.reset(new IniDownloadTaskSpecification(&manager, &config, nullptr, 0.1));
        events.watch(task.get(), "ini");
        task->execute();
        return waitUntil([this] { return taskEnded(*task); });
    }

    // The weights of the task's children in the order they were added.
    QList<double> childWeights() const
    {
        QList<double> weights;
        for (const TaskSpecification *child : qAsConst(task->allTasks))
            weights << child->weight;
        return weights;
    }

    QStringList messages() const { return events.filtered("ini message "); }

    Configuration config;
    // Separate from the session folder so the packing helpers' plain and packed files never count
    // as present downloads.
    QTemporaryDir scratch;
    std::unique_ptr<IniDownloadTaskSpecification> task;
    TaskEventLog events;
};

TEST_F(IniDownloadTest, NamesFollowTheUpdateStep)
{
    // Step 1 gives the client's names and step 0 the updater's, each with the suffix "._lzma2_"
    // for the packed form.
    EXPECT_EQ(IniDownloadTaskSpecification::iniName(1), "qvx_client_macosx.ini");
    EXPECT_EQ(IniDownloadTaskSpecification::packedName(1), "qvx_client_macosx.ini._lzma2_");
    EXPECT_EQ(IniDownloadTaskSpecification::signatureName(0), "update_macosx.ini.sig");
    EXPECT_EQ(IniDownloadTaskSpecification::packedName(0), "update_macosx.ini._lzma2_");
}

TEST_F(IniDownloadTest, FetchesOnlyWhatIsMissingAndVerifiesTheIni)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const QByteArray packedIni = packed(iniContent, scratch.path());
    ASSERT_FALSE(packedIni.isEmpty());
    const QByteArray signature = signWithDevelopmentKey(iniContent);
    // Each case states which files are already in the session folder before the run, and the child
    // weights expected in order.
    const struct
    {
        const char *name;
        int step;
        bool iniPresent;
        bool sigPresent;
        QList<double> weights;
    } cases[] = {
        {"nothing present, client", 1, false, false, {0.3333, 1.0, 0.3333, 0.3334}},
        {"nothing present, updater", 0, false, false, {0.3333, 1.0, 0.3333, 0.3334}},
        {"signature present", 1, false, true, {0.3333, 1.0, 0.6667}},
        {"ini present", 1, true, false, {0.3333, 0.6667}},
        {"both present", 1, true, true, {1.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config.clientUpdate = c.step;
        // Removed and made again so files from the previous case do not count as present.
        QDir(config.tempDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config.tempDir));
        if (c.iniPresent) {
            ASSERT_TRUE(writeFile(inSession(ini()), iniContent));
        }
        if (c.sigPresent) {
            ASSERT_TRUE(writeFile(inSession(sig()), signature));
        }
        server.clearReplies();
        serve(packedIni, signature);
        // Counts are taken before the run because the server's counters add up across cases.
        const int before = server.totalRequestCount();
        const int packedBefore = server.requestCount(imagePath(version, pack()));
        const int sigBefore = server.requestCount(imagePath(version, sig()));
        events.lines.clear();

        ASSERT_TRUE(run());
        EXPECT_EQ(task->state, int(TaskSpecification::Finished))
            << messages().join('\n').toStdString();
        EXPECT_EQ(messages().value(0), "ini message Download / check product ini");
        EXPECT_EQ(server.requestCount(imagePath(version, pack())) - packedBefore,
                  c.iniPresent ? 0 : 1);
        EXPECT_EQ(server.requestCount(imagePath(version, sig())) - sigBefore, c.sigPresent ? 0 : 1);
        // One request for each missing file and none for anything already present.
        EXPECT_EQ(server.totalRequestCount() - before, int(!c.iniPresent) + int(!c.sigPresent));
        EXPECT_EQ(contentOf(inSession(ini())), iniContent);
        // Whether it was present or downloaded, the signature ends up as the one served, and the
        // ini as the plain content.
        EXPECT_EQ(contentOf(inSession(sig())), signature);
        const QList<double> weights = childWeights();
        ASSERT_EQ(weights.size(), c.weights.size());
        double sum = 0.0;
        for (int i = 0; i < weights.size(); ++i) {
            EXPECT_DOUBLE_EQ(weights.at(i), c.weights.at(i)) << i;
            sum += weights.at(i);
        }
        // The children's weights add up to more than 1 when the ini is fetched; the step ends at
        // its own weight.
        double highest = 0.0;
        // mid(13) skips "ini progress ", which is 13 characters. With nothing present the weights
        // add up to 2.0, so the highest progress is 0.2, while the task's own progress ends at
        // 0.1.
        for (const QString &line : events.filtered("ini progress "))
            highest = qMax(highest, line.mid(13).toDouble());
        EXPECT_NEAR(highest, 0.1 * sum, 1e-6);
        EXPECT_DOUBLE_EQ(task->progress, 0.1);
    }
}

// A product ini that does not verify is not kept: the next run fetches both files again.
TEST_F(IniDownloadTest, IniThatDoesNotVerifyFailsOnceAndIsDropped)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const QByteArray goodSignature = signWithDevelopmentKey(iniContent);
    // With the ini present no request is made; with it downloaded, the packed ini and the
    // signature are two requests.
    const struct
    {
        const char *name;
        bool iniPresent;
        QByteArray signature;
    } cases[] = {
        {"present ini, signature of other content", true, signWithDevelopmentKey("other")},
        {"downloaded ini, damaged signature", false, goodSignature.left(100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config.tempDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config.tempDir));
        if (c.iniPresent) {
            ASSERT_TRUE(writeFile(inSession(ini()), iniContent));
            ASSERT_TRUE(writeFile(inSession(sig()), c.signature));
        }
        server.clearReplies();
        serve(packed(iniContent, scratch.path()), c.signature);
        const int before = server.totalRequestCount();
        events.lines.clear();

        ASSERT_TRUE(run());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Exactly one canceled event, so the failure is reported only once.
        EXPECT_EQ(events.filtered("ini canceled").size(), 1);
        const QStringList m = messages();
        ASSERT_GE(m.size(), 2);
        // The check failure comes second to last, just before the abort message.
        EXPECT_EQ(m.at(m.size() - 2), "ini message Signature check failed for " + inSession(ini()));
        EXPECT_EQ(m.last(), "ini message Could not verify the product ini file. Aborting");
        EXPECT_EQ(server.totalRequestCount() - before, c.iniPresent ? 0 : 2);
        // Both files are gone, so the next run finds neither and fetches them again.
        EXPECT_FALSE(QFile::exists(inSession(ini())));
        EXPECT_FALSE(QFile::exists(inSession(sig())));
    }
}

TEST_F(IniDownloadTest, MissingSignatureOnTheServerFailsAfterFiveAttempts)
{
    // The empty signature body is replaced at once by the 404 reply below.
    serve(packed(iniContent, scratch.path()), QByteArray());
    server.setReply(imagePath(version, sig()), TestHttpServer::Reply::withStatus(404));
    ASSERT_TRUE(run());
    EXPECT_EQ(task->state, int(TaskSpecification::Failed));
    // Five requests in all for the signature, then the task gives up.
    EXPECT_EQ(server.requestCount(imagePath(version, sig())), 5);
    EXPECT_TRUE(messages().contains("ini message Unable to download " + sig()));
    // The verify message must not appear: the task fails before any signature check.
    EXPECT_FALSE(
        messages().contains("ini message Could not verify the product ini file. Aborting"));
    EXPECT_FALSE(QFile::exists(inSession(sig())));
    EXPECT_EQ(events.filtered("ini canceled").size(), 1);
}

TEST_F(IniDownloadTest, CorruptContainerLeavesNoIni)
{
    const QByteArray good = packed(iniContent, scratch.path());
    // The container must be long enough to cut in half and to change a byte near its end.
    ASSERT_GT(good.size(), 12);
    QByteArray flipped = good;
    // XOR with 0x55 changes the byte three from the end while keeping the length.
    flipped[good.size() - 3] = char(flipped[good.size() - 3] ^ 0x55);
    const QString damaged = ": the packed file is damaged or incomplete";
    const struct
    {
        const char *name;
        QByteArray bytes;
        // An empty reason means the message must equal the failure text with nothing after it.
        QString reason; // after the failure text
    } cases[] = {
        {"not a container", QByteArray("[common_client]\nplain=text\n"), damaged},
        {"cut short", good.left(good.size() / 2), damaged},
        {"damaged payload", flipped, damaged},
        {"empty", QByteArray(), damaged},
        // Refused for its size, which is no damage.
        {"states 4 GiB",
         containerHead(quorpatch::kContainerMagic, 1, 0xFFFFFFFFu) + QByteArray(16, '\0'),
         QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config.tempDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config.tempDir));
        server.clearReplies();
        // A valid signature is served but must never be requested, since unpacking fails first.
        serve(c.bytes, signWithDevelopmentKey(iniContent));
        const int sigBefore = server.requestCount(imagePath(version, sig()));
        events.lines.clear();

        ASSERT_TRUE(run());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Refused before unpacking or by the unpacker, with the unpacker's reason either way.
        const QString failure = QString("ini message Could not unpack '%1' to '%2'")
                                    .arg(inSession(pack()), inSession(ini()));
        EXPECT_TRUE(messages().contains(failure + c.reason)) << messages().join('\n').toStdString();
        EXPECT_FALSE(QFile::exists(inSession(ini())));
        // Only the packed download is left in the session folder; the partly unpacked ini is
        // removed.
        EXPECT_EQ(QDir(config.tempDir).entryList(QDir::Files), QStringList(pack()));
        // Nothing after the unpack ran.
        EXPECT_EQ(server.requestCount(imagePath(version, sig())), sigBefore);
    }
}

// The ini can only be checked once unpacked: one that states more than the bound is never
// unpacked, and its signature is not even fetched.
TEST_F(IniDownloadTest, PackedIniAboveTheBoundIsRefusedUnread)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const struct
    {
        const char *name;
        quint32 size;
        bool accepted;
    } cases[] = {
        {"at the bound", kIniBound, true},
        {"one byte above", kIniBound + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config.tempDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config.tempDir));
        // The real container of zeros is kept small, so even the 64 MiB case is cheap to serve.
        const QByteArray container = packedZeros(c.size);
        ASSERT_FALSE(container.isEmpty());
        ASSERT_LT(container.size(), 1024 * 1024);
        server.clearReplies();
        // A signature of the zeros, so the accepted case also passes its check.
        serve(container, signWithDevelopmentKey(QByteArray(int(c.size), '\0')));
        const int sigBefore = server.requestCount(imagePath(version, sig()));
        events.lines.clear();

        ASSERT_TRUE(run());
        const QString refused = QString("ini message Could not unpack '%1' to '%2'")
                                    .arg(inSession(pack()), inSession(ini()));
        if (c.accepted) {
            EXPECT_EQ(task->state, int(TaskSpecification::Finished))
                << messages().join('\n').toStdString();
            // The unpacked ini has exactly the size the container stated.
            EXPECT_EQ(QFileInfo(inSession(ini())).size(), qint64(c.size));
        } else {
            EXPECT_EQ(task->state, int(TaskSpecification::Failed));
            // contains() compares whole strings, so the refusal must carry no unpacker reason
            // after the text.
            EXPECT_TRUE(messages().contains(refused)) << messages().join('\n').toStdString();
            EXPECT_FALSE(QFile::exists(inSession(ini())));
            EXPECT_EQ(server.requestCount(imagePath(version, sig())), sigBefore);
        }
    }
}

// Neither the packed ini nor its signature states a size: each has a fixed bound, and what a
// server sends past it never reaches the session folder.
TEST_F(IniDownloadTest, DownloadsPastTheirFixedBoundsFail)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const qint64 sigBound = 64 * 1024;
    const qint64 iniBound = 64 * 1024 * 1024;
    const QByteArray signature = signWithDevelopmentKey(iniContent);
    TestHttpServer::Reply hugeIni = TestHttpServer::Reply::ok(packed(iniContent, scratch.path()));
    // Announces a length above the bound while the body stays small, so the refusal has to come
    // from the announced length.
    hugeIni.announcedLength = iniBound + 1;
    // Kept open: a close racing the headers would end the attempt for another reason.
    hugeIni.behaviour = TestHttpServer::StallAfter;
    // The stall starts once the whole body is sent.
    hugeIni.cutAfter = hugeIni.body.size();
    const struct
    {
        const char *name;
        bool packedIni;
        TestHttpServer::Reply reply;
        qint64 bound;
    } cases[] = {
        {"packed ini announced past 64 MiB", true, hugeIni, iniBound},
        {"signature padded past 64 KiB", false,
         TestHttpServer::Reply::ok(signature + QByteArray(int(sigBound), '\0')), sigBound},
        {"endless signature", false, TestHttpServer::Reply::endless(signature, 8 << 20), sigBound},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config.tempDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config.tempDir));
        server.clearReplies();
        // Both files are served as usual, then the reply for the file under test is replaced.
        serve(packed(iniContent, scratch.path()), signature);
        const QString name = c.packedIni ? pack() : sig();
        server.setReply(imagePath(version, name), c.reply);
        events.lines.clear();
        const int before = server.requestCount(imagePath(version, name));
        // Watches the session folder during the run; peak() is compared with the bound below.
        PeakSize written({config.tempDir});

        ASSERT_TRUE(run());
        EXPECT_EQ(task->state, int(TaskSpecification::Failed));
        // Each oversized reply is tried five times, and each attempt must report the bound.
        EXPECT_EQ(server.requestCount(imagePath(version, name)) - before, 5);
        EXPECT_EQ(messages().filter(QString("exceeds %1 bytes").arg(c.bound)).size(), 5)
            << messages().join('\n').toStdString();
        EXPECT_TRUE(messages().contains("ini message Unable to download " + name));
        // For the ini, no more than the body actually sent is written; for the signature, never
        // more than its bound.
        EXPECT_LE(written.peak(), c.packedIni ? qint64(hugeIni.body.size()) : c.bound);
        EXPECT_FALSE(QFile::exists(inSession(name)));
    }
}

// A signature file already in the session folder (left there, or put there) is not read whole
// when it is far too large: the ini fails its check as for any bad signature.
TEST_F(IniDownloadTest, PresentSignaturePastItsBoundFailsTheCheck)
{
    ASSERT_TRUE(writeFile(inSession(ini()), iniContent));
    ASSERT_TRUE(writeFile(inSession(sig()), QByteArray()));
    // Grown to 1 GiB by resizing rather than writing, so the file is large on disk but cheap to
    // make.
    ASSERT_TRUE(QFile::resize(inSession(sig()), qint64(1) << 30));
    ASSERT_TRUE(run());
    EXPECT_EQ(task->state, int(TaskSpecification::Failed));
    // The exact message order: the size refusal, then the usual check failure and abort.
    EXPECT_EQ(messages(),
              QStringList(
                  {"ini message Download / check product ini",
                   QString("ini message File %1 is larger than 65536 bytes").arg(inSession(sig())),
                   "ini message Signature check failed for " + inSession(ini()),
                   "ini message Could not verify the product ini file. Aborting"}));
    // Both files are present, so the server is never asked for anything.
    EXPECT_EQ(server.totalRequestCount(), 0);
}

} // namespace
