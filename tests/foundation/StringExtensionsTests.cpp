/*
 * Fixes the results of the string helpers and of AttributedString, mostly with tables of inputs
 * and expected values whose loops name the failing input. Calls refused for a bad pattern or range
 * must also leave a message in the log, so those tests open a devlog::ScopedCapture just before
 * them; one opened later would miss it. The AttributedString tests compare whole run lists, which
 * covers the order, merging and cutting of runs as well as their attributes.
 */
#include "foundation/text/AttributedString.h"
#include "foundation/text/StringExtensions.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <limits>
#include <utility>

#include <QUrl>

#include <gtest/gtest.h>

namespace nl::foundation {
namespace {

TEST(StringTests, SubstringSearchesAnswerNoForEmptyTexts) {
    struct Case {
        const char* string;
        const char* text;
        bool sensitive;
        bool insensitive;
    };
    // QString::contains finds an empty text in every string; these helpers answer no, even when
    // both are empty.
    const Case cases[] = {
        {"Orion Nebula", "Nebula", true, true},
        {"Orion Nebula", "nebula", false, true},
        {"Orion Nebula", "", false, false},
        {"", "", false, false},
        {"", "a", false, false},
        {"Ångström", "åNG", false, true},
        {"M31", "M31 ", false, false},
    };
    for (const Case& c : cases) {
        const QString string = QString::fromUtf8(c.string);
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(containsString(string, text), c.sensitive) << c.string << " / " << c.text;
        EXPECT_EQ(containsCaseInsensitiveString(string, text), c.insensitive) << c.string << " / " << c.text;
    }
}

TEST(StringTests, RegularExpressionsMatchAnywhereAndInvalidOnesMatchNothing) {
    EXPECT_TRUE(matchesRegularExpression(QStringLiteral("NGC 7000"), QStringLiteral("\\d{4}")));
    EXPECT_TRUE(matchesRegularExpression(QStringLiteral("NGC 7000"), QStringLiteral("^NGC")));
    EXPECT_FALSE(matchesRegularExpression(QStringLiteral("NGC 7000"), QStringLiteral("^7000")));

    // The pattern has an unclosed group yet occurs literally in the string, so a fallback to plain
    // searching would answer true here.
    devlog::ScopedCapture capture;
    EXPECT_FALSE(matchesRegularExpression(QStringLiteral("a(b"), QStringLiteral("a(b")));
    EXPECT_TRUE(capture.contains(QStringLiteral("Invalid regular expression")));
}

TEST(StringTests, TrimmedSubstringRemovesSpacesAndTabsButKeepsLineBreaks) {
    const QString text = QStringLiteral("  \tvalue \n\t  rest");
    // The range covers indices 0 to 9 and ends with the line break at 9. That break is kept, and
    // so shields the space before it from trimming.
    EXPECT_EQ(trimmedSubstringWithRange(text, 0, 10), QStringLiteral("value \n"));
    EXPECT_EQ(trimmedSubstringWithRange(text, 0, text.size()), QStringLiteral("value \n\t  rest"));
    EXPECT_EQ(trimmedSubstringWithRange(text, 3, 5), QStringLiteral("value"));
    // A range of nothing but blanks gives an empty string, a valid result that differs from the
    // std::nullopt of a refused range.
    EXPECT_EQ(trimmedSubstringWithRange(text, 0, 3), QString());
    EXPECT_EQ(trimmedSubstringWithRange(text, text.size(), 0), QString());
    // A no-break space is white space too.
    EXPECT_EQ(trimmedSubstringWithRange(QStringLiteral("\u00a0x\u00a0"), 0, 3), QStringLiteral("x"));

    devlog::ScopedCapture capture;
    // A start equal to the size is allowed with length 0, as above, but one past it is refused. In
    // the last pair, start plus length does not fit in qsizetype, so a bounds check must not add
    // them.
    for (auto [start, length] : {std::pair<qsizetype, qsizetype>{0, text.size() + 1},
                                 {text.size() + 1, 0},
                                 {-1, 2},
                                 {2, -1},
                                 {1, std::numeric_limits<qsizetype>::max()}}) {
        EXPECT_EQ(trimmedSubstringWithRange(text, start, length), std::nullopt) << start << ", " << length;
    }
    EXPECT_EQ(capture.messages().size(), 5);
}

TEST(StringTests, UrlEncodingKeepsOnlyUnreservedAsciiCharacters) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    // Characters outside ASCII are escaped byte by byte from their UTF-8 form, so é gives two
    // escapes and 😀 four. A space becomes %20 and a plus sign is escaped too, because form
    // decoding reads a bare plus as a space.
    const Case cases[] = {
        {"a b&c=é~", "a%20b%26c%3D%C3%A9~"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"+/?#%", "%2B%2F%3F%23%25"},
        {"M 31 (Andromeda)", "M%2031%20%28Andromeda%29"},
        {"α Cen", "%CE%B1%20Cen"},
        {"😀", "%F0%9F%98%80"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlEncodeQueryValue(QString::fromUtf8(c.text)), QString::fromLatin1(c.encoded)) << c.text;
}

TEST(StringTests, SafeFileNamesCannotNameAnotherFolder) {
    // QString fields let a row hold an embedded NUL, which would end a C string. Each slash or
    // control character becomes one underscore. Dots are replaced only when one or two of them are
    // the whole name, so ../x keeps its dots.
    const struct {
        QString name;
        QString safe;
    } cases[] = {
        {"../x", ".._x"},
        {"a/b/c", "a_b_c"},
        {QString("a") + QChar(0) + "b", "a_b"},
        {"line\nbreak\x7f", "line_break_"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"M 31 (Andromeda) α", "M 31 (Andromeda) α"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeFileName(c.name), c.safe) << c.name.toStdString();
}

TEST(StringTests, SingleLineTextMarksEachLineBreak) {
    // A CR LF pair counts as one break and gets one mark, while two line feeds in a row get two. A
    // tab is no break and stays.
    const struct {
        QString text;
        QString line;
    } cases[] = {
        {"plain.fits", "plain.fits"},
        {"line\nbreak.fits", "line↵break.fits"},
        {"dos\r\nline", "dos↵line"},
        {"cr\rlf\n\n", "cr↵lf↵↵"},
        {QStringLiteral("sep\u2028para\u2029nel\u0085"), "sep↵para↵nel↵"},
        {"tab\tstays", "tab\tstays"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(singleLineText(c.text), c.line) << c.text.toStdString();
}

} // namespace
} // namespace nl::foundation

namespace nl {
namespace {

TEST(AttributedStringTests, HyperlinkCarriesLinkColourAndUnderlineOverTheWholeText) {
    const QUrl url(QStringLiteral("https://example.org/sky?object=M 31"));
    const AttributedString link = AttributedString::hyperlinkFromString(QStringLiteral("Andromeda"), url);
    EXPECT_EQ(link.string(), QStringLiteral("Andromeda"));
    ASSERT_EQ(link.runs().size(), 1);
    EXPECT_EQ(link.runs()[0].start, 0);
    EXPECT_EQ(link.runs()[0].length, 9);
    // The link is stored as text in its encoded form, with the space of the URL as %20.
    const QVariantMap expected{
        {QStringLiteral("link"), QStringLiteral("https://example.org/sky?object=M%2031")},
        {QStringLiteral("foregroundColor"), AttributedString::systemLinkColor},
        {QStringLiteral("underlineStyle"), 1},
    };
    EXPECT_EQ(link.runs()[0].attributes, expected);
    EXPECT_TRUE(AttributedString::hyperlinkFromString(QString(), url).runs().isEmpty());
}

TEST(AttributedStringTests, RunsAreSplitMergedAndCompareByCharacter) {
    const QVariantMap bold{{QStringLiteral("bold"), true}};
    const QVariantMap red{{QStringLiteral("foregroundColor"), QStringLiteral("red")}};
    QVariantMap boldRed = bold;
    boldRed.insert(red);

    AttributedString text(QStringLiteral("abcdefgh"));
    ASSERT_TRUE(text.addAttributes(bold, 0, 4));
    ASSERT_TRUE(text.addAttributes(red, 2, 4));
    // Bold covers 0 to 3 and red 2 to 5. The overlap splits them into three runs, and characters 6
    // and 7 stay without one.
    const QList<AttributeRun> expected{{0, 2, bold}, {2, 2, boldRed}, {4, 2, red}};
    EXPECT_EQ(text.runs(), expected);
    EXPECT_EQ(text.attributesAtIndex(3), boldRed);
    EXPECT_EQ(text.attributesAtIndex(7), QVariantMap());
    EXPECT_EQ(text.attributesAtIndex(-1), QVariantMap());

    // The same attributes given in other pieces make an equal string.
    AttributedString pieces(QStringLiteral("abcdefgh"),
                            {{0, 1, bold}, {1, 1, bold}, {2, 2, boldRed}, {4, 2, red}});
    EXPECT_EQ(pieces, text);
    ASSERT_TRUE(pieces.addAttributes(red, 0, 2));
    EXPECT_NE(pieces, text);
    EXPECT_NE(AttributedString(QStringLiteral("abc")), AttributedString(QStringLiteral("abd")));

    // Runs outside the text are cut to it; ranges outside the text are refused.
    AttributedString cut(QStringLiteral("abc"), {{-2, 3, bold}, {2, 100, red}});
    // Starting at -2 with length 3 reaches only index 0 of the text, and 100 characters from index
    // 2 shrink to one.
    EXPECT_EQ(cut.runs(), (QList<AttributeRun>{{0, 1, bold}, {2, 1, red}}));
    EXPECT_FALSE(cut.addAttributes(bold, 2, 2));
    EXPECT_FALSE(cut.addAttributes(bold, -1, 1));
    // A refused call changes nothing: 2 plus 2 passes the end at 3, and the range is not cut to
    // fit as the constructor's runs were.
    EXPECT_EQ(cut.runs(), (QList<AttributeRun>{{0, 1, bold}, {2, 1, red}}));
}

} // namespace
} // namespace nl
