/*
 * Converts attributed text to RTF bytes and back. Reading walks the bytes once: braces push and
 * restore a state, control words change it, and plain bytes wait undecoded until the state is
 * about to change, then are decoded in the current font's code page and sent to the note text, a
 * font name or a field instruction. Character formats and paragraph alignments are gathered as
 * separate lists and cut into attribute runs at the end. Writing normalises the text and fills the
 * font and colour tables before the header goes out, because the tables stand ahead of the text.
 * Both directions share one fixed colour value for links, and the writer emits words that the
 * reader takes back to the same attributes.
 */
#include "foundation/text/RichTextFormat.h"

#include "platform/DeveloperLog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <QHash>
#include <QStringDecoder>

namespace nl::rich_text_format {

namespace {

using Rgb = std::uint32_t; // 0xrrggbb

// The colour our writer gives the system link colour, read back as that colour inside links.
constexpr Rgb writtenLinkColor = 0x0068da;

// The offset counts bytes from the start of the data given to the reader, including white space
// before the document, so it can be looked up directly in the input.
Error damaged(const QString& what, qsizetype offset) {
    return Error::cocoa(
        Error::fileReadCorruptFile,
        QStringLiteral("The RTF document is damaged: %1 at offset %2.").arg(what).arg(offset));
}

// ---- Colours as AttributedString holds them ------------------------------------------------------

QString colorName(Rgb rgb) {
    // The mask drops bits above the 24 colour bits, and the padding keeps six digits: 0x0068da
    // becomes "#0068da", not "#68da".
    return QStringLiteral("#%1").arg(rgb & 0xffffff, 6, 16, QLatin1Char('0'));
}

// Turns a colour attribute's text into 24-bit RGB for the writer's colour table: the system link
// colour, a name from the list, or a "#" form whose digit count selects the layout. Nothing is
// returned for unknown names, non-hex digits or other lengths, and the writer then leaves the
// colour out.
std::optional<Rgb> parseColor(const QString& text) {
    static const QHash<QString, Rgb> names{
        {QStringLiteral("black"), 0x000000},   {QStringLiteral("silver"), 0xc0c0c0},
        {QStringLiteral("gray"), 0x808080},    {QStringLiteral("grey"), 0x808080},
        {QStringLiteral("white"), 0xffffff},   {QStringLiteral("maroon"), 0x800000},
        {QStringLiteral("red"), 0xff0000},     {QStringLiteral("purple"), 0x800080},
        {QStringLiteral("fuchsia"), 0xff00ff}, {QStringLiteral("magenta"), 0xff00ff},
        {QStringLiteral("green"), 0x008000},   {QStringLiteral("lime"), 0x00ff00},
        {QStringLiteral("olive"), 0x808000},   {QStringLiteral("yellow"), 0xffff00},
        {QStringLiteral("navy"), 0x000080},    {QStringLiteral("blue"), 0x0000ff},
        {QStringLiteral("teal"), 0x008080},    {QStringLiteral("aqua"), 0x00ffff},
        {QStringLiteral("cyan"), 0x00ffff},
    };
    // The system colour has no fixed RGB in the attribute, so it is written as this value.
    // Reader::attributes() turns the same value back into the system colour when the run has a
    // link.
    if (text == AttributedString::systemLinkColor)
        return writtenLinkColor;
    if (!text.startsWith(QLatin1Char('#'))) {
        // Names match in any case and with white space around them, so " Red " finds 0xff0000.
        const auto found = names.constFind(text.trimmed().toLower());
        if (found == names.cend())
            return std::nullopt;
        return *found;
    }
    // "#rgb", "#rrggbb", "#aarrggbb", "#rrrgggbbb", "#rrrrggggbbbb"; alpha is dropped.
    const QStringView hex = QStringView(text).mid(1);
    for (QChar c : hex)
        if (!isxdigit(c.unicode()) || c.unicode() > 0x7f)
            return std::nullopt;
    bool ok = false;
    // Scales one component to eight bits. One digit is repeated by multiplying by 17 (f gives 15 *
    // 17 = 255), two digits are taken as they are, and longer ones keep their top eight bits:
    // 0xfff >> 4 and 0xffff >> 8 both give 0xff.
    auto component = [&](qsizetype index, qsizetype digits) -> Rgb {
        const unsigned value = hex.mid(index * digits, digits).toUInt(&ok, 16);
        return Rgb(digits == 1 ? value * 17 : value >> (4 * (digits - 2)));
    };
    qsizetype digits = 0;
    qsizetype offset = 0;
    switch (hex.size()) {
    case 3:
        digits = 1;
        break;
    case 6:
        digits = 2;
        break;
    case 8:
        digits = 2;
        // The offset counts components, not characters: starting at component 1 passes over the
        // two alpha digits, so "#80ff0000" gives red ff, green 00 and blue 00.
        offset = 1;
        break;
    case 9:
        digits = 3;
        break;
    case 12:
        digits = 4;
        break;
    // A lone "#" also ends here, since its digit count is 0.
    default:
        return std::nullopt;
    }
    const Rgb r = component(offset + 0, digits);
    const Rgb g = component(offset + 1, digits);
    const Rgb b = component(offset + 2, digits);
    return (r << 16) | (g << 8) | b;
}

// ---- Code pages ---------------------------------------------------------------------------------

// The Windows code page of a font character set; 0 for "the document's".
int codePageForCharset(int charset) {
    // The result is stored with the font and chooses the decoder for text set in it. Character set
    // 0, which the writer gives its fonts, falls to the default, so such text is decoded in the
    // document's code page.
    switch (charset) {
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 130:
        return 1361;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    case 254:
        return 437;
    case 255:
        return 850;
    default:
        return 0;
    }
}

// The decoder of a code page with the name it goes by; Windows-1252 for code pages the converters
// do not know (Latin-1 where there is no Windows-1252 either).
std::pair<QByteArray, QStringDecoder> makeDecoder(int codePage) {
    // Decoders are kept and reused for unrelated stretches of bytes. Without this flag an
    // incomplete multi-byte character at the end of one stretch would carry over into the next.
    constexpr auto flags = QStringConverter::Flag::Stateless;
    if (codePage == 65001)
        return {"UTF-8", QStringDecoder(QStringConverter::Utf8, flags)};
    // Converter libraries know the same code page under different names, so several spellings are
    // tried in turn. For 932 these are "windows-932", "cp932" and "ibm-932", then the Windows-1252
    // fallback.
    QByteArrayList names;
    if (codePage == 10000)
        names << "macintosh";
    if (codePage > 0) {
        const QByteArray number = QByteArray::number(codePage);
        names << "windows-" + number << "cp" + number << "ibm-" + number;
    }
    names << "windows-1252";
    // The first name with a working converter wins and is returned too, because Reader::decoder()
    // shares decoders by that name.
    for (const QByteArray& name : std::as_const(names)) {
        QStringDecoder decoder(name.constData(), flags);
        if (decoder.isValid())
            return {name, std::move(decoder)};
    }
    return {"ISO-8859-1", QStringDecoder(QStringConverter::Latin1, flags)};
}

// ---- Control words ------------------------------------------------------------------------------

// clang-format off
enum class Word {
    // What a control word means to the reader, with synonyms folded together. The value skipped
    // stands for the many destinations whose content is dropped, and character for the words that
    // insert one fixed character.
    fonttbl, colortbl, field, fldinst, fldrslt, upr, ud, skipped,           // destinations
    rtf, ansi, ansicpg, mac, pc, pca, deff,                                 // document
    fcharset, cpg, red, green, blue,                                        // tables
    plain, f, fs, b, i, ul, ulth, uldb, ulnone, strike, striked, cf, cb,    // characters
    super, sub, nosupersub,
    pard, ql, qr, qc, qj,                                                   // paragraphs
    u, uc, par, line, tab, cell, bin, character,                            // text
};
// clang-format on

struct WordInfo {
    // The meaning of a control word as found in the table; words that insert a character carry it
    // along, so apply() needs a single case for them.
    Word word;
    char16_t character = 0; // for Word::character
};

// The table from control word to meaning, built on the first call and shared afterwards without
// changes. Its keys are views of string literals, which live as long as the program, so a new key
// must not point into a temporary string. Lookup is case-sensitive, and words absent from the
// table have no effect unless "\*" precedes them.
const std::unordered_map<std::string_view, WordInfo>& words() {
    static const std::unordered_map<std::string_view, WordInfo> table = [] {
        // Several words map to one meaning: dashed and wavy underlines become single ones,
        // section, page and table row ends become paragraph ends, and highlight and chcbpat set
        // the background as cb does.
        std::unordered_map<std::string_view, WordInfo> t{
            {"fonttbl", {Word::fonttbl}},
            {"colortbl", {Word::colortbl}},
            {"field", {Word::field}},
            {"fldinst", {Word::fldinst}},
            {"fldrslt", {Word::fldrslt}},
            {"upr", {Word::upr}},
            {"ud", {Word::ud}},
            {"rtf", {Word::rtf}},
            {"ansi", {Word::ansi}},
            {"ansicpg", {Word::ansicpg}},
            {"mac", {Word::mac}},
            {"pc", {Word::pc}},
            {"pca", {Word::pca}},
            {"deff", {Word::deff}},
            {"fcharset", {Word::fcharset}},
            {"cpg", {Word::cpg}},
            {"red", {Word::red}},
            {"green", {Word::green}},
            {"blue", {Word::blue}},
            {"plain", {Word::plain}},
            {"f", {Word::f}},
            {"fs", {Word::fs}},
            {"b", {Word::b}},
            {"i", {Word::i}},
            {"ul", {Word::ul}},
            {"ulw", {Word::ul}},
            {"uld", {Word::ul}},
            {"uldash", {Word::ul}},
            {"uldashd", {Word::ul}},
            {"uldashdd", {Word::ul}},
            {"ulwave", {Word::ul}},
            {"ulhwave", {Word::ul}},
            {"ululdbwave", {Word::uldb}},
            {"ulldash", {Word::ul}},
            {"ulth", {Word::ulth}},
            {"ulthd", {Word::ulth}},
            {"ulthdash", {Word::ulth}},
            {"ulthdashd", {Word::ulth}},
            {"ulthdashdd", {Word::ulth}},
            {"ulthldash", {Word::ulth}},
            {"uldb", {Word::uldb}},
            {"ulnone", {Word::ulnone}},
            {"strike", {Word::strike}},
            {"striked", {Word::striked}},
            {"cf", {Word::cf}},
            {"cb", {Word::cb}},
            {"highlight", {Word::cb}},
            {"chcbpat", {Word::cb}},
            {"super", {Word::super}},
            {"sub", {Word::sub}},
            {"nosupersub", {Word::nosupersub}},
            {"pard", {Word::pard}},
            {"ql", {Word::ql}},
            {"qr", {Word::qr}},
            {"qc", {Word::qc}},
            {"qj", {Word::qj}},
            {"qd", {Word::qj}},
            {"u", {Word::u}},
            {"uc", {Word::uc}},
            {"par", {Word::par}},
            {"sect", {Word::par}},
            {"page", {Word::par}},
            {"row", {Word::par}},
            {"line", {Word::line}},
            {"tab", {Word::tab}},
            {"cell", {Word::cell}},
            {"nestcell", {Word::cell}},
            {"bin", {Word::bin}},
            {"emdash", {Word::character, 0x2014}},
            {"endash", {Word::character, 0x2013}},
            {"emspace", {Word::character, 0x2003}},
            {"enspace", {Word::character, 0x2002}},
            {"qmspace", {Word::character, 0x2005}},
            {"bullet", {Word::character, 0x2022}},
            {"lquote", {Word::character, 0x2018}},
            {"rquote", {Word::character, 0x2019}},
            {"ldblquote", {Word::character, 0x201c}},
            {"rdblquote", {Word::character, 0x201d}},
            {"zwj", {Word::character, 0x200d}},
            {"zwnj", {Word::character, 0x200c}},
            {"ltrmark", {Word::character, 0x200e}},
            {"rtlmark", {Word::character, 0x200f}},
        };
        // Destinations without note text.
        // clang-format off
        static constexpr const char* skipped[] = {
            "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf", "footer",
            "footerl", "footerr", "footerf", "footnote", "annotation", "atnid", "atnauthor", "xe", "tc",
            "txe", "rxe", "listtable", "listoverridetable", "revtbl", "rsidtbl", "generator", "filetbl",
            "themedata", "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "nonshppict",
            "private", "pn", "pntxta", "pntxtb", "bkmkstart", "bkmkend", "comment", "docvar", "shpinst",
            "template", "userprops", "company", "operator", "author", "title", "subject", "keywords",
            "doccomm", "objdata", "mmathPr", "panose", "falt"
        };
        // clang-format on
        for (const char* name : skipped)
            t.emplace(name, WordInfo{Word::skipped});
        return t;
    }();
    return table;
}

// ---- Reader -------------------------------------------------------------------------------------

enum class Destination : std::uint8_t { text, fontTable, colorTable, fieldInstruction, skip };

// The character formatting in effect at one point of the document, with fonts and colours as table
// numbers. They are resolved in attributes() once parsing is over, so a number may be used before
// its table entry has been read.
struct CharFormat {
    int font = -1;       // \fN; -1 none
    int halfPoints = 0;  // \fsN; 0 unset
    int foreground = -1; // \cfN, an index into the colour table; -1 automatic
    int background = -1; // \cbN
    // 1 for superscript, -1 for subscript, 0 for the base line.
    std::int8_t script = 0;
    // An AttributedString line style, 0 for no line; strike below works the same way.
    std::uint8_t underline = 0;
    std::uint8_t strike = 0;
    bool bold = false;
    bool italic = false;
    // The target of the enclosing hyperlink field, empty outside links. It sits here so that a
    // change of link starts a new run like a change of format does.
    QString link;

    // emitText() compares formats to decide whether text continues the last run, so a field added
    // above splits runs without further work.
    friend bool operator==(const CharFormat&, const CharFormat&) = default;
};

// What an RTF group saves and restores: "{" pushes a copy and "}" brings it back, so a change
// inside a group ends with it. Anything that must outlive its group, such as font definitions or
// field instructions, belongs in Reader instead.
struct State {
    Destination destination = Destination::text;
    std::optional<Destination> unicodeDestination; // inside \upr: where \ud text goes
    CharFormat format;
    // An AttributedString alignment, or -1 when the paragraph has none of its own.
    int alignment = -1;
    int unicodeSkip = 1;
    // An index into Reader::m_fields, or -1 outside fields. An index stays valid when the vector
    // grows, which a pointer would not.
    int field = -1;
};

// A finished font table entry; finishFont() trims the name, and an empty name gives no family
// attribute.
struct Font {
    QString name;
    int codePage = 0; // 0: the document's
};

// One \field group: its instruction text is collected while \fldinst is open and evaluated when
// \fldrslt begins.
struct Field {
    QString instruction;
    Destination outer; // where the result goes
};

// A stretch of equally formatted text. It has no end of its own: it reaches to the start of the
// next run, or to the end of the text.
struct Run {
    qsizetype start;
    CharFormat format;
};

// The range of a paragraph that has an alignment, including its closing "\n". Paragraphs without
// one are not recorded, so there may be gaps between neighbours.
struct Paragraph {
    qsizetype start;
    qsizetype end;
    int alignment;
};

// Parses one document. parse() drives controlWord() and apply(), which change m_state, while
// flush() and emitText() route the text by the state's destination, and result() joins runs and
// paragraphs. An object serves for one read(), since the state is not reset and the text is moved
// out. The bytes are viewed, not copied, and must outlive the object.
class Reader {
public:
    explicit Reader(QByteArrayView data) : m_data(data) {}

    Expected<AttributedString> read() {
        // White space before the opening brace is tolerated; anything else there means the data is
        // not RTF.
        qsizetype start = 0;
        while (start < m_data.size() && isspace(static_cast<unsigned char>(m_data[start])))
            ++start;
        if (!m_data.sliced(start).startsWith("{\\rtf"))
            return fail(
                Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The data is not an RTF document.")));
        // Parsing begins at the brace just checked, so the first token pushes a state. The "}"
        // branch relies on that when it reads the top of the stack.
        m_position = start;
        if (auto done = parse(); !done)
            return fail(done.error());
        return result();
    }

private:
    // The tokens, until the document's group closes.
    Expected<void> parse() {
        const char* const data = m_data.data();
        const qsizetype size = m_data.size();
        // The order of the branches matters: braces, backslashes and raw line breaks are
        // recognised before the skip count is looked at, while tabs, semicolons and text bytes
        // come after it and can be skipped as fallback characters.
        while (m_position < size) {
            const char c = data[m_position];
            if (c == '{') {
                ++m_position;
                // The gathered bytes belong to the state in effect before the brace, so they are
                // decoded before it changes.
                flush();
                m_skip = 0;
                // The stack size is the number of open groups, so the limit bounds the memory that
                // nested braces can take. The reported offset is that of the brace itself.
                if (int(m_stack.size()) >= maximumGroupDepth)
                    return fail(
                        damaged(QStringLiteral("groups nest deeper than %1 levels").arg(maximumGroupDepth),
                                m_position - 1));
                m_stack.push_back(m_state);
                // "\*" applies to the next control word of its own group, so a brace cancels it.
                m_ignorable = false;
            } else if (c == '}') {
                ++m_position;
                flush();
                m_skip = 0;
                m_ignorable = false;
                // Leaving the font table completes a last font that had no ";". The top of the
                // stack is the state about to be restored; if that is still in the font table, a
                // single entry's group is closing and the definition stays open for a ";" or the
                // next \f.
                if (m_state.destination == Destination::fontTable &&
                    m_stack.back().destination != Destination::fontTable)
                    finishFont();
                m_state = m_stack.back();
                m_stack.pop_back();
                // The outermost group has closed, which ends the document; bytes after it are not
                // looked at.
                if (m_stack.empty())
                    return {};
            } else if (c == '\\') {
                if (auto handled = controlWord(); !handled)
                    return handled;
            } else if (c == '\r' || c == '\n') {
                // Raw line breaks are mere layout in RTF: they add no text and do not count as
                // skipped characters.
                ++m_position;
            } else if (m_skip > 0) {
                ++m_position;
                --m_skip;
            } else if (c == '\t') {
                ++m_position;
                // Text gathered before the tab has to be emitted first to keep the order.
                flush();
                emitText(u"\t");
            } else if (c == ';' && (m_state.destination == Destination::fontTable ||
                                    m_state.destination == Destination::colorTable)) {
                ++m_position;
                // This must come before the entry is finished: the last bytes of a font name are
                // still pending, and they need the entry's own code page.
                flush();
                if (m_state.destination == Destination::fontTable)
                    finishFont();
                else
                    finishColor();
            } else {
                // A stretch of plain text bytes, decoded later in the code page in effect.
                qsizetype end = m_position;
                // The stretch stops at a ";" in any destination, because inside the tables it ends
                // an entry.
                while (end < size) {
                    const char b = data[end];
                    if (b == '{' || b == '}' || b == '\\' || b == '\r' || b == '\n' || b == '\t' || b == ';')
                        break;
                    ++end;
                }
                if (end == m_position)
                    ++end; // a ';' outside the tables
                // Field instructions and font names are gathered like note text; the colour table
                // consists of control words and semicolons, so other bytes there are dropped.
                if (m_state.destination != Destination::skip &&
                    m_state.destination != Destination::colorTable) {
                    // Control bytes below 0x20 are left out, and bytes from 0x80 up are kept for
                    // the decoder.
                    for (qsizetype i = m_position; i < end; ++i)
                        if (static_cast<unsigned char>(data[i]) >= 0x20 || data[i] < 0)
                            m_pending.append(data[i]);
                }
                m_position = end;
            }
        }
        // A complete document returns from the "}" branch, so running out of bytes means that a
        // group is still open.
        return fail(damaged(QStringLiteral("the document ends inside a group"), size));
    }

    // At a backslash.
    Expected<void> controlWord() {
        // Reads one control word with its optional number and delimiter, then looks it up and
        // applies it. The position of the backslash is kept for error messages, since the reading
        // position has moved on by the time a fault is found.
        const char* const data = m_data.data();
        const qsizetype size = m_data.size();
        const qsizetype at = m_position;
        ++m_position;
        if (m_position >= size)
            return fail(damaged(QStringLiteral("the document ends inside a control word"), at));
        const char c = data[m_position];
        if (!isalpha(static_cast<unsigned char>(c)))
            return controlSymbol(at);

        qsizetype end = m_position;
        while (end < size && isalpha(static_cast<unsigned char>(data[end])))
            ++end;
        // The limit keeps a long run of letters after a backslash from being taken for a word.
        if (end - m_position > 32)
            return fail(damaged(QStringLiteral("a control word is longer than 32 letters"), at));
        const std::string_view name(data + m_position, std::size_t(end - m_position));
        m_position = end;
        bool hasParameter = false;
        bool negative = false;
        std::int64_t parameter = 0;
        // A minus sign belongs to the word and has to be followed by digits. Hence the writer puts
        // a space between a control word and text that begins with "-".
        if (m_position < size && data[m_position] == '-') {
            negative = true;
            ++m_position;
        }
        const qsizetype digitsStart = m_position;
        while (m_position < size && isdigit(static_cast<unsigned char>(data[m_position]))) {
            // Ten digits give at most 9999999999, so the 64-bit sum cannot overflow; the clamp
            // below then brings it into the int range.
            if (m_position - digitsStart >= 10)
                return fail(damaged(QStringLiteral("a control word parameter has more than 10 digits"), at));
            parameter = parameter * 10 + (data[m_position] - '0');
            ++m_position;
        }
        hasParameter = m_position > digitsStart;
        if (negative && !hasParameter)
            return fail(damaged(QStringLiteral("a control word has a sign without digits"), at));
        // One space after a control word is its delimiter and not text. A second one is text, so
        // "\b  x" yields " x".
        if (m_position < size && data[m_position] == ' ')
            ++m_position;
        if (negative)
            parameter = -parameter;
        // 4294967295, for example, becomes 2147483647.
        const int value = int(std::clamp<std::int64_t>(parameter, INT32_MIN, INT32_MAX));

        const auto& table = words();
        const auto found = table.find(name);

        // A whole control word, with its number and delimiter, counts as one skipped character and
        // has no effect. Binary data must still be jumped over, because its raw bytes could look
        // like braces or backslashes.
        if (m_skip > 0) {
            --m_skip;
            if (found != table.end() && found->second.word == Word::bin)
                return skipBinary(value, at);
            return {};
        }
        // The word may change the font, the destination or the text, so bytes gathered before it
        // are decoded first.
        flush();
        // The flag is taken and cleared together, so "\*" reaches no further than this word.
        const bool ignorable = std::exchange(m_ignorable, false);
        // Unknown words are passed over and the text after them is kept, unless "\*" marked the
        // group as one to drop when not understood. Then its content is skipped until the group
        // closes.
        if (found == table.end()) {
            if (ignorable)
                m_state.destination = Destination::skip;
            return {};
        }
        const WordInfo info = found->second;
        if (ignorable && info.word != Word::fldinst && info.word != Word::ud) {
            m_state.destination = Destination::skip;
            return {};
        }
        return apply(info, hasParameter, value, at);
    }

    // Handles a backslash followed by a non-letter. The position is at that character, while the
    // argument is the offset of the backslash, for errors.
    Expected<void> controlSymbol(qsizetype at) {
        const char c = m_data[m_position];
        ++m_position;
        if (c == '\'') {
            if (m_position + 2 > m_data.size() || !isxdigit(static_cast<unsigned char>(m_data[m_position])) ||
                !isxdigit(static_cast<unsigned char>(m_data[m_position + 1])))
                return fail(damaged(QStringLiteral("a \\' escape without two hex digits"), at));
            // Setting bit 0x20 turns capital letters into small ones, so both cases work: \'e9 and
            // \'E9 give 14 * 16 + 9 = 233.
            auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
            const int byte = hex(m_data[m_position]) * 16 + hex(m_data[m_position + 1]);
            m_position += 2;
            // The four characters of the escape count as one skipped character.
            if (m_skip > 0) {
                --m_skip;
                return {};
            }
            // The byte is queued instead of decoded at once, since a multi-byte character may span
            // two escapes: in code page 932, \'82\'a0 together make one character.
            if (m_state.destination != Destination::skip && m_state.destination != Destination::colorTable)
                m_pending.append(char(byte));
            return {};
        }
        // As with control words, a symbol among the fallback characters uses up one of them and
        // does nothing else.
        if (m_skip > 0) {
            --m_skip;
            return {};
        }
        switch (c) {
        case '\\':
        case '{':
        case '}':
            // Escaped braces and backslashes join the pending bytes without a flush, so they are
            // decoded along with the text around them.
            if (m_state.destination != Destination::skip && m_state.destination != Destination::colorTable)
                m_pending.append(c);
            return {};
        case '*':
            flush();
            // Takes effect in controlWord() when the next word is read; a brace before that clears
            // it.
            m_ignorable = true;
            return {};
        case '~':
            flush();
            emitText(u"\u00a0");
            return {};
        case '_':
            flush();
            emitText(u"\u2011");
            return {};
        // A backslash before a line break means \par. With CR LF the CR makes the paragraph, and
        // the LF is then dropped by parse() as a raw line break.
        case '\n':
        case '\r':
            flush();
            paragraphBreak();
            return {};
        case '\t':
            flush();
            emitText(u"\t");
            return {};
        default: // \- (optional hyphen), \: (index subentry), \| and the rest show nothing
            flush();
            return {};
        }
    }

    // Jumps over the raw bytes of \bin, which start right after the word's delimiter. The length
    // is compared with the bytes that remain, not added to the position first, so a huge number
    // cannot overflow. A \bin without a number skips nothing.
    Expected<void> skipBinary(int length, qsizetype at) {
        if (length < 0 || length > m_data.size() - m_position)
            return fail(damaged(QStringLiteral("\\bin data runs past the end"), at));
        m_position += length;
        return {};
    }

    // Carries out one known control word on the current state. The caller has already flushed the
    // pending bytes, so changes made here affect just the text that follows.
    Expected<void> apply(const WordInfo& info, bool hasParameter, int value, qsizetype at) {
        State& s = m_state;
        // Toggle words switch on when they have no number or a nonzero one: \b and \b1 start bold,
        // \b0 ends it.
        const bool on = !hasParameter || value != 0;
        if (s.destination == Destination::skip) {
            if (info.word == Word::bin)
                return skipBinary(value, at);
            if (info.word == Word::ud && s.unicodeDestination) {
                s.destination = *s.unicodeDestination;
                s.unicodeDestination.reset();
            }
            return {};
        }
        switch (info.word) {
        case Word::fonttbl:
            s.destination = Destination::fontTable;
            break;
        case Word::colortbl:
            s.destination = Destination::colorTable;
            // Clears components left from an unfinished entry, so the first colour starts empty.
            m_color = {};
            break;
        case Word::field:
            if (s.destination == Destination::text || s.destination == Destination::fieldInstruction) {
                // The index set here lives in the group's state, so the \fldinst and \fldrslt
                // groups inside inherit it and refer to the same field.
                m_fields.push_back(Field{QString(), s.destination});
                s.field = int(m_fields.size()) - 1;
            }
            break;
        case Word::fldinst:
            // An instruction without a field around it has nowhere to be stored, so its text is
            // dropped.
            s.destination = s.field >= 0 ? Destination::fieldInstruction : Destination::skip;
            break;
        case Word::fldrslt:
            if (s.field < 0) {
                s.destination = Destination::skip;
            } else {
                const Field& field = m_fields[std::size_t(s.field)];
                s.destination = field.outer;
                if (field.outer == Destination::text) {
                    // The instruction has to come before the result, because its link is worked
                    // out here, when the result begins. A field that is not a hyperlink still
                    // shows its result as plain text, keeping a link inherited from around it.
                    if (QString link = hyperlink(field.instruction); !link.isEmpty())
                        s.format.link = std::move(link);
                }
            }
            break;
        case Word::upr:
            s.unicodeDestination = s.destination;
            s.destination = Destination::skip;
            break;
        case Word::ud:
            break;
        case Word::skipped:
            s.destination = Destination::skip;
            break;
        case Word::rtf:
            break;
        case Word::ansi:
            // \ansicpg normally follows \ansi and replaces this value; the later word wins.
            m_codePage = 1252;
            break;
        case Word::ansicpg:
            m_codePage = value > 0 ? value : 1252;
            break;
        case Word::mac:
            m_codePage = 10000;
            break;
        case Word::pc:
            m_codePage = 437;
            break;
        case Word::pca:
            m_codePage = 850;
            break;
        case Word::deff:
            m_defaultFont = value;
            // Text that has chosen no font yet uses the default at once. The font table may come
            // later, since just the number is stored.
            if (s.format.font < 0)
                s.format.font = value;
            break;
        case Word::fcharset:
            // Without a font number no definition is open, and the character set would have
            // nothing to belong to.
            if (s.destination == Destination::fontTable && m_fontNumber)
                m_fontCodePage = codePageForCharset(value);
            break;
        case Word::cpg:
            if (s.destination == Destination::fontTable && m_fontNumber)
                m_fontCodePage = value > 0 ? value : 0;
            break;
        case Word::red:
        case Word::green:
        case Word::blue:
            if (s.destination == Destination::colorTable) {
                const int shift = info.word == Word::red ? 16 : info.word == Word::green ? 8 : 0;
                // Replaces one byte of the colour and keeps the others: \red0\green104\blue218
                // gives 0x0068da. Values are limited to 0 through 255 so that they cannot spill
                // into a neighbouring component.
                m_color.rgb =
                    (m_color.rgb & ~(Rgb(0xff) << shift)) | (Rgb(std::clamp(value, 0, 255)) << shift);
                // Tells an entry that is explicitly black from an empty one, which stands for the
                // automatic colour.
                m_color.set = true;
            }
            break;
        case Word::plain: {
            // The link comes from the field around the text and not from character formatting, so
            // it survives \plain. The writer relies on this: it sends \plain inside link results.
            QString link = std::move(s.format.link);
            s.format = CharFormat{};
            s.format.font = m_defaultFont;
            s.format.link = std::move(link);
            break;
        }
        case Word::f:
            if (s.destination == Destination::fontTable) {
                // A new number also closes a definition that lacked its ";", so its name is not
                // mixed with the next one.
                finishFont();
                m_fontNumber = value;
                m_fontCodePage = 0;
            } else {
                s.format.font = value;
            }
            break;
        case Word::fs:
            // Half points: 25 means 12.5 points. Zero, negative and missing values leave the size
            // unset.
            s.format.halfPoints = hasParameter && value > 0 ? std::min(value, 32767) : 0;
            break;
        case Word::b:
            s.format.bold = on;
            break;
        case Word::i:
            s.format.italic = on;
            break;
        case Word::ul:
            s.format.underline = on ? AttributedString::singleLine : 0;
            break;
        case Word::ulth:
            s.format.underline = on ? AttributedString::thickLine : 0;
            break;
        case Word::uldb:
            s.format.underline = on ? AttributedString::doubleLine : 0;
            break;
        case Word::ulnone:
            s.format.underline = 0;
            break;
        case Word::strike:
            s.format.strike = on ? AttributedString::singleLine : 0;
            break;
        case Word::striked:
            s.format.strike = on ? AttributedString::doubleLine : 0;
            break;
        case Word::cf:
            // Negative numbers all mean no colour. A \cf without a number gives index 0,
            // customarily the table's empty entry for the automatic colour.
            s.format.foreground = std::max(value, -1);
            break;
        case Word::cb:
            s.format.background = std::max(value, -1);
            break;
        case Word::super:
            s.format.script = on ? 1 : 0;
            break;
        case Word::sub:
            s.format.script = on ? -1 : 0;
            break;
        case Word::nosupersub:
            s.format.script = 0;
            break;
        case Word::pard:
            // Of the paragraph properties that \pard resets, the reader keeps just the alignment.
            s.alignment = -1;
            break;
        case Word::ql:
            s.alignment = AttributedString::leftAlignment;
            break;
        case Word::qr:
            s.alignment = AttributedString::rightAlignment;
            break;
        case Word::qc:
            s.alignment = AttributedString::centerAlignment;
            break;
        case Word::qj:
            s.alignment = AttributedString::justifiedAlignment;
            break;
        case Word::u: {
            const int unit = value < 0 ? value + 65536 : value;
            if (unit >= 0 && unit <= 0xffff) {
                const char16_t c = char16_t(unit);
                emitText(QStringView(&c, 1));
            }
            // Set even when the number was out of range and nothing was emitted, so the fallback
            // characters are dropped in either case.
            m_skip = s.unicodeSkip;
            break;
        }
        case Word::uc:
            s.unicodeSkip = std::max(value, 0);
            break;
        case Word::par:
            paragraphBreak();
            break;
        case Word::line:
            emitText(u"\u2028");
            break;
        case Word::tab:
        // A table cell ends in a tab and a row in a paragraph end, so tables arrive as
        // tab-separated lines.
        case Word::cell:
            emitText(u"\t");
            break;
        case Word::bin:
            return skipBinary(value, at);
        case Word::character: {
            const char16_t c = info.character;
            emitText(QStringView(&c, 1));
            break;
        }
        }
        return {};
    }

    // The URL of a HYPERLINK field instruction (with its "\l" anchor), or empty.
    static QString hyperlink(const QString& instruction) {
        // Splits the instruction into tokens and then picks out the address and the anchor. For
        // example, HYPERLINK "page" \l "top" gives page#top, and \l "top" alone gives #top.
        QStringView rest = QStringView(instruction).trimmed();
        if (!rest.startsWith(QLatin1String("HYPERLINK"), Qt::CaseInsensitive))
            return {};
        rest = rest.mid(9);
        // The field name must end here, so a longer word that merely starts with HYPERLINK is
        // refused.
        if (!rest.isEmpty() && !rest.front().isSpace() && rest.front() != QLatin1Char('"'))
            return {};
        QStringList tokens;
        // Parallel to the tokens: tells an unquoted switch such as \l from a quoted argument that
        // happens to begin with a backslash.
        QList<bool> switches;
        while (true) {
            rest = rest.trimmed();
            if (rest.isEmpty())
                break;
            QString token;
            if (rest.front() == QLatin1Char('"')) {
                qsizetype i = 1;
                for (; i < rest.size() && rest[i] != QLatin1Char('"'); ++i) {
                    // Within quotes a backslash escapes another backslash or a quote; before other
                    // characters it stays as it is. So C:\\dir becomes C:\dir, and C:\dir is
                    // unchanged.
                    if (rest[i] == QLatin1Char('\\') && i + 1 < rest.size() &&
                        (rest[i + 1] == QLatin1Char('\\') || rest[i + 1] == QLatin1Char('"')))
                        ++i;
                    token += rest[i];
                }
                // Without a closing quote the token runs to the end, and the minimum keeps the
                // step past the quote inside the text.
                rest = rest.mid(std::min(i + 1, rest.size()));
                tokens.append(token);
                switches.append(false);
            } else {
                qsizetype i = 0;
                while (i < rest.size() && !rest[i].isSpace())
                    ++i;
                token = rest.left(i).toString();
                rest = rest.mid(i);
                tokens.append(token);
                switches.append(token.startsWith(QLatin1Char('\\')));
            }
        }
        QString url;
        QString anchor;
        bool haveURL = false;
        for (qsizetype k = 0; k < tokens.size(); ++k) {
            if (switches[k]) {
                // \l takes the next token as the anchor. \o and \t also have an argument, which
                // must be passed over here or it would be taken for the address when it comes
                // first.
                if (tokens[k].compare(QLatin1String("\\l"), Qt::CaseInsensitive) == 0 &&
                    k + 1 < tokens.size())
                    anchor = tokens[++k];
                else if (tokens[k].size() == 2 && QStringLiteral("ot").contains(tokens[k][1].toLower()))
                    ++k; // switches with an argument
                continue;
            }
            // The first token that is neither a switch nor a switch's argument is the address;
            // later ones are ignored.
            if (!haveURL) {
                url = tokens[k];
                haveURL = true;
            }
        }
        if (!anchor.isEmpty())
            url += QLatin1Char('#') + anchor;
        return url;
    }

    // The code page for the pending bytes. In the font table it is the one of the entry being
    // read, so names are decoded in their own character set; elsewhere it is the current font's,
    // and the document's when the font is unknown or has none.
    int codePage() const {
        if (m_state.destination == Destination::fontTable)
            return m_fontCodePage > 0 ? m_fontCodePage : m_codePage;
        if (const auto font = m_fonts.find(m_state.format.font);
            font != m_fonts.end() && font->second.codePage > 0)
            return font->second.codePage;
        return m_codePage;
    }

    // One decoder per converter, however many code page numbers name it.
    QStringDecoder& decoder(int codePage) {
        auto name = m_decoderNames.find(codePage);
        if (name == m_decoderNames.end()) {
            auto [decoderName, made] = makeDecoder(codePage);
            // Two numbers can lead to the same converter, as when an unknown code page falls back
            // to Windows-1252. The decoder already in the map is then kept and the new one
            // discarded.
            m_decoders.try_emplace(decoderName, std::move(made));
            name = m_decoderNames.emplace(codePage, std::move(decoderName)).first;
        }
        return m_decoders.find(name->second)->second;
    }

    // Decodes the bytes gathered so far into the current destination.
    void flush() {
        // Must run before anything that changes the font, code page or destination, and before
        // other text is emitted; otherwise the waiting bytes would be decoded wrongly or land out
        // of order.
        if (m_pending.isEmpty())
            return;
        const QString decoded = decoder(codePage()).decode(m_pending);
        m_pending.clear();
        emitText(decoded);
    }

    // Appends decoded text to whatever the current destination collects, and drops it in the
    // colour table and in skipped groups. Pending bytes have to be flushed first, as this does not
    // look at them.
    void emitText(QStringView text) {
        if (text.isEmpty())
            return;
        switch (m_state.destination) {
        case Destination::text:
            // A run starts just where the format differs from the last one, so groups that change
            // nothing do not split the text.
            if (m_runs.empty() || m_runs.back().format != m_state.format)
                m_runs.push_back({m_text.size(), m_state.format});
            m_text += text;
            // The last text put into a paragraph decides its alignment. That includes the "\n"
            // from paragraphBreak(), so the setting in effect at \par holds for the whole
            // paragraph.
            m_paragraphAlignment = m_state.alignment;
            break;
        case Destination::fontTable:
            // Text between font definitions, where no number is open, belongs to no font.
            if (m_fontNumber)
                m_fontName += text;
            break;
        case Destination::fieldInstruction:
            m_fields[std::size_t(m_state.field)].instruction += text;
            break;
        case Destination::colorTable:
        case Destination::skip:
            break;
        }
    }

    // A paragraph end has meaning in note text alone; in a font name or a field instruction it is
    // ignored.
    void paragraphBreak() {
        if (m_state.destination != Destination::text)
            return;
        // The break goes in first, so that the paragraph's range includes it and the next
        // paragraph starts right behind it.
        emitText(u"\n");
        endParagraph();
    }

    // Closes the paragraph that ends at the current text length and opens the next one there.
    // Empty ranges and paragraphs without an alignment are left out, so the list stays sorted,
    // without overlaps and without empty entries; result() depends on this to advance.
    void endParagraph() {
        if (m_text.size() > m_paragraphStart && m_paragraphAlignment >= 0)
            m_paragraphs.push_back({m_paragraphStart, m_text.size(), m_paragraphAlignment});
        m_paragraphStart = m_text.size();
    }

    // Stores the font definition being read, if there is one, and clears the working fields. It
    // can be called at each possible end of a definition, because a second call finds no number
    // and stores nothing.
    void finishFont() {
        if (m_fontNumber) {
            // The first definition of a number holds.
            m_fonts.try_emplace(*m_fontNumber, Font{m_fontName.trimmed(), m_fontCodePage});
        }
        m_fontNumber.reset();
        m_fontName.clear();
        m_fontCodePage = 0;
    }

    void finishColor() {
        // An entry without components is stored too, as an empty value. Leaving it out would shift
        // the indices that \cf and \cb use.
        m_colors.push_back(m_color.set ? std::optional<Rgb>(m_color.rgb) : std::nullopt);
        m_color = {};
    }

    // Translates a format into note attributes, resolving table numbers now that the tables are
    // complete. Properties at their default, unknown fonts and missing colours leave no key.
    QVariantMap attributes(const CharFormat& format) const {
        QVariantMap map;
        if (const auto font = m_fonts.find(format.font);
            font != m_fonts.end() && !font->second.name.isEmpty())
            map.insert(AttributedString::fontFamilyAttribute, font->second.name);
        if (format.halfPoints > 0)
            map.insert(AttributedString::fontSizeAttribute, format.halfPoints / 2.0);
        if (format.bold)
            map.insert(AttributedString::boldAttribute, true);
        if (format.italic)
            map.insert(AttributedString::italicAttribute, true);
        if (format.underline)
            map.insert(AttributedString::underlineStyleAttribute, int(format.underline));
        if (format.strike)
            map.insert(AttributedString::strikethroughStyleAttribute, int(format.strike));
        // Gives nothing for -1, for an index past the table and for the automatic colour's empty
        // entry.
        auto color = [&](int index) -> std::optional<Rgb> {
            if (index < 0 || std::size_t(index) >= m_colors.size())
                return std::nullopt;
            return m_colors[std::size_t(index)];
        };
        if (const auto rgb = color(format.foreground)) {
            // The counterpart of the writer's fixed link colour. The same blue on text without a
            // link stays an ordinary colour.
            map.insert(AttributedString::foregroundColorAttribute,
                       *rgb == writtenLinkColor && !format.link.isEmpty() ? AttributedString::systemLinkColor
                                                                          : colorName(*rgb));
        }
        if (const auto rgb = color(format.background))
            map.insert(AttributedString::backgroundColorAttribute, colorName(*rgb));
        if (format.script)
            map.insert(AttributedString::superscriptAttribute, int(format.script));
        if (!format.link.isEmpty())
            map.insert(AttributedString::linkAttribute, format.link);
        return map;
    }

    // Builds the final text by walking character runs and aligned paragraphs side by side. It
    // moves the text out, so it can run just once, after parsing has finished.
    AttributedString result() {
        // The last paragraph often has no \par after it and would otherwise lose its alignment.
        endParagraph();
        // Character runs cut at the paragraphs that carry an alignment.
        QList<AttributeRun> runs;
        runs.reserve(qsizetype(m_runs.size() + m_paragraphs.size()));
        std::size_t paragraph = 0;
        // Notes use few distinct formats: recent maps are reused, and share their data.
        std::vector<std::tuple<const CharFormat*, int, QVariantMap>> recent;
        // Looks for an equal format and alignment among the latest results, newest first, before
        // building a new map. The stored pointers refer to formats in m_runs, which therefore must
        // not change while this is in use.
        auto attributesOf = [&](const CharFormat& format, int alignment) -> QVariantMap {
            for (auto it = recent.rbegin(); it != recent.rend(); ++it)
                if (std::get<1>(*it) == alignment && *std::get<0>(*it) == format)
                    return std::get<2>(*it);
            QVariantMap map = attributes(format);
            if (alignment >= 0)
                map.insert(AttributedString::paragraphAlignmentAttribute, alignment);
            // Dropping the oldest entry at 32 keeps the linear search short in documents with many
            // formats.
            if (recent.size() == 32)
                recent.erase(recent.begin());
            recent.emplace_back(&format, alignment, map);
            return map;
        };
        for (std::size_t r = 0; r < m_runs.size(); ++r) {
            const qsizetype runStart = m_runs[r].start;
            const qsizetype runEnd = r + 1 < m_runs.size() ? m_runs[r + 1].start : m_text.size();
            qsizetype position = runStart;
            while (position < runEnd) {
                // The paragraph index just moves forward, as positions grow across all runs. After
                // this loop the current paragraph, if there is one, ends behind the position, so
                // each piece below has a length above zero.
                while (paragraph < m_paragraphs.size() && m_paragraphs[paragraph].end <= position)
                    ++paragraph;
                qsizetype end = runEnd;
                int alignment = -1;
                // Cuts the run at paragraph borders. If one run covers "ab\ncd\n" and the second
                // paragraph is centred at 3 to 6, the pieces are 0 to 3 without an alignment and 3
                // to 6 with it.
                if (paragraph < m_paragraphs.size() && m_paragraphs[paragraph].start <= position) {
                    end = std::min(end, m_paragraphs[paragraph].end);
                    alignment = m_paragraphs[paragraph].alignment;
                } else if (paragraph < m_paragraphs.size()) {
                    end = std::min(end, m_paragraphs[paragraph].start);
                }
                runs.append(
                    AttributeRun{position, end - position, attributesOf(m_runs[r].format, alignment)});
                position = end;
            }
        }
        return AttributedString(std::move(m_text), runs);
    }

    QByteArrayView m_data;
    qsizetype m_position = 0;
    State m_state;
    // The states of the enclosing groups, one per open brace; the current state is kept apart in
    // m_state.
    std::vector<State> m_stack;
    // "\*" was read, and the next control word has yet to use it.
    bool m_ignorable = false;
    int m_skip = 0;
    // Bytes not yet decoded. They belong to m_state as it stands, hence the flush before changes
    // to it.
    QByteArray m_pending;

    // The document's code page, used when the font names none.
    int m_codePage = 1252;
    int m_defaultFont = -1;
    std::unordered_map<int, QByteArray> m_decoderNames;
    std::map<QByteArray, QStringDecoder> m_decoders;
    std::unordered_map<int, Font> m_fonts;
    // Set while a font definition is open; the name and code page below belong to it.
    std::optional<int> m_fontNumber;
    QString m_fontName;
    int m_fontCodePage = 0;
    // Indexed as \cf and \cb count, with empty values for the automatic colour.
    std::vector<std::optional<Rgb>> m_colors;
    struct {
        Rgb rgb = 0;
        bool set = false;
    } m_color;
    // Kept until the end of the document, since states refer to fields by index.
    std::vector<Field> m_fields;

    QString m_text;
    std::vector<Run> m_runs;
    std::vector<Paragraph> m_paragraphs;
    qsizetype m_paragraphStart = 0;
    // The alignment at the most recent text, taken over when the paragraph ends.
    int m_paragraphAlignment = -1;
};

// ---- Writer -------------------------------------------------------------------------------------

// Windows-1252 bytes 0x80-0x9f by their Unicode character.
int windows1252Byte(char16_t c) {
    // The position in the table is the byte minus 0x80: 0x2019 stands at 18, giving 0x92. Zeros
    // mark bytes without a character.
    static constexpr std::array<char16_t, 32> high{
        0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
        0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178,
    };
    // In this range Windows-1252 bytes and Unicode values are equal, so 0xe9 stays 0xe9.
    if (c >= 0xa0 && c <= 0xff)
        return c;
    // The smallest and largest characters in the table; others are turned away without a search.
    if (c < 0x0152 || c > 0x2122)
        return -1;
    for (std::size_t i = 0; i < high.size(); ++i)
        if (high[i] != 0 && high[i] == c)
            return int(0x80 + i);
    return -1;
}

// A font name as the table can hold it: no control characters, paragraph ends or semicolons.
QString fontName(const QString& family) {
    // A semicolon would end the table entry early. The result is trimmed because the reader trims
    // names as well, so a name comes back as it was written.
    QString name;
    for (QChar c : family)
        if (c.unicode() >= 0x20 && c.unicode() != 0x2029 && c != QLatin1Char(';'))
            name += c;
    return name.trimmed();
}

// Two passes. The first normalises the text (line ends to "\n") and gives every written character
// a style: the formatting words and the link it is written with, equal neighbours joined, so that
// characters whose attributes differ only in what RTF cannot hold are written alike. Fonts and colours enter
// their tables in the order characters first use them. The second pass writes. Thus the output
// depends only on what it can express, and writing what it reads gives the same bytes again.
class Writer {
public:
    // Writes the whole document; a Writer serves for one note, as its tables and output are not
    // cleared. The variables below mirror the state a reader would have at this point, so words
    // are written just where something changes.
    QByteArray write(const AttributedString& note) {
        normalise(note);
        writeHeader();

        int alignment = -1;
        QString link;
        QByteArray format;      // formatting words in effect
        // Closing the link's groups makes a reader return to the formatting from before the link,
        // so that has to be remembered to know what is in effect afterwards.
        QByteArray outerFormat; // in effect outside the open link
        std::size_t styleRun = 0;
        std::size_t paragraph = 0;
        bool paragraphStart = true;
        qsizetype position = 0;
        while (position < m_text.size()) {
            while (styleRun + 1 < m_styleRuns.size() && m_styleRuns[styleRun + 1].start <= position)
                ++styleRun;
            const Style& style = m_styles[std::size_t(m_styleRuns[styleRun].style)];
            const qsizetype end =
                styleRun + 1 < m_styleRuns.size() ? m_styleRuns[styleRun + 1].start : m_text.size();

            if (paragraphStart) {
                // normalise() recorded one alignment per paragraph in order, so the index advances
                // with each paragraph start.
                const int wanted = m_paragraphAlignments[paragraph++];
                if (wanted != alignment) {
                    // The alignment word has to stand outside the link's groups, or their closing
                    // would undo it. The link is closed first, and the check below opens it again
                    // if the text is still linked.
                    if (!link.isEmpty()) {
                        closeGroup();
                        closeGroup();
                        link.clear();
                        format = outerFormat;
                    }
                    word("\\pard");
                    // Indexed by the alignment value. extract() lets through 0 to 3 or -1, and -1
                    // leaves the \pard on its own.
                    static constexpr const char* alignments[] = {"\\ql", "\\qr", "\\qc", "\\qj"};
                    if (wanted >= 0)
                        word(alignments[wanted]);
                    alignment = wanted;
                }
            }
            if (style.link != link) {
                if (!link.isEmpty()) {
                    // Two groups are open for a link: the field's result and the field itself.
                    closeGroup();
                    closeGroup();
                    format = outerFormat;
                }
                if (!style.link.isEmpty()) {
                    outerFormat = format;
                    m_out += "{\\field{\\*\\fldinst{HYPERLINK \"";
                    m_open = false;
                    // The link passes through the same escaping as text, on top of the doubled
                    // backslashes from linkText(). One backslash in the link is thus written as
                    // four, and the reader undoes both layers.
                    for (QChar c : style.link)
                        character(c.unicode());
                    m_out += "\"}}{\\fldrslt";
                    // The output now ends in \fldrslt, so a letter that follows needs a space.
                    m_open = true;
                }
                link = style.link;
            }
            if (style.format != format) {
                // \plain clears the previous formatting, so the words after it need to name just
                // what is set and no property has to be switched off by itself. It leaves the link
                // alone when read back.
                m_out += "\\plain";
                m_out.append(style.format.constData(), std::size_t(style.format.size()));
                m_open = true;
                format = style.format;
            }
            // Up to the style's end or the paragraph's.
            paragraphStart = false;
            // Stopping at a paragraph end lets the outer loop check the next alignment even when
            // the style goes on.
            while (position < end && !paragraphStart) {
                const char16_t c = m_text[position++].unicode();
                character(c);
                paragraphStart = c == u'\n';
            }
        }
        if (!link.isEmpty()) {
            closeGroup();
            closeGroup();
        }
        m_out += "}\n";
        return QByteArray(m_out.data(), qsizetype(m_out.size()));
    }

private:
    // How a stretch of text is written: its formatting words exactly as they go out, and its link
    // as the instruction quotes it. Comparing these, not the attributes, joins text that would
    // look the same in RTF.
    struct Style {
        QByteArray format;
        QString link;
    };
    // Where a style starts in the normalised text; it holds up to the next entry.
    struct StyleRun {
        qsizetype start;
        int style;
    };

    // The first pass: copies the text with line ends unified, assigns styles and notes each
    // paragraph's alignment. It also fills the font and colour tables through formatWords(), so it
    // must be finished before writeHeader().
    void normalise(const AttributedString& note) {
        const QString& source = note.string();
        const QList<AttributeRun>& runs = note.runs();
        // Normalising can just shorten the text, so the full source length is room enough, and
        // truncating at the end removes the rest.
        m_text.resize(source.size());
        char16_t* const text = reinterpret_cast<char16_t*>(m_text.data());
        qsizetype length = 0;
        bool paragraphStart = true;
        qsizetype runIndex = 0;
        qsizetype position = 0;
        while (position < source.size()) {
            // The next run, or the gap before it.
            static const QVariantMap none;
            // Text between runs is handled as a piece with no attributes, which ends where the
            // next run starts.
            const QVariantMap* attributes = &none;
            qsizetype end = source.size();
            if (runIndex < runs.size()) {
                if (runs[runIndex].start <= position) {
                    attributes = &runs[runIndex].attributes;
                    end = runs[runIndex].start + runs[runIndex].length;
                    ++runIndex;
                } else {
                    end = runs[runIndex].start;
                }
            }
            int style = -1; // made when a character of the piece is written
            Attributes extracted;
            for (; position < end; ++position) {
                char16_t c = source[position].unicode();
                // The CR of a CR LF pair is dropped and the LF stands for both. The check looks at
                // the source, so it also works when the two lie in different runs.
                if (c == u'\r' && position + 1 < source.size() && source[position + 1] == QLatin1Char('\n'))
                    continue;
                if (c == u'\r' || c == 0x2029)
                    c = u'\n';
                // Waiting for a written character keeps a piece that holds nothing but a dropped
                // CR from adding a font or colour that no text uses.
                if (style < 0) {
                    extracted = extract(*attributes);
                    Style made{formatWords(extracted), linkText(extracted.link)};
                    // Just the latest style is compared: equal neighbours are joined, while an
                    // equal style further back gets a new entry. Either way the wanted style is
                    // the last one.
                    if (m_styles.empty() || m_styles.back().format != made.format ||
                        m_styles.back().link != made.link)
                        m_styles.push_back(std::move(made));
                    style = int(m_styles.size()) - 1;
                }
                if (m_styleRuns.empty() || m_styleRuns.back().style != style)
                    m_styleRuns.push_back({length, style});
                // The first written character of a paragraph decides its alignment; differing
                // values later in the paragraph have no effect.
                if (paragraphStart)
                    m_paragraphAlignments.push_back(extracted.alignment);
                text[length++] = c;
                paragraphStart = c == u'\n';
            }
        }
        m_text.truncate(length);
    }

    void writeHeader() {
        // An estimate to spare reallocations; the string still grows when escapes need more.
        m_out.reserve(std::size_t(m_text.size() + m_text.size() / 8 + 256));
        m_out += "{\\rtf1\\ansi\\ansicpg1252\\uc1";
        m_open = true;
        if (!m_fonts.isEmpty()) {
            m_out += "\n{\\fonttbl";
            for (qsizetype i = 0; i < m_fonts.size(); ++i) {
                m_out += "{\\f" + std::to_string(i) + "\\fnil\\fcharset0";
                // The entry ends in \fcharset0, so a name starting with a letter or digit needs a
                // space to stay apart from it.
                m_open = true;
                for (QChar c : m_fonts[i])
                    character(c.unicode());
                m_out += ";}";
                m_open = false;
            }
            m_out += '}';
        }
        if (!m_colors.empty()) {
            // The first ";" makes entry 0, the automatic colour. Real colours therefore begin at
            // 1, matching the numbers in m_colorIndex.
            m_out += "\n{\\colortbl;";
            for (Rgb rgb : m_colors)
                m_out += "\\red" + std::to_string((rgb >> 16) & 0xff) + "\\green" +
                         std::to_string((rgb >> 8) & 0xff) + "\\blue" + std::to_string(rgb & 0xff) + ';';
            m_out += '}';
        }
        m_out += '\n';
        m_open = false;
    }

    // The link as the field instruction quotes it: backslashes doubled, quotes percent-encoded,
    // control characters and paragraph ends left out.
    static QString linkText(const QString& link) {
        // A quote written as %22 stays %22 when read back, while doubled backslashes return to
        // single ones.
        QString text;
        for (QChar c : link) {
            if (c == QLatin1Char('"'))
                text += QStringLiteral("%22");
            else if (c == QLatin1Char('\\'))
                text += QStringLiteral("\\\\");
            else if (c.unicode() >= 0x20 && c.unicode() != 0x2029)
                text += c;
        }
        return text;
    }

    // What the writer takes of a run's attributes, in one walk over them.
    struct Attributes {
        // The defaults mean "not set", and formatWords() writes nothing for them.
        QString family;
        double size = 0;
        bool bold = false;
        bool italic = false;
        int underline = 0;
        int strike = 0;
        QString foreground;
        QString background;
        int script = 0;
        QString link;
        int alignment = -1;
    };

    // Picks the known keys out of a run's attribute map and ignores others, such as those RTF has
    // no word for. Values that do not convert fall back to the defaults.
    static Attributes extract(const QVariantMap& attributes) {
        using A = AttributedString;
        Attributes a;
        for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
            const QString& key = it.key();
            const QVariant& value = it.value();
            bool ok = false;
            if (key == A::fontFamilyAttribute) {
                a.family = value.toString();
            } else if (key == A::fontSizeAttribute) {
                const double size = value.toDouble(&ok);
                a.size = ok ? size : 0;
            } else if (key == A::boldAttribute) {
                a.bold = value.toBool();
            } else if (key == A::italicAttribute) {
                a.italic = value.toBool();
            } else if (key == A::underlineStyleAttribute) {
                a.underline = value.toInt();
            } else if (key == A::strikethroughStyleAttribute) {
                a.strike = value.toInt();
            } else if (key == A::foregroundColorAttribute) {
                a.foreground = value.toString();
            } else if (key == A::backgroundColorAttribute) {
                a.background = value.toString();
            } else if (key == A::superscriptAttribute) {
                a.script = value.toInt();
            } else if (key == A::linkAttribute) {
                a.link = value.toString();
            } else if (key == A::paragraphAlignmentAttribute) {
                const int alignment = value.toInt(&ok);
                // The value later indexes the table of alignment words, so anything outside 0 to 3
                // is treated as no alignment.
                a.alignment = ok && alignment >= 0 && alignment <= 3 ? alignment : -1;
            }
        }
        return a;
    }

    // The words after \plain that give the attributes; fonts and colours join their tables.
    QByteArray formatWords(const Attributes& a) {
        // The order of the words is fixed, because styles are compared by these bytes: the same
        // attributes must give the same text.
        QByteArray words;
        // The name is cleaned before the lookup, so families that differ just in dropped
        // characters share one table entry.
        if (const QString family = fontName(a.family); !family.isEmpty()) {
            auto font = m_fontIndex.constFind(family);
            if (font == m_fontIndex.cend()) {
                font = m_fontIndex.insert(family, int(m_fonts.size()));
                m_fonts.append(family);
            }
            words += "\\f" + QByteArray::number(*font);
        }
        // RTF sizes are half points, so 12.5 gives \fs25. Very small sizes are raised to 1, since
        // the reader takes \fs0 as no size.
        if (a.size > 0 && a.size < 16384)
            words += "\\fs" + QByteArray::number(std::max(1, int(std::lround(a.size * 2))));
        if (a.bold)
            words += "\\b";
        if (a.italic)
            words += "\\i";
        switch (a.underline) {
        case 0:
            break;
        case AttributedString::thickLine:
            words += "\\ulth";
            break;
        case AttributedString::doubleLine:
            words += "\\uldb";
            break;
        // Styles without a word of their own are written as a single underline, so the text at
        // least stays underlined.
        default:
            words += "\\ul";
            break;
        }
        switch (a.strike) {
        case 0:
            break;
        case AttributedString::doubleLine:
            words += "\\striked1";
            break;
        default:
            words += "\\strike";
            break;
        }
        // Gives the 1-based table number of a colour, adding it at first use. An empty or
        // unreadable colour gives 0, and the callers then write no word.
        auto color = [&](const QString& name) -> int {
            if (name.isEmpty())
                return 0;
            const auto rgb = parseColor(name);
            if (!rgb)
                return 0;
            auto index = m_colorIndex.constFind(*rgb);
            if (index == m_colorIndex.cend()) {
                m_colors.push_back(*rgb);
                // The size is taken after the colour was added, so the first colour gets number 1.
                index = m_colorIndex.insert(*rgb, int(m_colors.size()));
            }
            return *index;
        };
        if (const int index = color(a.foreground))
            words += "\\cf" + QByteArray::number(index);
        // Both words carry the same index and mean the background to the reader, so the second one
        // changes nothing when the text is read back.
        if (const int index = color(a.background))
            words += "\\cb" + QByteArray::number(index) + "\\chcbpat" + QByteArray::number(index);
        if (a.script > 0)
            words += "\\super";
        else if (a.script < 0)
            words += "\\sub";
        return words;
    }

    // Writes a control word without a delimiter and notes that one may be needed; character() adds
    // the space if the next character calls for it.
    void word(const char* text) {
        m_out += text;
        m_open = true;
    }

    // A brace ends a preceding control word by itself, so no space is pending after it.
    void closeGroup() {
        m_out += '}';
        m_open = false;
    }

    // One UTF-16 code unit of text.
    void character(char16_t c) {
        // Writes one unit of text, a link or a font name, escaped as RTF needs. It leaves m_open
        // true just when the output ends in a control word.
        switch (c) {
        case u'\\':
        case u'{':
        case u'}':
            m_out += '\\';
            m_out += char(c);
            m_open = false;
            return;
        case u'\n':
        case u'\r':
        case 0x2029:
            // The line break serves as the word's delimiter and is dropped on reading, so it adds
            // no text.
            m_out += "\\par\n";
            m_open = false;
            return;
        case u'\t':
            word("\\tab");
            return;
        case 0x2028:
            word("\\line");
            return;
        default:
            break;
        }
        if (c >= 0x20 && c < 0x7f) {
            // Without the space, a digit or "-" would be read as the word's number, a letter would
            // lengthen its name, and a space would be swallowed as the delimiter. Other
            // characters, such as "(", end the word by themselves.
            if (m_open && (isalnum(c) || c == u' ' || c == u'-'))
                m_out += ' ';
            m_out += char(c);
            m_open = false;
            return;
        }
        char buffer[16] = {'\\', 'u'};
        char* end =
            std::to_chars(buffer + 2, buffer + sizeof buffer, c >= 0x8000 ? int(c) - 0x10000 : int(c)).ptr;
        m_out.append(buffer, end);
        if (const int byte = windows1252Byte(c); byte >= 0) {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', '\'', hex[byte >> 4], hex[byte & 15]};
            m_out.append(escape, sizeof escape);
        } else {
            m_out += '?';
        }
        m_open = false;
    }

    QString m_text; // line ends normalised
    // Filled by normalise(), together with the style runs that index it; unchanged while the
    // second pass writes.
    std::vector<Style> m_styles;
    std::vector<StyleRun> m_styleRuns;
    std::vector<int> m_paragraphAlignments; // one per paragraph of m_text

    std::string m_out;
    bool m_open = false; // the output ends in a control word that a letter, digit, space or '-' would extend
    // In order of first use, so the position in the list is the number in \f; the index below
    // finds it by name.
    QStringList m_fonts;
    QHash<QString, int> m_fontIndex;
    std::vector<Rgb> m_colors;
    QHash<Rgb, int> m_colorIndex; // 1-based, as \cf counts
};

} // namespace

// Each call uses a fresh Reader, because a reader keeps the state of its document.
Expected<AttributedString> read(QByteArrayView data) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "RichTextFormat", "read");
    return Reader(data).read();
}

// A fresh Writer per call keeps the tables and text of one note out of the next.
QByteArray write(const AttributedString& text) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "RichTextFormat", "write");
    return Writer().write(text);
}

} // namespace nl::rich_text_format
