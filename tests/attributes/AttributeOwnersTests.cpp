// The owner contract of the observation, organize and note sources, through the reference owners
// of support/AttributeOwners.h on a real library document.

#include "../document/DocumentTestSupport.h"
#include "attributes/MultiValue.h"
#include "document/DocumentNotifications.h"
#include "model/MOFolderTag.h"
#include "model/MOStackVersion.h"
#include "model/MOVersionTag.h"
#include "model/NoteManager.h"
#include "platform/UndoManager.h"
#include "support/AttributeOwners.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::BusRecorder;
using document::test::drain;
using test::LibraryBuilder;
namespace notifications = document::notifications;

class AttributeOwnersTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        doc = makeDocument();
        ASSERT_TRUE(doc);
        build = std::make_unique<LibraryBuilder>(doc->managedObjectContext());
        drain();
    }
    std::shared_ptr<UndoManager> undo() const { return doc->managedObjectContext()->undoManager(); }
    // Edits as a row does: setValue on the source; returns the undo steps it made.
    std::size_t edit(AttributesDataSource& source, const QString& key, const QVariant& value) {
        drain();
        const std::size_t before = undo()->undoCount();
        source.setValue(key, value);
        drain();
        return undo()->undoCount() - before;
    }
    QStringList updatedKeys(const BusRecorder& bus) const {
        QStringList keys;
        for (const auto& n : bus.named(notifications::WillUpdateVersionsNotification))
            keys += document::PropertyKeysFromNotification(n).toStringList();
        return keys;
    }

    std::shared_ptr<document::LibraryDocument> doc;
    std::unique_ptr<LibraryBuilder> build;
};

TEST_F(AttributeOwnersTest, FillingIsNotAnEditButEveryOtherObserverHearsIt) {
    auto version = build->version();
    version->setObjectName("M 31");
    test::VersionInspectorOwner owner(doc);
    QStringList heard;
    QObject::connect(&owner.observation, &AttributesDataSource::valueChanged,
                     [&](const QString& key) { heard << key; });
    drain();
    BusRecorder bus;
    const std::size_t steps = undo()->undoCount();
    owner.setVersions({version});
    drain();
    EXPECT_EQ(heard, QStringList{AttributesDataSource::needsDisplayKey});
    EXPECT_EQ(owner.observation.value("objectName"), QVariant("M 31"));
    EXPECT_TRUE(bus.named(notifications::WillUpdateVersionsNotification).empty());
    EXPECT_EQ(undo()->undoCount(), steps);
    // Filling again with other values is still not an edit.
    version->setObjectName("M 33");
    owner.setVersions({version});
    drain();
    EXPECT_TRUE(bus.named(notifications::WillUpdateVersionsNotification).empty());
}

TEST(CommonValue, SharedValueNothingOrMultiValue) {
    const QDateTime date(QDate(2024, 3, 1), QTime(22, 0), QTimeZone::utc());
    struct Case {
        const char* name;
        std::vector<QVariant> values;
        QVariant expected; // invalid: nothing; "multi": a MultiValue
    };
    const QVariant multi = MultiValue::variant("exposureDuration");
    const Case cases[] = {
        {"30 and 30.0 agree", {QVariant(30), QVariant(30.0)}, QVariant(30)},
        {"30 and 60 differ", {QVariant(30), QVariant(60)}, multi},
        {"30 and nothing differ", {QVariant(30), QVariant()}, multi},
        {"nothing and 30 differ", {QVariant(), QVariant(30)}, multi},
        {"nothing twice is nothing", {QVariant(), QVariant()}, QVariant()},
        {"no items is nothing", {}, QVariant()},
        {"equal texts", {QVariant("Ha"), QVariant("Ha")}, QVariant("Ha")},
        {"texts differ by case", {QVariant("Ha"), QVariant("ha")}, multi},
        {"equal dates", {QVariant(date), QVariant(date)}, QVariant(date)},
        {"dates a second apart", {QVariant(date), QVariant(date.addSecs(1))}, multi},
        {"a difference after the first two", {QVariant(1), QVariant(1), QVariant(2)}, multi},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariant value = owners::commonValue("exposureDuration", c.values);
        if (MultiValue::isMultiValue(c.expected)) {
            ASSERT_TRUE(MultiValue::isMultiValue(value));
            EXPECT_EQ(value.value<MultiValue>().key(), QStringLiteral("exposureDuration"));
        } else {
            EXPECT_FALSE(MultiValue::isMultiValue(value));
            EXPECT_TRUE(AttributesDataSource::valuesEqual(value, c.expected));
            EXPECT_EQ(value.isValid(), c.expected.isValid());
        }
    }
}

TEST_F(AttributeOwnersTest, VersionDictionaryLeavesOutUnsetNumbersAndDiffersToMultiValue) {
    auto a = build->version();
    auto b = build->version();
    for (const auto& v : {a, b}) {
        v->setExposureDuration(300);
        v->setGain(-999);
        v->setTemperature(-10);
        v->setBinningSize({2, 2});
        v->setPixelWidth(3.76);
        v->setPixelHeight(3.76);
        v->setLatitude(47.5);
        v->setTelescopeName("RC8");
    }
    b->setTemperature(-15);
    b->setObjectName("NGC 7000"); // a has none: differing
    a->master()->setSourceId(4);
    a->master()->setDataId("ADP.2020");
    b->master()->setSourceId(4);
    b->master()->setDataId("ADP.2020");
    const QVariantMap d = test::VersionInspectorOwner::dictionaryForVersions({a, b}, false);
    EXPECT_EQ(d.value("exposureDuration"), QVariant(300.0));
    EXPECT_FALSE(d.contains("gain"));
    EXPECT_FALSE(d.contains("isoSpeed"));
    EXPECT_TRUE(MultiValue::isMultiValue(d.value("temperature")));
    EXPECT_TRUE(MultiValue::isMultiValue(d.value("objectName")));
    EXPECT_EQ(d.value("binning"), (QVariantMap{{"width", 2.0}, {"height", 2.0}}));
    EXPECT_EQ(d.value("pixelSize"), (QVariantMap{{"width", 3.76}, {"height", 3.76}}));
    EXPECT_EQ(d.value("siteLatitude"), QVariant(47.5));
    EXPECT_EQ(d.value("telescope"), QVariant("RC8"));
    EXPECT_EQ(d.value("sourceId").toInt(), 4);
    EXPECT_EQ(d.value("dataId"), QVariant("ADP.2020"));

    // A pixel width of 0 leaves the pixel size out; the library's and the survey's ids show only
    // in the alternate launch.
    a->setPixelWidth(0);
    a->master()->setSourceId(2);
    const QVariantMap one = test::VersionInspectorOwner::dictionaryForVersions({a}, false);
    EXPECT_FALSE(one.contains("pixelSize"));
    EXPECT_FALSE(one.contains("dataId"));
    EXPECT_TRUE(test::VersionInspectorOwner::dictionaryForVersions({a}, true).contains("dataId"));
}

TEST_F(AttributeOwnersTest, EveryEditIsOneUndoStepAndOneAnnouncement) {
    auto a = build->version();
    auto b = build->version();
    for (const auto& v : {a, b}) {
        v->setGain(100);
        v->setBinningSize({2, 2});
        v->setPixelSize({4.5, 4.5});
        v->setFilterName("Ha");
        v->setFocalLength(800);
        v->setExposureDate(QDateTime(QDate(2024, 1, 2), QTime(3, 4), QTimeZone::utc()));
    }
    test::VersionInspectorOwner owner(doc);
    owner.setVersions({a, b});
    struct Case {
        AttributesDataSource* source;
        QString key;
        QVariant value;
        std::function<bool(const MOVersion&)> written;
    };
    const Case cases[] = {
        {&owner.observation, "gain", 200, [](const MOVersion& v) { return v.gain() == 200; }},
        {&owner.observation, "gain", QVariant(), [](const MOVersion& v) { return v.gain() == -999; }},
        {&owner.observation, "filterName", QVariant(),
         [](const MOVersion& v) { return v.filterName().isNull(); }},
        {&owner.observation, "exposureDate", QVariant(),
         [](const MOVersion& v) { return !v.exposureDate().isValid(); }},
        {&owner.observation, "binning", QVariant(),
         [](const MOVersion& v) { return v.binningWidth() == 1 && v.binningHeight() == 1; }},
        {&owner.observation, "binning", QVariantMap{{"width", 3.0}, {"height", 0.0}},
         [](const MOVersion& v) { return v.binningWidth() == 3 && v.binningHeight() == 1; }},
        {&owner.observation, "pixelSize", QVariant(),
         [](const MOVersion& v) { return v.pixelWidth() == -999 && v.pixelHeight() == -999; }},
        {&owner.observation, "temperature", -12.5,
         [](const MOVersion& v) { return v.temperature() == -12.5; }},
        {&owner.instrument, "focalLength", QVariant(),
         [](const MOVersion& v) { return v.focalLength() == -999; }},
        {&owner.instrument, "camera", "ASI2600",
         [](const MOVersion& v) { return v.cameraName() == "ASI2600"; }},
        {&owner.location, "siteLongitude", "11.25",
         [](const MOVersion& v) { return v.longitude() == 11.25; }},
        {&owner.location, "observatory", "Backyard",
         [](const MOVersion& v) { return v.observatoryName() == "Backyard"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " = " + c.value.toString().toStdString());
        BusRecorder bus;
        EXPECT_EQ(edit(*c.source, c.key, c.value), 1u);
        EXPECT_TRUE(c.written(*a) && c.written(*b));
        EXPECT_EQ(updatedKeys(bus), QStringList{c.key});
        ASSERT_EQ(bus.named(notifications::WillUpdateVersionsNotification).size(), 1u);
        EXPECT_EQ(document::test::uuidsIn(bus.named(notifications::WillUpdateVersionsNotification)[0]).size(),
                  2);
    }
    // An equal value and a read-only key write nothing.
    BusRecorder bus;
    EXPECT_EQ(edit(owner.observation, "camera", owner.observation.value("camera")), 0u);
    EXPECT_EQ(edit(owner.observation, "sourceId", 7), 0u);
    EXPECT_TRUE(bus.named(notifications::WillUpdateVersionsNotification).empty());

    // Undo takes the last edit back and the sources show the model again.
    undo()->undo();
    drain();
    EXPECT_EQ(a->observatoryName(), QString());
    EXPECT_FALSE(owner.location.value("observatory").isValid());
}

// One field typed over objects that differ: the markers left in the edit keep each object's own
// field, nested ones too; an object without the value gets 0 there; other edits are taken whole.
TEST(MultiValue, AnEditOfOneFieldKeepsEachObjectsOtherFields) {
    const QVariant w = MultiValue::variant("s.width");
    const QVariantMap own{{"width", 600.0}, {"height", 400.0}};
    const struct Case {
        const char* name;
        QVariant edited;
        QVariant own;
        QVariant merged;
    } cases[] = {
        {"height typed", QVariantMap{{"width", w}, {"height", 300.0}}, own,
         QVariantMap{{"width", 600.0}, {"height", 300.0}}},
        {"no own value", QVariantMap{{"width", w}, {"height", 300.0}}, QVariant(),
         QVariantMap{{"width", 0.0}, {"height", 300.0}}},
        {"whole size", QVariantMap{{"width", 1.0}, {"height", 2.0}}, own,
         QVariantMap{{"width", 1.0}, {"height", 2.0}}},
        {"nested", QVariantMap{{"origin", QVariantMap{{"x", MultiValue::variant("r.origin.x")}, {"y", 5.0}}}},
         QVariantMap{{"origin", QVariantMap{{"x", 7.0}, {"y", 1.0}}}, {"size", own}},
         QVariantMap{{"origin", QVariantMap{{"x", 7.0}, {"y", 5.0}}}, {"size", own}}},
        {"not a dictionary", 12, own, 12},
        {"nil", QVariant(), own, QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MultiValue::mergedOver(c.edited, c.own), c.merged);
    }
}

// The version inspector: one side of a binning or pixel size typed over versions that differ
// keeps each version's other side.
TEST_F(AttributeOwnersTest, OneSideOfASizeTypedOverDifferingVersionsKeepsTheirOtherSides) {
    auto a = build->version();
    auto b = build->version();
    a->setBinningSize({2, 2});
    b->setBinningSize({3, 1});
    a->setPixelSize({3.76, 3.76});
    b->setPixelSize({4.5, 5.0});
    test::VersionInspectorOwner owner(doc);
    owner.setVersions({a, b});
    ASSERT_TRUE(MultiValue::isMultiValue(owner.observation.value("binning")));
    edit(owner.observation, "binning",
         QVariantMap{{"width", 4.0}, {"height", MultiValue::variant("binning.height")}});
    EXPECT_EQ(a->binningSize(), QSize(4, 2));
    EXPECT_EQ(b->binningSize(), QSize(4, 1));
    edit(owner.observation, "pixelSize",
         QVariantMap{{"width", MultiValue::variant("pixelSize.width")}, {"height", 6.0}});
    EXPECT_EQ(a->pixelWidth(), 3.76);
    EXPECT_EQ(b->pixelWidth(), 4.5);
    EXPECT_EQ(a->pixelHeight(), 6.0);
    EXPECT_EQ(b->pixelHeight(), 6.0);
}

TEST_F(AttributeOwnersTest, OverviewRatingAndLabelOfASelection) {
    struct Case {
        std::vector<int> values;
        double rating;
        int label;
    };
    // Unrated versions leave the mean of the rated ones: a five-star and an unrated version show
    // five stars.
    const Case cases[] = {
        {{2, 3, 0}, 3.0, -1}, {{1, 2}, 2.0, -1}, {{0, 0}, 0.0, 0}, {{3, 3, 0}, 3.5, 0}, {{3, 5, 0}, 4.5, -1},
        {{0, 3}, 3.5, 0},     {{4, 4}, 4.5, 4},  {{}, 0.0, -1},    {{5, 0}, 5.5, 0},
    };
    for (const Case& c : cases) {
        test::Versions versions;
        for (int value : c.values) {
            auto v = build->version();
            v->setRating(value);
            v->setColorLabel(value);
            versions.push_back(v);
        }
        const QVariantMap d = test::OverviewInspectorOwner::dictionaryForVersions(versions, nullptr);
        EXPECT_DOUBLE_EQ(d.value("rating").toDouble(), c.rating) << ::testing::PrintToString(c.values);
        EXPECT_EQ(d.value("colorLabel").toInt(), c.label) << ::testing::PrintToString(c.values);
    }
}

TEST_F(AttributeOwnersTest, OverviewTotalsExposuresAndHidesTheHFDOfCalibrationFrames) {
    auto album = build->album("Lights");
    auto stack = build->explicitStack(album, 3);
    auto members = stack->versions();
    members[0]->setExposureDuration(120);
    members[1]->setExposureDuration(180);
    members[2]->setExposureDuration(60);
    members[2]->setWeight(0); // weighted out
    auto loose = build->version();
    loose->setExposureDuration(30);
    const QVariantMap d =
        test::OverviewInspectorOwner::dictionaryForVersions({stack->stackVersion(), loose}, nullptr);
    EXPECT_EQ(d.value("totalExposureCount").toInt(), 3);
    EXPECT_DOUBLE_EQ(d.value("totalExposureDuration").toDouble(), 330);
    EXPECT_FALSE(
        test::OverviewInspectorOwner::dictionaryForVersions({loose}, nullptr).contains("totalExposureCount"));

    for (const char* type : {"Dark", "MasterFlat", "Light"}) {
        loose->setImageType(type);
        loose->setMasterHFD(2.5);
        const bool shown =
            test::OverviewInspectorOwner::dictionaryForVersions({loose}, nullptr).contains("masterHFD");
        EXPECT_EQ(shown, QString(type) == "Light") << type;
    }
}

TEST_F(AttributeOwnersTest, RemovingTheLastUseOfAUserTagDeletesItButABuiltInOneSurvives) {
    const auto context = doc->managedObjectContext();
    auto version = build->version();
    auto other = build->version();
    const auto tags = MOVersionTag::tagWithNames({"Trip 2024", "Mosaic", "Shared"}, context, 0);
    const auto builtIn = MOVersionTag::tagWithNames({"Keepsake"}, context, 2)[0];
    for (const auto& tag : tags)
        version->addToTags(tag);
    version->addToTags(builtIn);
    other->addToTags(tags[2]);
    test::OverviewInspectorOwner owner(doc);
    owner.setVersions({version});
    ASSERT_EQ(owner.organize.value("tags").toStringList(),
              (QStringList{"Keepsake", "Mosaic", "Shared", "Trip 2024"}));
    EXPECT_TRUE(owner.organize.tokenValues("ignored").contains("Keepsake"));

    BusRecorder bus;
    EXPECT_EQ(edit(owner.organize, "tags", QStringList{"Mosaic", "Rosette"}), 1u);
    QStringList names;
    for (const auto& tag : version->tags())
        names << tag->name();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Mosaic", "Rosette"}));
    EXPECT_TRUE(tags[0]->isDeleted()) << "the trip's tag was used only here";
    EXPECT_FALSE(builtIn->isDeleted());
    EXPECT_FALSE(tags[2]->isDeleted()) << "another version still carries it";
    EXPECT_EQ(updatedKeys(bus), QStringList{"tags"});
    EXPECT_EQ(MOVersionTag::tagWithName("Rosette", context)->type(), 0);
}

TEST_F(AttributeOwnersTest, ATagEditOverDifferingSelectionsDeletesOnlyTheTagsNothingCarriesAnyMore) {
    const auto context = doc->managedObjectContext();
    auto a = build->version();
    auto b = build->version();
    const auto comet = MOVersionTag::tagWithNames({"Trip 2024"}, context, 0)[0];
    a->addToTags(comet);
    test::OverviewInspectorOwner owner(doc);
    owner.setVersions({a, b});
    ASSERT_TRUE(MultiValue::isMultiValue(owner.organize.value("tags")));
    EXPECT_EQ(edit(owner.organize, "tags", QStringLiteral("Lunar halo, Sun dog")), 1u);
    EXPECT_TRUE(comet->isDeleted()) << "its only version dropped it";
    for (const auto& v : {a, b})
        EXPECT_EQ(v->tags().size(), 2u);
}

TEST_F(AttributeOwnersTest, NotesAreWrittenWithoutAnUndoStep) {
    auto a = build->version();
    auto b = build->version();
    test::OverviewInspectorOwner owner(doc);
    owner.setVersions({a, b});
    BusRecorder bus;
    EXPECT_EQ(edit(owner.note, "notes", QVariant::fromValue(AttributedString("Clouds after 2 h"))), 0u);
    for (const auto& v : {a, b}) {
        const auto note = doc->noteManager()->readNote(v->uuid());
        ASSERT_TRUE(note);
        EXPECT_EQ(note->string(), QStringLiteral("Clouds after 2 h"));
    }
    EXPECT_EQ(updatedKeys(bus), QStringList{"notes"});
    owner.setVersions({a, b});
    EXPECT_EQ(owner.note.value("notes").value<AttributedString>().string(),
              QStringLiteral("Clouds after 2 h"));
    // One version without a note: they differ.
    ASSERT_TRUE(doc->noteManager()->writeNote(AttributedString(), b->uuid()));
    owner.setVersions({a, b});
    EXPECT_TRUE(MultiValue::isMultiValue(owner.note.value("notes")));
}

TEST_F(AttributeOwnersTest, FolderOrganizeWritesTheFolderAndAnnouncesIt) {
    const auto context = doc->managedObjectContext();
    auto album = build->album("Targets");
    const auto used = MOFolderTag::tagWithNames({"Widefield"}, context, 0)[0];
    album->addToTags(used);
    album->setRating(2);
    test::FolderInspectorOwner owner(doc);
    owner.setFolder(album);
    EXPECT_EQ(owner.organize.value("tags").toStringList(), QStringList{"Widefield"});
    EXPECT_EQ(owner.organize.tokenValues("tags"), QStringList{"Widefield"});
    BusRecorder bus;
    EXPECT_EQ(edit(owner.organize, "rating", 4), 1u);
    EXPECT_EQ(album->rating(), 4);
    EXPECT_EQ(edit(owner.organize, "tags", QVariant()), 1u);
    EXPECT_TRUE(album->tags().empty());
    EXPECT_TRUE(used->isDeleted());
    EXPECT_EQ(edit(owner.note, "notes", QVariant::fromValue(AttributedString("Mosaic plan"))), 0u);
    EXPECT_TRUE(doc->noteManager()->hasNote(album->uuid()));
    EXPECT_EQ(bus.named(notifications::DidUpdateFolderNotification).size(), 3u);

    // A system folder gives nothing at all.
    album->setFolderState(album->folderState() | 2);
    EXPECT_TRUE(test::FolderInspectorOwner::dictionaryForFolder(album, doc->noteManager().get()).isEmpty());
}

} // namespace
} // namespace nl
