/*
 * Tests the crypt wrapper: registering the library, turning error codes into crypt_exception,
 * SHA-1, the embedded public key block, making, exporting and importing RSA keys, checking
 * signatures, and the whole-file read and write helpers. Every test starts from
 * CryptWrapperTest::SetUp, which calls initCryptLibrary, so each helper is used only after
 * registration. Cases that need the development private key first ask builtInKeyIsDevelopmentKey,
 * and skip or narrow themselves when the build embeds another key. File cases work inside the
 * fixture's QTemporaryDir, which is removed along with the fixture.
 */
#include "cryptwrapper.h"
#include "signing_test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/resource.h>

namespace {

// Views the array's storage as the unsigned bytes the wrapper calls take; the pointer is valid
// only while data lives and is unchanged.
const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

class CryptWrapperTest : public ::testing::Test
{
protected:
    void SetUp() override { initCryptLibrary(); }

    // Verifies with a key imported from the whole built-in block.
    static bool verifyBuiltIn(const QByteArray &data, const QByteArray &signature)
    {
        // Imports all cryptKeyBlockSize bytes of the embedded block; setLoaded follows only once
        // the import has returned, the same order every test here keeps.
        RsaKeyGuard key;
        rsaImportKey(key.key(), builtinPublicKeyBlock, cryptKeyBlockSize);
        key.setLoaded();
        return rsaVerifyHash(key.key(), bytes(data), data.size(), bytes(signature),
                             signature.size());
    }

    QTemporaryDir dir;
};

TEST_F(CryptWrapperTest, SetUpRegistersSha1AndSprngOnce)
{
    // This repeats the call SetUp already made; the stored indices must still equal what the
    // library's own lookups report.
    initCryptLibrary();
    EXPECT_GE(sha1HashIndex, 0);
    EXPECT_GE(sprngIndex, 0);
    EXPECT_EQ(sha1HashIndex, find_hash("sha1"));
    EXPECT_EQ(sprngIndex, find_prng("sprng"));
}

TEST_F(CryptWrapperTest, ErrorsBecomeExceptionsNamingTheOperation)
{
    // CRYPT_OK passes silently; any other code becomes an exception whose text is the operation
    // name, a colon, then the library's message for that code.
    EXPECT_NO_THROW(checkCryptResult("rsa_import", CRYPT_OK));
    try {
        checkCryptResult("rsa_verify_hash", CRYPT_INVALID_PACKET);
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        EXPECT_STREQ(e.what(), "rsa_verify_hash: Invalid input packet.");
    }
    RsaKeyGuard key;
    // Two hundred 'x' bytes are not a key encoding, so the import throws instead of returning a
    // status.
    const QByteArray garbage(200, 'x');
    EXPECT_THROW(rsaImportKey(key.key(), bytes(garbage), garbage.size()), crypt_exception);
}

TEST_F(CryptWrapperTest, Sha1DigestIsStandardSha1)
{
    unsigned char out[sha1DigestSize];
    sha1Digest(reinterpret_cast<const unsigned char *>("abc"), 3, out);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), sha1DigestSize).toHex(),
              QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST_F(CryptWrapperTest, BuiltInBlockHoldsThe140ByteDerKey)
{
    // A DER SEQUENCE tag followed by the one-byte long-form length 0x89 (137), so the block is 3 +
    // 137 = 140 bytes in all.
    EXPECT_EQ(builtinPublicKeyBlock[0], 0x30);
    EXPECT_EQ(builtinPublicKeyBlock[1], 0x81);
    EXPECT_EQ(builtinPublicKeyBlock[2], 0x89);
    RsaKeyGuard key;
    ASSERT_NO_THROW(rsaImportKey(key.key(), builtinPublicKeyBlock, cryptKeyBlockSize));
    key.setLoaded();
    EXPECT_EQ(key.key()->type, int(PK_PUBLIC));
    // rsa_get_size gives the modulus in bytes: 128 bytes, a 1024-bit key, which is why every
    // signature below is 128 bytes long.
    EXPECT_EQ(rsa_get_size(key.key()), 128);
}

TEST_F(CryptWrapperTest, DevelopmentSignatureVerifiesAndMalformedOnesThrow)
{
    if (!builtInKeyIsDevelopmentKey())
        GTEST_SKIP() << "the build embeds another signing key";
    const QByteArray content("[common_client]\nfile=abc::3\n");
    const QByteArray signature = signWithDevelopmentKey(content);
    ASSERT_EQ(signature.size(), 128);
    EXPECT_TRUE(verifyBuiltIn(content, signature));
    // A valid signature over other content is a plain mismatch.
    EXPECT_FALSE(verifyBuiltIn(content + "x", signature));

    // Unlike a mismatch, a signature with one bit flipped (here in byte 40), an empty one, or one
    // a byte short or long is treated as malformed and throws.
    QByteArray flipped = signature;
    flipped[40] = char(flipped[40] ^ 0x01);
    const QByteArray malformed[] = {QByteArray(), signature.left(127), signature + '\0', flipped};
    for (const QByteArray &bad : malformed) {
        SCOPED_TRACE(bad.size());
        EXPECT_THROW(verifyBuiltIn(content, bad), crypt_exception);
    }
}

TEST_F(CryptWrapperTest, MadeKeysExportAsFullBlocksAndSignRoundTrip)
{
    RsaKeyGuard made;
    rsaMakeKey(made.key());
    made.setLoaded();
    const std::string publicPath = dir.filePath("pub.der").toStdString();
    const std::string privatePath = dir.filePath("priv.der").toStdString();
    // Both halves of the new key are written to files, and each must fill exactly
    // cryptKeyBlockSize bytes; the public one starts with the same SEQUENCE header as the built-in
    // block, then the INTEGER tag 0x02.
    exportRsaKeyToFile(made.key(), PK_PUBLIC, publicPath);
    exportRsaKeyToFile(made.key(), PK_PRIVATE, privatePath);

    const std::vector<unsigned char> publicBlock = readWholeFile(publicPath);
    ASSERT_EQ(publicBlock.size(), cryptKeyBlockSize);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(publicBlock.data()), 4).toHex(),
              QByteArray("30818902"));
    EXPECT_EQ(readWholeFile(privatePath).size(), cryptKeyBlockSize);

    RsaKeyGuard privateKey;
    rsaImportKeyFile(privateKey.key(), privatePath);
    privateKey.setLoaded();
    RsaKeyGuard publicKey;
    rsaImportKeyFile(publicKey.key(), publicPath);
    publicKey.setLoaded();
    EXPECT_EQ(publicKey.key()->type, int(PK_PUBLIC));

    const QByteArray content("payload");
    // Signing uses the private key read back from its file and verifying uses the public one, so
    // both exported forms are exercised.
    const QByteArray signature = signWithKey(privateKey.key(), content);
    EXPECT_EQ(signature.size(), 128);
    EXPECT_TRUE(rsaVerifyHash(publicKey.key(), bytes(content), content.size(), bytes(signature),
                              signature.size()));
    // The development key does not accept it (a mismatch or a malformed packet).
    if (builtInKeyIsDevelopmentKey()) {
        bool accepted = false;
        try {
            // Either outcome counts as a rejection; the catch turns a malformed-packet throw into
            // accepted staying false.
            accepted = verifyBuiltIn(content, signature);
        } catch (const crypt_exception &) { }
        EXPECT_FALSE(accepted);
    }
}

TEST_F(CryptWrapperTest, WholeFileHelpersRoundTripAndNameThePathOnFailure)
{
    const std::string path = dir.filePath("data.bin").toStdString();
    // Zeros and 255 in the data show that binary content survives the round trip unchanged.
    const std::vector<unsigned char> data = {0, 1, 2, 255, 0};
    writeWholeFile(path, data);
    EXPECT_EQ(readWholeFile(path), data);

    const std::string missing = dir.filePath("missing").toStdString();
    try {
        readWholeFile(missing);
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        // The text is the action, the path, and the system's text for the errno.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file for reading: " + missing + ": " + std::strerror(ENOENT));
    }
    const std::string folder = dir.path().toStdString();
    try {
        // Opening the temporary folder itself for writing fails with EISDIR, and the message names
        // that folder.
        writeWholeFile(folder, data);
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file for writing: " + folder + ": " + std::strerror(EISDIR));
    }
    RsaKeyGuard key;
    EXPECT_THROW(rsaImportKeyFile(key.key(), missing), crypt_exception);
    // An empty key file opens without trouble, yet importing it still throws.
    writeWholeFile(path, {});
    EXPECT_THROW(rsaImportKeyFile(key.key(), path), crypt_exception);
}

// A write the system cuts short (here past 16 bytes, as a full disk would) leaves the old file
// whole, not the start of the new one.
TEST_F(CryptWrapperTest, AWriteCutShortLeavesTheOldFile)
{
    const std::string path = dir.filePath("file.sig").toStdString();
    const std::vector<unsigned char> old(16, 'o');
    writeWholeFile(path, old);

    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    struct rlimit lowered = limit;
    // The size limit is set to the old file's 16 bytes, so the 128-byte write cannot complete.
    lowered.rlim_cur = old.size();
    // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of ending
    // the process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    std::string error;
    try {
        writeWholeFile(path, std::vector<unsigned char>(128, 'n'));
    } catch (const crypt_exception &e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The limit and the handler are both put back before any expectation, so a failing check does
    // not leave the process with a 16-byte file limit.
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(error, "Cannot open file for writing: " + path + ": " + std::strerror(EFBIG));
    EXPECT_EQ(readWholeFile(path), old);
    // Hidden files are listed too, so a scratch file left behind by the failed write, dotted or
    // not, would show up beside file.sig.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList {QStringLiteral("file.sig")});
}

} // namespace
