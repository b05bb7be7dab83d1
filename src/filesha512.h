#ifndef FILESHA512_H
#define FILESHA512_H

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QString>

#include <functional>

// SHA-512 of an open file read from its current position in pieces of 1 MiB, as lower-case
// hex. False when the file ends before `size` bytes have been read.
bool fileSha512Hex(QIODevice &file, qint64 size, QString *hex);

// SHA-512 of the whole regular file at path, as lower-case hex. False with *why (when not null)
// when it cannot be opened or read to its end; a FIFO or a device there is refused, not read.
bool fileSha512Hex(const QString &path, QString *hex, QString *why = nullptr);

// For tests: called with the path of every file that fileSha512Hex(path, hex) reads. Empty by
// default.
void setFileHashHook(const std::function<void(const QString &path)> &hook);

// SHA-512 digests of files that do not change while it is used, each file read once however
// often its digest is asked for.
class FileDigests
{
public:
    // The digest of the file at path as lower-case hex; false with *why (when not null) when it
    // cannot be read, then without trying again.
    bool hexOf(const QString &path, QString *hex, QString *why = nullptr);
    void clear();

private:
    // Raw, or empty for a file that could not be read.
    QHash<QString, QByteArray> m_digests;
    // Why each file that could not be read was not.
    QHash<QString, QString> m_failures;
};

#endif // FILESHA512_H
