// LibTomCrypt declares its LibTomMath descriptor only with this set.
#define LTM_DESC

#include "cryptwrapper.h"

#include "fs/filecontent.h"
#include "fs/filemodes.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"
#include "fs/wholefile.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <limits>

int sha1HashIndex = -1;
int sprngIndex = -1;

namespace {

// Without a math provider LibTomCrypt aborts the process on the first RSA call.
void requireMathProvider(const char *what)
{
    if (ltc_mp.name == nullptr)
        throw crypt_exception(std::string(what) + ": crypto library not initialised");
}

// Through a scratch file that takes the name whole: a run cut off midway leaves the old file, never
// half a key or signature. A link at path is followed, and the file it leads to keeps its mode.
void writeWholeFileWithMode(const std::string &path, const std::vector<unsigned char> &data,
                            mode_t modeWhenNew)
{
    if (data.size() > size_t(std::numeric_limits<int>::max()))
        throw crypt_exception("Cannot open file for writing: " + path + ": "
                              + systemErrorText(EFBIG).toStdString());
    FileModes::Whole whenNew;
    whenNew.mode = modeWhenNew;
    WholeFile file(QString::fromStdString(path), WholeFile::ReplaceThroughLink, whenNew);
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data.data()), int(data.size()));
    QString why;
    if (!file.writeThroughDescriptor(
            [&bytes](int fd, QString *reason) { return writeContent(bytes, fd, reason); }, &why))
        throw crypt_exception("Cannot open file for writing: " + path + ": " + why.toStdString());
}

} // namespace

void initCryptLibrary()
{
    if (register_prng(&sprng_desc) == -1)
        throw crypt_exception("Error registering sprng");
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1)
        throw crypt_exception("Error registering sha1");
    sha1HashIndex = find_hash("sha1");
    sprngIndex = find_prng("sprng");
}

void checkCryptResult(const char *what, int err)
{
    if (err != CRYPT_OK)
        throw crypt_exception(std::string(what) + ": " + error_to_string(err));
}

void rsaImportKey(rsa_key *key, const unsigned char *data, unsigned long length)
{
    requireMathProvider("rsa_import");
    // LibTomCrypt aborts on an empty buffer instead of reporting it.
    if (length == 0 || data == nullptr)
        checkCryptResult("rsa_import", CRYPT_INVALID_ARG);
    checkCryptResult("rsa_import", rsa_import(data, length, key));
}

void sha1Digest(const unsigned char *data, unsigned long length, unsigned char out[20])
{
    static const unsigned char empty = 0;
    hash_state md;
    sha1_init(&md);
    sha1_process(&md, data ? data : &empty, data ? length : 0);
    sha1_done(&md, out);
}

bool rsaVerifyHash(rsa_key *key, const unsigned char *data, unsigned long length,
                   const unsigned char *signature, unsigned long signatureLength)
{
    requireMathProvider("rsa_verify_hash");
    unsigned char digest[sha1DigestSize];
    sha1Digest(data, length, digest);
    int status = 0;
    // LibTomCrypt rejects null pointers by aborting, even for empty buffers.
    static const unsigned char empty = 0;
    checkCryptResult("rsa_verify_hash",
                     rsa_verify_hash_ex(signature ? signature : &empty, signatureLength, digest,
                                        sha1DigestSize, LTC_PKCS_1_PSS, sha1HashIndex,
                                        rsaPssSaltLength, &status, key));
    return status == 1;
}

void rsaMakeKey(rsa_key *key)
{
    requireMathProvider("rsa_make_key");
    checkCryptResult("rsa_make_key", rsa_make_key(nullptr, sprngIndex, 128, 65537, key));
}

void rsaSignHash(rsa_key *key, const unsigned char *data, unsigned long length,
                 unsigned char *signature, unsigned long *signatureLength)
{
    requireMathProvider("rsa_sign_hash");
    unsigned char digest[sha1DigestSize];
    sha1Digest(data, length, digest);
    checkCryptResult("rsa_sign_hash",
                     rsa_sign_hash_ex(digest, sha1DigestSize, signature, signatureLength,
                                      LTC_PKCS_1_PSS, nullptr, sprngIndex, sha1HashIndex,
                                      rsaPssSaltLength, key));
}

void exportRsaKeyToFile(rsa_key *key, int type, const std::string &path)
{
    requireMathProvider("rsa_export");
    std::vector<unsigned char> block(cryptKeyBlockSize, 0);
    unsigned long length = cryptKeyBlockSize;
    checkCryptResult("rsa_export", rsa_export(block.data(), &length, type, key));
    // A new private key is for its owner's eyes only.
    writeWholeFileWithMode(path, block,
                           type == PK_PRIVATE ? S_IRUSR | S_IWUSR
                                              : FileModes::modeOf(FileModes::newFile));
}

void rsaImportKeyFile(rsa_key *key, const std::string &path)
{
    std::vector<unsigned char> data = readWholeFile(path);
    if (data.size() > cryptKeyBlockSize)
        data.resize(cryptKeyBlockSize);
    rsaImportKey(key, data.data(), data.size());
}

std::vector<unsigned char> readWholeFile(const std::string &path)
{
    // Only a regular file: a FIFO would hold the read in open(), a device feed it without end.
    QByteArray bytes;
    QString why;
    if (!readRegularFile(QString::fromStdString(path), std::numeric_limits<int>::max() - 32, &bytes,
                         &why))
        throw crypt_exception("Cannot open file for reading: " + path + ": " + why.toStdString());
    return std::vector<unsigned char>(bytes.constBegin(), bytes.constEnd());
}

void writeWholeFile(const std::string &path, const std::vector<unsigned char> &data)
{
    writeWholeFileWithMode(path, data, FileModes::modeOf(FileModes::newFile));
}

RsaKeyGuard::~RsaKeyGuard()
{
    if (m_loaded)
        rsa_free(&m_key);
}
