// The program made from an executable is part of the patch format: a patch made against one
// build's program only applies when the applying side makes the very same program. These digests
// pin the instructions, labels and encoded streams of one committed executable of each format.
#include "test_disassembler_elf.h"

#include <cstdio>

#include "disassemblermacho.h"
#include "disassemblerwin32x64.h"
#include "disassemblerwin32x86.h"

using namespace elftest;

namespace {

// A 64-bit FNV-1a hash: each byte is XORed into the state and the state is then multiplied by the
// FNV prime, starting from the standard offset basis.
struct Fnv
{
    uint64_t hash = 0xCBF29CE484222325ull;

    void bytes(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            hash ^= p[i];
            hash *= 0x100000001B3ull;
        }
    }
    // Feeds the value as eight bytes, low byte first, so the digest does not depend on the host's
    // byte order; 0x0102 is hashed as 02, 01 and then six zero bytes.
    void word(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            const uint8_t b = uint8_t(v >> (8 * i));
            bytes(&b, 1);
        }
    }
};

// A missing label is hashed as two all-ones words. The index is widened through int64_t, so a
// signed index keeps its sign in all 64 bits.
void label(Fnv &fnv, const Label *l)
{
    fnv.word(l ? l->rva : ~0ull);
    fnv.word(l ? uint64_t(int64_t(l->index)) : ~0ull);
}

// Every instruction with what it carries; literal bytes as runs or single bytes as emitted.
uint64_t programDigest(const AssemblyProgram &program, const uint8_t *image)
{
    // The image base and instruction count go in first, so two programs whose instructions happen
    // to hash alike still differ if their base or length differs.
    Fnv fnv;
    fnv.word(program.imageBase());
    fnv.word(program.instructionCount());
    for (size_t i = 0; i < program.instructionCount(); ++i) {
        const Instruction *insn = program.instruction(i);
        fnv.word(insn->op());
        fnv.word(insn->info());
        switch (insn->op()) {
        case INSN_ORIGIN:
            fnv.word(static_cast<const OriginInstruction *>(insn)->originRva());
            break;
        case INSN_BYTES: {
            const BytesInstruction *run = static_cast<const BytesInstruction *>(insn);
            // A run is hashed as its offset into the image, its length and its bytes. The same
            // bytes taken from another place in the image therefore change the digest.
            fnv.word(uint64_t(run->bytes() - image));
            fnv.word(run->count());
            fnv.bytes(run->bytes(), run->count());
            break;
        }
        case INSN_REL32:
        case INSN_ABS32:
            label(fnv, static_cast<const InstructionWithLabel *>(insn)->label());
            break;
        case INSN_REL32_ARM: {
            const InstructionWithLabelARM *arm = static_cast<const InstructionWithLabelARM *>(insn);
            label(fnv, arm->label());
            fnv.word(arm->compressedOp());
            fnv.word(arm->opSize());
            // The ARM operand pointer is hashed as an offset into the image, like a byte run, so
            // the digest does not depend on where the image was loaded in memory.
            fnv.word(uint64_t(arm->armOp() - image));
            break;
        }
        // Any other instruction contributes only its op and info words, which were hashed above.
        default:
            break;
        }
    }
    // Both label tables are hashed after the instructions, in the order their containers iterate,
    // abs32 first.
    for (const auto &entry : program.abs32Labels())
        label(fnv, entry.second);
    for (const auto &entry : program.rel32Labels())
        label(fnv, entry.second);
    return fnv.hash;
}

// The streams a patch is made against.
uint64_t encodedDigest(const AssemblyProgram &program)
{
    // If encoding fails, the EXPECT records the failure and 0 is returned. The test then goes on
    // and fails again at the comparison, where the message shows the actual digests.
    std::unique_ptr<EncodedProgram> encoded(program.Encode());
    EXPECT_TRUE(encoded);
    if (!encoded)
        return 0;
    SinkStreamSet sinks;
    EXPECT_TRUE(encoded->WriteTo(&sinks));
    SinkStream serialized;
    // The digest covers all the streams serialized together, not each stream on its own.
    EXPECT_TRUE(sinks.SerializeTo(&serialized));
    Fnv fnv;
    fnv.bytes(serialized.Buffer(), serialized.Length());
    return fnv.hash;
}

// One committed fixture: its file name, the format it must be parsed as, and the two digests it
// must produce.
struct Golden
{
    const char *file;
    ExecutableType type;
    uint64_t program;
    uint64_t encoded;
};

// gtest prints a parameter through this overload, so a failing case is named by its fixture file.
void PrintTo(const Golden &g, std::ostream *os)
{
    *os << g.file;
}

// Every type not listed, MACHO_X64 in the table, gets the Mach-O disassembler; the kind check in
// the test catches a fixture given the wrong type.
std::unique_ptr<Disassembler> makeFor(ExecutableType type, const Bytes &image)
{
    const uint8_t *p = image.data();
    const size_t n = image.size();
    switch (type) {
    case WIN_32_X86:
        return std::unique_ptr<Disassembler>(new DisassemblerWin32X86(p, n));
    case WIN_32_X64:
        return std::unique_ptr<Disassembler>(new DisassemblerWin32X64(p, n));
    case EXE_ELF_32_X86:
        return std::unique_ptr<Disassembler>(new DisassemblerElf32X86(p, n));
    case ELF_32_ARM:
        return std::unique_ptr<Disassembler>(new DisassemblerElf32ARM(p, n));
    case ELF_64_X64:
        return std::unique_ptr<Disassembler>(new DisassemblerElf64X64(p, n));
    default:
        return std::unique_ptr<Disassembler>(new DisassemblerMacho(p, n));
    }
}

class DisassemblerGoldenTest : public ::testing::TestWithParam<Golden>
{ };

TEST_P(DisassemblerGoldenTest, SameProgramAsEver)
{
    const Golden &g = GetParam();
    const Bytes image = readFixture(g.file);
    ASSERT_FALSE(image.empty()) << g.file;
    std::unique_ptr<Disassembler> d = makeFor(g.type, image);
    ASSERT_TRUE(d->ParseHeader()) << d->failure_reason();
    // The header must report the same kind as the table, or the program would be built for another
    // format.
    ASSERT_EQ(d->kind(), g.type);
    AssemblyProgram program(d->kind());
    ASSERT_TRUE(d->Disassemble(&program));
    const uint64_t programHash = programDigest(program, image.data());
    const uint64_t encodedHash = encodedDigest(program);
    // The actual digests are written in the same literal form as kGolden (44 characters), so a
    // mismatch message can be pasted into the table.
    char actual[64];
    std::snprintf(actual, sizeof actual, "0x%016llXull, 0x%016llXull",
                  static_cast<unsigned long long>(programHash),
                  static_cast<unsigned long long>(encodedHash));
    EXPECT_EQ(programHash, g.program) << actual;
    EXPECT_EQ(encodedHash, g.encoded) << actual;
}

const Golden kGolden[] = {
    {"elf32_x86_pie_v1", EXE_ELF_32_X86, 0x4DCB31A7DD4B7111ull, 0x4AFF34AF28911C24ull},
    {"elf32_arm_pie_v1", ELF_32_ARM, 0x560175E73A6A8B46ull, 0x201EFF513A167CB2ull},
    {"elf64_x64_pie_v1", ELF_64_X64, 0xD2BB7BA0DC799545ull, 0xA7D80871772B2A3Cull},
    {"macho_x64_bare", MACHO_X64, 0x138E72832D1FF5B6ull, 0xE2DEC7BB614C1169ull},
    {"pe32_x86_v1.exe", WIN_32_X86, 0x07E2C32419C12932ull, 0xC2166A05CB7643ECull},
    {"pe64_x64_v1.exe", WIN_32_X64, 0x2A0D19993E89A54Full, 0xCADC5ABC9E9FC938ull},
};

// A test is named by its file name up to the first dot: "pe32_x86_v1.exe" becomes "pe32_x86_v1". A
// name without a dot is kept whole, because find returns npos and substr then takes everything.
INSTANTIATE_TEST_SUITE_P(Fixtures, DisassemblerGoldenTest, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden> &info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
