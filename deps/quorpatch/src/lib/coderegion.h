#ifndef QUORPATCH_CODEREGION_H
#define QUORPATCH_CODEREGION_H

#include <cstdint>

#include "assemblyprogram.h"
#include "disassembler.h"

namespace quorpatch {

// How literal bytes go into a program. Both assemble to the same image, but they are different
// programs, and a patch only applies to the program it was made against.
enum class LiteralForm {
    kByteByByte, // one shared INSN_BYTE per byte
    kRuns, // one INSN_BYTES per run, pointing into the image
};

// What a position of a code region holds, as the disassembler's references tell.
enum class CodeAt {
    kLiteral,
    kReference,
    kBroken, // the references cannot be placed; the disassembly fails
};

// Literal bytes [from, to) of the image; nothing when to <= from. A run outside the image's
// length, or of 2^32 bytes or more, fails.
bool EmitLiteralBytes(AssemblyProgram *program, const Disassembler &image, uint64_t from,
                      uint64_t to, LiteralForm form);

// The 4-byte PC-relative field at file offset at, whose own RVA is rva: its target is the RVA
// after the field plus the field's value. False when the field runs past the image.
bool EmitRel32Field(AssemblyProgram *program, const Disassembler &image, uint64_t at, uint32_t rva);

// Emits the code region [from, to) of the image, starting at origin: literal bytes, and the
// disassembler's own instructions where its references are. References provides
//   CodeAt At(uint64_t at): what the position holds; asked for the positions in rising order,
//     so cursors over sorted locations only move forward;
//   bool Emit(AssemblyProgram *, uint64_t at, uint64_t *covered): emits the reference at a
//     position At() called a reference, and sets how many bytes it stands for. A reference that
//     covers none (a marker) leaves the position to be looked at again.
template<class References>
bool EmitCodeRegion(AssemblyProgram *program, const Disassembler &image, uint32_t origin,
                    uint64_t from, uint64_t to, LiteralForm form, References *references)
{
    if (!program->EmitOrigin(origin))
        return false;
    uint64_t literal = from;
    uint64_t at = from;
    while (at < to) {
        const CodeAt what = references->At(at);
        if (what == CodeAt::kBroken)
            return false;
        if (what == CodeAt::kLiteral) {
            ++at;
            continue;
        }
        if (!EmitLiteralBytes(program, image, literal, at, form))
            return false;
        uint64_t covered = 0;
        if (!references->Emit(program, at, &covered))
            return false;
        at += covered;
        literal = at;
    }
    return EmitLiteralBytes(program, image, literal, to, form);
}

} // namespace quorpatch

#endif // QUORPATCH_CODEREGION_H
