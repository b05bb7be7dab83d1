/*
 * Checks ProgramContent's test of whether bytes begin like a program: Mach-O, universal, ELF and
 * "#!" scripts are programs, while Java class files that share the universal magic, cut-short
 * headers and other data are not. Each case is checked on the bytes directly and again on a file
 * holding the same bytes, so a file shorter than the header the check reads must give the same
 * answer. A second test checks that fileIsProgram reads only a regular file: a link to a script, a
 * folder and a missing name all give false.
 */
#include "fs/programcontent.h"
#include "testfiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each int is narrowed to char, so values above 127 such as 0xFE become the single byte with those
// low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(char(v));
    return out;
}

TEST(ProgramContentTest, TellsProgramsFromDataByTheirFirstBytes)
{
    // Zero padding added to most heads so that their length does not decide the case; the cases
    // without it test input that is cut short.
    const QByteArray tail = QByteArray(24, '\0');
    const struct
    {
        const char *label;
        QByteArray head;
        bool program;
    } cases[] = {
        {"Mach-O 32 bit, big-endian", bytes({0xFE, 0xED, 0xFA, 0xCE}) + tail, true},
        {"Mach-O 32 bit, little-endian", bytes({0xCE, 0xFA, 0xED, 0xFE}) + tail, true},
        {"Mach-O 64 bit, big-endian", bytes({0xFE, 0xED, 0xFA, 0xCF}) + tail, true},
        {"Mach-O 64 bit, little-endian", bytes({0xCF, 0xFA, 0xED, 0xFE}) + tail, true},
        {"universal, two architectures", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}) + tail, true},
        {"universal with 64-bit offsets", bytes({0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 1}) + tail, true},
        // Same first four bytes; minor version 0, major version 52 (Java 8).
        {"Java class file", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52}) + tail, false},
        {"Java 1.1 class file", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 3, 0, 45}) + tail, false},
        {"universal magic, no architectures", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0}), false},
        {"universal magic cut before the count", bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0}), false},
        {"ELF", QByteArray("\177ELF\x02\x01\x01") + tail, true},
        {"ELF magic alone", QByteArray("\177ELF"), true},
        {"ELF magic cut short", QByteArray("\177EL"), false},
        {"script", "#!/bin/sh\necho hi\n", true},
        {"two-byte script", "#!", true},
        {"blank before #!", " #!/bin/sh\n", false},
        {"#! on the second line", "# note\n#!/bin/sh\n", false},
        {"one byte", "#", false},
        {"text", "Quorvelin 3.0.1 release notes\n", false},
        {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), false},
        {"zip", QByteArray("PK\x03\x04", 4) + tail, false},
        {"empty", QByteArray(), false},
    };
    // One folder serves all cases, and each case reuses the name f inside it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The answer from the bytes in memory must match the answer from the file written next.
        EXPECT_EQ(ProgramContent::isProgram(c.head), c.program);
        // From a file the same, also when it is shorter than what the test looks at.
        const QString file = dir.filePath(QStringLiteral("f"));
        ASSERT_TRUE(writeFile(file, c.head));
        EXPECT_EQ(ProgramContent::fileIsProgram(file), c.program);
    }
}

TEST(ProgramContentTest, OnlyARegularFileIsRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = dir.filePath(QStringLiteral("script"));
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\n"));
    const QString link = dir.filePath(QStringLiteral("link"));
    // QFile::link makes a symbolic link, so the expected false below rests only on the kind of
    // entry, since the link leads to the same script.
    ASSERT_TRUE(QFile::link(script, link));
    EXPECT_TRUE(ProgramContent::fileIsProgram(script));
    EXPECT_FALSE(ProgramContent::fileIsProgram(link));
    EXPECT_FALSE(ProgramContent::fileIsProgram(dir.path()));
    EXPECT_FALSE(ProgramContent::fileIsProgram(dir.filePath(QStringLiteral("missing"))));
}

} // namespace
