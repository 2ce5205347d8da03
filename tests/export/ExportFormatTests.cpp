#include "app/ApplicationDefaults.h"
#include "export/ExportFormat.h"
#include "export/ExportName.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

TEST(ExportFormatTests, RecordGivesPropertiesAndFlagsAndComesBackUnchanged) {
    const QVariantMap web{
        {"name", "Web"},          {"format", 5},         {"relativeSizeType", 1}, {"fitWithinWidth", 1024},
        {"fitWithinHeight", 768}, {"relativeSize", 0.0}, {"interpolation", 1},    {"quality", 0.8}};
    const ExportFormat format = ExportFormat::fromDictionary(web);
    EXPECT_EQ(format.extension(), "jpeg");
    EXPECT_TRUE(format.hasImageQuality());
    EXPECT_TRUE(format.hasImageInterpolation());
    EXPECT_TRUE(format.hasImageFitWithinSize());
    EXPECT_FALSE(format.hasImagePercentSize());
    EXPECT_EQ(format.fitWithinWidth, 1024);
    EXPECT_EQ(format.quality, 0.8);
    EXPECT_EQ(format.dictionary(), web);

    // A record is read as it stands: no defaults for the missing keys.
    const ExportFormat bare = ExportFormat::fromDictionary({{"name", "Bare"}});
    EXPECT_EQ(bare.name, "Bare");
    EXPECT_EQ(bare.format, 0);
    EXPECT_EQ(bare.extension(), "fits");
    EXPECT_EQ(bare.relativeSizeType, 0);
    EXPECT_EQ(bare.interpolation, 0);
    EXPECT_EQ(bare.quality, 0.0);
    EXPECT_FALSE(bare.hasImageInterpolation());
    // A new format has the defaults.
    EXPECT_EQ(ExportFormat{}.interpolation, 1);
    EXPECT_EQ(ExportFormat{}.quality, 1.0);
}

TEST(ExportFormatTests, CodesShareExtensionsByFileType) {
    const QStringList expected{"fits", "fits", "sbig", "tiff", "tiff", "jpeg", "png"};
    for (int code = 0; code < ExportFormat::CodeCount; ++code)
        EXPECT_EQ(ExportFormat::extensionOf(code), expected[code]) << code;
    EXPECT_TRUE(ExportFormat::extensionOf(7).isEmpty());
    EXPECT_TRUE(ExportFormat::extensionOf(-1).isEmpty());
}

TEST(ExportFormatTests, SaveThenLoadKeepsOrderAndValues) {
    const auto store = UserDefaults::makeInMemory();
    EXPECT_TRUE(ExportFormat::loadFormats(*store).isEmpty());
    ExportFormat a;
    a.name = "A";
    a.format = ExportFormat::Png;
    a.relativeSizeType = ExportFormat::PercentSize;
    a.relativeSize = 33.5;
    ExportFormat b;
    b.name = "B";
    b.format = ExportFormat::Jpeg;
    b.quality = 0.25;
    b.interpolation = 0;
    ExportFormat::saveFormats({a, b}, *store);
    EXPECT_EQ(ExportFormat::loadFormats(*store), (QList<ExportFormat>{a, b}));
    ExportFormat::saveFormats({b}, *store);
    EXPECT_EQ(ExportFormat::loadFormats(*store), QList<ExportFormat>{b});
}

// The shipped resource is what a new user sees: every list must read as records of the forms
// above, not as empty templates or every format as FITS.
TEST(ExportFormatTests, ShippedDefaultsLoadAsTheFormatsAndTemplatesTheyName) {
    const auto store = UserDefaults::makeInMemory();
    ASSERT_GT(app::defaults::registerExportDefaults(*store), 0);
    const QList<ExportFormat> formats = ExportFormat::loadFormats(*store);
    ASSERT_GE(formats.size(), 7);
    QSet<qint64> codes;
    for (const ExportFormat& format : formats) {
        EXPECT_FALSE(format.name.isEmpty());
        EXPECT_FALSE(format.extension().isEmpty()) << format.name.toStdString();
        EXPECT_GE(format.interpolation, 0);
        EXPECT_LE(format.interpolation, 1);
        if (format.hasImageQuality())
            EXPECT_GT(format.quality, 0) << format.name.toStdString();
        if (format.hasImageFitWithinSize())
            EXPECT_GT(format.fitWithinWidth * format.fitWithinHeight, 0) << format.name.toStdString();
        if (format.hasImagePercentSize())
            EXPECT_GT(format.relativeSize, 0) << format.name.toStdString();
        codes << format.format;
    }
    EXPECT_EQ(codes.size(), 7) << "every file format is offered";
    EXPECT_EQ(formats.first().name, "FITS (32-bit float, the values)");
    EXPECT_EQ(formats.first().format, ExportFormat::Fits32);
    // The titles say what the files hold: 16-bit files keep levels, not the values.
    for (const ExportFormat& format : formats)
        if (format.format == ExportFormat::Fits16 || format.format == ExportFormat::Tiff16)
            EXPECT_TRUE(format.name.contains("levels from minimum to maximum")) << format.name.toStdString();

    for (const QList<ExportName>& names : {ExportName::loadFolders(*store), ExportName::loadFiles(*store)}) {
        ASSERT_FALSE(names.isEmpty());
        for (const ExportName& name : names) {
            EXPECT_FALSE(name.name.isEmpty());
            for (const QString& element : name.elements)
                EXPECT_TRUE(ExportName::tokenIndex(element) >= 0 || !element.endsWith(u':'))
                    << name.name.toStdString() << ": " << element.toStdString();
        }
    }
    EXPECT_TRUE(ExportName::loadFolders(*store).first().elements.isEmpty())
        << "the first folder template makes no folder";
    const ExportName file = ExportName::loadFiles(*store).first();
    EXPECT_EQ(file.elements, QStringList{"name:"});
    EXPECT_EQ(store->integerForKey("SelectedExportFormat"), 0);
}

} // namespace
} // namespace nl::exporting
