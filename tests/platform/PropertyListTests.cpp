/*
 * Checks the XML property list writer and reader, the rules for which values may be written, and
 * the file functions built on them. Values are normalized to a small set of types, written as XML
 * and read back, and strictlyEqual then compares types as well as contents. Reading accepts more
 * forms than writing produces, but malformed text gives an error that names a line. Values that
 * cannot be written are refused as a whole, even when the offending part lies deep inside, and a
 * refused write leaves an existing file untouched.
 */
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <limits>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointF>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

QByteArray plist(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(PropertyList, WritesTheStandardXMLForm) {
    // A QVariantMap is ordered by key, with capitals before small letters, so the output order is
    // fixed and does not follow the order given here. The 999 milliseconds of the date are cut
    // off, not rounded up to the next second.
    const QVariantMap value{
        {QStringLiteral("Calibrate.enable"), true},
        {QStringLiteral("Stack.type"), 2},
        {QStringLiteral("name"), QStringLiteral("M31 & <friends>")},
        {QStringLiteral("scale"), 0.5},
        {QStringLiteral("when"), QDateTime(QDate(2024, 5, 1), QTime(21, 30, 15, 999), Qt::UTC)},
        {QStringLiteral("bytes"), QByteArray("\x00\x01\x02", 3)},
        {QStringLiteral("list"), QVariantList{QVariantMap(), QVariantList()}},
    };
    // Compared byte for byte, so tabs, line ends and the short forms of empty containers are part
    // of the contract. The three bytes 0, 1, 2 become AAEC in base64.
    const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                "<plist version=\"1.0\">\n"
                                "<dict>\n"
                                "\t<key>Calibrate.enable</key>\n"
                                "\t<true/>\n"
                                "\t<key>Stack.type</key>\n"
                                "\t<integer>2</integer>\n"
                                "\t<key>bytes</key>\n"
                                "\t<data>AAEC</data>\n"
                                "\t<key>list</key>\n"
                                "\t<array>\n"
                                "\t\t<dict/>\n"
                                "\t\t<array/>\n"
                                "\t</array>\n"
                                "\t<key>name</key>\n"
                                "\t<string>M31 &amp; &lt;friends&gt;</string>\n"
                                "\t<key>scale</key>\n"
                                "\t<real>0.5</real>\n"
                                "\t<key>when</key>\n"
                                "\t<date>2024-05-01T21:30:15Z</date>\n"
                                "</dict>\n"
                                "</plist>\n";
    EXPECT_EQ(property_list::writeXML(value), expected);
}

TEST(PropertyList, RoundTripKeepsTypesAndValues) {
    // 1000 is not a multiple of 3, so the base64 form ends in padding: 333 full groups and one
    // byte left over.
    const QByteArray longData(1000, '\x7f');
    // The values sit at the edges of what the format must carry: the lowest signed and highest
    // unsigned 64-bit integers, the smallest double above zero, NaN and infinity. The text holds a
    // carriage return, which an XML parser turns into a line feed unless it is written as a
    // character reference, and "]]>", which may not stand unescaped in XML text.
    const QVariantMap tree{
        {QStringLiteral("min"), std::numeric_limits<qint64>::min()},
        {QStringLiteral("max unsigned"), std::numeric_limits<quint64>::max()},
        {QStringLiteral("third"), 1.0 / 3},
        {QStringLiteral("tiny"), 4.9406564584124654e-324},
        {QStringLiteral("whole real"), 2.0},
        {QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()},
        {QStringLiteral("-inf"), -std::numeric_limits<double>::infinity()},
        {QStringLiteral("text"), QStringLiteral("tab\tline\ncarriage\rquote\"apos' é 😀 ]]>")},
        {QStringLiteral("empty"), QString()},
        {QStringLiteral("long data"), longData},
        {QStringLiteral("date"), QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40), Qt::UTC)},
        {QStringLiteral("nested"), QVariantList{QVariantList{QVariantMap{{QStringLiteral(""), false}}}}},
    };
    auto read = property_list::readXML(property_list::writeXML(tree));
    ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
    // The tree can be compared directly because its values already have the canonical types. NaN
    // has to count as equal to NaN here, which a plain == on doubles would deny.
    EXPECT_TRUE(property_list::strictlyEqual(*read, tree));
    // 2.0 must not come back as an integer, so the writer has to keep it a real even though it has
    // no fraction.
    EXPECT_EQ(read->toMap().value(QStringLiteral("whole real")).typeId(), QMetaType::Double);
}

TEST(PropertyList, ReadsWhatOtherWritersProduce) {
    // Collects forms the writer does not use itself: a comment ahead of the DOCTYPE, hexadecimal
    // and signed integers, spaces around numbers, wrapped data, time offsets, repeated keys and
    // CDATA.
    const QByteArray text = "<?xml version=\"1.0\"?>\n"
                            "<!-- a comment -->\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\"><dict>\n"
                            "  <key>hex</key><integer> 0x1F </integer>\n"
                            "  <key>plus</key><integer>+5</integer>\n"
                            "  <key>inf</key><real>+infinity</real>\n"
                            "  <key>exp</key><real>1E3</real>\n"
                            "  <key>wrapped</key><data>\n\tAAEC\n\tAw==\n</data>\n"
                            "  <key>ms</key><date>2024-05-01T21:30:15.250Z</date>\n"
                            "  <key>offset</key><date>2024-05-01T23:30:15+02:00</date>\n"
                            "  <key>dup</key><string>first</string>\n"
                            "  <key>dup</key><string>second</string>\n"
                            "  <key>cdata</key><string><![CDATA[<raw>]]></string>\n"
                            "</dict></plist>";
    auto read = property_list::readXML(text);
    ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
    const QVariantMap map = read->toMap();
    // 0x1F is 1 * 16 + 15 = 31, with the spaces around it ignored. Comparing QVariants also pins
    // the type to a signed 64-bit integer.
    EXPECT_EQ(map.value(QStringLiteral("hex")), QVariant(qint64(31)));
    EXPECT_EQ(map.value(QStringLiteral("plus")), QVariant(qint64(5)));
    EXPECT_EQ(map.value(QStringLiteral("inf")).toDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(map.value(QStringLiteral("exp")).toDouble(), 1000.0);
    // Line breaks and tabs between the base64 groups are skipped: AAEC gives 0, 1, 2 and Aw==
    // gives 3.
    EXPECT_EQ(map.value(QStringLiteral("wrapped")).toByteArray(), QByteArray("\x00\x01\x02\x03", 4));
    // Fractions of a second survive reading, although the writer drops them.
    EXPECT_EQ(map.value(QStringLiteral("ms")).toDateTime().toMSecsSinceEpoch() % 1000, 250);
    // 23:30:15 at two hours ahead of UTC is 21:30:15 UTC; QDateTime compares the instant, not the
    // way it is expressed.
    EXPECT_EQ(map.value(QStringLiteral("offset")).toDateTime(),
              QDateTime(QDate(2024, 5, 1), QTime(21, 30, 15), Qt::UTC));
    // A repeated key is no error: the later value replaces the earlier one.
    EXPECT_EQ(map.value(QStringLiteral("dup")).toString(), QStringLiteral("second"));
    EXPECT_EQ(map.value(QStringLiteral("cdata")).toString(), QStringLiteral("<raw>"));

    // A bare value without the plist element is accepted too.
    auto bare = property_list::readXML("<array><true/><false/></array>");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(property_list::strictlyEqual(*bare, QVariantList{true, false}));
}

TEST(PropertyList, MalformedInputIsAClearError) {
    QByteArray deep;
    for (int i = 0; i < 600; ++i)
        deep += "<array>";
    // The two overflow cases lie just one step out of range: 18446744073709551616 is one above the
    // highest unsigned 64-bit value, and -9223372036854775809 is one below the lowest signed one.
    // Entities declared in the document are refused, both those that would expand to repeated text
    // and those that point to a file.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", ""},
        {"not XML", "hello"},
        {"truncated", plist("<dict><key>a</key><string>b</str")},
        {"unclosed", "<plist><array><true/>"},
        {"empty plist", plist("")},
        {"two values", plist("<true/><false/>")},
        {"unknown element", plist("<float>1</float>")},
        {"value without key", plist("<dict><string>x</string></dict>")},
        {"key without value", plist("<dict><key>a</key></dict>")},
        {"key outside a dictionary", plist("<array><key>a</key></array>")},
        {"text in a dictionary", plist("<dict>stray<key>a</key><true/></dict>")},
        {"element inside a string", plist("<string>a<b/>c</string>")},
        {"not an integer", plist("<integer>12abc</integer>")},
        {"empty integer", plist("<integer></integer>")},
        {"integer overflow", plist("<integer>18446744073709551616</integer>")},
        {"negative overflow", plist("<integer>-9223372036854775809</integer>")},
        {"not a real", plist("<real>1,5</real>")},
        {"bad base64", plist("<data>A*B=</data>")},
        {"date without time", plist("<date>2024-05-01</date>")},
        {"impossible date", plist("<date>2024-13-45T25:61:00Z</date>")},
        {"text in true", plist("<true>yes</true>")},
        {"content after root", plist("<true/>") + "<plist><true/></plist>"},
        {"undeclared entity", plist("<string>&bogus;</string>")},
        {"entity declaration",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<plist><string>&b;</string></plist>"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<plist><string>&x;</string></plist>"},
        {"nested too deep", plist(deep)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each case, so that the count at the end covers this one read.
        devlog::ScopedCapture capture;
        auto read = property_list::readXML(text);
        ASSERT_FALSE(read) << "read as " << read->typeName();
        EXPECT_TRUE(read.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_TRUE(read.error().localizedDescription().startsWith(
            QStringLiteral("The property list is malformed at line ")))
            << read.error().localizedDescription().toStdString();
        // One failed read logs exactly one line, however deep in the document the fault lies.
        EXPECT_EQ(capture.messages().size(), 1);
    }
}

TEST(PropertyList, RefusesWhatItCannotWrite) {
    // Some of these have no property list type, such as a point or a null. Others have one but no
    // valid content: XML 1.0 has no way to hold these control characters, even as references, and
    // a lone surrogate has no UTF-8 encoding. Keys are held to the same rule as strings.
    const std::vector<std::pair<const char*, QVariant>> cases = {
        {"point", QPointF(1, 2)},
        {"null inside a list", QVariantList{1, QVariant()}},
        {"invalid date", QDateTime()},
        {"control character", QStringLiteral("bell\x07")},
        {"control character in a key", QVariantMap{{QStringLiteral("a\x01"), 1}}},
        {"lone surrogate", QString(QChar(0xD800))},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto check = property_list::checkWritable(value);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().code(), Error::featureUnsupported);
        // writeXML returns no error and signals refusal by empty bytes alone; a caller who wants
        // the reason has to ask checkWritable.
        EXPECT_TRUE(property_list::writeXML(value).isEmpty());
    }
}

// Dates are written in UTC with four-digit years: what would need another year form is neither
// written nor read, so that whatever is read can be written and read back the same.
TEST(PropertyList, KeepsDatesWithinTheYearsItCanWriteAndRead) {
    // The limit applies to the instant in UTC, not to the year as written. 23:59:59 at -14:00 is
    // 13:59:59 on the next day, in the year 10000, whereas 09:59:59 at -14:00 is exactly the last
    // second of 9999. At the lower end, 14:00 at +14:00 is exactly the first second of year 1.
    const struct {
        const char* text;
        bool readable;
    } texts[] = {
        {"9999-12-31T23:59:59Z", true},       {"9999-12-31T23:59:59-14:00", false}, // the year 10000 in UTC
        {"9999-12-31T09:59:59-14:00", true},  {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T00:00:00+14:00", false}, // before the year 1 in UTC
        {"0001-01-01T14:00:00+14:00", true},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        devlog::ScopedCapture quiet;
        const auto read = property_list::readXML(plist("<date>" + QByteArray(t.text) + "</date>"));
        ASSERT_EQ(read.has_value(), t.readable);
        if (!read) {
            EXPECT_TRUE(read.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
            EXPECT_TRUE(
                read.error().localizedDescription().contains(QStringLiteral("outside the years 1 to 9999")))
                << read.error().localizedDescription().toStdString();
            // A refused text leaves no value to write back, so the round trip below is for the
            // readable ones.
            continue;
        }
        const QByteArray written = property_list::writeXML(*read);
        ASSERT_FALSE(written.isEmpty());
        const auto again = property_list::readXML(written);
        ASSERT_TRUE(again) << written.toStdString();
        EXPECT_TRUE(property_list::strictlyEqual(*read, *again)) << written.toStdString();
    }
    // The first date is still in 9999 by its own clock but in 10000 in UTC. Plain QDate values are
    // checked like full date-times, and the last case shows that the check goes down through maps
    // and lists. QDate has no year 0, so -1 is the year right before 1.
    for (const QVariant& date :
         {QVariant(QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), QTimeZone(-14 * 3600))),
          QVariant(QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC)),
          QVariant(QDateTime(QDate(-1, 12, 31), QTime(12, 0), Qt::UTC)), QVariant(QDate(10000, 1, 1)),
          QVariant(QVariantMap{{QStringLiteral("deep"), QVariantList{QDate(-5, 1, 1)}}})}) {
        SCOPED_TRACE(date.toString().toStdString());
        devlog::ScopedCapture quiet;
        const auto check = property_list::checkWritable(date);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().code(), Error::featureUnsupported);
        // The code featureUnsupported is shared with other refusals, so the text has to show that
        // the year was the reason.
        EXPECT_TRUE(check.error().localizedDescription().contains(QStringLiteral("outside 1 to 9999")))
            << check.error().localizedDescription().toStdString();
        EXPECT_TRUE(property_list::writeXML(date).isEmpty());
    }
}

TEST(PropertyList, NormalizesToCanonicalTypes) {
    // Narrower or related types widen to one canonical type each: int to a 64-bit integer, float
    // to double, a string list to a general list and a hash to a map.
    EXPECT_EQ(property_list::normalized(int(5))->typeId(), QMetaType::LongLong);
    EXPECT_EQ(property_list::normalized(float(0.5f))->typeId(), QMetaType::Double);
    EXPECT_EQ(property_list::normalized(QStringList{QStringLiteral("a")})->typeId(), QMetaType::QVariantList);
    EXPECT_EQ(property_list::normalized(QVariantHash{{QStringLiteral("a"), 1}})->typeId(),
              QMetaType::QVariantMap);
    // A date without a time becomes midnight UTC, so the result does not depend on the machine's
    // time zone.
    EXPECT_EQ(property_list::normalized(QDate(2024, 1, 2))->toDateTime(),
              QDateTime(QDate(2024, 1, 2), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE(property_list::normalized(QVariant()));
    // Types are compared before values, so an integer 1 differs from a real 1.0 and from true,
    // which a looser comparison could treat as the same.
    EXPECT_FALSE(property_list::strictlyEqual(qint64(1), 1.0));
    EXPECT_FALSE(property_list::strictlyEqual(true, qint64(1)));
    EXPECT_FALSE(property_list::strictlyEqual(QString(), QByteArray()));
    EXPECT_TRUE(property_list::strictlyEqual(QVariantMap{{QStringLiteral("a"), QVariantList{1.5}}},
                                            QVariantMap{{QStringLiteral("a"), QVariantList{1.5}}}));
}

TEST(PropertyList, FilesAreWrittenWholeOrNotAtAll) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("options.plist"));
    const QVariantMap first{{QStringLiteral("Debayer.pattern"), 2}};
    ASSERT_TRUE(property_list::writeFile(first, path));
    auto read = property_list::readFile(path);
    ASSERT_TRUE(read);
    // The int 2 comes back as a 64-bit integer, so the original has to be normalized first or the
    // strict comparison would fail on the type.
    EXPECT_TRUE(property_list::strictlyEqual(*read, *property_list::normalized(first)));

    // A refused value leaves the old file as it was.
    auto refused = property_list::writeFile(QVariantMap{{QStringLiteral("p"), QPointF()}}, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Error::featureUnsupported);
    read = property_list::readFile(path);
    ASSERT_TRUE(read);
    EXPECT_TRUE(property_list::strictlyEqual(*read, *property_list::normalized(first)));
    // The listing must hold the target file alone, so a refused write may not leave a partly
    // written file beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("options.plist")})
        << "no temporary file is left behind";

    // Parent folders are not created on the way: a path into a missing folder fails with a write
    // error.
    auto unwritable = property_list::writeFile(first, dir.filePath(QStringLiteral("missing/folder/x.plist")));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().code(), Error::fileWriteUnknown);

    auto missing = property_list::readFile(dir.filePath(QStringLiteral("absent.plist")));
    ASSERT_FALSE(missing);
    // An absent file gives the same code as a malformed one, so a caller cannot tell the two apart
    // by the code alone.
    EXPECT_EQ(missing.error().code(), Error::fileReadCorruptFile);

    const QString garbage = dir.filePath(QStringLiteral("garbage.plist"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<plist><dict><key>a</key>");
    // Closing flushes the buffered bytes to disk, so that the read below sees the cut-off text.
    file.close();
    auto corrupt = property_list::readFile(garbage);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code(), Error::fileReadCorruptFile);
    // The outer error names the file and the one beneath it keeps the parser's line, so both the
    // place on disk and the place in the text stay available.
    EXPECT_TRUE(corrupt.error().localizedDescription().contains(QStringLiteral("garbage.plist")));
    ASSERT_NE(corrupt.error().underlyingError(), nullptr);
    EXPECT_TRUE(corrupt.error().underlyingError()->localizedDescription().contains(QStringLiteral("line 1")));
}

} // namespace
} // namespace nl
