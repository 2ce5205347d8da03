// The read-only sources: WCS and Object (the WCS inspector's dictionary, the catalog object's keys
// and the outside links) and the archive search's Image Information, through their reference
// owners (support/ReadOnlyOwners.h).

#include "../document/DocumentTestSupport.h"
#include "../model/support/LibraryBuilder.h"
#include "attributes/AttributesViewController.h"
#include "attributes/MultiValue.h"
#include "document/DocumentNotifications.h"
#include "support/ReadOnlyOwners.h"

#include <QLineEdit>
#include <QLocale>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::drain;

// The pointer leads into the list passed in. Keep that list in a variable, or use the result
// within the same expression. A key without a row gives null.
const RowDescriptor* rowOf(const QList<RowDescriptor>& rows, const QString& key) {
    for (const RowDescriptor& row : rows)
        if (row.key == key)
            return &row;
    return nullptr;
}

// Keys of the rows not hidden, in row order; an empty list means that the whole section shows
// nothing.
QStringList shownKeys(const AttributesDataSource& source) {
    QStringList keys;
    for (const RowDescriptor& row : source.attributes())
        if (!row.hidden)
            keys << row.key;
    return keys;
}

// Has the same two keys as the size values of the sources, so the maps can be compared whole.
QVariantMap size(double width, double height) {
    return {{"width", width}, {"height", height}};
}

// An identifier known by its text alone: the number is 0, and setName() supplies what is shown.
CatalogObjectIdentifier named(const QString& name) {
    CatalogObjectIdentifier identifier(CatalogObjectIdentifier::ProperName1, 0);
    identifier.setName(name);
    return identifier;
}

// The type is a plain number. In these tests 5 is a galaxy, 18 a star, 22 a planet and 24 a minor
// planet.
CatalogObject objectNamed(std::vector<CatalogObjectIdentifier> identifiers, std::int64_t type) {
    CatalogObject object;
    object.setIdentifiers(std::move(identifiers));
    object.setType(type);
    return object;
}

class WCSSourcesTest : public document::test::DocumentFixture {
protected:
    // The builder needs the document's object context, so the document comes first. A fatal
    // failure here keeps GoogleTest from running the test body.
    void SetUp() override {
        DocumentFixture::SetUp();
        doc = makeDocument();
        ASSERT_TRUE(doc);
        build = std::make_unique<test::LibraryBuilder>(doc->managedObjectContext());
    }
    // A solved 3000 x 2000 frame at 0.0005 degrees per pixel in Andromeda (code 1).
    std::shared_ptr<MOVersion> solved() {
        auto version = build->version();
        version->setCanvasWidth(3000);
        version->setCanvasHeight(2000);
        version->setPixelScaleWidth(0.0005);
        version->setPixelScaleHeight(0.0005);
        version->setRightAscension(10.68);
        version->setDeclination(41.27);
        version->setPositionAngle(12);
        version->setConstellation(1);
        return version;
    }
    // Declared before the builder: members are destroyed in reverse order, so the builder goes
    // while the document is still there.
    std::shared_ptr<document::LibraryDocument> doc;
    std::unique_ptr<test::LibraryBuilder> build;
};

// Works in two steps: first the static dictionaryForVersions(), which merges versions into one
// dictionary, then an owner that passes the result to its sources, where missing values turn into
// hidden rows.
TEST_F(WCSSourcesTest, TheSelectionsDictionaryAndTheRowsItShows) {
    auto a = solved();
    const QVariantMap one = test::WCSInspectorOwner::dictionaryForVersions({a});
    // The field of view is canvas times pixel scale, in arc minutes: 3000 x 0.0005 = 1.5 degrees =
    // 90, and 2000 x 0.0005 = 1 degree = 60.
    EXPECT_EQ(one.value("fov").toMap(), size(90, 60));
    EXPECT_EQ(one.value("pixelScaleSize").toMap(), size(0.0005, 0.0005));
    // The stored code 1 is turned into the constellation's abbreviation.
    EXPECT_EQ(one.value("constellation"), QVariant("And"));
    EXPECT_EQ(one.value("rightAscension"), QVariant(10.68));
    EXPECT_FALSE(one.contains("airmass")); // -999

    // Two versions whose pixel scales differ: both size rows are mixed; the rest stays common.
    auto b = solved();
    // The width of the field becomes 3000 x 0.0006 = 1.8 degrees = 108 arc minutes against 90. The
    // heights still agree, but a size is merged as one value, so one differing side makes it
    // mixed.
    b->setPixelScaleWidth(0.0006);
    const QVariantMap two = test::WCSInspectorOwner::dictionaryForVersions({a, b});
    EXPECT_TRUE(MultiValue::isMultiValue(two.value("pixelScaleSize")));
    EXPECT_TRUE(MultiValue::isMultiValue(two.value("fov")));
    EXPECT_EQ(two.value("constellation"), QVariant("And"));
    // Only the canvas differs: the field of view is mixed, the pixel scale is not.
    b->setPixelScaleWidth(0.0005);
    // Half the canvas at the same scale gives 1500 x 0.0005 = 0.75 degrees = 45 arc minutes
    // against 90.
    b->setCanvasWidth(1500);
    const QVariantMap canvas = test::WCSInspectorOwner::dictionaryForVersions({a, b});
    EXPECT_EQ(canvas.value("pixelScaleSize").toMap(), size(0.0005, 0.0005));
    EXPECT_TRUE(MultiValue::isMultiValue(canvas.value("fov")));

    // A version without a plate solution hides those rows rather than emptying them.
    auto unsolved = build->version();
    // The canvas is set so that only the scale is lacking: pixels alone give no field of view.
    unsolved->setCanvasWidth(3000);
    unsolved->setCanvasHeight(2000);
    test::WCSInspectorOwner owner;
    owner.setVersions({unsolved});
    EXPECT_TRUE(shownKeys(owner.wcs).isEmpty());
    // The same owner is used again, so rows hidden for the unsolved version must come back.
    owner.setVersions({a});
    EXPECT_EQ(shownKeys(owner.wcs), QStringList({"constellation", "rightAscension", "declination",
                                                 "pixelScaleSize", "positionAngle", "fov"}));
    const QList<RowDescriptor> rows = owner.wcs.attributes();
    for (const RowDescriptor& row : rows)
        EXPECT_TRUE(row.readonly) << row.key.toStdString();
    // The value stays in degrees and only the display is scaled: 0.0005 x 3600 = 1.8 arc seconds.
    EXPECT_EQ(rowOf(rows, "pixelScaleSize")->multiplier, 3600.0);
    EXPECT_EQ(rowOf(rows, "pixelScaleSize")->suffix, QString::fromUtf8("″"));
    EXPECT_EQ(rowOf(rows, "fov")->suffix, QString::fromUtf8("′"));
    // The field of view arrives in arc minutes already, so a multiplier would scale it twice.
    EXPECT_FALSE(rowOf(rows, "fov")->multiplier.has_value());
    EXPECT_TRUE(rowOf(rows, "solution")->showsWrappedText()) << "the reason is a sentence: it wraps";
    EXPECT_EQ(owner.wcs.dictionary().value("fov").toMap(), size(90, 60));
    // No object: the Object section hides everything and hands nothing back.
    EXPECT_TRUE(shownKeys(owner.object).isEmpty());
    EXPECT_TRUE(owner.object.dictionary().isEmpty());
}

// Checks the conversion function first, then the section it feeds. The function's keys start with
// "object", as in objectVmag, while the section's rows use vmag and the like.
TEST_F(WCSSourcesTest, ACatalogObjectsKeysLeaveUnknownValuesOut) {
    CatalogObject galaxy = objectNamed({CatalogObjectIdentifier(CatalogObjectIdentifier::Messier, 31),
                                        CatalogObjectIdentifier(CatalogObjectIdentifier::NGC, 224)},
                                       5);
    galaxy.setRa(10.68);
    galaxy.setDec(41.27);
    galaxy.setVmag(0); // a magnitude of 0 shows
    galaxy.setBmag(4.36);
    galaxy.setConstellation(1);
    galaxy.setAsize(3);
    galaxy.setBsize(1);
    galaxy.setPa(35);
    // The period is set in seconds and reported in days: 2 x 24 x 3600 = 172800 seconds is 2 days.
    galaxy.setPeriod(2 * 24 * 3600);
    // The separation is set in degrees and reported in arc seconds: 0.001 x 3600 = 3.6.
    galaxy.setSeparation(0.001);
    const QVariantMap d = objectAttributes(galaxy, {});
    // The two identifiers share one value, one on each line.
    EXPECT_EQ(d.value("objectIdentifier").toString().split('\n').size(), 2);
    EXPECT_EQ(d.value("objectType"), QVariant("Galaxy"));
    EXPECT_EQ(d.value("objectVmag"), QVariant(0.0));
    EXPECT_EQ(d.value("objectBmag"), QVariant(4.36));
    EXPECT_FALSE(d.contains("objectRmag")); // 32767
    EXPECT_FALSE(d.contains("objectVmagmin"));
    EXPECT_EQ(d.value("objectConstellation"), QVariant("And"));
    EXPECT_EQ(d.value("objectSize").toMap(), size(3, 1));
    EXPECT_EQ(d.value("objectPositionAngle"), QVariant(35.0));
    // A comparison with tolerance for floating-point rounding, since both values come out of a
    // conversion.
    EXPECT_DOUBLE_EQ(d.value("objectPeriod").toDouble(), 2.0);
    EXPECT_DOUBLE_EQ(d.value("objectSeparation").toDouble(), 3.6);

    // Only a name and a type are set, so each key below must be absent, not present with a zero.
    // The objectVmag of 0 above is different: it was set, and stays.
    CatalogObject bare = objectNamed({named("Nameless")}, 18);
    const QVariantMap none = objectAttributes(bare, {});
    for (const char* key : {"objectSize", "objectPositionAngle", "objectPeriod", "objectSeparation",
                            "objectConstellation", "objectVmag"})
        EXPECT_FALSE(none.contains(key)) << key;

    test::WCSInspectorOwner owner;
    owner.setVersions({solved()});
    owner.setCatalogObject(galaxy);
    const QStringList shown = shownKeys(owner.object);
    EXPECT_TRUE(shown.contains("identifier"));
    EXPECT_TRUE(shown.contains("vmag"));
    EXPECT_FALSE(shown.contains("rmag"));
    EXPECT_FALSE(shown.contains("azimuth")); // not supplied by this inspector
    // Both sections use the key rightAscension, each in its own source, so the object's position
    // and the frame's do not share storage.
    EXPECT_EQ(owner.object.value("rightAscension"), QVariant(10.68));
    EXPECT_EQ(owner.wcs.value("rightAscension"), QVariant(10.68));
    // Dropping the object hides the whole section.
    owner.setCatalogObject(std::nullopt);
    EXPECT_TRUE(shownKeys(owner.object).isEmpty());
}

// Each case compares the full map of links, so a link too many fails just as a missing one does.
TEST(ObjectLinks, OnePerServiceByTypeAndEveryNameStaysOneValue) {
    struct Case {
        const char* what;
        CatalogObjectIdentifier primary;
        std::int64_t type;
        int skyChartApp;
        QMap<QString, QString> links; // key -> the whole address
    };
    // One identifier with two spellings: the searches get "LEDA 2557", while Stellarium Web gets
    // "PGC 2557".
    const CatalogObjectIdentifier leda(CatalogObjectIdentifier::PGC, 2557);
    // In the CDS and SIMBAD queries a blank is written as +, so a real plus must become %2B:
    // "BD+20 307" turns into BD%2B20+307. NED and the Stellarium path use %20 for the blank. A
    // minor planet gets its MPC link from the number in brackets, 433 for "(433) Eros"; a
    // designation without one, or the number 0, gives none. The sky chart link appears for setting
    // 1 and not for 0 or 2.
    const Case cases[] = {
        {"a LEDA galaxy: PGC on Stellarium Web, a plus for the blank elsewhere",
         leda,
         5,
         0,
         {{"linkCDS", "https://cdsportal.u-strasbg.fr/?target=LEDA+2557"},
          {"linkSIMBAD", "https://simbad.cds.unistra.fr/simbad/sim-id?Ident=LEDA+2557"},
          {"linkNED", "https://ned.ipac.caltech.edu/byname?objname=LEDA%202557"},
          {"linkStellarium", "https://stellarium-web.org/skysource/PGC%202557?fov=5.00"}}},
        {"a star's plus sign is not a blank",
         named("BD+20 307"),
         18,
         0,
         {{"linkCDS", "https://cdsportal.u-strasbg.fr/?target=BD%2B20+307"},
          {"linkSIMBAD", "https://simbad.cds.unistra.fr/simbad/sim-id?Ident=BD%2B20+307"},
          {"linkStellarium", "https://stellarium-web.org/skysource/BD%2B20%20307?fov=5.00"}}},
        {"& and # add no parameter and no fragment",
         named("A&B#1"),
         15,
         0,
         {{"linkCDS", "https://cdsportal.u-strasbg.fr/?target=A%26B%231"},
          {"linkSIMBAD", "https://simbad.cds.unistra.fr/simbad/sim-id?Ident=A%26B%231"},
          {"linkStellarium", "https://stellarium-web.org/skysource/A%26B%231?fov=5.00"}}},
        {"a planet, sky chart on",
         named("Jupiter"),
         22,
         1,
         {{"linkStellarium", "https://stellarium-web.org/skysource/Jupiter?fov=5.00"},
          {"linkSkyChart", "skyobject:Jupiter"}}},
        {"a numbered minor planet",
         named("(433) Eros"),
         24,
         0,
         {{"linkMPC", "https://minorplanetcenter.net/db_search/show_object?object_id=433"},
          {"linkStellarium", "https://stellarium-web.org/skysource/%28433%29%20Eros?fov=5.00"}}},
        {"a provisional designation",
         named("2024 AB1"),
         24,
         0,
         {{"linkStellarium", "https://stellarium-web.org/skysource/2024%20AB1?fov=5.00"}}},
        {"number zero",
         named("(0) Nothing"),
         24,
         0,
         {{"linkStellarium", "https://stellarium-web.org/skysource/%280%29%20Nothing?fov=5.00"}}},
        {"sky chart setting other than 1",
         named("M 31"),
         5,
         2,
         {{"linkCDS", "https://cdsportal.u-strasbg.fr/?target=M+31"},
          {"linkSIMBAD", "https://simbad.cds.unistra.fr/simbad/sim-id?Ident=M+31"},
          {"linkNED", "https://ned.ipac.caltech.edu/byname?objname=M%2031"},
          {"linkStellarium", "https://stellarium-web.org/skysource/M%2031?fov=5.00"}}},
        {"sky chart with a blank in the name",
         named("M 31"),
         22,
         1,
         {{"linkStellarium", "https://stellarium-web.org/skysource/M%2031?fov=5.00"},
          {"linkSkyChart", "skyobject:M%2031"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the sky chart setting varies; the hosts keep their defaults, which the expected
        // addresses spell out.
        ObjectLinkOptions options;
        options.skyChartApp = c.skyChartApp;
        const QVariantMap links = objectAttributes(objectNamed({c.primary}, c.type), options);
        QMap<QString, QString> got;
        for (auto it = links.cbegin(); it != links.cend(); ++it) {
            // objectAttributes() also returns the object's other values, such as its type; only
            // the link keys matter here.
            if (!it.key().startsWith("link"))
                continue;
            // The link must be stored as a QUrl and not as text, since the checks that follow read
            // its parts.
            ASSERT_EQ(it.value().typeId(), QMetaType::QUrl) << it.key().toStdString();
            const QUrl url = it.value().toUrl();
            EXPECT_TRUE(url.isValid()) << it.key().toStdString();
            EXPECT_TRUE(url.fragment().isEmpty());
            // These queries carry the object's name. Left unescaped, the & in "A&B#1" would split
            // it into a second parameter and the count would be 2. Stellarium Web has the name in
            // its path instead.
            if (url.hasQuery() && it.key() != "linkStellarium")
                EXPECT_EQ(QUrlQuery(url).queryItems().size(), 1);
            // The encoded form keeps + apart from %2B, which a decoded text could blur.
            got.insert(it.key(), QString::fromUtf8(url.toEncoded()));
        }
        EXPECT_EQ(got, c.links);
    }
    // The hosts are configuration.
    ObjectLinkOptions mirror;
    // Replacing one host must reach the finished link; the path and query are covered by the cases
    // above.
    mirror.hosts.simbad = "simbad.example.org";
    EXPECT_EQ(objectLinks("M 31", 5, mirror).value("linkSIMBAD").toUrl().host(), "simbad.example.org");
    // Without a name there is nothing to search for, so no service gets a link, although type 5
    // would have several.
    EXPECT_TRUE(objectLinks(QString(), 5, {}).isEmpty());
}

// ---- Archive search ----

class ArchiveSourceTest : public document::test::DocumentFixture {};

// The first half merges plain rows without a document; the second sends selections through a
// document's notifications to an owner.
TEST_F(ArchiveSourceTest, SelectedRowsMergeKeyByKeyAndTheSkySurveyIdNeedsAnAlternateLaunch) {
    // The two rows are chosen to cover each way of merging: objectName agrees, sourceId and dataId
    // differ, airmass is only in the first and filterName only in the second.
    const QVariantMap dss{{"sourceId", 2}, {"dataId", "dss-123"}, {"objectName", "M 31"}, {"airmass", 1.2}};
    const QVariantMap eso{{"sourceId", 4}, {"dataId", "ADP.1"}, {"objectName", "M 31"}, {"filterName", "R"}};

    // Absent is not differing: a key only one row carries keeps its value.
    const QVariantMap merged = test::ArchiveSearchInspectorOwner::dictionaryForRows({dss, eso}, false);
    EXPECT_EQ(merged.value("objectName"), QVariant("M 31"));
    EXPECT_EQ(merged.value("airmass"), QVariant(1.2));
    EXPECT_EQ(merged.value("filterName"), QVariant("R"));
    EXPECT_TRUE(MultiValue::isMultiValue(merged.value("sourceId")));
    EXPECT_TRUE(MultiValue::isMultiValue(merged.value("dataId")));
    // Once mixed, a key stays mixed, even when a third row agrees with the first.
    EXPECT_TRUE(MultiValue::isMultiValue(
        test::ArchiveSearchInspectorOwner::dictionaryForRows({dss, eso, dss}, false).value("sourceId")));

    auto doc = makeDocument();
    ASSERT_TRUE(doc);
    // A second library with its own document, so that a selection can be posted where the owner
    // must not react.
    auto other = makeDocument("Other.nllibrary");
    ASSERT_TRUE(other);
    struct Launch {
        bool alternate;
        bool showsId;
    };
    for (const Launch launch : {Launch{false, false}, Launch{true, true}}) {
        SCOPED_TRACE(launch.alternate ? "alternate launch" : "normal launch");
        // A new owner for each launch, created before the post so that it is there to receive the
        // selection.
        test::ArchiveSearchInspectorOwner owner(doc, launch.alternate);
        doc->post(document::events::DidSelectImageSearchItems{QVariantList{dss}}, this);
        // drain() stands between each post and its checks, for the other library's post as well,
        // so that "nothing changed" is judged at the same point as "something changed".
        drain();
        EXPECT_EQ(owner.source.value("sourceIdDisplay"), QVariant("Digitized Sky Survey"));
        // The row is a Sky Survey one, sourceId 2, whose dataId shows only in the alternate
        // launch.
        EXPECT_EQ(shownKeys(owner.source).contains("dataId"), launch.showsId);
        // Another library's selection is not ours.
        other->post(document::events::DidSelectImageSearchItems{QVariantList{eso}}, this);
        drain();
        EXPECT_EQ(owner.source.value("objectName"), QVariant("M 31"));
        // This is the check that tells the two selections apart: both rows name M 31, but the
        // other library's row would have turned the source into "ESO Archive".
        EXPECT_EQ(owner.source.value("sourceIdDisplay"), QVariant("Digitized Sky Survey"));
    }
}

TEST(ArchiveSource, SourceTextRowsAndAnEmptySelection) {
    VOAttributesDataSource source;
    EXPECT_EQ(source.displayName(), "Image Information");
    struct Case {
        QVariant sourceId;
        QVariant shown;
    };
    const QVariant mixed = MultiValue::variant("sourceId");
    // One source takes all the cases in turn, so each fill must replace the one before: after 15
    // has shown a name, 1 has to hide the row again.
    for (const Case& c : {Case{15, "Zwicky Transient Facility Archive"}, Case{1, QVariant()},
                          Case{0, QVariant()}, Case{16, 16}, Case{-1, -1}, Case{mixed, mixed}}) {
        test::fillQuietly(source, {{"sourceId", c.sourceId}});
        EXPECT_TRUE(AttributesDataSource::valuesEqual(source.value("sourceIdDisplay"), c.shown))
            << c.sourceId.toString().toStdString();
        // The row hides exactly when there is nothing to show; a bare number and the mixed marker
        // both count as something. The list returned by attributes() lives until the end of the
        // expression, so the pointer from rowOf() may be used here.
        EXPECT_EQ(rowOf(source.attributes(), "sourceIdDisplay")->hidden, !c.shown.isValid());
    }
    // This fill has no sourceId, so the source name from the loop must be gone too; the list of
    // shown keys below has just these two.
    test::fillQuietly(source, {{"pixelScaleSize", size(0.0003, 0.0003)}, {"exposureDuration", 120}});
    const QList<RowDescriptor> rows = source.attributes();
    ASSERT_EQ(rows.size(), 22);
    EXPECT_EQ(rowOf(rows, "pixelScaleSize")->multiplier, 3600.0);
    EXPECT_EQ(rowOf(rows, "pixelScaleSize")->suffix, QString::fromUtf8("″"));
    EXPECT_FALSE(rowOf(rows, "fov")->multiplier.has_value());
    // Follows the order of the rows, not that of the dictionary filled in above.
    EXPECT_EQ(shownKeys(source), QStringList({"exposureDuration", "pixelScaleSize"}));
    for (const RowDescriptor& row : rows)
        EXPECT_FALSE(row.readonly);
    // The rows are not marked read-only, yet the source hands nothing back, even with the two
    // values it now holds.
    EXPECT_TRUE(source.dictionary().isEmpty());
    // An empty selection merges to a dictionary without values, which must clear what the previous
    // fill left.
    test::fillQuietly(source, test::ArchiveSearchInspectorOwner::dictionaryForRows({}, false));
    EXPECT_TRUE(shownKeys(source).isEmpty());
}

TEST(ReadOnlySections, ScalesShowInArcsecondsWithTwoFractionDigits) {
    // Fixes the decimal point, so that 1.08 is not written with a comma on some machines.
    QLocale::setDefault(QLocale::c());
    AttributesViewController::setAnimationsEnabled(false);
    // The sources come before the sections in this test, so they outlive the sections that point
    // to them.
    WCSAttributesDataSource wcs;
    test::fillQuietly(wcs, {{"pixelScaleSize", size(0.0002777, 0.0002777)}, {"fov", size(90, 60)}});
    VOAttributesDataSource archive;
    test::fillQuietly(archive, {{"pixelScaleSize", size(0.0003, 0.0003)}});
    AttributesViewController wcsSection, archiveSection;
    wcsSection.setDataSource(&wcs);
    archiveSection.setDataSource(&archive);
    // Reads the text of a size row's first field, which holds the width: 90 for a size of 90 x 60.
    // A missing row or field gives an empty text, which then fails the comparison.
    auto field = [](const AttributesViewController& section, const QString& key) {
        for (AttributeView* row : section.rows())
            if (row->key() == key && row->wControl())
                return row->wControl()->text();
        return QString();
    };
    // 0.0002777 x 3600 = 0.99972, which rounds to 1.00 at two digits; the trailing zeros are
    // dropped.
    EXPECT_EQ(field(wcsSection, "pixelScaleSize"), QString::fromUtf8("1″"));
    // Shown as stored, since this row has no multiplier.
    EXPECT_EQ(field(wcsSection, "fov"), QString::fromUtf8("90′"));
    // Arc seconds say so, as in the WCS section.
    EXPECT_EQ(field(archiveSection, "pixelScaleSize"), QString::fromUtf8("1.08″"));
    QLocale::setDefault(QLocale::system());
}

} // namespace
} // namespace nl
