/*
 * Reads a 32- or 64-bit x86 Mach-O header and walks its load commands. It records each segment's
 * address and file range and each code section, then rebases all addresses so the lowest segment
 * starts at RVA 0. Disassemble requires a ParseHeader that ended in MarkGood. It scans every code
 * section for rel32 fields whose target falls in a segment and sorts their RVAs into
 * m_rel32Locations. It then walks the file in offset order, emitting literal bytes between code
 * sections and code regions in which those fields become references. ParseHeader fills m_segments,
 * m_codeSections and m_imageLength; Disassemble and ParseFile read them.
 */
#include "disassemblermacho.h"

#include <algorithm>
#include <new>

#include "assemblyprogram.h"
#include "coderegion.h"
#include "logmessage.h"

namespace quorpatch {

namespace {

const uint32_t MH_MAGIC = 0xFEEDFACE;
const uint32_t MH_MAGIC_64 = 0xFEEDFACF;
const uint32_t CPU_TYPE_X86 = 7;
const uint32_t CPU_TYPE_X86_64 = 0x01000007;
const uint32_t LC_SEGMENT = 1;
const uint32_t LC_SEGMENT_64 = 25;
// Fixed sizes of the 32- and 64-bit segment and section records; a segment command's section
// records follow directly after its segment record.
const size_t kSegment32Size = 56;
const size_t kSection32Size = 68;
const size_t kSegment64Size = 72;
const size_t kSection64Size = 80;

// Pure instructions of the regular section type.
bool IsCodeSection(uint32_t flags)
{
    // The low byte (section type) must be 0 and the top flag bit set: 0x80000400 masks to
    // 0x80000000 and counts as code, while 0x80000001 masks to 0x80000001 and does not.
    return (flags & 0x800000FF) == 0x80000000;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const void *start, size_t length)
    : Disassembler(start, length)
    , m_type(EXE_UNKNOWN)
    , m_imageLength(0)
    , m_is64(false)
{ }

DisassemblerMacho::~DisassemblerMacho() = default;

// On a value above UINT32_MAX the image is marked bad and *narrowed is left untouched.
bool DisassemblerMacho::Narrow(uint64_t value, uint32_t *narrowed)
{
    if (value > UINT32_MAX)
        return MarkBad("overflow");
    *narrowed = uint32_t(value);
    return true;
}

bool DisassemblerMacho::ParseHeader()
{
    // All parsed state is reset first, so a second call does not mix in the previous image's
    // segments.
    m_imageLength = 0;
    m_segments.clear();
    m_codeSections.clear();
    // 32 bytes covers the larger 64-bit header; the 32-bit header is 28.
    if (length() < 32)
        return MarkBad("Too small");
    const uint32_t magic = Read32(start());
    const uint32_t cpuType = Read32(start() + 4);
    if (magic == MH_MAGIC_64) {
        if (cpuType != CPU_TYPE_X86_64)
            return MarkBad("unsupported cpu type");
        m_is64 = true;
        m_type = MACHO_X64;
    } else if (magic == MH_MAGIC) {
        if (cpuType != CPU_TYPE_X86)
            return MarkBad("unsupported cpu type");
        m_is64 = false;
        m_type = MACHO_X86;
    } else {
        return MarkBad("Unknown magic type");
    }
    const uint32_t fileType = Read32(start() + 12);
    // Only these four file types go on to load-command parsing.
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return MarkBad("Unsupported filetype in header");

    try {
        const uint32_t commandCount = Read32(start() + 16);
        // Load commands start right after the header, which is 4 bytes longer in 64-bit images.
        size_t at = m_is64 ? 32 : 28;
        for (uint32_t i = 0; i < commandCount; ++i) {
            // at never exceeds length(), because each step adds a size already checked to fit in
            // what remains, so this subtraction cannot wrap.
            if (length() - at < 8)
                return MarkBad("file to small in load commands");
            const uint8_t *command = PointerAt(at);
            const uint32_t type = Read32(command);
            const uint32_t size = Read32(command + 4);
            if (size > length() - at)
                return MarkBad("file to small in load commands");
            // A size below the command's own fields would read the same bytes again.
            if (size < 8)
                return MarkBad("bad load command size");
            if (type == LC_SEGMENT && !ParseSegment32(command, size))
                return false;
            if (type == LC_SEGMENT_64 && !ParseSegment64(command, size))
                return false;
            // Example: a command of size 0x48 at offset 32 moves at to 0x68; types other than the
            // two segment commands are skipped by their size alone.
            at += size;
        }
    } catch (const std::bad_alloc &) {
        return MarkBad("out of memory");
    }

    // Rebasing: segments at 0x100000000 and 0x100001000 become 0 and 0x1000. Each end must then
    // fit in 32 bits because RVAs are uint32_t.
    if (!m_segments.empty()) {
        uint64_t lowest = m_segments.front().vmAddress;
        for (const Segment &s : m_segments)
            lowest = std::min(lowest, s.vmAddress);
        for (Segment &s : m_segments) {
            s.vmAddress -= lowest;
            if (s.vmAddress + s.vmSize > UINT32_MAX)
                return MarkBad("overflow");
        }
        // Each code section was checked to start at or above its own segment's address, so it is
        // at or above lowest and this cannot wrap.
        for (CodeSection &c : m_codeSections)
            c.address -= lowest;
    }
    if (m_codeSections.empty())
        return MarkBad("Resource-only executables are not yet supported");
    // ParseFile walks sections by file offset; a stable sort keeps load-command order among equal
    // offsets.
    std::stable_sort(
        m_codeSections.begin(), m_codeSections.end(),
        [](const CodeSection &a, const CodeSection &b) { return a.fileOffset < b.fileOffset; });
    // m_imageLength is the farthest segment file end, fileOffset + fileSize, seen in any segment
    // command.
    ClampLength(m_imageLength);
    // Segments hold their sections in their address ranges, not necessarily in their file
    // ranges; code is read from the file, so it has to lie inside the image.
    for (const CodeSection &c : m_codeSections) {
        if (uint64_t(c.fileOffset) + c.size > length())
            return MarkBad("section outside image");
    }
    return MarkGood();
}

bool DisassemblerMacho::ParseSegment32(const uint8_t *command, uint32_t commandSize)
{
    if (m_is64)
        return MarkBad("LC_SEGMENT not supported");
    if (commandSize < kSegment32Size)
        return MarkBad("bad LC_SEGMENT");
    Segment segment;
    // vmaddr, vmsize, fileoff and filesize sit at fixed offsets in the 32-bit segment record.
    segment.vmAddress = Read32(command + 24);
    segment.vmSize = Read32(command + 28);
    segment.fileOffset = Read32(command + 32);
    segment.fileSize = Read32(command + 36);
    const uint32_t sectionCount = Read32(command + 48);
    m_segments.push_back(segment);
    const uint64_t fileEnd = uint64_t(segment.fileOffset) + segment.fileSize;
    m_imageLength = uint32_t(std::max<uint64_t>(m_imageLength, fileEnd));
    if (fileEnd > length())
        return MarkBad("segment too large");
    // Computed in 64 bits so that a huge sectionCount cannot wrap the product and pass the check.
    if (commandSize < kSegment32Size + uint64_t(sectionCount) * kSection32Size)
        return MarkBad("sections too small");
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint8_t *section = command + kSegment32Size + size_t(i) * kSection32Size;
        // The flags word is at offset 56 of each 32-bit section record.
        if (!IsCodeSection(Read32(section + 56)))
            continue;
        CodeSection code;
        code.address = Read32(section + 32);
        code.size = Read32(section + 36);
        code.fileOffset = Read32(section + 40);
        // The section's address range must lie inside the segment's address range.
        if (code.address < segment.vmAddress
            || code.address + code.size - segment.vmAddress > segment.vmSize)
            return MarkBad("section larger than segment");
        m_codeSections.push_back(code);
    }
    return true;
}

bool DisassemblerMacho::ParseSegment64(const uint8_t *command, uint32_t commandSize)
{
    if (!m_is64)
        return MarkBad("LC_SEGMENT_64 not supported");
    if (commandSize < kSegment64Size)
        return MarkBad("bad LC_SEGMENT_64");
    const uint32_t sectionCount = Read32(command + 64);
    // Unlike the 32-bit path, a 64-bit segment with no sections is dropped: it adds no segment,
    // does not extend m_imageLength, and its addresses are not valid RVAs.
    if (sectionCount == 0)
        return true;
    Segment segment;
    // vmAddress stays 64-bit until ParseHeader rebases it; sizes and offsets must already fit in
    // 32 bits.
    segment.vmAddress = Read64(command + 24);
    if (!Narrow(Read64(command + 32), &segment.vmSize)
        || !Narrow(Read64(command + 40), &segment.fileOffset)
        || !Narrow(Read64(command + 48), &segment.fileSize))
        return false;
    m_segments.push_back(segment);
    const uint64_t fileEnd = uint64_t(segment.fileOffset) + segment.fileSize;
    m_imageLength = uint32_t(std::max<uint64_t>(m_imageLength, fileEnd));
    if (fileEnd > length())
        return MarkBad("segment too large");
    if (commandSize < kSegment64Size + uint64_t(sectionCount) * kSection64Size)
        return MarkBad("sections too small");
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint8_t *section = command + kSegment64Size + size_t(i) * kSection64Size;
        if (!IsCodeSection(Read32(section + 64)))
            continue;
        CodeSection code;
        code.address = Read64(section + 32);
        if (!Narrow(Read64(section + 40), &code.size))
            return false;
        // The section's file offset is a 32-bit field even in 64-bit records.
        code.fileOffset = Read32(section + 48);
        // address - vmAddress is taken only after address >= vmAddress is known, so the check
        // itself cannot wrap.
        if (code.address < segment.vmAddress
            || code.address - segment.vmAddress + code.size > segment.vmSize)
            return MarkBad("section larger than segment");
        m_codeSections.push_back(code);
    }
    return true;
}

// Example: a segment with vm 0x1000, size 0x2000, file offset 0x400 and file size 0x800 maps RVA
// 0x1100 to 0x500. RVA 0x1900 gives a delta of 0x900 past the file bytes, so UINT32_MAX is
// returned.
uint32_t DisassemblerMacho::RVAToFileOffset(uint32_t rva) const
{
    for (const Segment &s : m_segments) {
        if (s.vmAddress <= rva && rva - s.vmAddress < s.vmSize) {
            const uint64_t delta = rva - s.vmAddress;
            return delta < s.fileSize ? uint32_t(s.fileOffset + delta) : UINT32_MAX;
        }
    }
    QP_LOG(LogLevel_WARNING) << "RVAToFileOffset reached invalid point";
    return UINT32_MAX;
}

const uint8_t *DisassemblerMacho::RVAToPointer(uint32_t rva) const
{
    const uint32_t offset = RVAToFileOffset(rva);
    // Null both for unmapped RVAs and for offsets at or past the image length.
    return offset == UINT32_MAX || offset >= length() ? nullptr : PointerAt(offset);
}

const DisassemblerMacho::Segment *DisassemblerMacho::SegmentAtFileOffset(uint64_t offset) const
{
    for (const Segment &s : m_segments) {
        if (s.fileOffset <= offset && offset - s.fileOffset < s.fileSize)
            return &s;
    }
    return nullptr;
}

uint32_t DisassemblerMacho::FileOffsetToRVA(uint32_t offset) const
{
    return FileOffsetToRVAOrZero(offset);
}

uint32_t DisassemblerMacho::FileOffsetToRVAOrZero(uint64_t offset) const
{
    const Segment *s = SegmentAtFileOffset(offset);
    // Returns 0 when no segment's file range holds the offset.
    return s ? uint32_t(offset - s->fileOffset + s->vmAddress) : 0;
}

bool DisassemblerMacho::IsRVAInSegment(uint32_t rva) const
{
    for (const Segment &s : m_segments) {
        if (s.vmAddress <= rva && rva - s.vmAddress < s.vmSize)
            return true;
    }
    return false;
}

bool DisassemblerMacho::Disassemble(AssemblyProgram *program)
{
    if (!good())
        return false;
    try {
        // The image base is 0 because ParseHeader already rebased every address.
        program->setImageBase(0);
        m_rel32Locations.clear();
        for (const CodeSection &section : m_codeSections) {
            if (!ParseRel32Locations(section))
                return false;
        }
        // Sorted so the Branches cursor in ParseCodeRegion can only move forward.
        std::sort(m_rel32Locations.begin(), m_rel32Locations.end());
        if (!ParseFile(program))
            return false;
        program->AssignIndexesInOrder();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool DisassemblerMacho::ParseRel32Locations(const CodeSection &section)
{
    const uint8_t *sectionStart = PointerAt(section.fileOffset);
    const uint8_t *sectionEnd = sectionStart + section.size;
    const uint32_t base = FileOffsetToRVAOrZero(section.fileOffset);
    const uint8_t *p = sectionStart;
    while (p < sectionEnd) {
        const uint8_t *field;
        const Rel32Form form = FindX86Rel32(p, sectionEnd, true, &field);
        // Memory-operand forms are accepted only in 64-bit images.
        if (form == kDirectRel32 || (form == kMemoryRel32 && m_is64)) {
            const uint32_t rva = base + uint32_t(field - sectionStart);
            // The target is measured from the field's end. Example: a field at RVA 0x1010 holding
            // 0x20 targets 0x1034, and a negative displacement wraps modulo 2^32 to a target
            // behind it.
            if (IsRVAInSegment(rva + Read32(field) + 4)) {
                m_rel32Locations.push_back(rva);
                // An accepted field's 4 bytes are skipped so that no match can start inside them.
                p = field + 4;
                continue;
            }
        }
        // Otherwise the scan moves forward one byte.
        ++p;
    }
    return true;
}

bool DisassemblerMacho::ParseFile(AssemblyProgram *program)
{
    uint64_t offset = 0;
    // Sections are taken in file order, each once: an empty section would otherwise be the next
    // one again and again.
    size_t index = 0;
    while (true) {
        // Sections that start before the current offset overlap one already emitted and are passed
        // over.
        while (index < m_codeSections.size() && m_codeSections[index].fileOffset < offset)
            ++index;
        if (index == m_codeSections.size())
            return EmitLiteralBytes(program, *this, offset, m_imageLength,
                                    LiteralForm::kByteByByte);
        const CodeSection &next = m_codeSections[index++];
        if (!EmitLiteralBytes(program, *this, offset, next.fileOffset, LiteralForm::kByteByByte))
            return false;
        const uint64_t end = uint64_t(next.fileOffset) + next.size;
        if (!ParseCodeRegion(program, next.fileOffset, end))
            return false;
        offset = end;
        // Once code reaches the image end, no trailing literal run is emitted.
        if (offset >= m_imageLength)
            return true;
    }
}

bool DisassemblerMacho::ParseCodeRegion(AssemblyProgram *program, uint64_t from, uint64_t to)
{
    // Branches found by the scan, met in RVA order.
    struct Branches
    {
        const DisassemblerMacho &image;
        uint32_t origin;
        uint64_t from;
        std::vector<uint32_t>::const_iterator cursor;

        // Maps a file offset inside the region to its RVA, with from taken as origin.
        uint32_t RvaAt(uint64_t at) const { return origin + uint32_t(at - from); }
        CodeAt At(uint64_t at)
        {
            const uint32_t rva = RvaAt(at);
            // The cursor only moves forward, so At has to be asked about rising offsets; a lower
            // RVA after a higher one would be reported as literal.
            while (cursor != image.m_rel32Locations.cend() && *cursor < rva)
                ++cursor;
            return cursor != image.m_rel32Locations.cend() && *cursor == rva ? CodeAt::kReference
                                                                             : CodeAt::kLiteral;
        }
        bool Emit(AssemblyProgram *program, uint64_t at, uint64_t *covered)
        {
            *covered = 4;
            return EmitRel32Field(program, image, at, RvaAt(at));
        }
    };
    // The region's RVA comes from the segment holding from, or is 0 if no segment's file range
    // holds it.
    const uint32_t origin = FileOffsetToRVAOrZero(from);
    Branches branches {*this, origin, from, m_rel32Locations.cbegin()};
    return EmitCodeRegion(program, *this, origin, from, to, LiteralForm::kByteByByte, &branches);
}

} // namespace quorpatch
