/*
 * Computes SHA-512 digests of files as lower-case hex. The device overload streams a known number
 * of bytes through libtomcrypt. The path overload opens only regular files and turns a short read
 * into a reason. FileDigests caches each path's result, failures included, until clear() is
 * called.
 */
#include "filesha512.h"

#include "fs/regularfile.h"
#include "fs/systemerror.h"

#include <QByteArray>
#include <QFile>

#include <tomcrypt.h>

bool fileSha512Hex(QIODevice &file, qint64 size, QString *hex)
{
    // LibTomCrypt's SHA-512 takes about half the time of QCryptographicHash's, and the list
    // builder hashes every installed file of the client.
    hash_state state;
    sha512_init(&state);
    // One buffer is reused for every read; Uninitialized skips zero-filling, since only the bytes
    // each read returns are hashed.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        // A read error (-1) or an early end (0) ends the loop, so done stays below size and the
        // check after it returns false.
        if (got <= 0)
            break;
        sha512_process(&state, reinterpret_cast<const unsigned char *>(buffer.constData()),
                       static_cast<unsigned long>(got));
        done += got;
    }
    if (done < size)
        return false;
    // SHA-512 gives 64 bytes; toHex turns them into 128 lower-case characters.
    unsigned char digest[64];
    sha512_done(&state, digest);
    *hex = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
    return true;
}

namespace {

std::function<void(const QString &)> &fileHashHook()
{
    // A function-local static, created on first use and shared by every call; it stays empty until
    // setFileHashHook sets it.
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

bool fileSha512Hex(const QString &path, QString *hex, QString *why)
{
    // The hook runs before the open, so tests also see paths whose read then fails.
    if (fileHashHook())
        fileHashHook()(path);
    QFile file;
    qint64 size = 0;
    if (!openRegularFileInto(path, &file, &size, why))
        return false;
    // The device's own error text is used when there is one; otherwise the file gave fewer bytes
    // than the size found when it was opened.
    if (!fileSha512Hex(file, size, hex)) {
        SystemError::report(why,
                            file.error() != QFileDevice::NoError
                                ? file.errorString()
                                : QStringLiteral("the file ended before its %1 bytes").arg(size));
        return false;
    }
    return true;
}

void setFileHashHook(const std::function<void(const QString &path)> &hook)
{
    fileHashHook() = hook;
}

bool FileDigests::hexOf(const QString &path, QString *hex, QString *why)
{
    auto known = m_digests.constFind(path);
    if (known == m_digests.constEnd()) {
        QString computed;
        QString failure;
        const bool read = fileSha512Hex(path, &computed, &failure);
        if (!read)
            m_failures.insert(path, failure);
        // A failed read is cached as an empty digest, so later calls report the stored failure
        // without reading again.
        known = m_digests.insert(path,
                                 read ? QByteArray::fromHex(computed.toLatin1()) : QByteArray());
    }
    if (known->isEmpty()) {
        SystemError::report(why, m_failures.value(path));
        return false;
    }
    *hex = QString::fromLatin1(known->toHex());
    return true;
}

void FileDigests::clear()
{
    m_digests.clear();
    m_failures.clear();
}
