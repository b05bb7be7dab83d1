#include "updateinisplice.h"

#include "updateinilexer.h"

#include <QStringList>
#include <QVector>

using namespace UpdateIniLexer;

namespace UpdateIniSplice {

const char *const recordKeys[4] = {"version", "dir", "qvxdir", "type"};

namespace {

bool isRecordKey(const QString &key)
{
    for (const char *name : recordKeys)
        if (key == QLatin1String("current/") + QLatin1String(name))
            return true;
    return false;
}

bool isRecordSection(const Segment &segment)
{
    return !segment.general && segment.section == QLatin1String("current");
}

// A record key set anywhere would override or shadow ours, whichever section QSettings reads
// last; so it is part of the record. Other keys of the group are the user's.
bool isRecordEntry(const Segment &segment)
{
    return segment.kind == Kind::Entry && isRecordKey(segment.key);
}

// The groups step two reads from its own copy.
bool isSettingsName(const QString &name)
{
    return name == QLatin1String("update") || name == QLatin1String("Channel")
        || name.startsWith(QLatin1String("update/")) || name.startsWith(QLatin1String("Channel/"));
}

void endLine(QByteArray *text, int floor, const QByteArray &lineEnd)
{
    if (text->size() > floor && !endsWithLineEnd(*text))
        *text += lineEnd;
}

// Where a record put in front goes: just after the BOM, or after the first key's line when
// QSettings reads the BOM as part of that key's name, so that the name stays as it is read.
int frontOf(const Lines &lines)
{
    if (!lines.segments.isEmpty() && lines.segments.first().joinsBom)
        return lines.segments.first().end;
    return lines.bom.size();
}

// A header and the record's entries just as a record write adds them, from segment from on.
bool isAddedRecordAt(const Lines &lines, int from)
{
    if (from < 0 || from + 4 >= lines.segments.size()
        || !isLineOf(lines.bytesOf(from), "[current]"))
        return false;
    const char *const order[] = {"dir", "qvxdir", "type", "version"};
    for (int i = 0; i < 4; ++i) {
        const Segment &entry = lines.segments.at(from + 1 + i);
        if (!isRecordEntry(entry)
            || entry.key != QLatin1String("current/") + QLatin1String(order[i])
            || !lines.text.mid(entry.begin).startsWith(QByteArray(order[i]) + '='))
            return false;
    }
    return true;
}

enum class Added { None, Front, End };

// The lines a record write added: segments [first, last), the bytes [from, to). At the end they
// take the line end added before them along (the text's last line then has none).
struct AddedLines
{
    Added form = Added::None;
    int first = 0;
    int last = 0;
    int from = 0;
    int to = 0;

    bool holds(int segment) const { return segment >= first && segment < last; }
};

AddedLines addedLines(const Lines &lines)
{
    const QVector<Segment> &segments = lines.segments;
    AddedLines added;
    const int front = frontOf(lines);
    int first = 0;
    while (first < segments.size() && segments.at(first).begin < front)
        ++first;
    if (first < segments.size() && segments.at(first).begin == front
        && isAddedRecordAt(lines, first) && first + 5 < segments.size()
        && isLineOf(lines.bytesOf(first + 5), "[General]")) {
        added = {Added::Front, first, first + 6, front, segments.at(first + 5).end};
        return added;
    }
    const int last = segments.size() - 5;
    if (isAddedRecordAt(lines, last) && segments.constLast().end == lines.text.size()) {
        int from = segments.at(last).begin;
        if (!endsWithLineEnd(lines.text))
            from -= lineEndBefore(lines.text, from);
        added = {Added::End, last, segments.size(), from, lines.text.size()};
    }
    return added;
}

// The segments the drop keeps: none of the added lines, no record entry, and no header of the
// record's group that held nothing of the user's but blank lines and comments.
QVector<bool> keptByDrop(const Lines &lines, const AddedLines &added)
{
    const QVector<Segment> &segments = lines.segments;
    QVector<bool> keep(segments.size(), true);
    int header = -1;
    bool record = false;
    bool other = false;
    const auto close = [&] {
        if (header >= 0 && record && !other)
            keep[header] = false;
    };
    for (int i = 0; i < segments.size(); ++i) {
        if (added.holds(i)) {
            keep[i] = false;
            continue;
        }
        const Segment &segment = segments.at(i);
        if (segment.kind == Kind::Header) {
            close();
            header = isRecordSection(segment) ? i : -1;
            record = other = false;
        } else if (isRecordEntry(segment)) {
            keep[i] = false;
            record = true;
        } else if (segment.kind != Kind::Filler) {
            other = true;
        }
    }
    close();
    return keep;
}

// The kept segments put together again; a segment in front of lines added at the end loses the
// line end they brought.
QByteArray render(const Lines &lines, const QVector<bool> &keep, const AddedLines &added)
{
    QByteArray out = lines.bom;
    out.reserve(lines.text.size());
    const int limit = added.form == Added::End ? added.from : lines.text.size();
    for (int i = 0; i < lines.segments.size(); ++i) {
        const Segment &segment = lines.segments.at(i);
        if (keep.at(i) && segment.begin < limit)
            out += lines.text.mid(segment.begin, qMin(segment.end, limit) - segment.begin);
    }
    return out;
}

struct Dropped
{
    QByteArray text;
    bool changed = false;
    bool onlyRecord = false;
};

Dropped dropOf(const Lines &lines)
{
    const AddedLines added = addedLines(lines);
    const QVector<bool> keep = keptByDrop(lines, added);
    Dropped dropped;
    dropped.text = render(lines, keep, added);
    dropped.changed = keep.contains(false);
    dropped.onlyRecord = added.form == Added::End && added.from == 0 && !lines.text.isEmpty();
    return dropped;
}

// A text the record is put into, once it is known where.
struct Placed
{
    QByteArray text;
    bool onlyRecord = false;
};

// True when QSettings reads the record keys of candidate from the lines at [at, at + length)
// and from nowhere else, and the drop takes candidate back to dropped.
bool holds(const QByteArray &candidate, int at, int length, const QByteArray &dropped,
           Placed *placed)
{
    const Lines lines = parse(candidate);
    QStringList found;
    for (const Segment &segment : lines.segments) {
        const bool inside = segment.begin >= at && segment.end <= at + length;
        const bool record = isRecordEntry(segment);
        if (record != inside || (inside && found.contains(segment.key)))
            return false;
        if (record)
            found << segment.key;
    }
    if (found.size() != int(sizeof(recordKeys) / sizeof(recordKeys[0])))
        return false;
    const Dropped again = dropOf(lines);
    if (again.text != dropped)
        return false;
    placed->text = candidate;
    placed->onlyRecord = again.onlyRecord;
    return true;
}

// text, which holds no record, with record added where QSettings reads it: at the end, or in
// front for a file whose end QSettings reads as one line with what is added. The drop takes
// exactly these lines away again: a file that did not end with a line end gets one before the
// record and none after it.
bool addRecord(const QByteArray &text, const QByteArray &lineEnd, const Record &record,
               Placed *placed)
{
    const Lines lines = parse(text);
    const QByteArray entries = recordLines(record, lineEnd);
    QByteArray out = text;
    QByteArray atEnd = entries;
    if (text.size() > lines.bom.size() && !endsWithLineEnd(text)) {
        out += lineEnd;
        atEnd.chop(lineEnd.size());
    }
    out += "[current]" + lineEnd;
    int at = out.size();
    out += atEnd;
    // A last line that QSettings carries on (an escaped line end, a lone '\') would take the
    // added header into it.
    if (holds(out, at, atEnd.size(), text, placed))
        return true;
    const int front = frontOf(lines);
    if (front > lines.bom.size() && !isLineEnd(text.at(front - 1)))
        return false;
    out = text.left(front) + "[current]" + lineEnd;
    at = out.size();
    out += entries + "[General]" + lineEnd + text.mid(front);
    return holds(out, at, entries.size(), text, placed);
}

// A record left in a group of its own (by an earlier writer, or by hand) is replaced where it
// stands, in the first group that holds record keys.
bool replaceInPlace(const Lines &lines, const AddedLines &added, const QVector<bool> &keep,
                    const QByteArray &dropped, const QByteArray &entries, const QByteArray &lineEnd,
                    Placed *placed)
{
    const QVector<Segment> &segments = lines.segments;
    int place = -1;
    for (int i = 0; i < segments.size() && place < 0; ++i) {
        if (added.holds(i) || segments.at(i).kind != Kind::Header
            || !isRecordSection(segments.at(i)))
            continue;
        for (int j = i + 1; j < segments.size() && !added.holds(j); ++j) {
            if (segments.at(j).kind == Kind::Header)
                break;
            if (isRecordEntry(segments.at(j))) {
                place = i;
                break;
            }
        }
    }
    if (place < 0)
        return false;
    QVector<bool> shown = keep;
    shown[place] = true;
    QByteArray out = lines.bom;
    int at = -1;
    const int limit = added.form == Added::End ? added.from : lines.text.size();
    for (int i = 0; i < segments.size(); ++i) {
        const Segment &segment = segments.at(i);
        if (!shown.at(i) || segment.begin >= limit)
            continue;
        out += lines.text.mid(segment.begin, qMin(segment.end, limit) - segment.begin);
        if (i == place) {
            endLine(&out, 0, lineEnd);
            at = out.size();
            out += entries;
        }
    }
    return holds(out, at, entries.size(), dropped, placed);
}

} // namespace

QByteArray escapedValue(const QString &value)
{
    QString text = value;
    if (text.contains(QChar(0)))
        text = QStringLiteral("@String(") + text + QLatin1Char(')');
    else if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));

    QByteArray result;
    bool needsQuotes = false;
    // After a \x escape a hex digit would be read as part of it.
    bool escapeNextIfHexDigit = false;
    for (const QChar c : qAsConst(text)) {
        const ushort ch = c.unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        if (escapeNextIfHexDigit
            && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
            result += "\\x" + QByteArray::number(ch, 16);
            continue;
        }
        escapeNextIfHexDigit = false;
        switch (ch) {
        case '\0':
            result += "\\0";
            escapeNextIfHexDigit = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += char(ch);
            break;
        default:
            if (ch <= 0x1f || ch >= 0x7f) {
                result += "\\x" + QByteArray::number(ch, 16);
                escapeNextIfHexDigit = true;
            } else {
                result += char(ch);
            }
        }
    }
    if (needsQuotes || (!result.isEmpty() && (result.startsWith(' ') || result.endsWith(' '))))
        result = '"' + result + '"';
    return result;
}

QByteArray recordLines(const Record &record, const QByteArray &lineEnd)
{
    return "dir=" + escapedValue(record.dir) + lineEnd + "qvxdir=" + escapedValue(record.qvxdir)
        + lineEnd + "type=" + escapedValue(record.type) + lineEnd
        + "version=" + escapedValue(QString::number(record.version)) + lineEnd;
}

bool withRecord(const QByteArray &text, bool exists, const Record &record, QByteArray *result)
{
    const Lines lines = parse(text);
    const QByteArray lineEnd = lineEndOf(text);
    const QByteArray entries = recordLines(record, lineEnd);
    const AddedLines added = addedLines(lines);
    const QVector<bool> keep = keptByDrop(lines, added);
    const QByteArray dropped = render(lines, keep, added);
    Placed placed;
    if (!replaceInPlace(lines, added, keep, dropped, entries, lineEnd, &placed)
        && !addRecord(dropped, lineEnd, record, &placed))
        return false;
    // The drop removes a file that is nothing but the record; a file of the user's that would
    // read so (an empty one) gets its record in front instead, which the drop takes away too.
    const bool ours = added.form == Added::End && added.from == 0 && !text.isEmpty();
    if (exists && !ours && placed.onlyRecord) {
        const QByteArray front = "[current]" + lineEnd;
        if (!holds(front + entries + "[General]" + lineEnd, front.size(), entries.size(), dropped,
                   &placed))
            return false;
    }
    *result = placed.text;
    return true;
}

QByteArray withoutRecord(const QByteArray &text, bool *changed, bool *onlyRecord)
{
    const Dropped dropped = dropOf(parse(text));
    *changed = dropped.changed;
    if (onlyRecord)
        *onlyRecord = dropped.onlyRecord;
    return dropped.text;
}

bool stagedCopy(const QByteArray &source, const Record &record, QByteArray *result)
{
    const Lines lines = parse(source);
    const QByteArray lineEnd = lineEndOf(source);
    QByteArray out = lines.bom;
    // Keys of these groups written at the top level stay at the top level, ahead of any group.
    // Right after the BOM the first of them would be read with the BOM in its name.
    bool top = false;
    for (int i = 0; i < lines.segments.size(); ++i) {
        const Segment &segment = lines.segments.at(i);
        if (segment.kind == Kind::Entry && segment.general && isSettingsName(segment.key)) {
            if (!top && !lines.bom.isEmpty())
                out += lineEnd;
            top = true;
            out += lines.bytesOf(i);
            endLine(&out, lines.bom.size(), lineEnd);
        }
    }
    bool copying = false;
    for (int i = 0; i < lines.segments.size(); ++i) {
        const Segment &segment = lines.segments.at(i);
        if (segment.kind == Kind::Header)
            copying = !segment.general && isSettingsName(segment.section);
        if (copying)
            out += lines.bytesOf(i);
    }
    Placed placed;
    if (!addRecord(out, lineEnd, record, &placed))
        return false;
    *result = placed.text;
    return true;
}

} // namespace UpdateIniSplice
