/*
 * Splits INI bytes the way QSettings' reader does, without going through QSettings.
 * nextLogicalLine finds each logical line. parse turns those lines into segments tagged header,
 * entry (with its decoded full key) or other. It adds filler segments for skipped comments and
 * blanks, so the segments in order hold every byte after any BOM. withClosedSections and the
 * line-end helpers serve code that writes new bytes.
 */
#include "updateinilexer.h"

#include <cstring>

namespace UpdateIniLexer {

const QByteArray utf8Bom("\xef\xbb\xbf");

namespace {

// The two classes of characters QSettings' INI reader tells apart.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that can end, carry or split a line; all other bytes are passed over.
bool isSpecial(char c)
{
    return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}

// Offsets into the data: the line runs from start for length bytes, stopping before its line end
// or ';'. equals is the offset of its first '=' outside quotes, or -1.
struct LogicalLine
{
    int start = 0;
    int length = 0;
    int equals = -1;
};

// The next line as QSettings reads it from pos on: comments and blank lines are skipped, a
// quoted part or an escaped line end carries it over line ends, and a ';' outside quotes ends
// it. False at the end of data.
bool nextLogicalLine(const QByteArray &data, int *pos, LogicalLine *line)
{
    const int size = data.size();
    bool inQuotes = false;
    int equals = -1;
    int start = *pos;
    while (start < size && isSpace(data.at(start)))
        ++start;
    int i = start;
    while (i < size) {
        const char ch = data.at(i++);
        if (!isSpecial(ch))
            continue;
        if (ch == '=') {
            if (!inQuotes && equals == -1)
                equals = i - 1;
        } else if (isLineEnd(ch)) {
            // A line end as the first byte is a blank line: start moves past it instead of ending
            // an empty line.
            if (i == start + 1) {
                ++start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            // The escaped byte is taken along, so an escaped line end does not end the line; a
            // CRLF or LFCR pair after it counts as one end.
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n'))
                        ++i;
                }
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (i == start + 1) { // ';' opening a comment
            while (i < size && !isLineEnd(data.at(i)))
                ++i;
            while (i < size && isSpace(data.at(i)))
                ++i;
            start = i;
        } else if (!inQuotes) {
            --i;
            break;
        }
    }
    *pos = i;
    line->start = start;
    line->length = i - start;
    line->equals = equals;
    return line->length > 0;
}

// A key or section name as QSettings decodes it: '\' is '/', %XX and %UXXXX are characters.
QString unescapedKey(const QByteArray &key, int from, int to)
{
    QString result;
    int i = from;
    while (i < to) {
        int ch = uchar(key.at(i));
        if (ch == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        // A '%' as the last byte stays as it is. Every other byte becomes the character of the
        // same code, so bytes above 127 read as Latin-1.
        if (ch != '%' || i == to - 1) {
            result += QChar(ushort(ch));
            ++i;
            continue;
        }
        // %U takes four hex digits and % takes two: "a%20b" gives "a b" and "%U0041" gives "A".
        // Too few digits left, or no hex number, keeps the '%' and reads on from the next byte.
        int digits = 2;
        int firstDigit = i + 1;
        if (key.at(i + 1) == 'U') {
            ++firstDigit;
            digits = 4;
        }
        bool ok = false;
        if (firstDigit + digits <= to)
            ch = key.mid(firstDigit, digits).toInt(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(ushort(ch & 0xffff));
        i = firstDigit + digits;
    }
    return result;
}

// Never goes below floor, so a segment never reaches into bytes an earlier segment covers.
int physicalLineBegin(const QByteArray &data, int pos, int floor)
{
    while (pos > floor && !isLineEnd(data.at(pos - 1)))
        --pos;
    return pos;
}

// Just after the line end of the line that holds the byte at last.
int physicalLineEnd(const QByteArray &data, int last)
{
    int i = last;
    while (i < data.size() && !isLineEnd(data.at(i)))
        ++i;
    if (i == data.size())
        return i;
    if (data.at(i) == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n')
        return i + 2;
    return i + 1;
}

} // namespace

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

QByteArray Lines::bytesOf(int segment) const
{
    const Segment &s = segments.at(segment);
    return text.mid(s.begin, s.end - s.begin);
}

Lines parse(const QByteArray &data)
{
    Lines parsed;
    parsed.text = data;
    // The BOM goes to bom and into no segment; covered tracks where the segments so far end.
    const int bodyStart = data.startsWith(utf8Bom) ? utf8Bom.size() : 0;
    parsed.bom = data.left(bodyStart);
    int covered = bodyStart;
    int pos = bodyStart;
    bool general = true;
    QString section;
    bool first = true;
    LogicalLine line;
    while (nextLogicalLine(data, &pos, &line)) {
        Segment segment;
        segment.begin = physicalLineBegin(data, line.start, covered);
        segment.end = physicalLineEnd(data, line.start + line.length - 1);
        // Bytes skipped since the previous line, such as comments and blanks, become a filler
        // segment.
        if (segment.begin > covered) {
            Segment filler;
            filler.begin = covered;
            filler.end = segment.begin;
            parsed.segments.append(filler);
        }
        if (data.at(line.start) == '[') {
            // Only this line is searched: a search to the end of the data for every '[' line
            // would make a file of such lines take quadratic time.
            const char *begin = data.constData() + line.start;
            const void *close = std::memchr(begin, ']', size_t(line.length));
            QByteArray name = close
                ? data.mid(line.start + 1, int(static_cast<const char *>(close) - begin) - 1)
                : data.mid(line.start + 1, line.length - 1);
            name = name.trimmed();
            // The name runs to the line's first ']' or to the line's end, trimmed. "general" in
            // any case is the top level, and "%general" is a section named "general" in the case
            // written. Any other name is decoded like a key.
            general = name.compare("general", Qt::CaseInsensitive) == 0;
            if (general)
                section.clear();
            else if (name.compare("%general", Qt::CaseInsensitive) == 0)
                section = QString::fromLatin1(name.mid(1));
            else
                section = unescapedKey(name, 0, name.size());
            segment.kind = Kind::Header;
        } else if (line.equals < 0) {
            segment.kind = Kind::Other;
        } else {
            segment.kind = Kind::Entry;
            int keyEnd = line.equals;
            // QSettings reads the top level from the file's first byte on, so a BOM with
            // nothing but blanks after it becomes part of the first key.
            int keyStart = line.start;
            if (first && general && bodyStart > 0) {
                const QByteArray gap = data.mid(bodyStart, line.start - bodyStart);
                if (gap.count(' ') + gap.count('\t') == gap.size()) {
                    keyStart = 0;
                    segment.joinsBom = true;
                }
            }
            // Blanks before '=' are not part of the key: "k  = 1" in section s gives the key
            // "s/k".
            while (keyEnd > keyStart && (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t'))
                --keyEnd;
            segment.key = (general ? QString() : section + QLatin1Char('/'))
                + unescapedKey(data, keyStart, keyEnd);
        }
        // Cleared after any line, header or not, so only the first logical line can take in the
        // BOM.
        first = false;
        segment.general = general;
        segment.section = section;
        parsed.segments.append(segment);
        covered = segment.end;
    }
    if (covered < data.size()) {
        Segment filler;
        filler.begin = covered;
        filler.end = data.size();
        parsed.segments.append(filler);
    }
    return parsed;
}

// Each logical line that starts with '[' and holds no ']' gets one at its end, before its line
// end; e.g. "[a\nk=1" becomes "[a]\nk=1". With nothing to close, the input itself is returned,
// which ReadableCopy compares against to skip making a copy.
QByteArray withClosedSections(const QByteArray &bytes)
{
    QByteArray out;
    int copied = 0;
    int pos = bytes.startsWith(utf8Bom) ? utf8Bom.size() : 0;
    LogicalLine line;
    while (nextLogicalLine(bytes, &pos, &line)) {
        if (bytes.at(line.start) != '['
            || std::memchr(bytes.constData() + line.start, ']', size_t(line.length)))
            continue;
        const int end = line.start + line.length;
        out += QByteArray::fromRawData(bytes.constData() + copied, end - copied);
        out += ']';
        copied = end;
    }
    if (copied == 0)
        return bytes;
    out += QByteArray::fromRawData(bytes.constData() + copied, bytes.size() - copied);
    return out;
}

// The first line end found, with CRLF or a lone CR kept as written, e.g. "\r\n" for "a\r\nb\n";
// text with none gives "\n".
QByteArray lineEndOf(const QByteArray &text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == '\n')
            return "\n";
        if (text.at(i) == '\r')
            return i + 1 < text.size() && text.at(i + 1) == '\n' ? "\r\n" : "\r";
    }
    return "\n";
}

bool endsWithLineEnd(const QByteArray &text)
{
    return !text.isEmpty() && isLineEnd(text.at(text.size() - 1));
}

// Width of the line end just before pos: 2 for CRLF, 1 for a lone LF or CR (an LF CR pair counts
// as 1), else 0.
int lineEndBefore(const QByteArray &text, int pos)
{
    if (pos >= 2 && text.at(pos - 2) == '\r' && text.at(pos - 1) == '\n')
        return 2;
    return pos >= 1 && isLineEnd(text.at(pos - 1)) ? 1 : 0;
}

// True when bytes is content followed by nothing or by exactly one line end of any style.
bool isLineOf(const QByteArray &bytes, const QByteArray &content)
{
    return bytes.startsWith(content)
        && (bytes.size() == content.size() || bytes.mid(content.size()) == "\n"
            || bytes.mid(content.size()) == "\r" || bytes.mid(content.size()) == "\r\n");
}

} // namespace UpdateIniLexer
