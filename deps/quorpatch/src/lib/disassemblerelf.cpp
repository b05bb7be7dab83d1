/*
 * Disassembles ELF executables and shared libraries into an assembly program, using a Layout that
 * gives the header field offsets and sizes. ParseHeader first checks the header tables, sections
 * and segments against the buffer, then narrows length() to the farthest byte they describe.
 * Disassemble then collects two sorted location lists: absolute relocation targets from SHT_REL
 * sections, and x86 rel32 branch fields found by scanning PROGBITS sections. ParseFile maps both
 * lists to file offsets and walks the sections in index order. It emits gaps as literal bytes and
 * PROGBITS sections through EmitCodeRegion, with forward-only cursors into both lists.
 */
#include "disassemblerelf.h"

#include <algorithm>
#include <new>

#include "assemblyprogram.h"
#include "coderegion.h"
#include "logmessage.h"

namespace quorpatch {

// The file offset stays all ones until ParseFile sets it, and the relative target stays 0 until
// ComputeRelativeTarget runs.
DisassemblerElf::TypedRVA::TypedRVA(uint32_t rva)
    : m_rva(rva)
    , m_relativeTarget(0)
    , m_fileOffset(~uint64_t(0))
{ }

DisassemblerElf::TypedRVA::~TypedRVA() = default;

bool DisassemblerElf::TypedRVARel32::ComputeRelativeTarget(const uint8_t *location)
{
    // The field counts from the end of its 4 bytes; a value of 0x10 gives 0x14, so a field at RVA
    // 0x2000 targets 0x2014.
    set_relative_target(Read32(location) + 4);
    return true;
}

bool DisassemblerElf::TypedRVARel32::EmitInstruction(AssemblyProgram *program, uint32_t targetRva)
{
    // targetRva is already absolute, being the field's RVA plus the relative target.
    Label *label = program->FindOrMakeRel32Label(targetRva);
    return label && program->EmitRel32(label);
}

// Table pointers stay null and counts stay zero until ParseHeader succeeds.
DisassemblerElf::DisassemblerElf(const void *start, size_t length, const Layout &layout)
    : Disassembler(start, length)
    , m_layout(layout)
    , m_header(nullptr)
    , m_sectionHeaders(nullptr)
    , m_sectionCount(0)
    , m_programHeaders(nullptr)
    , m_segmentCount(0)
    , m_sectionNames(nullptr)
{ }

DisassemblerElf::~DisassemblerElf() = default;

DisassemblerElf::Section DisassemblerElf::SectionAt(uint16_t index) const
{
    // There is no bounds check; index must be below m_sectionCount, a range ParseHeader checked
    // against the buffer. sh_type lies at offset 4 in both ELF classes.
    const uint8_t *p = m_sectionHeaders + size_t(index) * m_layout.sectionHeaderSize;
    Section s;
    s.type = Read32(p + 4);
    s.addr = Word(p + m_layout.shAddrAt);
    s.offset = Word(p + m_layout.shOffsetAt);
    s.size = Word(p + m_layout.shSizeAt);
    s.entsize = Word(p + m_layout.shEntsizeAt);
    return s;
}

DisassemblerElf::Segment DisassemblerElf::SegmentAt(uint16_t index) const
{
    const uint8_t *p = m_programHeaders + size_t(index) * m_layout.programHeaderSize;
    Segment s;
    // p_type lies at offset 0 in both ELF classes.
    s.type = Read32(p);
    s.offset = Word(p + m_layout.pOffsetAt);
    s.vaddr = Word(p + m_layout.pVaddrAt);
    s.filesz = Word(p + m_layout.pFileszAt);
    s.memsz = Word(p + m_layout.pMemszAt);
    return s;
}

bool DisassemblerElf::ParseHeader()
{
    const Layout &l = m_layout;
    // Every table and section is checked against the whole buffer here, before the length is
    // narrowed.
    const uint64_t bufferLength = length();
    if (bufferLength < l.headerSize)
        return MarkBad("Too small");
    const uint8_t *h = start();
    if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
        return MarkBad("No Magic Number");
    // e_type 2 is ET_EXEC and 3 is ET_DYN.
    const uint16_t type = Read16(h + 16);
    if (type != 2 && type != 3)
        return MarkBad("Not an executable file or shared library");
    if (Read16(h + 18) != ElfEM())
        return MarkBad("Not a supported architecture");
    if (Read32(h + 20) != 1)
        return MarkBad("Unknown file version");
    if (Read16(h + l.shentsizeAt) != l.sectionHeaderSize)
        return MarkBad("Unexpected section header size");

    const uint64_t shoff = Word(h + l.shoffAt);
    // shoff is checked first, so the bufferLength - shoff below cannot wrap.
    if (shoff >= bufferLength)
        return MarkBad("Out of bounds section header table offset");
    const uint16_t sectionCount = Read16(h + l.shnumAt);
    // A 16-bit count times the entry size, taken in 64 bits, cannot overflow.
    const uint64_t sectionTableSize = uint64_t(sectionCount) * l.sectionHeaderSize;
    if (sectionTableSize > bufferLength - shoff)
        return MarkBad("Out of bounds section header table");
    const uint64_t phoff = Word(h + l.phoffAt);
    if (phoff >= bufferLength)
        return MarkBad("Out of bounds program header table offset");
    const uint16_t segmentCount = Read16(h + l.phnumAt);
    const uint64_t programTableSize = uint64_t(segmentCount) * l.programHeaderSize;
    if (programTableSize > bufferLength - phoff)
        return MarkBad("Out of bounds program header table");

    m_header = h;
    m_sectionHeaders = PointerAt(shoff);
    m_sectionCount = sectionCount;
    m_programHeaders = PointerAt(phoff);
    m_segmentCount = segmentCount;

    // The headers leave these ranges unchecked; everything below reads inside them only.
    const uint16_t namesIndex = Read16(h + l.shstrndxAt);
    // With no sections the index goes unused, so any value passes; shnum 5 with shstrndx 5 fails.
    if (sectionCount != 0 && namesIndex >= sectionCount)
        return MarkBad("Out of bounds section name table index");
    // imageLength starts at the end of the later header table and grows to the farthest section or
    // segment byte.
    uint64_t imageLength = std::max(shoff + sectionTableSize, phoff + programTableSize);
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const Section s = SectionAt(i);
        // SHT_NOBITS sections take no file bytes, so their range is checked after clamping.
        if (s.type == SHT_NOBITS)
            continue;
        if (s.offset > bufferLength || s.size > bufferLength - s.offset)
            return MarkBad("Out of bounds section");
        imageLength = std::max(imageLength, s.offset + s.size);
        // A zero entry size is refused before RelocationCount is used on the section below.
        if (s.type == SHT_REL && s.entsize == 0)
            return MarkBad("Bad relocation entry size");
    }
    for (uint16_t i = 0; i < segmentCount; ++i) {
        const Segment s = SegmentAt(i);
        if (s.offset > bufferLength || s.filesz > bufferLength - s.offset)
            return MarkBad("Out of bounds segment");
        imageLength = std::max(imageLength, s.offset + s.filesz);
    }
    // A non-empty table guarantees namesIndex is in range, as checked above.
    m_sectionNames = sectionCount != 0 ? PointerAt(SectionAt(namesIndex).offset) : nullptr;
    // Bytes past imageLength are left out of length(), so ParseFile never emits them.
    ClampLength(imageLength);
    // This second pass checks against the narrowed length().
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const Section s = SectionAt(i);
        // The walk over the file goes up to where each empty section would lie.
        if (s.type == SHT_NOBITS && s.offset > length())
            return MarkBad("Out of bounds section");
        // sh_size / sh_entsize entries are read a whole entry apart, also where sh_entsize is
        // smaller, so the last ones may lie past the section; they must lie in the image.
        if (s.type == SHT_REL && ReadsRelocationEntries()
            && RelocationCount(s) * l.relocationSize > length() - s.offset)
            return MarkBad("Bad relocation entry size");
    }
    return MarkGood();
}

// memsz is counted, so an RVA in a segment's zero-filled tail is valid even though it has no file
// bytes. Only PT_LOAD segments count.
bool DisassemblerElf::IsValidRVA(uint32_t rva) const
{
    for (uint16_t i = 0; i < m_segmentCount; ++i) {
        const Segment s = SegmentAt(i);
        if (s.type == PT_LOAD && s.vaddr <= rva && rva - s.vaddr < s.memsz)
            return true;
    }
    return false;
}

bool DisassemblerElf::RVAToFileOffset(uint32_t rva, uint64_t *offset) const
{
    for (uint16_t i = 0; i < m_segmentCount; ++i) {
        const Segment s = SegmentAt(i);
        // Any segment type serves, and the RVA must lie in the file-backed part; with vaddr
        // 0x1000, offset 0x400 and filesz 0x200, RVA 0x1010 gives 0x410.
        if (s.vaddr <= rva && rva - s.vaddr < s.memsz && rva - s.vaddr < s.filesz) {
            *offset = rva - s.vaddr + s.offset;
            return true;
        }
    }
    return false;
}

// Sections are used here instead of segments; the result is 0 when no section with file bytes
// covers the offset.
uint32_t DisassemblerElf::FileOffsetToRVA(uint64_t offset) const
{
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type != SHT_NOBITS && s.offset <= offset && offset - s.offset < s.size)
            return uint32_t(offset - s.offset + s.addr);
    }
    return 0;
}

// An RVA is accepted only when it has file bytes inside a PROGBITS or REL section.
bool DisassemblerElf::CheckSection(uint32_t rva) const
{
    uint64_t offset;
    if (!RVAToFileOffset(rva, &offset))
        return false;
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if ((s.type == SHT_PROGBITS || s.type == SHT_REL) && s.offset <= offset
            && offset - s.offset < s.size)
            return true;
    }
    return false;
}

bool DisassemblerElf::Disassemble(AssemblyProgram *program)
{
    // good() holds only after ParseHeader succeeded.
    if (!good())
        return false;
    // Allocation failures in the location lists or the program become a false result.
    try {
        program->setImageBase(0);
        // Both location lists must be filled before ParseFile reads them.
        if (!ParseAbs32Relocs() || !ParseRel32Relocs() || !ParseFile(program))
            return false;
        // This runs once ParseFile has made all the labels.
        program->AssignIndexesInOrder();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool DisassemblerElf::ParseAbs32Relocs()
{
    // Clearing lets a repeated call start fresh.
    m_abs32Locations.clear();
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        if (s.type != SHT_REL || !ReadsRelocationEntries())
            continue;
        const uint64_t count = RelocationCount(s);
        for (uint64_t k = 0; k < count; ++k) {
            uint32_t rva;
            // Entries whose RVA cannot be taken, or that fail CheckSection, are dropped without
            // failing.
            if (RelToRVA(RelocationAt(s, k), &rva) && CheckSection(rva))
                m_abs32Locations.push_back(rva);
        }
    }
    // The list is sorted so that ParseFile can walk it with one forward cursor.
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

bool DisassemblerElf::ParseRel32Relocs()
{
    m_rel32Locations.clear();
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        // Only PROGBITS sections are scanned, and one failed scan fails the pass.
        if (s.type == SHT_PROGBITS && !ParseRel32RelocsFromSection(s))
            return false;
    }
    // stable_sort keeps the scan order among equal RVAs.
    std::stable_sort(m_rel32Locations.begin(), m_rel32Locations.end(), TypedRVA::IsLessThanByRVA);
    return true;
}

bool DisassemblerElf::ParseRel32RelocsFromSectionX86(const Section &section, bool x64Forms)
{
    const uint8_t *sectionStart = PointerAt(section.offset);
    const uint8_t *sectionEnd = sectionStart + section.size;
    const uint32_t base = uint32_t(section.addr);
    const uint8_t *p = sectionStart;
    while (p < sectionEnd) {
        const uint8_t *field;
        if (FindX86Rel32(p, sectionEnd, x64Forms, &field) != kNoRel32) {
            // A field 0x10 bytes into a section at address 0x1000 gets RVA 0x1010.
            const uint32_t rva = base + uint32_t(field - sectionStart);
            std::unique_ptr<TypedRVA> location(new TypedRVARel32(rva));
            // Only fields whose target lies in a loaded segment are kept. The scan then resumes
            // past the field, so candidates overlapping it are not taken.
            if (location->ComputeRelativeTarget(field)
                && IsValidRVA(rva + location->relative_target())) {
                m_rel32Locations.push_back(std::move(location));
                p = field + 4;
                continue;
            }
        }
        // Without a kept field at p, the scan moves on by one byte.
        ++p;
    }
    return true;
}

bool DisassemblerElf::EmitBytes(AssemblyProgram *program, uint64_t offset, uint64_t count) const
{
    if (count == 0)
        return true;
    // The offset is tested first, so length() - offset cannot wrap.
    if (offset > length() || count > length() - offset)
        return false;
    return EmitLiteralBytes(program, *this, offset, offset + count, LiteralForm::kRuns);
}

bool DisassemblerElf::EmitRestOfSection(AssemblyProgram *program, const Section &section,
                                        uint64_t offset) const
{
    const uint64_t end = section.offset + section.size;
    // Nothing is emitted when offset is already at or past the section's end.
    return offset >= end || EmitBytes(program, offset, end - offset);
}

bool DisassemblerElf::ParseFile(AssemblyProgram *program)
{
    std::vector<uint64_t> absOffsets;
    absOffsets.reserve(m_abs32Locations.size());
    for (uint32_t rva : m_abs32Locations) {
        uint64_t offset;
        // An abs32 RVA without file bytes fails the whole parse.
        if (!RVAToFileOffset(rva, &offset))
            return false;
        absOffsets.push_back(offset);
    }
    for (const std::unique_ptr<TypedRVA> &location : m_rel32Locations) {
        uint64_t offset;
        if (!RVAToFileOffset(location->rva(), &offset))
            return false;
        location->set_file_offset(offset);
    }

    std::vector<uint64_t>::const_iterator absCur = absOffsets.cbegin();
    const std::vector<uint64_t>::const_iterator absEnd = absOffsets.cend();
    size_t relCur = 0;
    // fileOffset is the first byte not yet emitted.
    uint64_t fileOffset = 0;
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const Section s = SectionAt(i);
        // A previous section ending at 0x200 and this one at 0x240 emit 0x40 literal bytes. A
        // section starting behind fileOffset emits no gap.
        if (s.offset > fileOffset && !EmitBytes(program, fileOffset, s.offset - fileOffset))
            return false;
        fileOffset = s.offset;
        // This is true when the next abs32 offset lies inside this section's file range.
        const auto absInside = [&]() {
            return absCur != absEnd && *absCur >= s.offset && *absCur - s.offset < s.size;
        };
        switch (s.type) {
        case SHT_REL:
            // fileOffset moves past the section, so its bytes are not emitted again as a gap.
            if (!ParseRelocationSection(s, program))
                return false;
            fileOffset = s.offset + s.size;
            break;
        case SHT_PROGBITS:
            if (!ParseProgbitsSection(s, &absCur, absEnd, &relCur, program))
                return false;
            fileOffset = s.offset + s.size;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Relocations here are skipped so that later sections can proceed. fileOffset stays at
            // the section's start, so these bytes go out with the next gap or the tail.
            while (absInside()) {
                QP_LOG(LogLevel_DEBUG)
                    << "Skipping relocation entry for unsupported section: " << s.type;
                ++absCur;
            }
            break;
        default:
            // The cursor is not advanced here, so such a relocation leaves the final check failing
            // unless a later PROGBITS section reaches it.
            if (absInside())
                QP_LOG(LogLevel_DEBUG)
                    << "Relocation address in unrecognized ELF section: " << s.type;
            break;
        }
    }
    // The tail after the last section, up to the narrowed length, is emitted as literal bytes.
    if (length() > fileOffset && !EmitBytes(program, fileOffset, length() - fileOffset))
        return false;
    // Success needs every absolute location to have been emitted or skipped.
    return absCur == absEnd;
}

bool DisassemblerElf::ParseProgbitsSection(const Section &section,
                                           std::vector<uint64_t>::const_iterator *absCur,
                                           std::vector<uint64_t>::const_iterator absEnd,
                                           size_t *relCur, AssemblyProgram *program)
{
    // Absolute references and branches by file offset. Every absolute reference has to be met;
    // a branch whose field runs into one, or past the section, stays bytes.
    struct References
    {
        const DisassemblerElf &image;
        const Section &section;
        std::vector<uint64_t>::const_iterator *abs;
        std::vector<uint64_t>::const_iterator absEnd;
        size_t *rel;

        // abs and rel point at ParseFile's cursors, so advances made here carry across sections.
        bool HasAbs() const { return *abs != absEnd; }
        TypedRVA *Rel() const
        {
            return *rel < image.m_rel32Locations.size() ? image.m_rel32Locations[*rel].get()
                                                        : nullptr;
        }
        CodeAt At(uint64_t at)
        {
            // A position past the next abs32 offset means that offset was covered without being
            // emitted.
            if (HasAbs() && at > **abs)
                return CodeAt::kBroken;
            // Branch locations behind at, such as ones inside a reference just emitted, are passed
            // over.
            while (*rel < image.m_rel32Locations.size()
                   && image.m_rel32Locations[*rel]->file_offset() < at)
                ++*rel;
            if (HasAbs() && at == **abs)
                return CodeAt::kReference;
            // A branch field must end before the section's end and before the next abs32 offset.
            // With abs at 0x108, a branch at 0x104 qualifies, since 0x108 > 0x107, but one at
            // 0x105 does not.
            uint64_t limit = section.offset + section.size;
            if (HasAbs() && **abs < limit)
                limit = **abs;
            const TypedRVA *branch = Rel();
            return branch && at == branch->file_offset() && limit > at + 3 ? CodeAt::kReference
                                                                           : CodeAt::kLiteral;
        }
        bool Emit(AssemblyProgram *program, uint64_t at, uint64_t *covered)
        {
            // An abs32 location takes precedence over a branch at the same offset.
            if (HasAbs() && at == **abs) {
                if (at + 4 > image.length())
                    return false;
                // The label is keyed by the absolute address the field holds.
                Label *label = program->FindOrMakeAbs32Label(Read32(image.PointerAt(at)));
                if (!label || !program->EmitAbs32(label))
                    return false;
                *covered = 4;
                ++*abs;
                return true;
            }
            TypedRVA *branch = Rel();
            // The position maps to an RVA through the section: with addr 0x1000, offset 0x400 and
            // at 0x410, the RVA is 0x1010.
            const uint32_t rva = uint32_t(section.addr - section.offset + at);
            if (!branch->EmitInstruction(program, rva + branch->relative_target()))
                return false;
            *covered = branch->op_size();
            ++*rel;
            return true;
        }
    };
    References references {*this, section, absCur, absEnd, relCur};
    // The region starts at the section's address and emits literals as runs.
    return EmitCodeRegion(program, *this, uint32_t(section.addr), section.offset,
                          section.offset + section.size, LiteralForm::kRuns, &references);
}

} // namespace quorpatch
