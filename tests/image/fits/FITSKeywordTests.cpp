/*
 * Tests FITSKeyword from single values up to whole files. It first checks how value text is
 * stored, typed and parsed, then how keywords are laid out as 80-column cards, including long
 * names and strings that need several cards. The written cards are then read back from a real
 * file, which ties the layout to the parser. The last tests read files with several HDUs and
 * damaged files, where a failure must come back as an error and leave one log message.
 */
#include "FITSTestFile.h"
#include "image/fits/FITSKeyword.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <optional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Pads to the card width but never shortens: text longer than 80 columns stays too long and fails
// the comparison.
QString card(const QString& text) {
    return text.leftJustified(80, QLatin1Char(' '));
}

// ---- Values -------------------------------------------------------------------------------

struct ValueCase {
    // Text handed to the constructor.
    const char* given;
    // What value() returns afterwards, with the quotes that the constructor added to plain text.
    const char* stored;
    // The empty value is the one case with two flags set: it is null and counts as a string as
    // well.
    bool isNull, isString, isBool, isDouble;
};

// Text that is neither logical nor begins with a number becomes a quoted string. Blanks around a
// number are dropped, but in a string they count: " T" is stored as "' T'" and is no longer
// logical. A sign without digits, as in "-", is not a number.
TEST(FITSKeyword, StoresValuesInFITSSyntaxAndTypesThem) {
    const ValueCase cases[] = {
        {"hello", "'hello'", false, true, false, false},
        {"'M31'", "'M31'", false, true, false, false},
        {"12abc", "12abc", false, false, false, true}, // begins with a number: kept as it is
        {"T", "T", false, false, true, false},
        {"F", "F", false, false, true, false},
        {"  42.5  ", "42.5", false, false, false, true},
        {"-3e2", "-3e2", false, false, false, true},
        {"", "", true, true, false, false},
        {" T", "' T'", false, true, false, false}, // only the exact letter is logical
        {"true", "'true'", false, true, false, false},
        {".5", ".5", false, false, false, true},
        {"-", "'-'", false, true, false, false},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.given);
        // Name and comment are given with blanks around them to show that both are trimmed.
        const FITSKeyword keyword(QStringLiteral(" KEY "), QString::fromLatin1(c.given),
                                  QStringLiteral(" note "));
        EXPECT_EQ(keyword.name(), QStringLiteral("KEY"));
        EXPECT_EQ(keyword.comment(), QStringLiteral("note"));
        EXPECT_EQ(keyword.value(), QString::fromLatin1(c.stored));
        EXPECT_EQ(keyword.isNull(), c.isNull);
        EXPECT_EQ(keyword.isString(), c.isString);
        EXPECT_EQ(keyword.isBool(), c.isBool);
        EXPECT_EQ(keyword.isDouble(), c.isDouble);
    }
}

// The typed getters return nullopt when the value has another type or cannot be parsed, never a
// default such as 0 or false.
TEST(FITSKeyword, ReadsStringLogicalAndNumberValues) {
    // Trailing blanks are padding and go away, so a string of blanks reads as empty yet still as a
    // string. An opening quote without a closing one gives nullopt.
    const struct {
        const char* value;
        std::optional<QString> string;
    } strings[] = {
        {"'M31     '", QStringLiteral("M31")},
        {"'     '", QString()},
        {"'it''s'", QStringLiteral("it''s")}, // doubled quotes are not reduced
        {"'", std::nullopt},
        {"'open", std::nullopt},
        {"42", std::nullopt},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.value);
        FITSKeyword keyword;
        keyword.setValue(QString::fromLatin1(c.value));
        EXPECT_EQ(keyword.stringValue(), c.string);
    }

    // Parsing stops at the first character that does not continue the number, so "12abc" gives 12,
    // while "abc" has no number to start with.
    const struct {
        const char* value;
        std::optional<double> number;
    } numbers[] = {
        {"-3e2", -300.0},      {"1.0D+03", 1000.0}, // FITS writes double-precision exponents with D
        {"2.5d-1", 0.25},      {"1.5E", 1.5},       // an exponent letter without digits ends the number
        {"300.", 300.0},       {"+7", 7.0},
        {"12abc", 12.0},       {"'5'", std::nullopt},
        {"T", std::nullopt},   {"", std::nullopt},
        {"abc", std::nullopt}, {"1e999", std::nullopt}, // out of range is not a number
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.value);
        FITSKeyword keyword;
        keyword.setValue(QString::fromLatin1(c.value));
        // Exact comparison works because the expected numbers are all exactly representable as
        // doubles.
        EXPECT_EQ(keyword.doubleValue(), c.number);
        // isDouble must agree with doubleValue, also for the overflowing "1e999", which looks like
        // a number but has no value.
        EXPECT_EQ(keyword.isDouble(), c.number.has_value());
    }

    // Logical values are the letters T and F; the number 1 is not converted to true.
    EXPECT_EQ(FITSKeyword(QStringLiteral("A"), QStringLiteral("T")).boolValue(), true);
    EXPECT_EQ(FITSKeyword(QStringLiteral("A"), QStringLiteral("F")).boolValue(), false);
    EXPECT_EQ(FITSKeyword(QStringLiteral("A"), QStringLiteral("1")).boolValue(), std::nullopt);
    EXPECT_EQ(
        FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("300."), QStringLiteral("s")).description(),
        QStringLiteral("EXPTIME = 300. / s"));
}

// ---- Card images --------------------------------------------------------------------------

TEST(FITSKeyword, LaysOutCardsInEightyColumns) {
    // An empty list still produces the closing END card.
    EXPECT_EQ(FITSKeyword::fitsHeaderString({}), card(QStringLiteral("END")));

    const QString header = FITSKeyword::fitsHeaderString({
        FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("300."), QStringLiteral("Exposure time")),
        FITSKeyword(QStringLiteral("COMMENT"), QString(), QStringLiteral("Taken at the site")),
        FITSKeyword(QStringLiteral("OBJECT"), QStringLiteral("'M31'")),
        FITSKeyword(QStringLiteral("GUIDING"), QStringLiteral("T")),
    });
    // Four keywords and END, with no separators: card n starts at offset 80 x n.
    ASSERT_EQ(header.size(), 5 * 80);
    // The value is padded so that the slash falls in column 32: ten columns for name and "= ",
    // then 21 for the value.
    EXPECT_EQ(header.mid(0, 80), card(QStringLiteral("EXPTIME = 300.                 /Exposure time")));
    // A keyword without a value gets no "= ", and its comment follows the name directly.
    EXPECT_EQ(header.mid(80, 80), card(QStringLiteral("COMMENT  /Taken at the site")));
    EXPECT_EQ(header.mid(160, 80), card(QStringLiteral("OBJECT  = 'M31'")));
    EXPECT_EQ(header.mid(240, 80), card(QStringLiteral("GUIDING = T")));
    EXPECT_EQ(header.mid(320, 80), card(QStringLiteral("END")));
}

TEST(FITSKeyword, WritesLongNamesAsHierarchAndNeverCutsAValue) {
    // Names that do not fit the 8-column field, or use other characters, get HIERARCH.
    EXPECT_EQ(FITSKeyword(QStringLiteral("ESO TEL GEOLAT"), QStringLiteral("-24.6272")).cardImages(),
              QStringList{card(QStringLiteral("HIERARCH ESO TEL GEOLAT = -24.6272"))});
    EXPECT_EQ(
        FITSKeyword(QStringLiteral("ABCDEFGHIJKL"), QStringLiteral("5"), QStringLiteral("c")).cardImages(),
        QStringList{card(QStringLiteral("HIERARCH ABCDEFGHIJKL = 5                    /c"))});
    // A name that already begins with HIERARCH does not get the prefix twice.
    EXPECT_EQ(FITSKeyword(QStringLiteral("HIERARCH ESO DET X"), QStringLiteral("1")).cardImages(),
              QStringList{card(QStringLiteral("HIERARCH ESO DET X = 1"))});
    // Seven letters would fit the name field; lower case alone calls for HIERARCH here.
    EXPECT_EQ(FITSKeyword(QStringLiteral("exptime"), QStringLiteral("1")).cardImages(),
              QStringList{card(QStringLiteral("HIERARCH exptime = 1"))});

    // A comment that does not fit is shortened; the value stays whole.
    const QString longComment(100, QLatin1Char('c'));
    const QStringList number =
        FITSKeyword(QStringLiteral("GAIN"), QStringLiteral("1.5"), longComment).cardImages();
    ASSERT_EQ(number.size(), 1);
    // 32 columns up to and including the slash leave 80 - 32 = 48 for the comment.
    EXPECT_EQ(number[0], QStringLiteral("GAIN    = 1.5                  /") + QString(48, QLatin1Char('c')));

    // A long string continues on CONTINUE cards, each piece ending with '&' inside its quotes.
    const QString text = QString(100, QLatin1Char('x'));
    // The text is given without quotes; the constructor adds them.
    const QStringList string =
        FITSKeyword(QStringLiteral("OBJECT"), text, QStringLiteral("name")).cardImages();
    ASSERT_EQ(string.size(), 2);
    // The opening takes 11 columns and the closing "&'" two, which leaves 80 - 13 = 67 characters
    // of text.
    EXPECT_EQ(string[0],
              QStringLiteral("OBJECT  = '") + QString(67, QLatin1Char('x')) + QStringLiteral("&'"));
    // The remaining 100 - 67 = 33 characters. The comment waits for the last card, after the
    // string has ended.
    EXPECT_EQ(string[1], card(QStringLiteral("CONTINUE  '") + QString(33, QLatin1Char('x')) +
                              QStringLiteral("' /name")));

    // Long comment-like text goes on further cards of the same name.
    const QStringList comment =
        FITSKeyword(QStringLiteral("HISTORY"), QString(), QString(150, QLatin1Char('h'))).cardImages();
    // "HISTORY  /" takes 10 columns, so a card holds 70 characters and 150 split into 70 + 70 +
    // 10.
    ASSERT_EQ(comment.size(), 3);
    for (const QString& c : comment) {
        EXPECT_TRUE(c.startsWith(QStringLiteral("HISTORY  /h")));
        EXPECT_EQ(c.size(), 80);
    }

    // What cannot be a valid card is left out rather than cut.
    EXPECT_TRUE(FITSKeyword(QString(90, QLatin1Char('N')), QStringLiteral("1")).cardImages().isEmpty());
    // The long name needs the HIERARCH form, which is written with "= " and a value, and there is
    // no value here.
    EXPECT_TRUE(FITSKeyword(QStringLiteral("ESO LONG NAME WITHOUT VALUE"), QString(), QStringLiteral("x"))
                    .cardImages()
                    .isEmpty());
    // Ten columns and 75 digits make 85. Unlike a string, a number cannot go on to a CONTINUE
    // card, and cutting it would change its value.
    EXPECT_TRUE(FITSKeyword(QStringLiteral("NUMBER"), QString(75, QLatin1Char('1'))).cardImages().isEmpty());
}

// The cards we write must read back through the FITS library as the same keywords.
TEST(FITSKeyword, CardsReadBackThroughTheFITSLibrary) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("cards.fits"));

    // Places a doubled quote exactly where the first card is full. OBSERVER leaves room for 67
    // characters, and after 66 q's the 67th is the first half of the pair. A split there would
    // separate the two quotes and change the string on reading, so the pair has to stay on one
    // card.
    const QString quoted =
        QStringLiteral("'") + QString(66, QLatin1Char('q')) +
        QStringLiteral("''quoted'' at the boundary, and it''s long enough to continue twice over "
                       "the whole card width of eighty columns'");
    const QList<FITSKeyword> written = {
        FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("300."), QStringLiteral("Exposure time")),
        FITSKeyword(QStringLiteral("OBJECT"), QString(150, QLatin1Char('o')), QStringLiteral("long name")),
        FITSKeyword(QStringLiteral("OBSERVER"), quoted),
        FITSKeyword(QStringLiteral("ESO TEL GEOLAT"), QStringLiteral("-24.6272"), QStringLiteral("latitude")),
        FITSKeyword(QStringLiteral("ESO OBS PROG TITLE"), QString(120, QLatin1Char('t'))),
        FITSKeyword(QStringLiteral("GUIDING"), QStringLiteral("T")),
        FITSKeyword(QStringLiteral("LONE"), QStringLiteral("'it's'")), // a lone quote gets doubled
    };
    {
        // The enclosing block destroys the writer before the file is read back.
        test::FITSTestFile file(path);
        file.image(16, {2, 2});
        for (const FITSKeyword& keyword : written) {
            // The cards of one keyword must stay together and in order, since a CONTINUE card
            // extends the one before it.
            for (const QString& c : keyword.cardImages())
                file.card(c.toLatin1());
        }
        // Catches a card refused while writing, so that it is not mistaken for a reading error.
        ASSERT_EQ(file.status(), 0);
    }

    const auto read = FITSKeyword::fitsKeywordsWithContentsOfURL(path);
    ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
    // The library's mandatory cards come first.
    qsizetype first = 0;
    // If EXPTIME is missing the loop stops at the end, and the size check below then fails before
    // anything is indexed out of range.
    while (first < read->size() && read->at(first).name() != QLatin1String("EXPTIME"))
        ++first;
    // The equal count also shows that CONTINUE cards were folded back into their keyword instead
    // of being listed separately.
    ASSERT_EQ(read->size(), first + written.size());
    for (qsizetype i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].name().toStdString());
        const FITSKeyword& got = read->at(first + i);
        // Long names return without the HIERARCH prefix they were written with.
        EXPECT_EQ(got.name(), written[i].name());
        if (written[i].name() == QLatin1String("LONE"))
            EXPECT_EQ(got.value(), QStringLiteral("'it''s'"));
        else
            EXPECT_EQ(got.value(), written[i].value());
        EXPECT_EQ(got.comment(), written[i].comment());
    }
}

// ---- Reading files ------------------------------------------------------------------------

class FITSKeywordFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// Cards added before image() belong to the primary HDU, and EXPTIME to the image extension after
// it. The list must join both headers in file order, with names free of HIERARCH and continued
// strings in one piece.
TEST_F(FITSKeywordFile, ListsTheKeywordsOfEveryHDUInOrder) {
    // Brackets and parentheses are part of the name, not the library's file-name syntax.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("a(b)[1]")));
    const QString file = path(QStringLiteral("a(b)[1]/M31 (test)[2].fits"));
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary()
            .string("TELESCOP", "Refractor", "scope")
            .comment("first note")
            .string("ESO TEL SITE", "Paranal")
            .longString("OBJECT", "An object name long enough to need a continuation card of its own, really",
                        "target")
            .image(-32, {3, 2})
            .number("EXPTIME", 300, "Exposure time");
    }

    const auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(file);
    ASSERT_TRUE(keywords) << keywords.error().debugDescription().toStdString();
    QStringList names;
    for (const FITSKeyword& keyword : *keywords)
        names << keyword.name();
    const qsizetype telescope = names.indexOf(QStringLiteral("TELESCOP"));
    const qsizetype xtension = names.indexOf(QStringLiteral("XTENSION"));
    const qsizetype exptime = names.indexOf(QStringLiteral("EXPTIME"));
    EXPECT_EQ(names.first(), QStringLiteral("SIMPLE"));
    // This check also covers the other two positions: with telescope at 0 or later, a name that
    // was not found has index -1 and fails one of the two comparisons below.
    ASSERT_GE(telescope, 0);
    EXPECT_LT(telescope, xtension);
    EXPECT_LT(xtension, exptime);
    // END and CONTINUE are card structure, not keywords, so the list leaves them out.
    EXPECT_FALSE(names.contains(QStringLiteral("END")));
    EXPECT_FALSE(names.contains(QStringLiteral("CONTINUE")));

    // The raw value keeps its quotes; stringValue() below returns the text without them.
    EXPECT_EQ(keywords->at(telescope), FITSKeyword(QStringLiteral("TELESCOP"), QStringLiteral("'Refractor'"),
                                                   QStringLiteral("scope")));
    // The fixed offsets from TELESCOP also prove that nothing was inserted or reordered between
    // these cards.
    EXPECT_EQ(keywords->at(telescope + 1).name(), QStringLiteral("COMMENT"));
    EXPECT_EQ(keywords->at(telescope + 1).comment(), QStringLiteral("first note"));
    EXPECT_EQ(keywords->at(telescope + 2).name(), QStringLiteral("ESO TEL SITE"));
    EXPECT_EQ(keywords->at(telescope + 2).stringValue(), QStringLiteral("Paranal"));
    const FITSKeyword& object = keywords->at(telescope + 3);
    EXPECT_EQ(object.name(), QStringLiteral("OBJECT"));
    EXPECT_EQ(object.stringValue(),
              QStringLiteral("An object name long enough to need a continuation card of its own, really"));
    EXPECT_EQ(object.comment(), QStringLiteral("target"));
    EXPECT_EQ(keywords->at(exptime).doubleValue(), 300.0);

    // The string form returns the cards as they stand in the file, so the HIERARCH and CONTINUE
    // that the list hides do appear here.
    const auto header = FITSKeyword::fitsKeywordsStringWithContentsOfURL(file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size() % 80, 0);
    EXPECT_TRUE(header->startsWith(QStringLiteral("SIMPLE  =")));
    EXPECT_TRUE(header->contains(card(QStringLiteral("XTENSION= 'IMAGE   '           / IMAGE extension"))));
    EXPECT_TRUE(header->contains(QStringLiteral("HIERARCH ESO TEL SITE = 'Paranal")));
    EXPECT_TRUE(header->contains(QStringLiteral("CONTINUE  '")));
}

TEST_F(FITSKeywordFile, FailsCleanlyOnMissingTruncatedAndMalformedFiles) {
    {
        test::FITSTestFile fits(path(QStringLiteral("good.fits")));
        // A valid file to derive the damaged ones from; the block ends before its bytes are read.
        fits.image(16, {100, 100}).string("OBJECT", "M42");
    }
    QFile good(path(QStringLiteral("good.fits")));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();

    // Each replacement is as long as the text it replaces, so the cards after it keep their
    // columns and just one fact is wrong. 2880 bytes is one FITS block, here the header without
    // the data. 1000 bytes end in the middle of the 13th card. The plain text is 24 x 200 = 4800
    // bytes, so its failure is not due to being shorter than a block.
    const struct {
        const char* name;
        QByteArray contents;
    } files[] = {
        {"empty.fits", QByteArray()},
        {"half-header.fits", bytes.left(1000)},
        {"text.fits", QByteArray("this is not a FITS file\n").repeated(200)},
        {"no-end.fits", bytes.left(2880).replace("END     ", "ENX     ")},
        {"bad-naxis.fits",
         bytes.left(2880).replace("NAXIS   =                    2", "NAXIS   =                  -12")},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        QFile out(path(QString::fromLatin1(f.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.contents);
        // Closing flushes the contents to disk before the file is read by name.
        out.close();
        // A new capture for each file, so that messages of earlier files are not counted.
        devlog::ScopedCapture capture;
        const auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(out.fileName());
        ASSERT_FALSE(keywords);
        EXPECT_TRUE(keywords.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_FALSE(keywords.error().localizedDescription().isEmpty());
        // Counted before the second read below, so that just the first read's messages are
        // included.
        EXPECT_EQ(capture.messages().size(), 1) << capture.messages().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(FITSKeyword::fitsKeywordsStringWithContentsOfURL(out.fileName()));
    }

    devlog::ScopedCapture capture;
    const auto missing = FITSKeyword::fitsKeywordsWithContentsOfURL(path(QStringLiteral("missing.fits")));
    ASSERT_FALSE(missing);
    // A missing file reports the same code as a damaged one, so callers cannot tell the two apart
    // by it.
    EXPECT_EQ(missing.error().code(), Error::fileReadCorruptFile);
    // Compares the complete log, wording and number included, so a changed message or an
    // additional one fails here.
    EXPECT_EQ(capture.messages(), QStringList{QStringLiteral("Error while opening FITS file (104)")});
}

} // namespace
} // namespace nl
