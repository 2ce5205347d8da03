/*
 * Checks the RTF reader and writer against each other, against documents in the style of other
 * programs, against damaged input and against the external program unrtf. Notes are
 * AttributedString values, a text plus runs of attributes, mostly put together with NoteBuilder.
 * The round trip writes each sample note and reads it back for comparison; the other tests pin
 * down the exact escapes, the decoding of foreign documents and the error messages. The list of
 * sample notes is shared with the truncation test, which picks its note by position.
 */
#include "foundation/text/RichTextFormat.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {

// GoogleTest finds this by argument-dependent lookup in the namespace of AttributedString, so it
// has to stay outside the unnamed namespace below. It lets a failed comparison show the text and
// its runs instead of raw bytes.
void PrintTo(const AttributedString& value, std::ostream* os) {
    *os << '"' << value.string().toStdString() << '"';
    // Each run prints as its start and length, so "[4, +3)" covers positions 4 to 6.
    for (const AttributeRun& run : value.runs()) {
        *os << "\n  [" << run.start << ", +" << run.length << "):";
        for (auto it = run.attributes.cbegin(); it != run.attributes.cend(); ++it)
            *os << ' ' << it.key().toStdString() << '=' << it.value().toString().toStdString();
    }
}

namespace {

using A = AttributedString;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller gets an empty note and goes on, so its own comparisons usually fail as well.
AttributedString readOrFail(QByteArrayView rtf) {
    auto result = rich_text_format::read(rtf);
    EXPECT_TRUE(result) << (result ? "" : result.error().debugDescription().toStdString());
    return result ? *result : AttributedString();
}

bool isSevenBit(const QByteArray& bytes) {
    // char may be signed, in which case a byte such as 0xE9 is negative and would pass as below
    // 0x80 without the cast.
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Builds a note piece by piece; a paragraph's alignment goes on each of its pieces.
class NoteBuilder {
public:
    // The alignment stays in force for every later add() until it is changed; a negative value
    // means that no alignment attribute is set at all.
    NoteBuilder& align(int alignment) {
        m_alignment = alignment;
        return *this;
    }
    NoteBuilder& add(const QString& text, QVariantMap attributes = {}) {
        if (m_alignment >= 0)
            attributes.insert(A::paragraphAlignmentAttribute, m_alignment);
        // The run has to be recorded before the text is appended, because its start is the old
        // length. Adding "see " and then "abc" gives the runs (0, 4) and (4, 3), so the runs cover
        // the text without gaps or overlaps. Lengths count UTF-16 units, so a character outside
        // the basic plane counts as two.
        m_runs.append({m_text.size(), text.size(), attributes});
        m_text += text;
        return *this;
    }
    AttributedString build() const { return AttributedString(m_text, m_runs); }

private:
    QString m_text;
    QList<AttributeRun> m_runs;
    int m_alignment = -1;
};

// The order matters: the truncation test takes entry 3, the character attributes, by index. Add
// new cases after it.
std::vector<std::pair<const char*, AttributedString>> roundTripCases() {
    // Mixes characters that RTF needs escaped (braces and backslashes), ones that Windows-1252 can
    // hold (é, ², €), ones that it cannot (α, Chinese) and one that takes a surrogate pair.
    const QString mixed =
        QStringLiteral("Caf\u00e9 {M31} \\ back\\slash \u4e2d\u6587 \U0001F52D \u03b1\u00b2 \u20ac");
    std::vector<std::pair<const char*, AttributedString>> cases;
    cases.emplace_back("empty", AttributedString());
    // Paragraph ends, a tab, a line separator and control characters have to stay distinct. The
    // text ends in "-1 2" because a sign or digit right after a control word could be taken for
    // its parameter.
    cases.emplace_back(
        "plain text with every kind of character",
        AttributedString(mixed + QStringLiteral("\n\ttab\u2028line\n\nlast \u0001\u007f\u00a0-1 2")));
    // Half a surrogate pair is not valid Unicode, but a QString can hold it, so it must come back
    // unchanged instead of as a replacement character.
    cases.emplace_back("lone surrogates", AttributedString(QString(QChar(0xd83d)) + QStringLiteral("x") +
                                                           QString(QChar(0xdc00))));
    // Each run changes something different, so an attribute that leaks into the next run shows up.
    // Underline and strikethrough styles have to keep their number, not just whether they are on.
    // RTF gives font sizes in half-points, so 13.5 is a whole 27. The last run states 12 points
    // and must keep that, while runs without a size must come back without one. One font name has
    // braces and non-ASCII letters, which need escaping in the font table too.
    cases.emplace_back(
        "character attributes",
        NoteBuilder()
            .add(QStringLiteral("Helvetica "), {{A::fontFamilyAttribute, QStringLiteral("Helvetica")}})
            .add(QStringLiteral("\u660e\u671d "),
                 {{A::fontFamilyAttribute, QStringLiteral("\u30d2\u30e9\u30ae\u30ce {x}")},
                  {A::fontSizeAttribute, 13.5}})
            .add(QStringLiteral("bold "), {{A::boldAttribute, true}})
            .add(QStringLiteral("italic\u00e9 "), {{A::italicAttribute, true}, {A::boldAttribute, true}})
            .add(QStringLiteral("under "), {{A::underlineStyleAttribute, 1}})
            .add(QStringLiteral("thick "), {{A::underlineStyleAttribute, 2}})
            .add(QStringLiteral("double "), {{A::underlineStyleAttribute, 9}})
            .add(QStringLiteral("struck "), {{A::strikethroughStyleAttribute, 1}})
            .add(QStringLiteral("twice "), {{A::strikethroughStyleAttribute, 9}})
            .add(QStringLiteral("red{} "), {{A::foregroundColorAttribute, QStringLiteral("#ff0000")}})
            .add(QStringLiteral("on yellow "), {{A::backgroundColorAttribute, QStringLiteral("#ffff00")},
                                                {A::foregroundColorAttribute, QStringLiteral("#123456")}})
            .add(QStringLiteral("2"), {{A::superscriptAttribute, 1}, {A::fontSizeAttribute, 8.0}})
            .add(QStringLiteral("i"), {{A::superscriptAttribute, -1}})
            .add(QStringLiteral(" 12pt"), {{A::fontSizeAttribute, 12.0}})
            .build());
    // Two neighbouring runs share one link but differ in bold, one link ends in a line end and is
    // followed directly by another, and the last one spans two paragraphs. The text and address
    // hold characters that need care, such as braces, a backslash, '&', '%' and '#'.
    cases.emplace_back(
        "links",
        NoteBuilder()
            .add(QStringLiteral("see "))
            .add(QStringLiteral("M\u00fcnchen \\ {site}"),
                 {{A::linkAttribute, QStringLiteral("https://example.org/a?b=c&d=%C3%BC#frag")}})
            .add(QStringLiteral(" bold part"),
                 {{A::linkAttribute, QStringLiteral("https://example.org/a?b=c&d=%C3%BC#frag")},
                  {A::boldAttribute, true}})
            .add(QStringLiteral(" and "))
            .add(QStringLiteral("another\n"), {{A::linkAttribute, QStringLiteral("mailto:x@example.org")}})
            .add(QStringLiteral("over two\nparagraphs"),
                 {{A::linkAttribute, QStringLiteral("file:///tmp/a%20b")}})
            .build());
    // The attributes are those that hyperlinkFromString sets, so the round trip also covers a link
    // as the rest of the program makes it.
    AttributedString systemLink = AttributedString::hyperlinkFromString(
        QStringLiteral("NGC 224"), QUrl(QStringLiteral("https://example.org/ngc224")));
    cases.emplace_back("system link colour", systemLink);
    // A paragraph without an alignment must not pick up the one before it, nor come back as
    // explicitly left aligned. Two right-aligned paragraphs follow each other, the justified one
    // is nothing but its line end, and the last has no line end to carry its alignment.
    cases.emplace_back(
        "paragraph alignment",
        NoteBuilder()
            .align(A::centerAlignment)
            .add(QStringLiteral("Centred "))
            .add(QStringLiteral("title\n"), {{A::boldAttribute, true}})
            .align(-1)
            .add(QStringLiteral("natural\n"))
            .align(A::rightAlignment)
            .add(QStringLiteral("right "))
            .add(QStringLiteral("link\n"), {{A::linkAttribute, QStringLiteral("https://example.org")}})
            .align(A::rightAlignment)
            .add(QStringLiteral("right again\n"))
            .align(A::justifiedAlignment)
            .add(QStringLiteral("\n"))
            .align(A::leftAlignment)
            .add(QStringLiteral("left, no line end"))
            .build());
    return cases;
}

TEST(RichTextFormatTest, WrittenNotesReadBackUnchanged) {
    for (const auto& [name, note] : roundTripCases()) {
        SCOPED_TRACE(name);
        const QByteArray rtf = rich_text_format::write(note);
        EXPECT_TRUE(isSevenBit(rtf)) << rtf.toStdString();
        EXPECT_TRUE(rtf.startsWith("{\\rtf1")) << rtf.toStdString();
        // Compares the notes rather than the RTF, so the writer may change its layout as long as
        // the text and attributes survive.
        EXPECT_EQ(readOrFail(rtf), note) << rtf.toStdString();
    }
}

TEST(RichTextFormatTest, WriterEscapesAndEncodesCharacters) {
    const struct {
        QString text;
        const char* expected;
    } cases[] = {
        {QStringLiteral("{a}\\b"), "\\{a\\}\\\\b"},
        {QStringLiteral("\u00e9t\u00e9"), "\\u233\\'e9t\\u233\\'e9"},
        {QStringLiteral("\u20ac"), "\\u8364\\'80"},
        {QStringLiteral("\U0001F52D"), "\\u-10179?\\u-8915?"},
        {QStringLiteral("\u4e2d"), "\\u20013?"},
        {QStringLiteral("a\nb"), "a\\par\nb"},
        {QStringLiteral("a\r\nb\rc"), "a\\par\nb\\par\nc"},
        {QStringLiteral("\t1"), "\\tab 1"},
        {QStringLiteral("\t."), "\\tab."},
    };
    for (const auto& c : cases) {
        const QByteArray rtf = rich_text_format::write(AttributedString(c.text));
        EXPECT_TRUE(rtf.contains(c.expected)) << c.expected << " in " << rtf.toStdString();
    }
    // Line ends of every kind come back as "\n".
    EXPECT_EQ(
        readOrFail(rich_text_format::write(AttributedString(QStringLiteral("a\r\nb\rc\u2029d")))).string(),
        QStringLiteral("a\nb\nc\nd"));
}

// Documents as other writers produce them.
TEST(RichTextFormatTest, ReadsWhatOtherWritersProduce) {
    {
        SCOPED_TRACE("a word processor with a font and colour table, \\'e9, \\uc0 and a field");
        const AttributedString note = readOrFail(
            "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n"
            "\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\fswiss\\fcharset0 "
            "Helvetica;\\f1\\fnil\\fcharset0 "
            "Menlo-Regular;}\n"
            "{\\colortbl;\\red255\\green255\\blue255;\\red251\\green0\\blue7;}\n"
            "{\\*\\expandedcolortbl;;\\cssrgb\\c100000\\c0\\c0;}\n"
            "\\paperw11900\\paperh16840\\margl1440\\margr1440\\vieww11520\\viewh8400\\viewkind0\n"
            "\\pard\\tx566\\tx1133\\pardirnatural\\qc\\partightenfactor0\n\n"
            "\\f0\\fs24 \\cf0 Caf\\'e9 \\uc0\\u8364  M31\\\n"
            "\\pard\\tx566\\pardirnatural\\partightenfactor0\n"
            "\\f1\\b \\cf2 bold red \\b0\\cf0 "
            "{\\field{\\*\\fldinst{HYPERLINK \"https://example.org/m31\"}}{\\fldrslt \\ul link}} end}");
        EXPECT_EQ(note.string(), QStringLiteral("Caf\u00e9 \u20ac M31\nbold red link end"));
        // \fs24 is 24 half-points, or 12 points. Colour 0 is the empty first entry of the colour
        // table, so \cf0 gives no colour attribute.
        const QVariantMap first{{A::fontFamilyAttribute, QStringLiteral("Helvetica")},
                                {A::fontSizeAttribute, 12.0},
                                {A::paragraphAlignmentAttribute, int(A::centerAlignment)}};
        EXPECT_EQ(note.attributesAtIndex(0), first);
        EXPECT_EQ(note.attributesAtIndex(10), first) << "the line end belongs to the centred paragraph";
        // \pard has dropped the centring. \cf2 counts from the empty entry 0, so it is red 251,
        // green 0, blue 7, or #fb0007; the values in the ignorable expanded table are not used.
        EXPECT_EQ(note.attributesAtIndex(11),
                  (QVariantMap{{A::fontFamilyAttribute, QStringLiteral("Menlo-Regular")},
                               {A::fontSizeAttribute, 12.0},
                               {A::boldAttribute, true},
                               {A::foregroundColorAttribute, QStringLiteral("#fb0007")}}));
        const qsizetype link = note.string().indexOf(QStringLiteral("link"));
        EXPECT_EQ(note.attributesAtIndex(link),
                  (QVariantMap{{A::fontFamilyAttribute, QStringLiteral("Menlo-Regular")},
                               {A::fontSizeAttribute, 12.0},
                               {A::underlineStyleAttribute, 1},
                               {A::linkAttribute, QStringLiteral("https://example.org/m31")}}));
        // The link and its underline belong to the field's group, so the space right after "link"
        // no longer has the link.
        EXPECT_FALSE(note.attributesAtIndex(link + 4).contains(A::linkAttribute));
    }
    {
        SCOPED_TRACE(
            "a Windows editor: \\ansicpg1251, \\deff, \\u with fallbacks, unquoted link and \\highlight");
        const AttributedString note =
            readOrFail("{\\rtf1\\ansi\\ansicpg1251\\deff0\\nouicompat\\deflang1049{\\fonttbl{"
                       "\\f0\\fnil\\fcharset0 Calibri;}"
                       "{\\f1\\fnil\\fcharset0 Times New Roman;}}\r\n"
                       "{\\colortbl ;\\red0\\green0\\blue255;\\red255\\green255\\blue0;}\r\n"
                       "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n"
                       "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang1049\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 "
                       "\\i\\'ec\\'e8\\'f0\\i0\\par\r\n"
                       "\\f1\\lang1033 Orion\\u8217?s \\highlight2 belt\\highlight0  "
                       "\\cf1\\ul{\\field{\\*\\fldinst{HYPERLINK http://example.com/ "
                       "}}{\\fldrslt{http://example.com\\ul0\\cf0}}}"
                       "\\f0\\fs22\\par\r\n}\r\n\0");
        EXPECT_EQ(note.string(),
                  QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440\nOrion\u2019s belt "
                                 "http://example.com\n"));
        EXPECT_EQ(note.attributesAtIndex(0), (QVariantMap{{A::fontFamilyAttribute, QStringLiteral("Calibri")},
                                                          {A::fontSizeAttribute, 11.0}}));
        // Position 8 is inside the second word: the first takes 0 to 5, the space 6, and the
        // italic word 7 to 9.
        EXPECT_TRUE(note.attributesAtIndex(8).value(A::italicAttribute).toBool());
        // Position 19 is the "b" of "belt", and \highlight2 is the second colour after the empty
        // entry, yellow.
        EXPECT_EQ(note.attributesAtIndex(19).value(A::backgroundColorAttribute), QStringLiteral("#ffff00"));
        const qsizetype link = note.string().indexOf(QStringLiteral("http"));
        // The underline and colour were set before the field opened and are inherited by its
        // result. The unquoted address ends at the space, which is not part of the link.
        EXPECT_EQ(note.attributesAtIndex(link),
                  (QVariantMap{{A::fontFamilyAttribute, QStringLiteral("Times New Roman")},
                               {A::fontSizeAttribute, 11.0},
                               {A::underlineStyleAttribute, 1},
                               {A::foregroundColorAttribute, QStringLiteral("#0000ff")},
                               {A::linkAttribute, QStringLiteral("http://example.com/")}}));
    }
    const struct {
        const char* name;
        QByteArray rtf;
        QString text;
    } texts[] = {
        {"\\'hh in Windows-1252 without \\ansicpg", "{\\rtf1 Caf\\'e9 \\'80\\'85}",
         QStringLiteral("Caf\u00e9 \u20ac\u2026")},
        {"8-bit text bytes", "{\\rtf1\\ansi Caf\xe9}", QStringLiteral("Caf\u00e9")},
        {"the font's character set over \\ansicpg",
         "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fcharset0 Arial;}{\\f1\\fcharset204 Arial;}}"
         "\\f0\\'e9 \\f1\\'e9}",
         QStringLiteral("\u00e9 \u0439")},
        {"a double-byte code page", "{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}",
         QStringLiteral("\u65e5\u672c")},
        {"\\mac", "{\\rtf1\\mac \\'8e}", QStringLiteral("\u00e9")},
        {"an unknown code page falls back to Windows-1252", "{\\rtf1\\ansi\\ansicpg99999 \\'e9}",
         QStringLiteral("\u00e9")},
        {"\\u with \\ucN fallbacks", "{\\rtf1\\uc2\\u233\\'65\\'65x\\uc0\\u8364 y}",
         QStringLiteral("\u00e9x\u20acy")},
        {"negative \\u as surrogates", "{\\rtf1\\u-10179?\\u-8915?}", QStringLiteral("\U0001F52D")},
        {"a fallback cut short by a group", "{\\rtf1{\\uc3\\u233 a}b}", QStringLiteral("\u00e9b")},
        {"control words count as one fallback", "{\\rtf1\\u8212\\emdash x}", QStringLiteral("\u2014x")},
        {"nested and ignorable groups",
         "{\\rtf1{\\*\\unknowndest {nested {deeper} text}}{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}"
         "a{\\b b{\\i c}}d{\\*\\bkmkstart x}e\\unknownword f{\\header h}{\\footnote n}g}",
         QStringLiteral("abcdefg")},
        {"\\upr takes its \\ud", "{\\rtf1{\\upr{ansi}{\\*\\ud{\\u20013?}}}!}", QStringLiteral("\u4e2d!")},
        {"\\bin data is skipped", "{\\rtf1{\\pict\\bin3 }}}}x}", QStringLiteral("x")},
        {"special characters",
         "{\\rtf1 a\\tab b\\line "
         "c\\~d\\_e\\-f\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote}",
         QStringLiteral("a\tb\u2028c\u00a0d\u2011ef\u2014\u2013\u2022\u2018\u2019\u201c\u201d")},
        {"text after the document is ignored", "  {\\rtf1 a}garbage{", QStringLiteral("a")},
        {"a field without result", "{\\rtf1{\\field{\\*\\fldinst PAGE}}x}", QStringLiteral("x")},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readOrFail(c.rtf).string(), c.text);
    }
    // Bold and italic are toggled per group.
    const AttributedString groups = readOrFail("{\\rtf1 a{\\b b{\\i c}}d\\b1 e\\b0 f}");
    // Positions follow the letters a to f. The "d" at 3 is plain although no \b0 precedes it,
    // because closing a group brings back the state from before it; the "e" and "f" are switched
    // by \b1 and \b0 within one group.
    EXPECT_EQ(groups.attributesAtIndex(1), (QVariantMap{{A::boldAttribute, true}}));
    EXPECT_EQ(groups.attributesAtIndex(2),
              (QVariantMap{{A::boldAttribute, true}, {A::italicAttribute, true}}));
    EXPECT_TRUE(groups.attributesAtIndex(3).isEmpty());
    EXPECT_EQ(groups.attributesAtIndex(4), (QVariantMap{{A::boldAttribute, true}}));
    EXPECT_TRUE(groups.attributesAtIndex(5).isEmpty());
}

TEST(RichTextFormatTest, DamagedDocumentsFailWithAnError) {
    // The first brace already opens one level, so depth - 1 more are added and depth must be at
    // least 1. The groups are all closed again, which leaves the depth as the sole reason for a
    // refusal.
    const auto nested = [](int depth) {
        return "{\\rtf1" + QByteArray(depth - 1, '{') + "x" + QByteArray(depth, '}');
    };
    // The limit itself is still accepted; one level more is refused in the table below.
    EXPECT_TRUE(rich_text_format::read(nested(rich_text_format::maximumGroupDepth)));
    // Offsets count bytes from 0. "{\rtf1 abc" is 10 bytes long, so offset 10 is the end of the
    // input, while for a cut control word or hex escape the offset is that of its backslash: 8 and
    // 7 in the rows here. A negative \bin length gets the same message as one that runs past the
    // end. The number and word rows go one past the limit, with 11 digits and 33 letters.
    const struct {
        const char* name;
        QByteArray rtf;
        const char* message;
    } cases[] = {
        {"empty", "", "not an RTF document"},
        {"plain text", "hello", "not an RTF document"},
        {"no rtf word", "{\\rtx1 a}", "not an RTF document"},
        {"truncated inside text", "{\\rtf1 abc", "ends inside a group at offset 10"},
        {"truncated inside a group", "{\\rtf1 {\\b abc}", "ends inside a group"},
        {"truncated after a backslash", "{\\rtf1 a\\", "ends inside a control word at offset 8"},
        {"truncated hex escape", "{\\rtf1 \\'4", "two hex digits at offset 7"},
        {"bad hex escape", "{\\rtf1 \\'zz}", "two hex digits"},
        {"nesting too deep", nested(rich_text_format::maximumGroupDepth + 1), "deeper than 512 levels"},
        {"binary data past the end", "{\\rtf1 \\bin99 x}", "\\bin data runs past the end"},
        {"negative binary length", "{\\rtf1 \\bin-5 x}", "\\bin data runs past the end"},
        {"parameter too long", "{\\rtf1 \\fs12345678901 x}", "more than 10 digits"},
        {"sign without digits", "{\\rtf1 \\fs- x}", "sign without digits"},
        {"control word too long", "{\\rtf1 \\" + QByteArray(33, 'a') + " x}", "longer than 32 letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = rich_text_format::read(c.rtf);
        // Stops here if the document was accepted, since the lines below ask for an error that
        // would not exist.
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_TRUE(result.error().localizedDescription().contains(QLatin1String(c.message)))
            << result.error().localizedDescription().toStdString();
    }
    // Every truncation of a written note is refused, never read as a shorter note.
    const QByteArray rtf = rich_text_format::write(roundTripCases()[3].second);
    // Stops two bytes short of the full length. The reader ignores what follows the outermost
    // group, so a prefix that already holds the closing brace would rightly be accepted.
    for (qsizetype length = 0; length <= rtf.size() - 2; ++length)
        ASSERT_FALSE(rich_text_format::read(QByteArrayView(rtf).first(length))) << length;
}

// An independent reader: Debian's unrtf shows the text of our notes. Its plain-text output ignores
// \uN and prints the Windows-1252 fallback bytes as they are, and it shows a link by its target
// instead of its text; its HTML output decodes \uN and shows bold and centred paragraphs.
TEST(RichTextFormatPeerTest, UnrtfShowsTheTextOfWrittenNotes) {
    const QString unrtf = QStandardPaths::findExecutable(QStringLiteral("unrtf"));
    // The program is optional, so the test is skipped rather than failed on machines without it.
    if (unrtf.isEmpty())
        GTEST_SKIP() << "unrtf is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const AttributedString note =
        NoteBuilder()
            .align(A::centerAlignment)
            .add(QStringLiteral("Observing log {M31}\n"),
                 {{A::boldAttribute, true}, {A::fontSizeAttribute, 18.0}})
            .align(-1)
            .add(QStringLiteral("Seeing was "))
            .add(QStringLiteral("excellent"),
                 {{A::italicAttribute, true}, {A::foregroundColorAttribute, QStringLiteral("#008000")}})
            .add(QStringLiteral(" at C:\\astro\\M31; caf\u00e9 \u20ac5 \u03b1 Cen.\n"))
            .add(QStringLiteral("Details"), {{A::linkAttribute, QStringLiteral("https://example.org/log")}})
            .add(QStringLiteral(" follow."))
            .build();
    const QString path = dir.filePath(QStringLiteral("note.rtf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(rich_text_format::write(note));
    // Closing writes out what is still buffered; unrtf opens the same path as a separate process
    // and might otherwise see an incomplete file.
    file.close();

    // Runs unrtf on the note in the given output mode, allowing it 30 seconds, and returns its raw
    // output. The two modes use different encodings, so decoding is left to the caller.
    const auto run = [&](const QString& mode) {
        QProcess process;
        process.start(unrtf, {mode, path});
        EXPECT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    };
    // Latin-1 maps every byte to a character, so the fallback byte E9 becomes é, where UTF-8
    // decoding would reject it. The euro sign is byte 80 in Windows-1252 and something else in
    // Latin-1, so the first expected text stops before it and the next one starts after the alpha.
    const QString text = QString::fromLatin1(run(QStringLiteral("--text")));
    for (const QString& expected :
         {QStringLiteral("Observing log {M31}\nSeeing was excellent at C:\\astro\\M31; caf\u00e9 "),
          QStringLiteral(" Cen.\n"), QStringLiteral("https://example.org/log"), QStringLiteral(" follow.")})
        EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << " in\n" << text.toStdString();

    const QString html = QString::fromUtf8(run(QStringLiteral("--html")));
    for (const QString& expected :
         {QStringLiteral("<b><center>Observing log {M31}"),
          QStringLiteral("C:\\astro\\M31; caf&eacute; &euro;5 &alpha; Cen."), QStringLiteral("<i>")})
        EXPECT_TRUE(html.contains(expected)) << expected.toStdString() << " in\n" << html.toStdString();
}

} // namespace
} // namespace nl
