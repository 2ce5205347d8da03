// The calibration source: matching masters to the selected versions, the candidate lists of a real
// library, the titles, and the clean-up of choices no longer offered through the reference owner.

#include "../document/DocumentTestSupport.h"
#include "../model/support/LibraryBuilder.h"
#include "attributes/AttributesViewController.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "document/DocumentNotifications.h"
#include "platform/DeveloperLog.h"
#include "support/AdjustmentOwner.h"

#include <cmath>
#include <functional>
#include <limits>

#include <QComboBox>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::BusRecorder;
using document::test::drain;
using Source = CalibrateAdjustmentAttributesDataSource;
namespace notifications = document::notifications;

QStringList namesOf(const Source::Versions& versions) {
    QStringList names;
    for (const auto& version : versions)
        names << version->name();
    return names;
}

class CalibrateSourceTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        doc = makeDocument();
        ASSERT_TRUE(doc);
        build = std::make_unique<test::LibraryBuilder>(doc->managedObjectContext());
        drain();
    }

    // A version of that type with the attributes of a typical light frame: 100 x 80 px, ISO
    // 800, pedestal 0, gain 0, -10 °C, 300 s through "L", rotator at 0.
    std::shared_ptr<MOVersion> frame(const QString& name,
                                     const QString& imageType = QStringLiteral("Light")) {
        auto version = build->version();
        version->setName(name);
        version->setImageType(imageType);
        version->setCanvasWidth(100);
        version->setCanvasHeight(80);
        version->setIsoSpeed(800);
        version->setPedestal(0);
        version->setGain(0);
        version->setTemperature(-10);
        version->setExposureDuration(300);
        version->setFilterName(QStringLiteral("L"));
        version->setRotatorAngle(0);
        return version;
    }

    std::shared_ptr<document::LibraryDocument> doc;
    std::unique_ptr<test::LibraryBuilder> build;
};

TEST_F(CalibrateSourceTest, MatchingFollowsTheTolerancesInOrder) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    using Change = std::function<void(MOVersion&)>;
    struct Case {
        const char* what;
        Change change; // applied to the master
        Source::MatchRules rules;
        bool matches;
    };
    const Source::MatchRules strict{true, true, false};
    const Source::MatchRules relax{true, true, true};
    const Case cases[] = {
        {"identical", [](MOVersion&) {}, strict, true},
        {"other width", [](MOVersion& m) { m.setCanvasWidth(101); }, strict, false},
        {"other height, relaxed", [](MOVersion& m) { m.setCanvasHeight(81); }, relax, false},
        {"everything else differs, relaxed",
         [](MOVersion& m) {
             m.setIsoSpeed(1600);
             m.setGain(3);
             m.setPedestal(100);
             m.setTemperature(20);
             m.setExposureDuration(1);
             m.setFilterName(QStringLiteral("Ha"));
             m.setRotatorAngle(90);
         },
         relax, true},
        {"ISO 0.02 apart", [](MOVersion& m) { m.setIsoSpeed(800.02); }, strict, false},
        {"pedestal exactly 0.01 apart", [](MOVersion& m) { m.setPedestal(0.01); }, strict, true},
        {"pedestal 0.02 apart", [](MOVersion& m) { m.setPedestal(0.02); }, strict, false},
        {"gain exactly 0.01 apart", [](MOVersion& m) { m.setGain(-0.01); }, strict, true},
        {"gain 0.011 apart", [](MOVersion& m) { m.setGain(0.011); }, strict, false},
        {"temperature exactly 0.5 apart", [](MOVersion& m) { m.setTemperature(-9.5); }, strict, true},
        {"temperature 0.6 apart", [](MOVersion& m) { m.setTemperature(-10.6); }, strict, false},
        {"temperature not a number", [](MOVersion& m) { m.setTemperature(nan); }, strict, true},
        {"temperature unset on the master only", [](MOVersion& m) { m.setTemperature(-999); }, strict, false},
        {"exposure 0.02 apart", [](MOVersion& m) { m.setExposureDuration(300.02); }, strict, false},
        {"exposure apart, not compared",
         [](MOVersion& m) { m.setExposureDuration(60); },
         {false, true, false},
         true},
        {"other filter", [](MOVersion& m) { m.setFilterName(QStringLiteral("R")); }, strict, false},
        {"other filter, not compared",
         [](MOVersion& m) { m.setFilterName(QStringLiteral("R")); },
         {true, false, false},
         true},
        {"no filter on the master", [](MOVersion& m) { m.setFilterName(QString()); }, strict, false},
        {"rotator exactly 0.1 apart", [](MOVersion& m) { m.setRotatorAngle(0.1); }, strict, true},
        {"rotator 0.2 apart", [](MOVersion& m) { m.setRotatorAngle(0.2); }, strict, false},
        {"rotator apart, filter not compared",
         [](MOVersion& m) { m.setRotatorAngle(45); },
         {true, false, false},
         true},
    };
    auto light = frame("Light");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto master = frame("Master", "MasterDark");
        c.change(*master);
        EXPECT_EQ(Source::matches(*light, *master, c.rules), c.matches);
    }
    // Both unset, both without a filter: equal.
    auto unset = frame("Unset");
    auto unsetMaster = frame("Unset master", "MasterFlat");
    for (auto* v : {unset.get(), unsetMaster.get()}) {
        v->setTemperature(-999);
        v->setFilterName(QString());
    }
    EXPECT_TRUE(Source::matches(*unset, *unsetMaster, strict));
    // A version is never its own master, relaxed or not.
    EXPECT_FALSE(Source::matches(*light, *light, relax));
    // A master must fit every version; no versions keep every candidate.
    auto warm = frame("Warm");
    warm->setTemperature(0);
    auto dark = frame("Dark", "MasterDark");
    EXPECT_EQ(Source::reduce({dark}, {light, warm}, strict).size(), 0u);
    EXPECT_EQ(Source::reduce({dark}, {light, warm}, relax).size(), 1u);
    EXPECT_EQ(Source::reduce({dark}, {}, strict).size(), 1u);
}

TEST_F(CalibrateSourceTest, CandidatesFitTheSelectionAndLeaveArchiveAndTrashOut) {
    auto light = frame("Light");
    frame("bias 2", "MasterBias");
    frame("Bias 1", "MasterBias")->setIsoSpeed(1600); // fits only relaxed
    frame("bias wide", "MasterBias")->setCanvasWidth(200);
    frame("dark b", "MasterDark");
    frame("Dark a", "MasterDark")->setExposureDuration(60); // fits only with a bias chosen
    frame("dark warm", "MasterDark")->setTemperature(5);
    frame("dark archived", "MasterDark")->setState(VersionState::archive);
    frame("dark favourite", "MasterDark")->setState(VersionState::favorites);
    frame("flat L", "MasterFlat")->setExposureDuration(2); // flats keep their own exposure
    frame("flat R", "MasterFlat")->setFilterName(QStringLiteral("R"));
    frame("flat trashed", "MasterFlat")->setState(VersionState::trash);
    // Dark flats are matched against the flats, not against the light.
    auto shortDark = frame("dark for flats", "MasterDark");
    shortDark->setExposureDuration(2);
    doc->setSelectedVersions({light});

    Source source;
    source.setDocument(doc);
    // No bias chosen: a dark cannot be scaled, so darks match the light's exposure and dark flats
    // the flats' exposure.
    source.setDictionary({{"Calibrate.enable", true}, {"Calibrate.relaxRules", false}});
    source.fetchCalibrationVersions();
    EXPECT_EQ(namesOf(source.masterBiasVersions()), QStringList({"bias 2"}));
    EXPECT_EQ(namesOf(source.masterDarkVersions()), QStringList({"dark b", "dark favourite"}));
    EXPECT_EQ(namesOf(source.masterFlatVersions()), QStringList({"flat L"}));
    EXPECT_EQ(namesOf(source.masterDarkFlatVersions()), QStringList({"dark for flats"}));

    // With a bias chosen exposures are not compared.
    const QString bias = source.masterBiasVersions().front()->uuid();
    source.setDictionary(
        {{"Calibrate.enable", true}, {"Calibrate.relaxRules", false}, {"Calibrate.biasUUID", bias}});
    source.fetchCalibrationVersions();
    EXPECT_EQ(namesOf(source.masterDarkVersions()),
              QStringList({"Dark a", "dark b", "dark favourite", "dark for flats"}));
    EXPECT_EQ(namesOf(source.masterDarkFlatVersions()),
              QStringList({"Dark a", "dark b", "dark favourite", "dark for flats"}));

    // Relaxed (also the default of options without the key): only the canvas size counts.
    source.setDictionary({{"Calibrate.enable", true}});
    source.fetchCalibrationVersions();
    EXPECT_EQ(namesOf(source.masterBiasVersions()), QStringList({"Bias 1", "bias 2"}));
    EXPECT_EQ(namesOf(source.masterDarkVersions()),
              QStringList({"Dark a", "dark b", "dark favourite", "dark for flats", "dark warm"}));
    EXPECT_EQ(namesOf(source.masterFlatVersions()), QStringList({"flat L", "flat R"}));

    // A selected master is not offered for itself.
    auto flatL = source.masterFlatVersions().front();
    doc->setSelectedVersions({flatL});
    source.fetchCalibrationVersions();
    EXPECT_EQ(namesOf(source.masterFlatVersions()), QStringList({"flat R"}));

    // No flat, no dark flat.
    light->setCanvasWidth(640);
    doc->setSelectedVersions({light});
    source.fetchCalibrationVersions();
    EXPECT_TRUE(source.masterFlatVersions().empty());
    EXPECT_TRUE(source.masterDarkFlatVersions().empty());

    // Before any load no bias choice is held at all, which is no bias either.
    light->setCanvasWidth(100);
    Source unloaded;
    unloaded.setDocument(doc);
    unloaded.fetchCalibrationVersions();
    EXPECT_EQ(namesOf(unloaded.masterDarkVersions()), QStringList({"dark b", "dark favourite"}));

    // No document: nothing.
    Source alone;
    alone.setDictionary({});
    alone.fetchCalibrationVersions();
    EXPECT_TRUE(alone.masterDarkVersions().empty());
}

TEST_F(CalibrateSourceTest, TitlesCarryExposureTemperatureAndFilter) {
    auto full = frame("Dark 300", "MasterDark");
    auto noExposure = frame("Zero", "MasterDark");
    noExposure->setExposureDuration(0);
    noExposure->setTemperature(-999);
    auto bare = frame("Bare", "MasterDark");
    bare->setExposureDuration(-999);
    bare->setTemperature(-999);
    bare->setFilterName(QString());
    EXPECT_EQ(Source::titlesFromVersions({full, noExposure, bare}),
              QStringList({"None", QString::fromUtf8("Dark 300 (300 s; -10.0 ℃; L)"), "Zero (L)", "Bare"}));
    EXPECT_TRUE(Source::titlesFromVersions({}).isEmpty());
}

TEST_F(CalibrateSourceTest, RowsListNoneAndTheCandidatesAndOneReloadFetchesOnce) {
    auto light = frame("Light");
    auto dark = frame("Dark", "MasterDark");
    doc->setSelectedVersions({light});
    Source source;
    source.setDocument(doc);
    source.setDictionary({{"Calibrate.enable", true}, {"Calibrate.darkUUID", dark->uuid()}});
    const QList<RowDescriptor> rows = source.attributes();
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[1].key, "darkUUID");
    EXPECT_EQ(rows[1].titles, QStringList({"None", "Dark (300 s; -10.0 ℃; L)"}));
    EXPECT_EQ(rows[1].values, (QVariantList{"", dark->uuid()}));
    EXPECT_TRUE(rows[0].titles.isEmpty()); // no bias at all: an empty list, an empty choice
    EXPECT_FALSE(rows[0].values.has_value());
    EXPECT_EQ(rows[4].key, "relaxRules");
    EXPECT_EQ(rows[4].kind, RowKind::CheckBox);

    AttributesViewController::setAnimationsEnabled(false);
    AttributesViewController section;
    section.setDataSource(&source);
    drain();
    int refreshes = 0;
    QObject::connect(&source, &Source::candidatesRefreshed, [&] { ++refreshes; });
    source.setNeedsDisplay(true);
    EXPECT_EQ(refreshes, 1) << "every row of one reload shares one refresh";
    QComboBox* list = section.rows()[1]->listControl();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->currentIndex(), 1);
    source.setNeedsDisplay(true);
    EXPECT_EQ(refreshes, 2);
    // Outside a reload the lists are made anew in the next turn of the event loop.
    drain();
    source.attributes();
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(source.value("darkUUID"), QVariant(dark->uuid()));
}

class CountingEngine : public test::TestRenderEngine {
public:
    void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& values) override {
        ++syncs;
        TestRenderEngine::sync(version, values);
    }
    int syncs = 0;
};

TEST_F(CalibrateSourceTest, AChoiceNoLongerOfferedIsClearedAndWrittenOnce) {
    auto light = frame("Light");
    auto bias = frame("Bias", "MasterBias");
    auto dark = frame("Dark", "MasterDark");
    auto flat = frame("Flat", "MasterFlat");
    doc->setSelectedVersions({light});
    auto engine = std::make_shared<CountingEngine>();
    engine->options[light->uuid()] = {{"Calibrate.enable", true},
                                      {"Calibrate.biasUUID", bias->uuid()},
                                      {"Calibrate.darkUUID", dark->uuid()},
                                      {"Calibrate.flatUUID", flat->uuid()},
                                      {"Calibrate.darkflatUUID", QStringLiteral("not-a-master")},
                                      {"Calibrate.relaxRules", false},
                                      {"Debayer.enable", true}};
    dark->setState(VersionState::trash);
    flat->setTemperature(3); // no longer fits

    QObject parent;
    auto* source = new Source(&parent);
    source->setDocument(doc);
    AttributesViewController::setAnimationsEnabled(false);
    AttributesViewController section;
    section.setDataSource(source);
    test::AdjustmentOwner owner(doc, engine);
    BusRecorder bus;
    owner.setGroups({{{source}, {light}}});
    // The load itself writes nothing; the cleared choices show at once.
    EXPECT_EQ(engine->syncs, 0);
    EXPECT_EQ(source->value("darkUUID"), QVariant(QString("")));
    EXPECT_EQ(source->value("flatUUID"), QVariant(QString("")));
    EXPECT_EQ(source->value("darkFlatUUID"), QVariant(QString("")));
    EXPECT_EQ(source->value("biasUUID"), QVariant(bias->uuid()));
    drain();
    EXPECT_EQ(engine->syncs, 1) << "the deferred redisplay writes the choices once";
    const QVariantMap written = engine->options[light->uuid()];
    EXPECT_EQ(written.value("Calibrate.biasUUID"), QVariant(bias->uuid()));
    EXPECT_EQ(written.value("Calibrate.darkUUID"), QVariant(QString("")));
    EXPECT_EQ(written.value("Calibrate.flatUUID"), QVariant(QString("")));
    EXPECT_EQ(written.value("Calibrate.darkflatUUID"), QVariant(QString("")));
    EXPECT_EQ(written.value("Calibrate.relaxRules"), QVariant(false));
    EXPECT_EQ(written.value("Debayer.enable"), QVariant(true));
    EXPECT_EQ(bus.named(notifications::WillUpdateImagesNotification).size(), 1u);
    // Clean choices stay quiet.
    owner.reload();
    drain();
    EXPECT_EQ(engine->syncs, 1);
}

TEST_F(CalibrateSourceTest, AFailingFetchOffersNothingAndKeepsTheChoice) {
    auto light = frame("Light");
    auto dark = frame("Dark", "MasterDark");
    ASSERT_TRUE(doc->managedObjectContext()->save());
    doc->setSelectedVersions({light});
    Source source;
    source.setDocument(doc);
    source.setDictionary({{"Calibrate.enable", true}, {"Calibrate.darkUUID", dark->uuid()}});
    doc->managedObjectContext()->store()->close();
    int needsDisplay = 0;
    QObject::connect(&source, &AttributesDataSource::valueChanged, [&](const QString& key) {
        needsDisplay += key == AttributesDataSource::needsDisplayKey;
    });
    devlog::ScopedCapture log;
    const QList<RowDescriptor> rows = source.attributes();
    EXPECT_TRUE(source.masterDarkVersions().empty());
    EXPECT_TRUE(rows[1].titles.isEmpty());
    EXPECT_FALSE(log.messages().isEmpty());
    drain();
    EXPECT_EQ(source.value("darkUUID"), QVariant(dark->uuid()));
    EXPECT_EQ(needsDisplay, 0);
}

} // namespace
} // namespace nl
