/*
 * Verifies one file either by streaming its SHA-512, compared case-insensitively with an expected
 * hex string, or by reading the file and its ".sig" whole and checking the RSA signature against a
 * built-in key. run picks the way by whether expectedHash is empty. Both ways open through
 * openForReading, which sends the reason through message when it fails. Every read or crypto
 * failure returns false, as a mismatch does.
 */
#include "checksigfunc.h"
#include "cryptwrapper.h"
#include "filesha512.h"
#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QDebug>
#include <QFile>

#include <limits>

namespace {

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

CheckSigFunc::CheckSigFunc(const QString &filePath, const QString &expectedHash)
    : filePath(filePath)
    , expectedHash(expectedHash)
{ }

CheckSigFunc::~CheckSigFunc() = default;

bool CheckSigFunc::run()
{
    return expectedHash.isEmpty() ? checkRSA() : checkSHA512();
}

// QByteArray sizes are int, so the bound stays below the largest int.
bool CheckSigFunc::readFile(QString path, QByteArray &content)
{
    // A file larger than a byte array can hold cannot be read whole.
    return readFile(path, content, qint64(std::numeric_limits<int>::max()) - 32);
}

bool CheckSigFunc::openForReading(const QString &path, QFile *file, qint64 *size)
{
    QString why;
    if (openRegularFileInto(path, file, size, &why))
        return true;
    emit message(withSystemReason(tr("Could not open file %1 for reading").arg(path), why));
    return false;
}

bool CheckSigFunc::readFile(QString path, QByteArray &content, qint64 maxSize)
{
    QFile file;
    qint64 size = 0;
    if (!openForReading(path, &file, &size))
        return false;
    // A negative size is refused the same way as an oversized one.
    if (size < 0 || size > maxSize) {
        qDebug() << "Refusing to read" << path << "of" << size << "bytes, at most" << maxSize;
        emit message(tr("File %1 is larger than %2 bytes").arg(path).arg(maxSize));
        return false;
    }
    // The bound keeps size within int, so the cast keeps its value.
    content.resize(int(size));
    qint64 done = 0;
    // Reads until the buffer is full; a read returning 0 or less stops early.
    while (done < size) {
        const qint64 got = file.read(content.data() + done, size - done);
        if (got <= 0)
            break;
        done += got;
    }
    // A file that grew since its size was taken is not what was checked against the bound.
    char extra;
    // done < size catches a file that shrank or a read error; one more readable byte means the
    // file grew.
    if (done < size || file.read(&extra, 1) != 0) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::checkSHA512()
{
    // Installed files can be large: hash them in pieces instead of reading them whole.
    QFile file;
    qint64 size = 0;
    if (!openForReading(filePath, &file, &size))
        return false;
    QString computed;
    if (!fileSha512Hex(file, size, &computed)) {
        emit message(tr("could not read file %1 correctly").arg(filePath));
        return false;
    }
    file.close();

    // Case-insensitive, so an uppercase expected hash still matches the computed hex.
    const bool match = expectedHash.compare(computed, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << expectedHash << computed << "=>" << boolText(match);
    return match;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    if (!readFile(filePath, content)) {
        qDebug() << "RSA check failed, could not read" << filePath;
        return false;
    }
    const QString signaturePath = filePath + QStringLiteral(".sig");
    QByteArray signature;
    // The signature gets its own far smaller bound, so an oversized ".sig" is refused before
    // reading.
    if (!readFile(signaturePath, signature, maxSignatureSize)) {
        qDebug() << "RSA check failed, could not read" << signaturePath;
        return false;
    }
    try {
        RsaKeyGuard key;
        rsaImportKey(key.key(), builtinPublicKeyBlock, cryptKeyBlockSize);
        // Reached only when rsaImportKey returns without throwing.
        key.setLoaded();
        const bool valid
            = rsaVerifyHash(key.key(), reinterpret_cast<const unsigned char *>(content.constData()),
                            static_cast<unsigned long>(content.size()),
                            reinterpret_cast<const unsigned char *>(signature.constData()),
                            static_cast<unsigned long>(signature.size()));
        qDebug() << "RSA check" << boolText(valid);
        return valid;
    } catch (const crypt_exception &) {
        qDebug() << "RSA check failed, caught exception";
        return false;
    }
}
