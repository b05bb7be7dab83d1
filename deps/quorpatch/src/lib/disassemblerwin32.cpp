/*
 * Checks a PE image's MZ stub, COFF and optional headers, data directories and section table, all
 * read in place, then turns the image into an AssemblyProgram of literal bytes, absolute
 * references and relative branches. ParseHeader must succeed (good()) before Disassemble does
 * anything. Disassemble collects absolute reference RVAs from the base relocation table and scans
 * each .text section for rel32 fields, then sorts both lists. It then walks the sections in
 * raw-offset order, emitting the gaps between them as literal bytes and each section through
 * EmitCodeRegion. A References cursor walks the two sorted lists, which are shared by the scan and
 * the emit steps; its cursors only move forward.
 */
#include "disassemblerwin32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "assemblyprogram.h"
#include "coderegion.h"
#include "logmessage.h"

namespace quorpatch {

namespace {
// Bytes per section table entry, used to bound the whole table against the image length.
const size_t kSectionHeaderSize = 40;
}

// pe32Plus names the only PE flavour ParseHeader accepts, and relocationType the only base
// relocation type ParseRelocs accepts. Every header field starts at zero, null or empty until
// ParseHeader fills it.
DisassemblerWin32::DisassemblerWin32(const void *start, size_t length, bool pe32Plus,
                                     uint16_t relocationType)
    : Disassembler(start, length)
    , m_classIsPe32Plus(pe32Plus)
    , m_relocationType(relocationType)
    , m_isPe32Plus(false)
    , m_hasText(false)
    , m_optionalHeader(nullptr)
    , m_optionalHeaderSize(0)
    , m_dataDirectoriesOffset(0)
    , m_machine(0)
    , m_sectionCount(0)
    , m_sectionTable(nullptr)
    , m_sizeOfCode(0)
    , m_sizeOfInitializedData(0)
    , m_sizeOfUninitializedData(0)
    , m_baseOfCode(0)
    , m_baseOfData(0)
    , m_imageBase(0)
    , m_sizeOfImage(0)
    , m_numberOfRvaAndSizes(0)
    , m_exportTable()
    , m_importTable()
    , m_resourceTable()
    , m_exceptionTable()
    , m_baseRelocationTable()
    , m_boundImportTable()
    , m_importAddressTable()
    , m_delayImportDescriptor()
    , m_clrRuntimeHeader()
{ }

DisassemblerWin32::~DisassemblerWin32() = default;

// Compares 6 bytes, so the name's terminating NUL must match too: ".text" matches, ".textbss" does
// not.
bool DisassemblerWin32::IsTextSection(const uint8_t *section)
{
    return std::memcmp(section, ".text", 6) == 0;
}

// Each entry is 8 bytes, RVA then size, so index 5 in a PE32 header lies at optional header offset
// 96 + 40 = 136. An index at or past NumberOfRvaAndSizes is no error: it yields an empty directory
// (RVA 0, size 0).
bool DisassemblerWin32::ReadDataDirectory(int index, DataDirectory *directory)
{
    if (m_numberOfRvaAndSizes <= uint32_t(index)) {
        directory->rva = 0;
        directory->size = 0;
        return true;
    }
    const size_t entry = size_t(m_dataDirectoriesOffset) + 8 * size_t(index);
    // The entry must start inside the declared optional header.
    if (entry >= m_optionalHeaderSize)
        return MarkBad("number of data directories inconsistent");
    const size_t entryOffset = size_t(m_optionalHeader - start()) + entry;
    // Its 8 bytes must also lie inside the file, measured from the image start.
    if (entryOffset + 8 > length())
        return MarkBad("data directory outside image");
    directory->rva = Read32(m_optionalHeader + entry);
    directory->size = Read32(m_optionalHeader + entry + 4);
    if (directory->size > m_sizeOfImage)
        return MarkBad("data directory size too big");
    return true;
}

// Each check fails through MarkBad with its reason, and only a full pass reaches MarkGood. At
// least 64 bytes are needed so that the PE offset at byte 60 can be read.
bool DisassemblerWin32::ParseHeader()
{
    if (length() < 64)
        return MarkBad("Too small");
    if (start()[0] != 'M' || start()[1] != 'Z')
        return MarkBad("Not MZ");
    const uint32_t peOffset = Read32(start() + 60);
    // More than 24 bytes must follow the PE offset: 4 for the signature and 20 for the COFF header
    // read below.
    if (peOffset >= length() || peOffset == 0 || length() - peOffset <= 24)
        return MarkBad("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return MarkBad("Misaligned PE header");
    const uint8_t *pe = PointerAt(peOffset);
    if (std::memcmp(pe, "PE\0\0", 4) != 0)
        return MarkBad("no PE signature");

    const uint8_t *coff = pe + 4;
    m_machine = Read16(coff);
    m_sectionCount = Read16(coff + 2);
    m_optionalHeaderSize = Read16(coff + 16);
    // The optional header follows the 4-byte signature and the 20-byte COFF header.
    const size_t optionalOffset = size_t(peOffset) + 24;
    // With >=, an optional header must end before the last byte of the file, not at it.
    if (optionalOffset + m_optionalHeaderSize >= length())
        return MarkBad("optional header past end of file");
    m_optionalHeader = PointerAt(optionalOffset);
    if (m_optionalHeaderSize < 2)
        return MarkBad("optional header no magic");
    const uint16_t magic = Read16(m_optionalHeader);
    // The magic chooses PE32 or PE32+, which moves the data directory array from offset 96 to 112.
    if (magic == 0x10B) {
        m_isPe32Plus = false;
        m_dataDirectoriesOffset = 96;
    } else if (magic == 0x20B) {
        m_isPe32Plus = true;
        m_dataDirectoriesOffset = 112;
    } else {
        return MarkBad("unrecognized magic");
    }
    // Every fixed field read below lies before the data directories, so this keeps them inside the
    // declared header; NumberOfRvaAndSizes ends exactly at 96 or 112.
    if (m_optionalHeaderSize < m_dataDirectoriesOffset)
        return MarkBad("optional header too short");

    const uint8_t *o = m_optionalHeader;
    m_sizeOfCode = Read32(o + 4);
    m_sizeOfInitializedData = Read32(o + 8);
    m_sizeOfUninitializedData = Read32(o + 12);
    m_baseOfCode = Read32(o + 20);
    // PE32+ has no BaseOfData; its 8-byte image base starts at offset 24, where PE32 keeps
    // BaseOfData.
    m_baseOfData = m_isPe32Plus ? 0 : Read32(o + 24);
    m_imageBase = m_isPe32Plus ? Read64(o + 24) : Read32(o + 28);
    m_sizeOfImage = Read32(o + 56);
    m_numberOfRvaAndSizes = Read32(o + (m_isPe32Plus ? 108 : 92));

    // Only these directory indices are read; a malformed one fails the whole header.
    const struct
    {
        int index;
        DataDirectory *directory;
    } directories[] = {
        {0, &m_exportTable},         {1, &m_importTable},
        {2, &m_resourceTable},       {3, &m_exceptionTable},
        {5, &m_baseRelocationTable}, {11, &m_boundImportTable},
        {12, &m_importAddressTable}, {13, &m_delayImportDescriptor},
        {14, &m_clrRuntimeHeader},
    };
    for (const auto &d : directories) {
        if (!ReadDataDirectory(d.index, d.directory))
            return MarkBad("malformed data directory");
    }

    // The headers do not bound the section table; it is read in place.
    const size_t tableOffset = optionalOffset + m_optionalHeaderSize;
    // Multiplying in size_t and comparing against the bytes left avoids an overflowing sum;
    // tableOffset is below length() by the optional header check.
    if (size_t(m_sectionCount) * kSectionHeaderSize > length() - tableOffset)
        return MarkBad("section table past end of file");
    m_sectionTable = PointerAt(tableOffset);
    m_hasText = false;
    uint64_t detectedLength = 0;
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        if (IsTextSection(section))
            m_hasText = true;
        // detectedLength ends as the furthest end of any section's raw data, which is handed to
        // ClampLength.
        detectedLength = std::max<uint64_t>(
            detectedLength, uint64_t(SectionRawOffset(section)) + SectionRawSize(section));
    }
    ClampLength(detectedLength);

    // The flavour is checked only after the section table is read, so the length is already
    // clamped when this fails.
    if (m_isPe32Plus && !m_classIsPe32Plus)
        return MarkBad("64 bit executables are not supported by this disassembler");
    if (!m_isPe32Plus && m_classIsPe32Plus)
        return MarkBad("32 bit executables are not supported by this disassembler");
    if (!m_hasText)
        return MarkBad("Resource-only executables are not yet supported");
    // Raw data is read in place too.
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        // A section with no raw data is exempt, whatever its raw offset says.
        if (SectionRawSize(section) != 0
            && uint64_t(SectionRawOffset(section)) + SectionRawSize(section) > length())
            return MarkBad("section raw data past end of file");
    }
    return MarkGood();
}

// The first section whose virtual range holds rva wins. An RVA past that section's raw data maps
// to UINT32_MAX. Example: a section at 0x1000 with virtual size 0x2000 and 0x800 raw bytes at
// 0x400 maps 0x1100 to 0x500 but 0x1900 to UINT32_MAX.
uint32_t DisassemblerWin32::RVAToFileOffset(uint32_t rva) const
{
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        const uint32_t address = SectionVirtualAddress(section);
        // Written as a difference so that address plus size cannot overflow.
        if (address <= rva && rva - address < SectionVirtualSize(section)) {
            const uint32_t delta = rva - address;
            return delta < SectionRawSize(section) ? SectionRawOffset(section) + delta : UINT32_MAX;
        }
    }
    // The headers' own RVAs.
    if (rva == 0 || rva == 2)
        return rva;
    QP_LOG(LogLevel_ERROR) << "REACHED UNREACHABLE";
    return UINT32_MAX;
}

// Also null when the mapped offset is at or past the image length.
const uint8_t *DisassemblerWin32::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    return offset == UINT32_MAX || offset >= length() ? nullptr : PointerAt(offset);
}

// The first section whose raw range holds offset wins. 0 is returned when none does, which also
// equals a genuine RVA 0.
uint32_t DisassemblerWin32::FileOffsetToRVA(uint32_t offset) const
{
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        const uint32_t raw = SectionRawOffset(section);
        if (raw <= offset && offset - raw < SectionRawSize(section))
            return offset - raw + SectionVirtualAddress(section);
    }
    return 0;
}

// Among sections with raw data starting at or after offset, the one with the lowest raw offset is
// returned; on a tie the earlier table entry stays. Null when none is left.
const uint8_t *DisassemblerWin32::FindNextSection(uint32_t offset) const
{
    const uint8_t *best = nullptr;
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        if (SectionRawSize(section) == 0 || SectionRawOffset(section) < offset)
            continue;
        if (!best || SectionRawOffset(section) < SectionRawOffset(best))
            best = section;
    }
    return best;
}

// Hex RVA, followed by the holding section's name and offset, e.g. 0x1234 in .text at 0x1000 gives
// "1234 (.text+234)". Only 8 name bytes are read, since the field need not end with a NUL.
std::string DisassemblerWin32::DescribeRVA(uint32_t rva) const
{
    char text[64];
    std::snprintf(text, sizeof text, "%x", rva);
    std::string description = text;
    for (uint16_t i = 0; i < m_sectionCount; ++i) {
        const uint8_t *section = SectionAt(i);
        const uint32_t address = SectionVirtualAddress(section);
        if (address <= rva && rva - address < SectionVirtualSize(section)) {
            std::string name(reinterpret_cast<const char *>(section),
                             strnlen(reinterpret_cast<const char *>(section), 8));
            std::snprintf(text, sizeof text, "%x", rva - address);
            description += " (" + (name.empty() ? std::string("<none>") : name) + "+" + text + ")";
            break;
        }
    }
    return description;
}

bool DisassemblerWin32::Disassemble(AssemblyProgram *program)
{
    if (!good())
        return false;
    // An allocation failure anywhere below makes the whole disassembly return false.
    try {
        program->setImageBase(m_imageBase);
        if (!ParseRelocs())
            return false;
        // Sorted so that the rel32 scan and References can walk it with forward-only cursors.
        std::sort(m_abs32Locations.begin(), m_abs32Locations.end());

        m_rel32Locations.clear();
        uint64_t offset = 0;
        // FindNextSection only returns sections starting at or after offset, so offset becomes
        // that section's raw end, and a section whose raw data starts inside an earlier one is
        // never scanned.
        while (offset < length()) {
            const uint8_t *section = FindNextSection(uint32_t(offset));
            if (!section)
                break;
            ParseRel32RelocsFromSection(section);
            offset
                = std::max<uint64_t>(offset, SectionRawOffset(section)) + SectionRawSize(section);
        }
        std::sort(m_rel32Locations.begin(), m_rel32Locations.end());

        if (!ParseFile(program))
            return false;
        program->AssignIndexesInOrder();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Each block holds a 4-byte page RVA, a 4-byte block size, then 2-byte entries with the type in
// the top 4 bits and the page offset in the low 12. Example: page 0x3000 with entry 0x3A10 and
// relocationType 3 gives RVA 0x3A10.
bool DisassemblerWin32::ParseRelocs()
{
    m_abs32Locations.clear();
    const uint32_t size = m_baseRelocationTable.size;
    // An empty table yields no absolute references and no error.
    if (size == 0)
        return true;
    const uint32_t tableOffset = RVAToFileOffset(m_baseRelocationTable.rva);
    // Comparing size against the bytes left avoids an overflowing sum.
    if (tableOffset == UINT32_MAX || tableOffset >= length() || size > length() - tableOffset)
        return MarkBad(".relocs outside image");

    // The walk ends once 8 bytes or fewer are left, so a table of 8 bytes or less holds no
    // block.
    const uint64_t tableEnd = uint64_t(tableOffset) + size;
    uint64_t block = tableOffset;
    while (tableEnd - block > 8) {
        const uint32_t page = Read32(PointerAt(block));
        const uint32_t blockSize = Read32(PointerAt(block + 4));
        // A block must at least hold its own 8-byte header and keep 4-byte alignment.
        if (blockSize < 8 || blockSize % 4 != 0)
            return MarkBad("unreasonable relocs block");
        const uint64_t blockEnd = block + blockSize;
        if (blockEnd > length())
            return MarkBad(".relocs block outside image");
        for (uint64_t at = block + 8; at < blockEnd; at += 2) {
            const uint16_t entry = Read16(PointerAt(at));
            // Type 0 entries are skipped; any type other than relocationType fails the whole
            // parse.
            if (entry <= 0xFFF)
                continue; // padding
            if (entry >> 12 != m_relocationType)
                return MarkBad("unknown type of reloc");
            m_abs32Locations.push_back(page + (entry & 0xFFF));
        }
        block = blockEnd;
        // A block that reaches or crosses the table end ends the walk.
        if (block >= tableEnd)
            break;
    }
    return true;
}

// Only .text sections are scanned; each accepted field's RVA is appended to m_rel32Locations, in
// the order met.
void DisassemblerWin32::ParseRel32RelocsFromSection(const uint8_t *section)
{
    if (!IsTextSection(section))
        return;
    const uint32_t startRva = FileOffsetToRVA(SectionRawOffset(section));
    const uint64_t endRva = uint64_t(startRva) + SectionVirtualSize(section);
    const uint8_t *raw = PointerAt(SectionRawOffset(section));
    const uint64_t size = SectionRawSize(section);
    const uint8_t *rawEnd = raw + size;
    const uint32_t relocRva = m_baseRelocationTable.rva;
    const uint32_t relocSize = m_baseRelocationTable.size;

    std::vector<uint32_t>::const_iterator abs = m_abs32Locations.cbegin();
    const std::vector<uint32_t>::const_iterator absEnd = m_abs32Locations.cend();
    uint64_t at = 0;
    while (at < size) {
        const uint32_t rva = startRva + uint32_t(at);
        // The base relocation table's bytes, when it sits in this section, are skipped whole.
        if (rva == relocRva && relocSize != 0) {
            at += relocSize;
            continue;
        }
        const uint8_t *field;
        // FindX86Rel32 reports the form and where the field starts; with no match the scan moves
        // on by one byte.
        const Rel32Form form = FindX86Rel32(raw + at, rawEnd, m_isPe32Plus, &field);
        if (form == kNoRel32) {
            ++at;
            continue;
        }
        const uint32_t fieldRva = startRva + uint32_t(field - raw);
        // A field that overlaps an absolute reference is no branch.
        while (abs != absEnd && uint64_t(*abs) + 3 < fieldRva)
            ++abs;
        // References ending before the field (abs + 3 < fieldRva) are passed; one starting before
        // fieldRva + 4 overlaps it, and the scan resumes after that reference. Example: a field at
        // 0x1004 and a reference at 0x1006 overlap, so scanning resumes at 0x100A.
        if (abs != absEnd && uint64_t(*abs) < uint64_t(fieldRva) + 4) {
            at = uint64_t(*abs) + 4 - startRva;
            continue;
        }
        // The target counts from the end of the 4-byte field: a field at 0x2000 holding 0x10
        // targets 0x2014.
        const uint32_t target = fieldRva + Read32(field) + 4;
        // The target must lie within the image; a branch must also land inside this section's
        // virtual range, while a memory operand may point anywhere in the image. An accepted field
        // is skipped whole.
        if (target < m_sizeOfImage
            && (form == kMemoryRel32 || (startRva <= target && target < endRva))) {
            m_rel32Locations.push_back(fieldRva);
            at = uint64_t(field - raw) + 4;
        } else {
            ++at;
        }
    }
}

// Bytes between the previous section's end and the next section's raw start are emitted as
// literals one by one; the section's raw range then goes to ParseFileRegion.
bool DisassemblerWin32::ParseFile(AssemblyProgram *program)
{
    uint64_t offset = 0;
    while (offset < length()) {
        const uint8_t *section = FindNextSection(uint32_t(offset));
        if (!section)
            break;
        const uint32_t raw = SectionRawOffset(section);
        if (!EmitLiteralBytes(program, *this, offset, raw, LiteralForm::kByteByByte))
            return false;
        const uint64_t end = uint64_t(raw) + SectionRawSize(section);
        if (!ParseFileRegion(section, raw, uint32_t(end), program))
            return false;
        offset = end;
    }
    return true;
}

// References is handed to EmitCodeRegion, which decides per offset through At whether a reference
// starts there and emits it through Emit.
bool DisassemblerWin32::ParseFileRegion(const uint8_t *, uint32_t start, uint32_t end,
                                        AssemblyProgram *program)
{
    // The relocation table's marker, absolute references and branches, met in RVA order. An
    // empty table's marker stands before whatever lies at its RVA.
    struct References
    {
        const DisassemblerWin32 &image;
        // RVA of file offset start; RvaAt adds the distance from start.
        uint32_t startRva;
        uint32_t start;
        std::vector<uint32_t>::const_iterator abs;
        std::vector<uint32_t>::const_iterator rel;
        // Stays false after a non-empty table's marker, whose bytes are then covered and not met
        // again.
        bool relocsEmitted;

        uint32_t RvaAt(uint64_t at) const { return startRva + uint32_t(at - start); }
        bool IsAbs(uint32_t rva) const
        {
            return abs != image.m_abs32Locations.cend() && *abs == rva;
        }
        bool IsRel(uint32_t rva) const
        {
            return rel != image.m_rel32Locations.cend() && *rel == rva;
        }
        CodeAt At(uint64_t at)
        {
            const uint32_t rva = RvaAt(at);
            if (rva == image.m_baseRelocationTable.rva && !relocsEmitted)
                return CodeAt::kReference;
            // The cursors only move forward, so At must see non-decreasing offsets.
            while (abs != image.m_abs32Locations.cend() && *abs < rva)
                ++abs;
            while (rel != image.m_rel32Locations.cend() && *rel < rva)
                ++rel;
            return IsAbs(rva) || IsRel(rva) ? CodeAt::kReference : CodeAt::kLiteral;
        }
        bool Emit(AssemblyProgram *program, uint64_t at, uint64_t *covered)
        {
            const uint32_t rva = RvaAt(at);
            if (rva == image.m_baseRelocationTable.rva && !relocsEmitted) {
                // An empty table covers no bytes, so relocsEmitted must be set for the same RVA to
                // reach whatever lies there on the next call.
                relocsEmitted = image.m_baseRelocationTable.size == 0;
                *covered = image.m_baseRelocationTable.size;
                return program->EmitPeRelocs();
            }
            *covered = 4;
            // A reference that is not absolute is taken as a rel32 field.
            if (!IsAbs(rva))
                return EmitRel32Field(program, image, at, rva);
            if (at + 4 > image.length())
                return false;
            // The stored absolute value minus the image base, in 32 bits, is the label's RVA:
            // 0x00401234 with base 0x00400000 gives 0x1234.
            Label *label = program->FindOrMakeAbs32Label(Read32(image.PointerAt(at))
                                                         - uint32_t(image.m_imageBase));
            return label && program->EmitAbs32(label);
        }
    };
    const uint32_t startRva = FileOffsetToRVA(start);
    References references {
        *this, startRva, start, m_abs32Locations.cbegin(), m_rel32Locations.cbegin(), false};
    return EmitCodeRegion(program, *this, startRva, start, end, LiteralForm::kByteByByte,
                          &references);
}

} // namespace quorpatch
