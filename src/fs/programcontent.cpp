#include "fs/programcontent.h"

#include "fs/descriptor.h"
#include "fs/regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ProgramContent {

namespace {

quint32 bigEndianAt(const QByteArray &bytes, int offset)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | quint8(bytes.at(offset + i));
    return value;
}

// A Java class file starts with the same four bytes as a universal file; where the universal
// file counts its architectures, the class file has its version, whose major part is 45 or more.
bool plausibleArchitectureCount(quint32 count)
{
    return count > 0 && count < 45;
}

} // namespace

bool isProgram(const QByteArray &head)
{
    if (head.startsWith("#!"))
        return true;
    if (head.size() < 4)
        return false;
    if (head.startsWith("\177ELF"))
        return true;
    const quint32 magic = bigEndianAt(head, 0);
    switch (magic) {
    case 0xFEEDFACE: // thin 32 bit, big-endian
    case 0xCEFAEDFE: // thin 32 bit, little-endian
    case 0xFEEDFACF: // thin 64 bit, big-endian
    case 0xCFFAEDFE: // thin 64 bit, little-endian
        return true;
    case 0xCAFEBABE: // universal, 32-bit offsets; its header is always big-endian
    case 0xCAFEBABF: // universal, 64-bit offsets
        return head.size() >= 8 && plausibleArchitectureCount(bigEndianAt(head, 4));
    default:
        return false;
    }
}

bool fileIsProgram(const QString &path)
{
    const Descriptor fd(openRegularFile(path, O_NOFOLLOW));
    if (!fd.isOpen())
        return false;
    char buffer[headSize];
    int filled = 0;
    while (filled < headSize) {
        const ssize_t n = ::read(fd.get(), buffer + filled, size_t(headSize - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += int(n);
    }
    return isProgram(QByteArray(buffer, filled));
}

} // namespace ProgramContent
