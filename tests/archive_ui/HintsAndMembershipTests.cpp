// The archive search pane's helpers on their own: the hints with look-ups that answer when the
// test says, and the library membership's word of changes to the masters.

#include "ArchiveUITestSupport.h"
#include "archive/ui/HintsController.h"
#include "archive/ui/LibraryMembership.h"

#include <gtest/gtest.h>

namespace nl::archive::test {
namespace {

// A look-up that keeps each handler until the test answers it.
class DeferredResolver final : public NameResolver {
public:
    void search(const QString&, Handler handler) override { waiting.push_back(std::move(handler)); }
    void cancel() override {}
    void reset() override { ++resets; }
    // Answers the look-up made index-th (from 0).
    void answer(std::size_t index, std::vector<WCSHint> hints) { waiting.at(index)(std::move(hints)); }

    std::vector<Handler> waiting;
    int resets = 0;
};

TEST(HintsController, KeepsOnlyTheCurrentTextsAnswersAndShowsProgressUntilEachLatestLookUpAnswers) {
    SearchField field;
    const CatalogContainer::ContainerList noCatalogs;
    auto simbad = std::make_shared<DeferredResolver>();
    auto ned = std::make_shared<DeferredResolver>();
    HintsController hints(&field, simbad, ned, &noCatalogs);
    const QProgressBar* progress = hints.progressIndicator();
    auto type = [&](const QString& text) {
        field.setText(text);
        hints.textChanged();
        ASSERT_TRUE(runUntil([&] { return hints.hints().size() == 1; }));
        drain();
    };
    const WCSHint a{1.0, 5.0, QStringLiteral("A"), nullptr};
    const WCSHint b{2.0, 6.0, QStringLiteral("B"), nullptr};
    type(QStringLiteral("00 42 44 +41 16 09"));

    // A newer SIMBAD look-up replaces the earlier: the earlier's answer is joined, but the wait
    // goes on for the newer one.
    hints.lookUp(NameResolverService::Simbad);
    hints.lookUp(NameResolverService::Simbad);
    EXPECT_FALSE(progress->isHidden());
    simbad->answer(0, {a});
    drain();
    EXPECT_EQ(hints.hints().size(), 2u);
    EXPECT_FALSE(progress->isHidden());
    simbad->answer(1, {});
    drain();
    EXPECT_TRUE(progress->isHidden());

    // The text changes while NED looks the old one up: its answer is not joined.
    hints.lookUp(NameResolverService::Ned);
    type(QStringLiteral("01 00 00 +10 00 00"));
    EXPECT_FALSE(hints.simbadButton()->isChecked());
    ned->answer(0, {b});
    drain();
    EXPECT_EQ(hints.hints().size(), 1u);
    EXPECT_TRUE(progress->isHidden());

    // Nor is an answer after the end; each look-up is reset once.
    hints.lookUp(NameResolverService::Ned);
    hints.end();
    hints.end();
    ned->answer(1, {b});
    drain();
    EXPECT_EQ(hints.hints().size(), 1u);
    EXPECT_EQ(simbad->resets, 1);
    EXPECT_EQ(ned->resets, 1);
}

TEST_F(ArchiveSearchFixture, MembershipTellsAChangeOfTheMastersIdentitiesOncePerTurnWhileRowsShow) {
    auto held = libraryImage(6, QStringLiteral("held"));
    drain();
    bool showsRows = true;
    LibraryMembership membership(document, [&] { return showsRows; });
    int told = 0;
    QObject::connect(&membership, &LibraryMembership::changed, [&] { ++told; });
    const struct {
        const char* change;
        bool showsRows;
        std::function<void()> apply;
        int told;
    } cases[] = {
        {"image imported", true, [&] { libraryImage(2, QStringLiteral("new")); }, 1},
        {"both identity values edited in one turn", true,
         [&] {
             held->master()->setDataId(QStringLiteral("edited"));
             context->processPendingChanges();
             held->master()->setSourceId(7);
         },
         1},
        {"another value of a master edited", true, [&] { held->master()->setLayerCount(3); }, 0},
        {"a version renamed", true, [&] { held->setName(QStringLiteral("renamed")); }, 0},
        {"image imported while no rows show", false, [&] { libraryImage(3, QStringLiteral("unseen")); }, 0},
        {"master deleted", true, [&] { context->deleteObject(held->master()); }, 1},
    };
    for (const auto& c : cases) {
        showsRows = c.showsRows;
        told = 0;
        c.apply();
        drain();
        EXPECT_EQ(told, c.told) << c.change;
    }

    // A change already queued when the observation ends is not told.
    told = 0;
    showsRows = true;
    libraryImage(4, QStringLiteral("late"));
    context->processPendingChanges();
    membership.stop();
    drain();
    EXPECT_EQ(told, 0);
}

} // namespace
} // namespace nl::archive::test
