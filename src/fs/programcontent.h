// Tells a program from data by its first bytes, as the system's loader does: a file the system
// can run may arrive under any name, and only its content says so.
#ifndef PROGRAMCONTENT_H
#define PROGRAMCONTENT_H

#include <QByteArray>
#include <QString>

namespace ProgramContent {

// How many leading bytes isProgram needs to decide.
constexpr int headSize = 8;

// True when head, the start of a file, is that of a Mach-O file (thin 32 or 64 bit in either
// byte order, or universal), an ELF file, or a script whose first line starts with "#!".
bool isProgram(const QByteArray &head);

// The same for the regular file at path (a link is not followed); false when it cannot be read.
bool fileIsProgram(const QString &path);

} // namespace ProgramContent

#endif // PROGRAMCONTENT_H
