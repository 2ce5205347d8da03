// The version inspector on a real library in a library window: its fill of the three sections,
// the refresh rule, edits as one named undo step with undo and redo reloading, and the undo of a
// step whose versions are no longer selected.

#include "InspectorsTestSupport.h"
#include "attributes/MultiValue.h"
#include "model/MOAlbum.h"
#include "platform/UndoManager.h"
#include "widgets/SharedViews.h"

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;

// Tests how the version inspector follows the selection, model changes and the undo stack, by
// writing through its sections' data sources and reading back the model, the sources, the reload
// count and the recorded notifications. The inspector is brought forward in the set-up, since a
// hidden one does not refresh. Each test drains the event loop before it looks at the effects of
// an edit, an undo or a posted event. Counts are compared with a value taken just before the
// action, so reloads caused by the preparation don't matter.
class VersionInspectorTest : public InspectorsFixture {
protected:
    void SetUp() override {
        InspectorsFixture::SetUp();
        press(tags::Version);
    }
    ImageAttributesDataSource& observation() const { return *versionInspector->imageAttributesDataSource(); }
    // Edits as a row does; the undo steps it made (the window keeps one level of undo, so the
    // stack is emptied first).
    std::size_t edit(AttributesDataSource& source, const QString& key, const QVariant& value) {
        // Work still waiting in the event loop runs before the stack is emptied, so a step it
        // might record is not counted as this edit's. A result of 0 then means that the edit
        // recorded nothing.
        drain();
        undo()->removeAllActions();
        source.setValue(key, value);
        drain();
        return undo()->undoCount();
    }
};

// Durations of 30 and 60 have no common value and give the multiple-values marker, while the
// telescope and observer, equal in both versions, come through as plain values.
TEST_F(VersionInspectorTest, FillsTheThreeSectionsFromTheSelectionAndIsReadOnlyWhenLocked) {
    EXPECT_FALSE(versionInspector->noSelection()->isHidden());
    auto a = version();
    auto b = version();
    a->setExposureDuration(30);
    b->setExposureDuration(60);
    for (const auto& v : {a, b}) {
        v->setTelescopeName(QStringLiteral("RC8"));
        v->setObserverName(QStringLiteral("Ann"));
    }
    select({a, b});
    EXPECT_TRUE(versionInspector->noSelection()->isHidden());
    QStringList titles;
    for (auto* section : versionInspector->sections())
        titles << section->dataSource()->displayName();
    EXPECT_EQ(titles, (QStringList{"Observation", "Instrument", "Location"}));
    EXPECT_TRUE(MultiValue::isMultiValue(observation().value("exposureDuration")));
    EXPECT_EQ(versionInspector->equipmentAttributesDataSource()->value("telescope"), QVariant("RC8"));
    EXPECT_EQ(versionInspector->observatoryAttributesDataSource()->value("observerName"), QVariant("Ann"));
    EXPECT_EQ(versionInspector->viewState(), 2);

    // A locked album makes every section read-only.
    auto album = nl::test::LibraryBuilder(context).album(QStringLiteral("Locked"));
    auto locked = nl::test::LibraryBuilder(context).loose(album);
    album->setLocked(true);
    // Only one of the two versions lies in the locked album, and the lock is set on the album, not
    // the version. That is enough to take the whole inspector from view state 2 to 0.
    select({a, locked});
    EXPECT_EQ(versionInspector->viewState(), 0);
    for (auto* section : versionInspector->sections())
        EXPECT_EQ(section->viewState(), 0);
}

TEST_F(VersionInspectorTest, AHiddenInspectorIgnoresUpdatesUntilShownAndOtherLibrariesAreIgnored) {
    auto a = version();
    a->setFilterName(QStringLiteral("L"));
    select({a});
    press(tags::Overview);
    ASSERT_TRUE(versionInspector->view()->isHidden());
    const int reloads = versionInspector->reloadCount();
    a->setFilterName(QStringLiteral("OIII"));
    document->post(document::events::DidUpdateVersions{document::versionUUIDs(VersionSet{a}), QVariant()},
                   nullptr);
    drain();
    // Besides the unchanged count, the source still gives "L" while the model already holds
    // "OIII": sources keep what they were filled with and don't read the model on each request.
    EXPECT_EQ(versionInspector->reloadCount(), reloads);
    EXPECT_EQ(observation().value("filterName"), QVariant("L"));

    // Bringing the inspector forward is enough to catch up; the update event is not posted a
    // second time.
    press(tags::Version);
    EXPECT_EQ(observation().value("filterName"), QVariant("OIII"));

    auto other = makeDocument(QStringLiteral("Other.nllibrary"));
    ASSERT_TRUE(other);
    const int shown = versionInspector->reloadCount();
    // One event goes out without a sender and one with the other library as its sender; neither
    // may cause a reload here.
    other->post(document::events::DidUpdateVersions{QStringList(), QVariant()}, nullptr);
    other->post(document::events::DidChangeDocumentLock{}, other.get());
    drain();
    EXPECT_EQ(versionInspector->reloadCount(), shown);
}

TEST_F(VersionInspectorTest, AnEditIsOneNamedStepAndUndoAndRedoReloadTheSections) {
    auto a = version();
    select({a});
    // Created after the selection, so that it records what the edit posts.
    BusRecorder bus;
    EXPECT_EQ(edit(observation(), "filterName", "Ha"), 1u);
    EXPECT_EQ(a->filterName(), QStringLiteral("Ha"));
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Edit Version"));
    auto posts = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_EQ(posts.size(), 1u);
    // An edit's notification names the changed property and the version concerned, so that
    // listeners can tell what is affected.
    EXPECT_EQ(document::PropertyKeysFromNotification(posts[0]).toStringList(), QStringList{"filterName"});
    EXPECT_EQ(document::test::uuidsIn(posts[0]), QStringList{a->uuid()});

    // Emptied so that the first notification found below belongs to the undo and not to the edit.
    bus.received.clear();
    undo()->undo();
    drain();
    EXPECT_TRUE(a->filterName().isEmpty());
    // With the filter name gone, the source gives an invalid value, not an empty string.
    EXPECT_FALSE(observation().value("filterName").isValid());
    posts = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_FALSE(posts.empty());
    // Unlike the edit, the undo sends no list of properties, so a listener can't narrow its
    // refresh to certain keys.
    EXPECT_FALSE(document::PropertyKeysFromNotification(posts[0]).isValid());
    ASSERT_TRUE(undo()->canRedo());

    undo()->redo();
    drain();
    EXPECT_EQ(a->filterName(), QStringLiteral("Ha"));
    EXPECT_EQ(observation().value("filterName"), QVariant("Ha"));
    // The same value again records nothing.
    EXPECT_EQ(edit(observation(), "filterName", "Ha"), 0u);

    // Over two versions the step is "Edit Versions" and writes both; a read-only key records nothing.
    auto b = version();
    select({a, b});
    // One edit over two versions still counts as a single step, so one undo covers both.
    EXPECT_EQ(edit(*versionInspector->equipmentAttributesDataSource(), "focalLength", 800), 1u);
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Edit Versions"));
    EXPECT_EQ(a->focalLength(), 800);
    EXPECT_EQ(b->focalLength(), 800);
    EXPECT_EQ(edit(observation(), "sourceId", 7), 0u);
}

// The edit is made on one version and undone while another is selected. The undo must name the
// edited version in its notification, not the selected one, and the inspector must reload even
// though it is showing the other.
TEST_F(VersionInspectorTest, UndoOfAStepWhoseVersionsAreNoLongerSelectedStillRefreshesThem) {
    auto a = version();
    auto b = version();
    select({a});
    EXPECT_EQ(edit(observation(), "objectName", "M 42"), 1u);
    select({b});
    // Taken after the second selection, so a reload caused by selecting does not count as the
    // undo's.
    const int reloads = versionInspector->reloadCount();
    BusRecorder bus;
    undo()->undo();
    drain();
    EXPECT_TRUE(a->objectName().isEmpty());
    const auto posts = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(document::test::uuidsIn(posts[0]), QStringList{a->uuid()});
    EXPECT_GT(versionInspector->reloadCount(), reloads);
    // And the step can be redone.
    ASSERT_TRUE(undo()->canRedo());
    undo()->redo();
    drain();
    EXPECT_EQ(a->objectName(), QStringLiteral("M 42"));
}

} // namespace
} // namespace nl::inspectors::test
