// The engine interface: the metadata record, compression and colour-space names, option keys,
// type identifiers, what the reader and writer bases provide, and the engines' log intervals.

#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/engine/NLIOptions.h"
#include "image/engine/NLIReaderEngine.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "image/engine/NLIWriterEngine.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Both lists are filled through their accessors, so `properties()` and `fitsKeywords()` have to
// hand out the record's own lists. If they returned copies, the appends would be lost and the size
// checks below would see 0.
TEST(NLIImageMetadata, StartsEmptyAndKeepsWhatItIsGiven) {
    NLIImageMetadata record;
    EXPECT_EQ(record.canvasWidth(), 0u);
    EXPECT_EQ(record.canvasHeight(), 0u);
    // Null is stricter than empty: a QString holding "" would fail here, so an unset image type
    // can be told from one set to an empty string.
    EXPECT_TRUE(record.imageType().isNull());
    EXPECT_TRUE(record.properties().isEmpty());
    EXPECT_TRUE(record.fitsKeywords().isEmpty());

    record.setCanvasWidth(4096);
    record.setCanvasHeight(2160);
    record.setImageType(QStringLiteral("Light"));
    record.properties().append(
        VariantProperty::propertyWithStandardName(QStringLiteral("exposureDuration"), QVariant(120.0)));
    record.fitsKeywords().append(FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("120.0")));
    EXPECT_EQ(record.canvasWidth(), 4096u);
    EXPECT_EQ(record.canvasHeight(), 2160u);
    EXPECT_EQ(record.imageType(), QStringLiteral("Light"));
    ASSERT_EQ(record.properties().size(), 1);
    // The property is held through a pointer, so this stops the test before the next line
    // dereferences a null one.
    ASSERT_TRUE(record.properties().front());
    EXPECT_EQ(record.properties().front()->name(), QStringLiteral("exposureDuration"));
    ASSERT_EQ(record.fitsKeywords().size(), 1);
    EXPECT_EQ(record.fitsKeywords().front().name(), QStringLiteral("EXPTIME"));
}

TEST(NLIImageMetadata, NamesCompressionTypes) {
    // The position in this array is the type's number, so the order matters: "lzfse+sh" stands at
    // 2, so type 2 must give that name and the name must give 2 back.
    const char* written[] = {"", "lzfse", "lzfse+sh", "zlib", "zlib+sh", "lz4", "lz4+sh"};
    for (std::int64_t type = 0; type <= 6; ++type) {
        ASSERT_OK(NLIImageMetadata::stringFromCompressionType(type)) << type;
        EXPECT_EQ(*NLIImageMetadata::stringFromCompressionType(type), QLatin1String(written[type]));
        EXPECT_EQ(NLIImageMetadata::compressionTypeFromString(QLatin1String(written[type])), type);
    }
    // Type 0 is a valid type whose name is empty, while 7, the first number past the table, is an
    // error. Callers must therefore check for a value before they look at the text.
    EXPECT_TRUE(NLIImageMetadata::stringFromCompressionType(0)->isEmpty());
    EXPECT_FALSE(NLIImageMetadata::stringFromCompressionType(7).has_value());

    struct Case {
        QString name;
        std::int64_t type;
    };
    // Names that the round trip above doesn't reach. "LZFSE" in capitals is known, but the
    // mixed-case "Lzfse" is not, and the trailing blank of "lz4 " is not trimmed. "lz4hc" shares
    // number 5 with "lz4", so writing that number back gives "lz4". An unknown name gives 0, the
    // same number as the empty name, and not an error.
    const Case cases[] = {{QStringLiteral("LZFSE"), 1},
                          {QStringLiteral("lz4hc"), 5},
                          {QStringLiteral("lz4hc+sh"), 6},
                          {QStringLiteral("Zlib"), 0},
                          {QStringLiteral("Lzfse"), 0},
                          {QStringLiteral("lz4 "), 0},
                          {QString(), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(NLIImageMetadata::compressionTypeFromString(c.name), c.type) << c.name.toStdString();
}

TEST(NLIImageMetadata, NamesColourSpaces) {
    EXPECT_EQ(NLIImageMetadata::stringFromColorSpace(0), QString(QLatin1String("")));
    EXPECT_EQ(NLIImageMetadata::stringFromColorSpace(1), QStringLiteral("Gray"));
    EXPECT_EQ(NLIImageMetadata::stringFromColorSpace(2), QStringLiteral("RGB"));
    // One step outside the range at either end, 3 and -1, is an error and does not fall back to a
    // default name.
    EXPECT_FALSE(NLIImageMetadata::stringFromColorSpace(3).has_value());
    EXPECT_FALSE(NLIImageMetadata::stringFromColorSpace(-1).has_value());

    struct Case {
        QString name;
        std::int64_t space;
    };
    // Just the exact spelling "RGB" gives 2; the other names here, "rgb" and "RGBA" included, fall
    // back to 1. Space 0 therefore doesn't survive a round trip: it is written as "" and read back
    // as 1.
    const Case cases[] = {{QStringLiteral("RGB"), 2},
                          {QStringLiteral("Gray"), 1},
                          {QStringLiteral("gray"), 1},
                          {QStringLiteral("RGBA"), 1},
                          {QStringLiteral("rgb"), 1},
                          {QString(QLatin1String("")), 1},
                          {QString(), 1}};
    for (const Case& c : cases)
        EXPECT_EQ(NLIImageMetadata::colorSpaceFromString(c.name), c.space) << c.name.toStdString();
}

TEST(NLIEngine, OptionKeysAndTypeIdentifiersAreTheFilesOwn) {
    // The expected texts are spelled out, so a changed value of a constant fails here even when
    // the code that uses it still agrees with itself.
    EXPECT_EQ(nli_option::type, QStringLiteral("type"));
    EXPECT_EQ(nli_option::quality, QStringLiteral("quality"));
    EXPECT_EQ(nli_option::depth, QStringLiteral("depth"));
    EXPECT_EQ(nli_option::hasImageMetadata, QStringLiteral("hasImageMetadata"));
    EXPECT_EQ(nli_option::hasBlocks, QStringLiteral("hasBlocks"));
    EXPECT_EQ(nli_option::maxWidth, QStringLiteral("maxWidth"));
    EXPECT_EQ(nli_option::maxHeight, QStringLiteral("maxHeight"));
    EXPECT_EQ(nli_option::maxMonoFactor, QStringLiteral("maxMonoFactor"));
    EXPECT_EQ(nli_option::previewImage, QStringLiteral("previewImage"));

    EXPECT_EQ(NLITypeIdentifierFITS, QStringLiteral("gov.nasa.gsfc.fits"));
    EXPECT_EQ(NLITypeIdentifierSBIG, QStringLiteral("com.sbig.sbig"));
    EXPECT_EQ(NLITypeIdentifierXISF, QStringLiteral("com.pixinsight.xisf"));
    EXPECT_EQ(NLITypeIdentifierKXIF, QStringLiteral("com.quillfern.nightloom.image"));
}

TEST(NLIEngine, ReadableTypeIdentifiersEndWithTheProgramsOwn) {
    const QStringList identifiers = NLIReadableTypeIdentifiers();
    // Five is the four identifiers compared next plus at least one before them. It also keeps the
    // start position passed to `mid` from going negative.
    ASSERT_GE(identifiers.size(), 5);
    EXPECT_EQ(identifiers.mid(identifiers.size() - 4),
              (QStringList{QStringLiteral("gov.nasa.gsfc.fits"), QStringLiteral("com.sbig.sbig"),
                           QStringLiteral("com.pixinsight.xisf"),
                           QStringLiteral("com.quillfern.nightloom.image")}));
    EXPECT_TRUE(identifiers.contains(QStringLiteral("public.png"))); // Qt always reads PNG
    for (const QString& raw : type_identifiers::cameraRawTypeIdentifiers())
        EXPECT_TRUE(identifiers.contains(raw)) << raw.toStdString();
    // The list without its last four entries. A set drops repeats, so equal sizes mean that each
    // identifier occurs once in this part.
    const QStringList system = identifiers.mid(0, identifiers.size() - 4);
    EXPECT_EQ(QSet<QString>(system.begin(), system.end()).size(), system.size()) << "no identifier twice";
    // The format name is matched despite its capitals. "fits" has no mapping here and gives an
    // empty string, although the list above does hold an identifier for FITS.
    EXPECT_EQ(NLITypeIdentifierForImageFormat("JPG"), QStringLiteral("public.jpeg"));
    EXPECT_TRUE(NLITypeIdentifierForImageFormat("fits").isEmpty());
    // A new list each time.
    QStringList changed = NLIReadableTypeIdentifiers();
    changed.clear();
    EXPECT_EQ(NLIReadableTypeIdentifiers(), identifiers);
}

// The smallest concrete reader: two images, no file.
class TwoImageReader final : public NLIReaderEngine {
public:
    // The URL is ignored, so any path will do. The widths 10 and 11 differ so that a test can tell
    // from a record which index it came from.
    Expected<void> openURL(const QUrl&) override {
        for (int i = 0; i < 2; ++i) {
            auto record = std::make_shared<NLIImageMetadata>();
            record->setCanvasWidth(10 + i);
            appendImageMetadata(record);
        }
        return {};
    }
    Expected<void> close() override { return {}; }
    // The limit is the base's count of appended records, so before `openURL` every index fails, 0
    // included.
    Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override {
        if (index >= numberOfImages())
            return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("No image %1.").arg(index)));
        return MOImage::init();
    }
};

// Supplies the pure overrides that the base needs to be instantiated. Each call succeeds and
// ignores its arguments, so what the test observes comes from the base's handling of options.
class NullWriter final : public NLIWriterEngine {
public:
    Expected<void> openURL(const QUrl&) override { return {}; }
    Expected<void> close() override { return {}; }
    Expected<void> writeImage(const std::shared_ptr<MOImage>&,
                              const std::shared_ptr<NLIImageMetadata>&) override {
        return {};
    }
};

TEST(NLIReaderEngine, GivesRecordsByIndexBelowTheImageCountAndKeepsThemAfterClosing) {
    TwoImageReader reader;
    EXPECT_EQ(reader.numberOfImages(), 0u);
    EXPECT_FALSE(reader.imageMetadataAtIndex(0));
    EXPECT_TRUE(reader.metadata().isEmpty());

    // Set before opening and read after it, so `openURL` must leave the options as they were.
    reader.setOptions({{nli_option::maxWidth, 1024}});
    ASSERT_TRUE(reader.openURL(QUrl::fromLocalFile(QStringLiteral("/nowhere.fits"))));
    EXPECT_EQ(reader.options().value(nli_option::maxWidth).toInt(), 1024);
    EXPECT_EQ(reader.numberOfImages(), 2u);
    ASSERT_TRUE(reader.imageMetadataAtIndex(1));
    EXPECT_EQ(reader.imageMetadataAtIndex(1)->canvasWidth(), 11u);
    EXPECT_FALSE(reader.imageMetadataAtIndex(2)); // equal to the image count
    // The largest 64-bit index. A bounds check written as index + 1 <= count would wrap around to
    // 0 and let it through.
    EXPECT_FALSE(reader.imageMetadataAtIndex(~std::uint64_t{0}));
    EXPECT_TRUE(reader.readImageAtIndex(0));
    EXPECT_FALSE(reader.readImageAtIndex(2));

    reader.appendMetadata(
        VariantProperty::propertyWithStandardName(QStringLiteral("exposureDuration"), QVariant(1.0)));
    // Records and file-level metadata belong to the reader, not to the open file, so both are read
    // again after this call.
    ASSERT_TRUE(reader.close());
    EXPECT_EQ(reader.imageMetadataAtIndex(0)->canvasWidth(), 10u);
    EXPECT_EQ(reader.metadata().size(), 1);
}

TEST(NLIWriterEngine, KeepsItsOptions) {
    NullWriter writer;
    EXPECT_TRUE(writer.options().isEmpty());
    writer.setOptions({{nli_option::type, NLITypeIdentifierFITS}, {nli_option::depth, -32}});
    EXPECT_EQ(writer.options().value(nli_option::type).toString(), NLITypeIdentifierFITS);
    EXPECT_EQ(writer.options().value(nli_option::depth).toInt(), -32);
    // The null record is accepted because this writer looks at neither argument; it says nothing
    // about what other writers accept.
    EXPECT_TRUE(writer.writeImage(MOImage::init(), nullptr));
}

// Turns on the debug lines of one logging category and collects them while it lives.
class DebugLines {
public:
    // The category and the empty list are set before the handler goes in, because `collect` reads
    // the one and appends to the other from the first message on. Both are static, so a second
    // object alive at the same time would wipe the lines of the first.
    explicit DebugLines(const QString& category) {
        s_category = category;
        s_lines.clear();
        QLoggingCategory::setFilterRules(category + QStringLiteral(".debug=true"));
        m_previous = qInstallMessageHandler(&DebugLines::collect);
    }
    // Puts back the handler found at construction. The filter rules are reset to none, since Qt
    // has no call that returns the earlier ones.
    ~DebugLines() {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // A copy's destructor would put the old handler back and clear the rules while the original
    // was still collecting.
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    // The lines so far, without the signposts' timing lines ("name [1.234 ms]").
    static QStringList messages() {
        QStringList lines;
        for (const QString& line : s_lines)
            if (!line.endsWith(QStringLiteral(" ms]")))
                lines << line;
        return lines;
    }
    // Keeps just the first word, so "readImageAtIndex [1.234 ms]" becomes "readImageAtIndex". The
    // duration differs from run to run and can't be compared.
    static QStringList timings() {
        QStringList lines;
        for (const QString& line : s_lines)
            if (line.endsWith(QStringLiteral(" ms]")))
                lines << line.section(QLatin1Char(' '), 0, 0);
        return lines;
    }

private:
    // Messages of other categories or levels are dropped, not passed on to the previous handler,
    // so they don't appear while an object of this class lives. The category pointer is checked
    // first because a message may come without one.
    static void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtDebugMsg && context.category && QLatin1String(context.category) == s_category)
            s_lines << message;
    }

    // Static because Qt takes a plain function as message handler, with no argument through which
    // an object could be passed.
    static inline QString s_category;
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

TEST(NLIEngineInterval, BeginsWithTheFileNameAndEndsEmptyOnSuccessOrWithError) {
    // The last part of the category is the engine name given to the intervals below; the two must
    // match or nothing is collected. The collector must also exist before the first interval,
    // whose begin line would otherwise be missed.
    DebugLines log(QStringLiteral("com.quillfern.NLImageIO.IntervalTestEngine"));
    const QUrl url = QUrl::fromLocalFile(QStringLiteral("/data/night/M31 light.fits"));
    {
        // Each interval has a block of its own, so it is destroyed before the next one starts and
        // the begin and end lines come in pairs.
        NLIEngineInterval interval("IntervalTestEngine", "readImageAtIndex", url);
        interval.succeed();
    }
    {
        // Left without an ending, as on an early return: a failure.
        NLIEngineInterval interval("IntervalTestEngine", "writeImage", url);
    }
    {
        // The first ending counts.
        NLIEngineInterval interval("IntervalTestEngine", "readImageAtIndex", url);
        // This text becomes the end line, "readImageAtIndex end: no image 3"; the `succeed` after
        // it adds no second end line and doesn't blank the text.
        interval.failWith(QStringLiteral("no image 3"));
        interval.succeed();
    }
    // Success leaves nothing after "end: ", blank included, while an interval without an ending
    // reports "error". Just the last part of the path is logged, with the space in the file name
    // kept.
    EXPECT_EQ(DebugLines::messages(), (QStringList{QStringLiteral("readImageAtIndex begin: M31 light.fits"),
                                                   QStringLiteral("readImageAtIndex end: "),
                                                   QStringLiteral("writeImage begin: M31 light.fits"),
                                                   QStringLiteral("writeImage end: error"),
                                                   QStringLiteral("readImageAtIndex begin: M31 light.fits"),
                                                   QStringLiteral("readImageAtIndex end: no image 3")}));
    // Each interval is also timed under its name.
    EXPECT_EQ(DebugLines::timings(),
              (QStringList{QStringLiteral("readImageAtIndex"), QStringLiteral("writeImage"),
                           QStringLiteral("readImageAtIndex")}));
}

} // namespace
} // namespace nl
