/*
 * Emits parts of a disassembled image into an assembly program: literal byte ranges, and 4-byte
 * PC-relative fields as labels. EmitCodeRegion and DisassemblerElf::EmitBytes use
 * EmitLiteralBytes.
 */
#include "coderegion.h"

namespace quorpatch {

bool EmitLiteralBytes(AssemblyProgram *program, const Disassembler &image, uint64_t from,
                      uint64_t to, LiteralForm form)
{
    if (to <= from)
        return true;
    if (form == LiteralForm::kRuns) {
        if (to > image.length() || to - from > UINT32_MAX)
            return false;
        return program->EmitBytes(image.PointerAt(from), uint32_t(to - from));
    }
    for (uint64_t at = from; at < to; ++at) {
        if (!program->EmitByte(*image.PointerAt(at)))
            return false;
    }
    return true;
}

bool EmitRel32Field(AssemblyProgram *program, const Disassembler &image, uint64_t at, uint32_t rva)
{
    if (at + 4 > image.length())
        return false;
    // The target is the RVA just past the field plus its value; for example, rva 0x1000 and value
    // 0x20 give 0x1024.
    Label *label
        = program->FindOrMakeRel32Label(rva + Disassembler::Read32(image.PointerAt(at)) + 4);
    return label && program->EmitRel32(label);
}

} // namespace quorpatch
