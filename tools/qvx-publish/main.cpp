// qvx-publish: prepares files for the image server with the same code the updater reads them with.
// Its usage text below says what each command does. Failures print one line,
// "qvx-publish: <what>: <why>", and exit 1; a wrong command line prints the usage and exits 2.

#include "cryptwrapper.h"
#include "log.h"
#include "lzma2container.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Printed to stderr with exit status 2 by usage(), and to stdout with exit status 0 for --help or
// -h.
const char kUsage[]
    = "usage: qvx-publish pack [--preprocess] IN OUT\n"
      "       qvx-publish sign FILE PRIVATE_KEY_DER\n"
      "       qvx-publish hash FILE\n"
      "       qvx-publish --help\n"
      "\n"
      "  pack   writes IN as an LZMA2 container to OUT, the form of the updater's packed\n"
      "         downloads. With --preprocess an executable (ELF, Mach-O or PE) is stored as\n"
      "         its disassembled programs plus a diff that restores it byte for byte; any\n"
      "         other file, and an executable that cannot be disassembled, is stored plain.\n"
      "  sign   writes the detached signature of FILE to FILE.sig (RSA-PSS, SHA-1, salt 8),\n"
      "         made with the private key in PRIVATE_KEY_DER (DER RSAPrivateKey); an\n"
      "         existing FILE.sig is replaced.\n"
      "  hash   prints the SHA-512 of FILE in hexadecimal, as a product ini holds it.\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// Names the command on its own line before the full usage, so the exit status is still 2.
int wrongArguments(const char *command)
{
    std::fprintf(stderr, "qvx-publish: %s: wrong number of arguments\n", command);
    return usage();
}

// Returns 1 so that each command can end with "return fail(...)".
int fail(const std::string &what, const std::string &why)
{
    std::fprintf(stderr, "qvx-publish: %s: %s\n", what.c_str(), why.c_str());
    return 1;
}

// The engine says why it failed only through its log; keep its last error as the reason.
class LastEngineError : public LogBase
{
public:
    // Only write carries anything the tool uses, so flush and receiveValue do nothing.
    void flush() override { }
    void receiveValue(u64) override { }
    void write(const std::string &message, int level, const std::string &, u64, const std::string &,
               const std::string &) override
    {
        // Each later message at a level up to LogLevel_ERROR overwrites the earlier one, so the
        // last such message wins.
        if (level <= LogLevel_ERROR)
            m_message = message;
    }

    const std::string &message() const { return m_message; }

private:
    // Stays empty if no error-level message arrives, and pack then falls back to a fixed reason.
    std::string m_message;
};

// Why path cannot be read as a regular file; empty when it can.
std::string unreadableReason(const char *path)
{
    struct stat status;
    if (::stat(path, &status) != 0)
        return std::strerror(errno);
    // A directory gets the EISDIR text here instead of whatever fopen would report for it.
    if (S_ISDIR(status.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    // Opening and closing the file only proves it can be opened for reading; nothing is read.
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return std::strerror(errno);
    std::fclose(file);
    return std::string();
}

// Why path cannot be created or replaced; empty when it can (it is then left as an empty file).
std::string unwritableReason(const std::string &path)
{
    // Mode "wb" creates the file or truncates an existing one to zero length, so a successful
    // probe has already emptied the target.
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return std::strerror(errno);
    std::fclose(file);
    return std::string();
}

int pack(int argc, char **argv)
{
    // first indexes the first positional argument, and --preprocess is recognised only directly
    // after "pack". For example, "pack --preprocess a b" gives argc 5 and first 3, and 5 equals 3
    // + 2, so IN is argv[3] and OUT is argv[4].
    int first = 2;
    bool preprocess = false;
    if (argc > first && std::strcmp(argv[first], "--preprocess") == 0) {
        preprocess = true;
        ++first;
    }
    if (argc != first + 2)
        return wrongArguments("pack");
    const char *in = argv[first];
    const char *out = argv[first + 1];
    const std::string what = std::string("cannot pack ") + in;
    // IN is checked before anything is created, so a missing input never leaves a .partial file
    // behind.
    std::string why = unreadableReason(in);
    if (!why.empty())
        return fail(what, why);
    // Write beside the target first, so that a failed run leaves no half-written container.
    const std::string partial = std::string(out) + ".partial";
    why = unwritableReason(partial);
    if (!why.empty())
        return fail(std::string("cannot write ") + partial, why);

    // Declared before CompressFile and read only when that call reports failure.
    LastEngineError engineError;
    if (!quorpatch::CompressFile(in, partial.c_str(), preprocess)) {
        std::remove(partial.c_str());
        return fail(what,
                    engineError.message().empty() ? std::string("compression failed")
                                                  : engineError.message());
    }
    // The container reaches OUT only through this rename, and every earlier failure removes the
    // .partial file instead.
    if (std::rename(partial.c_str(), out) != 0) {
        // errno is saved first because std::remove may change it.
        why = std::strerror(errno);
        std::remove(partial.c_str());
        return fail(std::string("cannot write ") + out, why);
    }
    return 0;
}

// Reads the first limit bytes of a file; on failure returns false with the reason in why.
bool readSmallFile(const std::string &path, std::size_t limit, std::vector<unsigned char> *data,
                   std::string *why)
{
    *why = unreadableReason(path.c_str());
    if (!why->empty())
        return false;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *why = std::strerror(errno);
        return false;
    }
    // The buffer is filled with limit zero bytes and then cut to the count actually read. A
    // shorter file yields all its bytes, a longer one only its first limit, and an empty file
    // yields an empty vector with success.
    data->assign(limit, 0);
    const std::size_t length = std::fread(data->data(), 1, data->size(), file);
    const bool failed = std::ferror(file) != 0;
    // errno is taken before fclose, which could overwrite it.
    const int error = errno;
    std::fclose(file);
    if (failed) {
        *why = std::strerror(error);
        return false;
    }
    data->resize(length);
    return true;
}

int sign(int argc, char **argv)
{
    // Exactly the program, "sign", FILE and PRIVATE_KEY_DER.
    if (argc != 4)
        return wrongArguments("sign");
    const std::string file = argv[2];
    const std::string keyPath = argv[3];
    const std::string signaturePath = file + ".sig";
    std::string why;
    std::vector<unsigned char> keyData;
    // An exported key fills one key block; what follows it is not read.
    if (!readSmallFile(keyPath, cryptKeyBlockSize, &keyData, &why))
        return fail("cannot read key " + keyPath, why);
    // An empty key file is refused before the crypto library is started.
    if (keyData.empty())
        return fail("cannot use key " + keyPath, "the file is empty");

    try {
        initCryptLibrary();
    } catch (const crypt_exception &e) {
        return fail("cannot start the crypto library", e.what());
    }
    RsaKeyGuard key;
    try {
        rsaImportKey(key.key(), keyData.data(), static_cast<unsigned long>(keyData.size()));
        // Reached only when rsaImportKey returned without throwing.
        key.setLoaded();
    } catch (const crypt_exception &) {
        return fail("cannot use key " + keyPath, "not an RSA key in DER form");
    }
    // A key that imports but is not PK_PRIVATE is refused with its own reason.
    if (key.key()->type != PK_PRIVATE)
        return fail("cannot use key " + keyPath, "a public key, signing needs the private key");

    // Checked first because the handler below reports only errno, not the exception text.
    const std::string reason = unreadableReason(file.c_str());
    if (!reason.empty())
        return fail("cannot read " + file, reason);
    std::vector<unsigned char> content;
    try {
        content = readWholeFile(file);
    } catch (const crypt_exception &) {
        return fail("cannot read " + file, std::strerror(errno));
    }
    // length goes in as the buffer's capacity and comes back as the signature's size; a 2048-bit
    // key gives 256 bytes, which resize then keeps.
    std::vector<unsigned char> signature(1024);
    unsigned long length = static_cast<unsigned long>(signature.size());
    try {
        rsaSignHash(key.key(), content.data(), static_cast<unsigned long>(content.size()),
                    signature.data(), &length);
    } catch (const crypt_exception &e) {
        return fail("cannot sign " + file, e.what());
    }
    signature.resize(length);
    // The probe already truncates an existing FILE.sig before the signature is written.
    why = unwritableReason(signaturePath);
    if (!why.empty())
        return fail("cannot write " + signaturePath, why);
    try {
        writeWholeFile(signaturePath, signature);
    } catch (const crypt_exception &e) {
        // The writer's text already names the path; only its reason is new here.
        const std::string named = "Cannot open file for writing: " + signaturePath + ": ";
        const std::string text = e.what();
        // For example, "Cannot open file for writing: a.sig: Permission denied" is reported as
        // "Permission denied".
        return fail("cannot write " + signaturePath,
                    text.compare(0, named.size(), named) == 0 ? text.substr(named.size()) : text);
    }
    return 0;
}

int hash(int argc, char **argv)
{
    if (argc != 3)
        return wrongArguments("hash");
    const std::string what = std::string("cannot read ") + argv[2];
    const std::string why = unreadableReason(argv[2]);
    if (!why.empty())
        return fail(what, why);
    // The path bytes are converted with the local 8-bit encoding, the same bytes the stat check
    // used.
    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::ReadOnly))
        return fail(what, file.errorString().toStdString());
    QCryptographicHash digest(QCryptographicHash::Sha512);
    // addData streams the whole file into the digest; a read error is also caught through
    // file.error().
    if (!digest.addData(&file) || file.error() != QFileDevice::NoError)
        return fail(what, file.errorString().toStdString());
    // The 64-byte digest prints as 128 lowercase hex characters.
    std::printf("%s\n", digest.result().toHex().constData());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // With no command at all, the usage goes to stderr with exit status 2.
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "pack")
        return pack(argc, argv);
    if (command == "sign")
        return sign(argc, argv);
    if (command == "hash")
        return hash(argc, argv);
    // Any other word, including an unknown option, is reported and followed by the usage with exit
    // status 2.
    std::fprintf(stderr, "qvx-publish: %s: unknown command\n", command.c_str());
    return usage();
}
