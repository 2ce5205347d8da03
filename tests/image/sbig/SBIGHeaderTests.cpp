/*
 * Checks how the first 2048 bytes of an SBIG file become a list of named properties. Most tests
 * build a first line and key lines, pass them to SBIGHeader::propertiesWithData and look values up
 * by name in the returned list. An unusable optional value leaves out its property, whereas a bad
 * first line, size or version refuses the whole header with an error. The last test goes through
 * initWithContentsOfURL, which reads a file and also wants data behind the header.
 */
#include "SBIGTestFiles.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/sbig/SBIGHeader.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::sbigHeader;

// The last property of a name (later ones win where the list is applied by name).
std::shared_ptr<Variant> find(const SBIGHeader::PropertyList& list, const char* name) {
    // Stays null when no property has the name, which is how the tests check that a key gave
    // nothing.
    std::shared_ptr<Variant> found;
    for (const auto& p : list) {
        if (p->name() == QLatin1String(name))
            found = p->variant();
    }
    return found;
}

// Keeps the order of the list and any repeated names, which find hides.
QStringList names(const SBIGHeader::PropertyList& list) {
    QStringList out;
    for (const auto& p : list)
        out << p->name();
    return out;
}

// Tries 13 camera names with both storage forms, 26 first lines in all. Height and Width are there
// because a header without a size is refused whatever its first line says.
TEST(SBIGHeaderTest, FirstLineNamesCameraAndStorage) {
    const char* cameras[] = {"SBIG",      "ST-6", "ST-4X", "ST-5",  "ST-7",  "ST-8", "PixCel255",
                             "PixCel237", "ST-9", "ST-1K", "ST-10", "ST-2K", "ST-V"};
    for (const char* camera : cameras) {
        for (bool compressed : {true, false}) {
            const QByteArray first = QByteArray(camera) + (compressed ? " Compressed Image" : " Image");
            const auto list = SBIGHeader::propertiesWithData(sbigHeader(first, {"Height = 2", "Width = 3"}));
            ASSERT_TRUE(list) << first.constData();
            ASSERT_TRUE(find(*list, "isCompressed")) << first.constData();
            EXPECT_EQ(find(*list, "isCompressed")->boolValue(), compressed) << first.constData();
        }
    }
    devlog::ScopedCapture capture;
    // The match is exact: letter case counts, ST-11 is not a known name, the word Image may not be
    // missing, and a space at the end is not trimmed.
    for (const char* first : {"st-7 Image", "ST-7 image", "ST-11 Image", "ST-7 Compressed", "ST-7 Image "}) {
        const auto list = SBIGHeader::propertiesWithData(sbigHeader(first, {"Height = 2", "Width = 3"}));
        ASSERT_FALSE(list) << first;
        EXPECT_TRUE(list.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    }
    // The line must end with LF CR.
    EXPECT_FALSE(SBIGHeader::propertiesWithData(QByteArray("ST-7 Image\r\nHeight = 2\r\nWidth = 3\r\n")));
}

// Feeds in one header with many keys and checks name, unit and order of what comes out. The
// property names differ from the keys, so the list below also serves as the map between them.
TEST(SBIGHeaderTest, KeysBecomeStandardPropertiesInTheirUnits) {
    const auto list =
        SBIGHeader::propertiesWithData(sbigHeader("ST-8 Compressed Image", {"File_version = 3",
                                                                            "Data_version = 1",
                                                                            "Exposure = 150",
                                                                            "Focal_length = 20",
                                                                            "Aperture = 2",
                                                                            "Response_factor = 1.5",
                                                                            "Note = first light",
                                                                            "Background = 100",
                                                                            "Range = 900",
                                                                            "Height = 4",
                                                                            "Width = 5",
                                                                            "Exposure_state = 7",
                                                                            "Temperature = -10.25",
                                                                            "Number_exposures = 3",
                                                                            "Each_exposure = 50",
                                                                            "History = dark subtracted",
                                                                            "Observer = A. Observer",
                                                                            "X_pixel_size = 0.009",
                                                                            "Y_pixel_size = 0.0074",
                                                                            "Pedestal = 100",
                                                                            "E_gain = 2.3",
                                                                            "User_1 = CaptureApp",
                                                                            "User_2 = ST-8XME",
                                                                            "User_3 = -",
                                                                            "Readout_mode = 1",
                                                                            "Sat_level = 60000",
                                                                            "Track_time = 250",
                                                                            "Filter = Ha",
                                                                            "End"}));
    ASSERT_TRUE(list);
    const auto size = find(*list, "size");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->sizeValue(), (Size{5, 4}));

    // Gain is expected as 2.3f because the value passes through a float. 2.3f lies about 5e-8 from
    // 2.3, which is more than the tolerance of 1e-9, so comparing with plain 2.3 would fail.
    struct Expect {
        const char* name;
        double value;
    };
    // Hundredths of a second become seconds (150 gives 1.5, 50 gives 0.5), inches become
    // millimetres (20 × 25.4 = 508) and square inches become mm² (2 × 645.16 = 1290.32). White has
    // no key of its own: it is Background plus Range, 100 + 900 = 1000.
    for (const Expect& e :
         {Expect{"exposureDuration", 1.5}, Expect{"focalLength", 508}, Expect{"apertureArea", 2 * 645.16},
          Expect{"responseFactorCCD", 1.5}, Expect{"exposureStateCCD", 7}, Expect{"temperature", -10.25},
          Expect{"numberOfExposures", 3}, Expect{"individualExposureDuration", 0.5}, Expect{"pedestal", 100},
          Expect{"gain", static_cast<double>(2.3f)}, Expect{"readoutModeCCD", 1}, Expect{"saturation", 60000},
          Expect{"trackingExposureDuration", 2.5}, Expect{"black", 100}, Expect{"white", 1000}}) {
        const auto v = find(*list, e.name);
        ASSERT_TRUE(v) << e.name;
        EXPECT_NEAR(v->doubleValue(), e.value, 1e-9) << e.name;
    }
    // The software and the camera come from User_1 and User_2. The camera name is therefore
    // ST-8XME and not the ST-8 of the first line.
    for (const auto& [name, text] :
         {std::pair{"history", "dark subtracted"}, std::pair{"observerName", "A. Observer"},
          std::pair{"observationSoftware", "CaptureApp"}, std::pair{"cameraName", "ST-8XME"},
          std::pair{"filterName", "Ha"}}) {
        const auto v = find(*list, name);
        ASSERT_TRUE(v) << name;
        EXPECT_EQ(v->stringValue(), QString::fromUtf8(text)) << name;
    }
    ASSERT_TRUE(find(*list, "notes"));
    EXPECT_EQ(find(*list, "notes")->attributedStringValue().string(), QStringLiteral("first light"));
    // The header gives pixel sizes in millimetres and the property holds micrometres: 0.009
    // becomes 9 and 0.0074 becomes 7.4. Two keys make one property.
    const Size pixel = find(*list, "pixelSize")->sizeValue();
    EXPECT_NEAR(pixel.width, 9, 1e-9);
    EXPECT_NEAR(pixel.height, 7.4, 1e-9);

    // The order: compression and size, the keys, then the held-back ones.
    const QStringList order = names(*list);
    // The last three each depend on two keys, which may stand anywhere in the header, so they are
    // added once the lines have been read. Code that applies the list from front to back meets
    // compression and size first.
    EXPECT_EQ(order.first(), QStringLiteral("isCompressed"));
    EXPECT_EQ(order.at(1), QStringLiteral("size"));
    EXPECT_EQ(order.mid(order.size() - 3), (QStringList{"pixelSize", "black", "white"}));
}

// A bad optional value costs its own property and not the header. "-" and empty text count as not
// given, a Y size of 0 drops the pixel size although X is good, and "warm" is not a number. No
// Date line means no exposure date.
TEST(SBIGHeaderTest, AbsentAndPlaceholderValuesGiveNoProperty) {
    const auto list = SBIGHeader::propertiesWithData(
        sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "Note = -", "Observer = -", "Filter = ",
                                  "X_pixel_size = 0.009", "Y_pixel_size = 0", "Temperature = warm", "End"}));
    ASSERT_TRUE(list);
    for (const char* name :
         {"notes", "observerName", "filterName", "pixelSize", "temperature", "exposureDate"})
        EXPECT_FALSE(find(*list, name)) << name;
    // Without Background and Range both levels are 0.
    EXPECT_EQ(find(*list, "black")->doubleValue(), 0);
    EXPECT_EQ(find(*list, "white")->doubleValue(), 0);
}

// Both dimensions are required and must be numbers above 0; 99999999999 is refused too, being more
// than 32 bits can hold (4294967295). The versions may be missing, but one that is present has to
// read as a number and match: 3 and 1 pass, 2 and "x" do not.
TEST(SBIGHeaderTest, SizeAndVersionsAreChecked) {
    struct Case {
        std::vector<const char*> lines;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{"Height = 2", "Width = 3"}, true},
        {{"Height = 2", "Width = 3", "File_version = 3", "Data_version = 1"}, true},
        {{"Height = 2", "Width = 3", "File_version = 2"}, false},
        {{"Height = 2", "Width = 3", "Data_version = 2"}, false},
        {{"Height = 2", "Width = 3", "File_version = x"}, false},
        {{"Height = 2"}, false},
        {{"Height = 0", "Width = 3"}, false},
        {{"Height = -2", "Width = 3"}, false},
        {{"Height = two", "Width = 3"}, false},
        {{"Height = 99999999999", "Width = 3"}, false},
        {{"Height = 2", "Width = 3", "End", "File_version = 2"}, true}, // after End: not read
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        const auto list = SBIGHeader::propertiesWithData(sbigHeader("ST-7 Image", c.lines));
        EXPECT_EQ(list.has_value(), c.ok) << c.lines.front() << " … " << c.lines.back();
        if (!list) {
            EXPECT_TRUE(list.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        }
    }
}

// Date is month/day/two-digit year and is joined with Time into one local date and time. The
// century comes from Y2KYear in User_4 when it is there, otherwise from expandTwoDigitYear.
TEST(SBIGHeaderTest, DatesUseTheY2KYearOrTheTwoDigitRule) {
    const auto withYear = SBIGHeader::propertiesWithData(
        sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "Date = 01/02/99", "Time = 03:04:05",
                                  "User_4 = Y2KYear = 1999"}));
    ASSERT_TRUE(withYear);
    const auto date = find(*withYear, "exposureDate");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->dateValue(), QDateTime(QDate(1999, 1, 2), QTime(3, 4, 5), Qt::LocalTime));

    // This case shows that User_4 wins. For 05 the two-digit rule would give 2005 with today's
    // reference year, so 1905 can only come from Y2KYear. The 1999 above would come out the same
    // either way.
    const auto y2k = SBIGHeader::propertiesWithData(
        sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "Date = 12/31/05", "Time = 23:59:58",
                                  "User_4 = Y2KYear = 1905"}));
    ASSERT_TRUE(y2k);
    EXPECT_EQ(find(*y2k, "exposureDate")->dateValue(),
              QDateTime(QDate(1905, 12, 31), QTime(23, 59, 58), Qt::LocalTime));

    const auto twoDigits = SBIGHeader::propertiesWithData(
        sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "Date = 07/15/03", "Time = 22:00:00"}));
    ASSERT_TRUE(twoDigits);
    // The rule moves with the current year, so the expected year is worked out from today's date;
    // a fixed number would go stale.
    EXPECT_EQ(find(*twoDigits, "exposureDate")->dateValue().date().year(),
              SBIGHeader::expandTwoDigitYear(3, QDate::currentDate().year()));

    // Either part alone, or a part that does not read, gives no date.
    for (std::vector<const char*> lines :
         {std::vector<const char*>{"Date = 07/15/03"}, std::vector<const char*>{"Time = 22:00:00"},
          std::vector<const char*>{"Date = 13/45/03", "Time = 22:00:00"}}) {
        // The size goes in front because a header without one would be refused, and the point here
        // is that the header still reads and lacks just the date. The loop variable is a copy, so
        // it may be changed.
        lines.insert(lines.begin(), {"Height = 2", "Width = 3"});
        const auto list = SBIGHeader::propertiesWithData(sbigHeader("ST-7 Image", lines));
        ASSERT_TRUE(list);
        EXPECT_FALSE(find(*list, "exposureDate")) << lines.back();
    }

    // The rule takes the latest year with these last two digits that is no more than 20 years
    // after the reference. From 2025 the limit is 2045, so 45 gives 2045 and 46 falls back to
    // 1946. From 1999 the limit is 2019, so 19 gives 2019 and 20 gives 1920.
    struct Year {
        int yy, reference, expected;
    };
    for (const Year& y :
         {Year{99, 2025, 1999}, Year{45, 2025, 2045}, Year{46, 2025, 1946}, Year{0, 2025, 2000},
          Year{5, 1999, 2005}, Year{19, 1999, 2019}, Year{20, 1999, 1920}}) {
        EXPECT_EQ(SBIGHeader::expandTwoDigitYear(y.yy, y.reference), y.expected)
            << y.yy << " in " << y.reference;
    }
}

// The hundredths would give 12.35 and 4.12, so an exact comparison tells which source was used.
// find returns the last property of a name, so the seconds may follow the hundredths in the list
// and need not replace them.
TEST(SBIGHeaderTest, User3DurationsAreSecondsAndWin) {
    const auto list = SBIGHeader::propertiesWithData(
        sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "Exposure = 1235", "Each_exposure = 412",
                                  "User_3 = Exposure = 12.345, Each_exposure = 4.115"}));
    ASSERT_TRUE(list);
    EXPECT_DOUBLE_EQ(find(*list, "exposureDuration")->doubleValue(), 12.345);
    EXPECT_DOUBLE_EQ(find(*list, "individualExposureDuration")->doubleValue(), 4.115);

    // Anything else in User_3 is passed over.
    const auto other = SBIGHeader::propertiesWithData(sbigHeader(
        "ST-7 Image", {"Height = 2", "Width = 3", "Exposure = 150", "User_3 = guided on a bright star"}));
    ASSERT_TRUE(other);
    EXPECT_DOUBLE_EQ(find(*other, "exposureDuration")->doubleValue(), 1.5);
}

TEST(SBIGHeaderTest, ReadsStayInsideTheHeaderAndTheLine) {
    // A 2040-character value without a line end runs to the end of the 2048 bytes and no further.
    QByteArray big(2100, 'x');
    // The value starts at byte 46: 12 bytes for the first line, 12 for Height, 11 for Width and 11
    // for "Observer = ". So 2048 − 46 = 2002 characters come back. The header has no End line, and
    // that is not an error.
    const QByteArray head = QByteArray("ST-7 Image\n\rHeight = 2\n\rWidth = 3\n\rObserver = ") + big;
    const auto list = SBIGHeader::propertiesWithData(head);
    ASSERT_TRUE(list);
    const auto observer = find(*list, "observerName");
    ASSERT_TRUE(observer);
    EXPECT_EQ(observer->stringValue().size(), 2048 - (head.indexOf("Observer = ") + 11));

    // Keys past the 2048 bytes or after a zero byte are not seen.
    QByteArray padded = sbigHeader("ST-7 Image", {"Height = 2"});
    padded += QByteArray("\n\rWidth = 3\n\r");
    EXPECT_FALSE(SBIGHeader::propertiesWithData(padded));
    QByteArray zero("ST-7 Image\n\rHeight = 2\n\r");
    // Added as a single char, because a string literal appended here would stop at its own zero
    // byte.
    zero += '\0';
    zero += "\n\rWidth = 3\n\r";
    EXPECT_FALSE(SBIGHeader::propertiesWithData(zero));

    // A header shorter than its first line, and an empty one.
    EXPECT_FALSE(SBIGHeader::propertiesWithData(QByteArray("ST-7")));
    EXPECT_FALSE(SBIGHeader::propertiesWithData(QByteArray()));
}

// propertiesWithData takes a header with nothing behind it, but loading from a file does not. An
// empty file, one cut inside the header and one that ends with the header are all refused as
// corrupt, and the message has to contain the file's name.
TEST(SBIGHeaderTest, FilesOfOnlyAHeaderAreRefused) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const QByteArray head = sbigHeader("ST-7 Image", {"Height = 1", "Width = 1", "End"});
    const std::vector<Case> cases = {
        {"empty.st7", QByteArray()},
        {"short.st7", head.left(100)},
        {"header.st7", head},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        test::writeBytes(path, c.bytes);
        const auto header = SBIGHeader::initWithContentsOfURL(path);
        ASSERT_FALSE(header) << c.name;
        EXPECT_TRUE(header.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << c.name;
        EXPECT_TRUE(header.error().localizedDescription().contains(QString::fromLatin1(c.name)));
    }
    // For a missing file any error will do; its kind is not checked.
    EXPECT_FALSE(SBIGHeader::initWithContentsOfURL(dir.filePath(QStringLiteral("missing.st7"))));

    const QString good = dir.filePath(QStringLiteral("good.st7"));
    // The two bytes are the one 16-bit sample of a 1 × 1 image. They are all that separates this
    // file from the refused header.st7.
    test::writeBytes(good, head + QByteArray(2, '\0'));
    const auto header = SBIGHeader::initWithContentsOfURL(good);
    ASSERT_TRUE(header);
    EXPECT_EQ(find((*header)->properties(), "size")->sizeValue(), (Size{1, 1}));
}

} // namespace
} // namespace nl
