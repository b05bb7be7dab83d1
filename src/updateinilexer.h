// update.ini as QSettings' INI reader cuts it into lines: what is a section, an entry or a key
// here is what QSettings makes of the same bytes, including its rare forms (a quoted value or an
// escaped line end carried over line ends, a ';' that ends a line, the BOM read into the first
// key). The text is cut into runs of whole lines, so that the parts put together again are the
// bytes as they were.
#ifndef UPDATEINILEXER_H
#define UPDATEINILEXER_H

#include <QByteArray>
#include <QString>
#include <QVector>

namespace UpdateIniLexer {

extern const QByteArray utf8Bom;

enum class Kind { Filler, Header, Entry, Other };

// A run of whole lines of the text: blank lines and comments (Filler), or the lines of one
// logical line with what follows it on its last line.
struct Segment
{
    int begin = 0;
    int end = 0;
    Kind kind = Kind::Filler;
    // The section a header opens, or the one an entry lies in; general: the top level.
    bool general = true;
    QString section;
    // Entries: the key QSettings files the value under ("group/key").
    QString key;
    // The first key, which QSettings reads with the BOM in front of its name.
    bool joinsBom = false;
};

struct Lines
{
    QByteArray text;
    QByteArray bom;
    QVector<Segment> segments; // they cover text after the BOM, in order

    QByteArray bytesOf(int segment) const;
};

Lines parse(const QByteArray &text);

// text with a ']' closing every section line that has none. QSettings searches the rest of the
// data for one, for each such line; it reads the closed text the same.
QByteArray withClosedSections(const QByteArray &text);

bool isLineEnd(char c);
bool endsWithLineEnd(const QByteArray &text);
// The length of the line end just before pos; 0 when there is none.
int lineEndBefore(const QByteArray &text, int pos);
// The text's own line end, for lines added to it.
QByteArray lineEndOf(const QByteArray &text);
// bytes is content followed by at most one line end.
bool isLineOf(const QByteArray &bytes, const QByteArray &content);

} // namespace UpdateIniLexer

#endif // UPDATEINILEXER_H
