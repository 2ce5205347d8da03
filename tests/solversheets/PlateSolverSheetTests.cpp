#include "SheetTestSupport.h"
#include "astrometry/NameResolver.h"
#include "solversheets/HintTableModel.h"
#include "solversheets/PlateSolverSheet.h"
#include "widgets/NLASearchField.h"

#include <QItemSelectionModel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>

namespace nl::solversheets::test {
namespace {

// A resolver that answers when told.
class ScriptedResolver final : public NameResolver {
public:
    void search(const QString& identifier, Handler handler) override {
        searched << identifier;
        pending.emplace_back(identifier, std::move(handler));
    }
    void cancel() override { ++cancels; }
    void reset() override { ++resets; }
    // Answers the oldest search (on another thread, as a resolver does).
    void answer(Expected<std::vector<WCSHint>> hints) {
        ASSERT_FALSE(pending.empty());
        auto handler = std::move(pending.front().second);
        pending.erase(pending.begin());
        std::thread([handler, hints] { handler(hints); }).join();
    }
    QStringList searched;
    std::vector<std::pair<QString, Handler>> pending;
    int cancels = 0;
    int resets = 0;
};

class PlateSolverSheetTest : public SheetFixture {
protected:
    std::unique_ptr<PlateSolverSheet> sheet(const QStringList& uuids, bool useMasterVersion = false,
                                            bool withResolvers = false) {
        PlateSolverSheet::Options o;
        o.catalogs = &m_noCatalogs;
        o.makeResolver = [this, withResolvers](NameResolverService service) -> std::shared_ptr<NameResolver> {
            if (!withResolvers)
                return nullptr;
            return service == NameResolverService::Simbad ? simbad : ned;
        };
        auto made = std::make_unique<PlateSolverSheet>(environment(), uuids, useMasterVersion, o);
        made->setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_TRUE(runUntil([&] { return !made->isParsing(); }));
        return made;
    }
    void type(PlateSolverSheet& s, const QString& text) {
        s.searchField()->setText(text);
        s.findObject();
        ASSERT_TRUE(runUntil([&] { return !s.isParsing(); }));
    }
    static QStringList names(const PlateSolverSheet& s) {
        QStringList out;
        for (const WCSHint& hint : s.hints())
            out << hint.name.value_or(QString());
        return out;
    }

    CatalogContainer::ContainerList m_noCatalogs;
    std::shared_ptr<ScriptedResolver> simbad = std::make_shared<ScriptedResolver>();
    std::shared_ptr<ScriptedResolver> ned = std::make_shared<ScriptedResolver>();
};

TEST_F(PlateSolverSheetTest, OpensWithTheHintsOfTheEditableUnsolvedVersions) {
    open();
    auto a = version(QStringLiteral("A"), 20, 30);
    auto b = version(QStringLiteral("B"), 40, -10);
    auto solved = version(QStringLiteral("solved"), 50, 50);
    solved->setWcs(QStringLiteral("SIMPLE  = T"));
    auto locked = version(QStringLiteral("locked"), 60, 60);
    locked->setLocked(true);

    auto s = sheet({a->uuid(), b->uuid(), solved->uuid(), locked->uuid()});
    EXPECT_EQ(s->versionUUIDs(), QStringList({a->uuid(), b->uuid()}));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(
        s->tableView()->model()->data(s->tableView()->model()->index(0, 0), HintTableModel::VersionUUIDRole),
        a->uuid());
    // Each version has its own hint: covered.
    EXPECT_EQ(s->tableView()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_TRUE(s->matchAllButton()->isEnabled());
    EXPECT_FALSE(s->matchButton()->isEnabled());
    EXPECT_EQ(s->searchField()->placeholderText(), QStringLiteral("Multiple Values"));
    EXPECT_TRUE(s->simbadButton()->isHidden());
    EXPECT_TRUE(s->nedButton()->isHidden());
    s->tableView()->selectRow(1);
    EXPECT_TRUE(s->matchButton()->isEnabled());

    // Typed coordinates serve both versions; clearing the text clears the hints.
    type(*s, QStringLiteral("161.26 -59.68"));
    EXPECT_EQ(s->hints().size(), 3u);
    EXPECT_FALSE(s->matchButton()->isEnabled()) << "the selection went with the reload";
    type(*s, QString());
    EXPECT_TRUE(s->hints().empty());
    EXPECT_FALSE(s->matchAllButton()->isEnabled());

    // Only solved and locked versions: an empty sheet.
    auto empty = sheet({solved->uuid(), locked->uuid()});
    EXPECT_TRUE(empty->versionUUIDs().isEmpty());
    EXPECT_TRUE(empty->hints().empty());
    EXPECT_FALSE(empty->matchAllButton()->isEnabled());
}

TEST_F(PlateSolverSheetTest, TypingParsesAfterAPauseAndTheLastTextWins) {
    open();
    auto a = version(QStringLiteral("A"));
    auto s = sheet({a->uuid()});
    s->show();
    QTest::keyClicks(s->searchField(), QStringLiteral("10 45 03 +41"));
    QTest::keyClicks(s->searchField(), QStringLiteral(" 16 09"));
    EXPECT_TRUE(s->hints().empty()) << "nothing is parsed while typing";
    ASSERT_TRUE(runUntil([&] { return s->hints().size() == 1; }, 3s));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("10 45 03 +41 16 09")}));
    // Return parses at once.
    s->searchField()->setText(QStringLiteral("161.26 -59.68"));
    QTest::keyClick(s->searchField(), Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return !s->isParsing(); }));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("161.26 -59.68")}));
}

TEST_F(PlateSolverSheetTest, LookUpsMergeOnceDropStaleAnswersAndKeepTheHintsOnErrors) {
    open();
    auto a = version(QStringLiteral("A"), 20, 30);
    auto s = sheet({a->uuid()}, false, true);
    EXPECT_FALSE(s->simbadButton()->isHidden());
    EXPECT_FALSE(s->simbadButton()->isEnabled()) << "no text yet";
    type(*s, QStringLiteral("M 31"));
    ASSERT_TRUE(s->simbadButton()->isEnabled());
    ASSERT_EQ(s->hints().size(), 1u); // the version's own

    // Two equal answers and the version's own position: each counts once.
    s->searchSIMBAD();
    EXPECT_TRUE(s->simbadButton()->isChecked());
    EXPECT_FALSE(s->simbadButton()->isEnabled());
    EXPECT_FALSE(s->progressIndicator()->isHidden());
    EXPECT_FALSE(s->matchAllButton()->isEnabled());
    const WCSHint m31{10.68, 41.27, QStringLiteral("M 31"), nullptr};
    simbad->answer(std::vector<WCSHint>{m31, m31});
    ASSERT_TRUE(runUntil([&] { return !s->isLookingUp(); }));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("M 31"), QStringLiteral("A")}));
    EXPECT_TRUE(s->progressIndicator()->isHidden());
    EXPECT_FALSE(s->simbadButton()->isEnabled()) << "each text is looked up once per service";

    // A failed look-up keeps the hints, stops the indicator and gives the buttons back.
    s->searchNED();
    ned->answer(fail(Error::url(-1001, QStringLiteral("The request timed out."))));
    ASSERT_TRUE(runUntil([&] { return !s->isLookingUp(); }));
    EXPECT_EQ(s->hints().size(), 2u);
    EXPECT_TRUE(s->progressIndicator()->isHidden());
    EXPECT_TRUE(s->matchAllButton()->isEnabled());
    EXPECT_FALSE(s->nedButton()->isEnabled());

    // An answer for a text no longer in the field is dropped.
    type(*s, QStringLiteral("NGC 7000"));
    EXPECT_TRUE(s->simbadButton()->isEnabled());
    EXPECT_FALSE(s->simbadButton()->isChecked());
    s->searchSIMBAD();
    type(*s, QStringLiteral("M 42"));
    simbad->answer(std::vector<WCSHint>{WCSHint{314.7, 44.3, QStringLiteral("NGC 7000"), nullptr}});
    ASSERT_TRUE(runUntil([&] { return !s->isLookingUp(); }));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("A")}));
    EXPECT_EQ(simbad->searched, QStringList({QStringLiteral("M 31"), QStringLiteral("NGC 7000")}));

    // Cancel ends both look-ups; the sheet going away resets them.
    s->cancel();
    EXPECT_EQ(simbad->cancels, 1);
    EXPECT_EQ(ned->cancels, 1);
    s.reset();
    EXPECT_EQ(simbad->resets, 1);
    EXPECT_EQ(ned->resets, 1);
}

TEST_F(PlateSolverSheetTest, AVersionThatNoHintSolvesReportsOneFailure) {
    open();
    // Every request has no plane: each tries every variation and ends without a solution.
    auto a = version(QStringLiteral("A"), 20, 30);
    auto b = version(QStringLiteral("B"), 40, -10);
    auto s = sheet({a->uuid(), b->uuid()});
    type(*s, QStringLiteral("161.26 -59.68")); // serves both: A and B get two requests each
    ASSERT_EQ(s->hints().size(), 3u);
    s->matchAll();
    EXPECT_EQ(imageTitle, QStringLiteral("Astrometric Matching…"));
    EXPECT_EQ(runningItems(), 4u);
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0 && shell->notifications().size() == 2; }, 60s));
    drain();

    EXPECT_EQ(
        shell->notifications(),
        QStringList(
            {QStringLiteral("PlateSolverWindowController|Plate Solver|Did not find a solution for “A”"),
             QStringLiteral("PlateSolverWindowController|Plate Solver|Did not find a solution for “B”")}));
    EXPECT_EQ(consoleTexts().count(QStringLiteral("Plate Solve: failed to find a solution for “A”")), 1);
    EXPECT_EQ(consoleTexts().count(QStringLiteral("Plate Solve: failed to find a solution for “B”")), 1);
    QStringList subtitles;
    for (const auto& item : activities()->snapshot().items)
        subtitles << item->subtitle();
    subtitles.sort();
    EXPECT_EQ(subtitles, QStringList({QString(), QString(), QStringLiteral("Failed to find a solution"),
                                      QStringLiteral("Failed to find a solution")}));
    ASSERT_EQ(analytics->events().size(), 2u);
    EXPECT_EQ(analytics->events()[0].text(), QStringLiteral("Image/Plate Solve Fail"));
    EXPECT_FALSE(a->isMatch());

    // The typed values went to the defaults, the text to the recent searches.
    EXPECT_EQ(defaults->arrayForKey(PlateSolverSheet::recentSearchesKey),
              QVariantList({QStringLiteral("161.26 -59.68")}));
}

TEST_F(PlateSolverSheetTest, MasterVersionHintsServeTheirVersions) {
    open();
    auto light = version(QStringLiteral("light"));
    auto masterVersion = nl::test::LibraryBuilder(context).version(nullptr, 0, light->master());
    masterVersion->setName(QStringLiteral("master"));
    masterVersion->setRightAscension(83.8);
    masterVersion->setDeclination(-5.4);
    auto s = sheet({light->uuid()}, true);
    ASSERT_EQ(s->hints().size(), 1u);
    EXPECT_EQ(hintVersionUUID(s->hints()[0]), masterVersion->uuid());
    EXPECT_TRUE(s->matchAllButton()->isEnabled());
    EXPECT_EQ(s->tableView()->selectionMode(), QAbstractItemView::ExtendedSelection) << "covered";
    s->matchAll();
    EXPECT_EQ(runningItems(), 1u) << "the master version's hint is tried for the version";
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0; }, 60s));
}

} // namespace
} // namespace nl::solversheets::test
