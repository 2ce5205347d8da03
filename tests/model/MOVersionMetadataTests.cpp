// Metadata between versions and images: the property table in both directions with its rules for
// absent values, binning and sizes; notes through the library's note manager; and the plate
// solution a master's file states, which wins over the image's own "wcs".

#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"
#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "foundation/system/FileOperations.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"
#include "support/SolutionFiles.h"
#include "support/TestLibraryDocument.h"

#include <cmath>
#include <limits>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

QVariant size(double width, double height) {
    return QVariantMap{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

// A value as text, so that NaN equals NaN and dates compare to the millisecond.
QString text(const QVariant& value) {
    if (!value.isValid() || value.isNull() ||
        (value.metaType().id() == QMetaType::QString && value.toString().isNull()) ||
        (value.metaType().id() == QMetaType::QDateTime && !value.toDateTime().isValid()))
        return QStringLiteral("nil");
    if (value.metaType().id() == QMetaType::Double)
        return QString::number(value.toDouble(), 'g', 17);
    if (value.metaType().id() == QMetaType::QDateTime)
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    return value.toString();
}

// A property as the image would hold it after merging the value under the name.
QString propertyText(const QString& name, const QVariant& value) {
    if (!value.isValid())
        return QStringLiteral("(none)");
    const auto property = VariantProperty::propertyWithStandardName(name, value);
    return property ? property->variant()->description() : QStringLiteral("(unconvertible)");
}

QString propertyText(const MOImage& image, const QString& name) {
    const auto variant = image.propertyVariant(name);
    return variant ? variant->description() : QStringLiteral("(none)");
}

void setProperty(MOImage& image, const QString& name, const QVariant& value) {
    auto property = VariantProperty::propertyWithStandardName(name, value);
    ASSERT_TRUE(property) << name.toStdString();
    image.setProperty(property);
}

const QDateTime kExposure(QDate(2024, 3, 9), QTime(21, 30, 15, 250), Qt::UTC);

// An image that states every property of the table, with values no case below uses.
std::shared_ptr<MOImage> imageWithEverything() {
    auto image = MOImage::init();
    image->setImageType(QStringLiteral("Light"));
    image->setCanvasSize({100, 80});
    const std::pair<const char*, QVariant> values[] = {
        {"name", QStringLiteral("Everything")},
        {"exposureDate", kExposure},
        {"exposureDuration", 120.0},
        {"temperature", -10.0},
        {"filterName", QStringLiteral("Ha")},
        {"isoSpeed", 800.0},
        {"pedestal", 100.0},
        {"gain", 139.0},
        {"rightAscension", 83.8},
        {"declination", -5.4},
        {"positionAngle", 12.5},
        {"constellation", 60u},
        {"wcs", QStringLiteral("stale header text")},
        {"binning", size(4, 4)},
        {"pixelSize", size(9, 9)},
        {"pixelScaleSize", size(0.001, 0.001)},
        {"airmass", 1.2},
        {"azimuth", 181.0},
        {"altitude", 55.0},
        {"latitude", 47.3},
        {"longitude", 8.5},
        {"focalLength", 530.0},
        {"apertureDiameter", 106.0},
        {"apertureArea", 8824.7},
        {"objectName", QStringLiteral("M 42")},
        {"telescopeName", QStringLiteral("Refractor")},
        {"cameraName", QStringLiteral("Camera")},
        {"rotatorAngle", 90.0},
        {"guiding", QStringLiteral("Guider")},
        {"observerName", QStringLiteral("Observer")},
        {"observatoryName", QStringLiteral("Backyard")},
    };
    for (const auto& [name, value] : values)
        setProperty(*image, QString::fromLatin1(name), value);
    return image;
}

class VersionMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
        MOVersionTag::initLibrary(m_context);
    }

    std::shared_ptr<MOVersion> version() {
        auto v = contextops::newObject<MOVersion>(m_context);
        v->setVersionNumber(1);
        return v;
    }

    ScopedStandardUserDefaults m_defaults;
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
    const MOVersion::CatalogList m_noCatalogs;
};

// One property per case: an image that states it (or not) gives the version's attributes, and
// the version then writes it into an image that held another value of every property: replaced
// by the version's value, or removed where the version has none.
TEST_F(VersionMetadataTest, PropertiesTravelBothWaysWithTheirAbsentValues) {
    struct Case {
        const char* label;
        const char* property;
        QVariant stated; // invalid: the image lacks the property
        QStringList attributes;
        QVariantList expected;
        QVariant written; // invalid: the property is left out
    };
    const QVariant none;
    const QString m31 = CatalogObjectIdentifier::normalizeName(u"m31");
    const Case cases[] = {
        {"binning (0, 2) states none",
         "binning",
         size(0, 2),
         {"binningWidth", "binningHeight"},
         {1, 1},
         size(1, 1)},
        {"no binning", "binning", none, {"binningWidth", "binningHeight"}, {1, 1}, size(1, 1)},
        {"binning 2 x 3", "binning", size(2, 3), {"binningWidth", "binningHeight"}, {2, 3}, size(2, 3)},
        {"binning below 1", "binning", size(0.5, 2), {"binningWidth", "binningHeight"}, {1, 1}, size(1, 1)},
        {"infinite binning",
         "binning",
         size(kInfinity, 2),
         {"binningWidth", "binningHeight"},
         {1, 1},
         size(1, 1)},
        {"binning beyond the integers",
         "binning",
         size(1e12, 2),
         {"binningWidth", "binningHeight"},
         {1, 1},
         size(1, 1)},
        {"no pixel size", "pixelSize", none, {"pixelWidth", "pixelHeight"}, {-999.0, -999.0}, none},
        {"pixel size",
         "pixelSize",
         size(3.76, 3.8),
         {"pixelWidth", "pixelHeight"},
         {3.76, 3.8},
         size(3.76, 3.8)},
        {"pixel size with a zero",
         "pixelSize",
         size(0, 3.76),
         {"pixelWidth", "pixelHeight"},
         {-999.0, -999.0},
         none},
        {"pixel scale",
         "pixelScaleSize",
         size(2e-4, 2.1e-4),
         {"pixelScaleWidth", "pixelScaleHeight"},
         {2e-4, 2.1e-4},
         size(2e-4, 2.1e-4)},
        {"no pixel scale",
         "pixelScaleSize",
         none,
         {"pixelScaleWidth", "pixelScaleHeight"},
         {-999.0, -999.0},
         none},
        {"no constellation", "constellation", none, {"constellation"}, {0}, none},
        {"constellation", "constellation", 45u, {"constellation"}, {45}, 45u},
        {"object name", "objectName", QStringLiteral("m31"), {"objectName"}, {m31}, m31},
        {"no object name", "objectName", none, {"objectName"}, {QVariant()}, none},
        {"guide camera",
         "guiding",
         QStringLiteral("Guide Camera"),
         {"guiderName"},
         {QStringLiteral("Guide Camera")},
         QStringLiteral("Guide Camera")},
        {"no exposure duration", "exposureDuration", none, {"exposureDuration"}, {-999.0}, none},
        {"exposure duration", "exposureDuration", 300.0, {"exposureDuration"}, {300.0}, 300.0},
        {"a NaN is a value", "temperature", kNaN, {"temperature"}, {kNaN}, kNaN},
        {"-999 itself is absent", "temperature", -999.0, {"temperature"}, {-999.0}, none},
        {"exposure date", "exposureDate", kExposure, {"exposureDate"}, {kExposure}, kExposure},
        {"no exposure date", "exposureDate", none, {"exposureDate"}, {QVariant()}, none},
        {"no name", "name", none, {"name"}, {QVariant()}, none},
        {"no wcs", "wcs", none, {"wcs"}, {QVariant()}, none},
        {"wcs",
         "wcs",
         QStringLiteral("header"),
         {"wcs"},
         {QStringLiteral("header")},
         QStringLiteral("header")},
    };
    ASSERT_FALSE(m31.isEmpty());
    ASSERT_NE(m31, QStringLiteral("m31")) << "the canonical form differs from what the file said";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString property = QString::fromLatin1(c.property);
        auto source = MOImage::init();
        if (c.stated.isValid())
            setProperty(*source, property, c.stated);
        auto v = version();
        v->copyAttributesFromImage(*source, &m_noCatalogs);
        for (qsizetype i = 0; i < c.attributes.size(); ++i)
            EXPECT_EQ(text(v->value(c.attributes[i])), text(c.expected[i])) << c.attributes[i].toStdString();

        auto target = imageWithEverything();
        v->copyAttributesToImage(*target);
        EXPECT_EQ(propertyText(*target, property), propertyText(property, c.written));
    }
}

// Everything an image states comes back from the version: the image type, every property, and
// the name of this program as the processing software (replacing whatever program the image
// named). The canvas goes from the version to the image, never the other way.
TEST_F(VersionMetadataTest, AnImageStatingEverythingComesBackWhole) {
    const ScopedInfoOverride name(ApplicationInfo::bundleNameKey, QStringLiteral("Nightloom"));
    const ScopedInfoOverride version(ApplicationInfo::shortVersionKey, QStringLiteral("2.4"));
    const ScopedInfoOverride build(ApplicationInfo::buildNumberKey, QStringLiteral("812"));

    const auto source = imageWithEverything();
    auto v = this->version();
    v->setCanvasWidth(640);
    v->setCanvasHeight(480);
    v->copyAttributesFromImage(*source, &m_noCatalogs);
    EXPECT_EQ(v->canvasWidth(), 640);
    EXPECT_EQ(v->canvasHeight(), 480);
    EXPECT_EQ(v->imageType(), QStringLiteral("Light"));
    EXPECT_EQ(v->guiderName(), QStringLiteral("Guider"));
    EXPECT_EQ(v->binningWidth(), 4);

    auto target = MOImage::init();
    setProperty(*target, QStringLiteral("processingSoftware"), QStringLiteral("Other Program 1.0"));
    v->copyAttributesToImage(*target);
    EXPECT_EQ(target->imageType(), QStringLiteral("Light"));
    EXPECT_EQ(target->canvasSize(), (Size{640, 480}));
    source->enumerateProperties([&](const QString& property, const std::shared_ptr<Variant>& value, bool&) {
        EXPECT_EQ(propertyText(*target, property), value->description()) << property.toStdString();
    });
    EXPECT_EQ(target->propertyVariant(QStringLiteral("processingSoftware"))->stringValue(),
              QStringLiteral("Nightloom 2.4 (812)"));
    EXPECT_EQ(target->properties().size(), source->properties().size() + 1);

    // A version without a frame type takes it from the image, also when that is none.
    v->copyAttributesFromImage(*MOImage::init(), &m_noCatalogs);
    EXPECT_TRUE(v->imageType().isNull());
    v->copyAttributesToImage(*target);
    EXPECT_TRUE(target->imageType().isNull());
}

// Notes: an image's "notes" become the version's note, an image without any leaves the note as
// it is; writing out gives the image the version's note, or none.
TEST_F(VersionMetadataTest, NotesGoThroughTheNoteManager) {
    auto manager = std::make_shared<NoteManager>(m_document);
    m_document->m_noteManager = manager;
    auto probe = version();
    if (!manager->writeNote(AttributedString(QStringLiteral("probe")), probe->uuid()))
        GTEST_SKIP() << "notes cannot be kept in this build";
    ASSERT_TRUE(manager->writeNote(AttributedString(), probe->uuid()));

    AttributedString note(QStringLiteral("Seeing 2\", thin clouds"));
    ASSERT_TRUE(note.addAttributes(
        {{AttributedString::linkAttribute, QStringLiteral("https://example.org/")}}, 0, 6));
    auto withNotes = MOImage::init();
    withNotes->mergePropertyWithStandardPath(QStringLiteral("notes"), QVariant::fromValue(note));

    auto v = version();
    v->copyAttributesFromImage(*withNotes, &m_noCatalogs);
    ASSERT_TRUE(manager->hasNote(v->uuid()));
    EXPECT_EQ(manager->readNote(v->uuid()).value_or(AttributedString()), note);
    v->copyAttributesFromImage(*MOImage::init(), &m_noCatalogs);
    EXPECT_EQ(manager->readNote(v->uuid()).value_or(AttributedString()), note) << "the note stays";

    auto target = MOImage::init();
    v->copyAttributesToImage(*target);
    ASSERT_TRUE(target->propertyVariant(QStringLiteral("notes")));
    EXPECT_EQ(target->propertyVariant(QStringLiteral("notes"))->attributedStringValue(), note);

    auto withoutNote = version();
    withoutNote->copyAttributesToImage(*target);
    EXPECT_FALSE(target->hasProperty(QStringLiteral("notes")));
}

// --- The plate solution of the master's file ------------------------------------------------------

// A 10 x 10 image of bytes.
constexpr SolutionFiles kFile{10, 10, 8};

// Which solution a version of a master ends with: the one in the master file's header (FITS) or
// properties (XISF) wins over the image's "wcs" and brings its constellation and tags; the file's
// extended attribute is not read here; without a readable solution the image's "wcs" stays.
TEST_F(VersionMetadataTest, TheSolutionInTheMasterFileWinsOverTheImages) {
    constexpr double kLeoRA = 150, kLeoDec = 20;
    const QString virgo = kFile.tanText(190, 5);
    struct Case {
        const char* label;
        const char* file; // null: no master
        int masterType;
        QByteArray bytes;
        bool attribute; // the file carries a solution in its extended attribute
        bool remove;    // the file is gone by the time the attributes are copied
        bool fromFile;  // the version ends with the file's solution, else with the image's
    };
    const Case cases[] = {
        {"FITS header", "leo.fits", 1, kFile.fitsFile(kFile.tanCards(kLeoRA, kLeoDec)), false, false, true},
        {"XISF properties", "leo.xisf", 3, kFile.xisfFileWithSolution(kLeoRA, kLeoDec), false, false, true},
        {"FITS without a solution, attribute not read", "plain.fits", 1, kFile.fitsFile({}), true, false,
         false},
        {"missing file", "gone.fits", 1, kFile.fitsFile(kFile.tanCards(kLeoRA, kLeoDec)), false, true, false},
        {"damaged FITS header", "damaged.fits", 1, QByteArray("SIMPLE  = what"), false, false, false},
        {"master of another type", "leo.png", 4, kFile.fitsFile(kFile.tanCards(kLeoRA, kLeoDec)), false,
         false, false},
        {"no master", nullptr, 0, {}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto v = version();
        if (c.file) {
            const QString path = m_dir.filePath(QString::fromLatin1(c.file));
            writeAll(path, c.bytes);
            if (c.attribute) {
                ASSERT_TRUE(foundation::setStringXAttr(kFile.tanText(kLeoRA, kLeoDec),
                                                       QStringLiteral("com.quillfern.wcs"),
                                                       QUrl::fromLocalFile(path)));
            }
            auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), m_context);
            ASSERT_TRUE(file);
            auto master = contextops::newObject<MOMaster>(m_context);
            master->setMasterType(c.masterType);
            master->setFile(file);
            v->setMaster(master);
            if (c.remove) {
                ASSERT_TRUE(QFile::remove(path));
            }
        }
        auto image = MOImage::init();
        image->setCanvasSize({10, 10});
        setProperty(*image, QStringLiteral("wcs"), virgo);
        devlog::ScopedCapture log;
        v->copyAttributesFromImage(*image, &m_noCatalogs);
        bool tagged = false;
        for (const auto& tag : v->tags())
            tagged = tagged || tag->name() == QLatin1String("Leo");
        EXPECT_EQ(tagged, c.fromFile);
        if (!c.fromFile) {
            EXPECT_EQ(v->wcs(), virgo);
            EXPECT_EQ(v->constellation(), 0);
            EXPECT_EQ(v->rightAscension(), -999);
            continue;
        }
        const auto stored = WCS::initWithString(v->wcs());
        ASSERT_TRUE(stored) << v->wcs().toStdString();
        EXPECT_NEAR(stored->fiducialWorldPoint().x, kLeoRA, 1e-12);
        EXPECT_NEAR(stored->fiducialWorldPoint().y, kLeoDec, 1e-12);
        EXPECT_NEAR(v->rightAscension(), kLeoRA, 1e-12);
        EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Leo"));
    }
}

} // namespace
} // namespace nl::test
