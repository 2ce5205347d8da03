/*
 * Drives the plate solver sheet through the fixture's document and checks which versions it takes,
 * how typed coordinates and name look-ups become hints, and what a match stores, logs and reports.
 * PlateSolverSheetTest makes the sheets and, when asked, gives them scripted resolvers that hold
 * each handler until the test answers it. The solving tests use StarField, whose random star list
 * feeds both the catalog file and the drawn image, so the right solution is known beforehand.
 * Parsing, look-ups and solves are asynchronous, so the tests wait with runUntil before they read
 * results.
 */
#include "KcatFixtures.h"
#include "SheetTestSupport.h"
#include "app/LibraryWindowController.h"
#include "astrometry/NameResolver.h"
#include "astrometry/WCS.h"
#include "image/fits/FITSKeyword.h"
#include "solversheets/HintTableModel.h"
#include "solversheets/PlateSolverWindowController.h"
#include "support/sky/SkyFiles.h"
#include "widgets/NLASearchField.h"

#include <QItemSelectionModel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>

namespace nl::solversheets::test {
namespace {

// A resolver that answers when told.
class ScriptedResolver final : public NameResolver {
public:
    // Only records the identifier and queues the handler, so a look-up stays running until the
    // test calls answer().
    void search(const QString& identifier, Handler handler) override {
        searched << identifier;
        pending.emplace_back(identifier, std::move(handler));
    }
    void cancel() override { ++cancels; }
    void reset() override { ++resets; }
    // Answers the oldest search (on another thread, as a resolver does).
    void answer(Expected<std::vector<WCSHint>> hints) {
        // A failed ASSERT leaves only answer(), not the test that called it.
        ASSERT_FALSE(pending.empty());
        auto handler = std::move(pending.front().second);
        pending.erase(pending.begin());
        // After the join the handler has returned, but the sheet may take up the answer later on
        // its own thread, which is why callers still wait for isLookingUp() to end.
        std::thread([handler, hints] { handler(hints); }).join();
    }
    QStringList searched;
    std::vector<std::pair<QString, Handler>> pending;
    int cancels = 0;
    int resets = 0;
};

class PlateSolverSheetTest : public SheetFixture {
protected:
    // Returns a sheet whose first parse is over, so its hints can be read at once. Without
    // resolvers the factory yields null for both services, and the sheet then hides their buttons.
    std::unique_ptr<PlateSolverWindowController>
    sheet(const QStringList& uuids, bool useMasterVersion = false, bool withResolvers = false) {
        PlateSolverWindowController::Options o;
        // The sheet gets a pointer to the fixture's member, which outlives the sheets the tests
        // hold as locals.
        o.catalogs = &m_noCatalogs;
        o.makeResolver = [this, withResolvers](NameResolverService service) -> std::shared_ptr<NameResolver> {
            if (!withResolvers)
                return nullptr;
            return service == NameResolverService::Simbad ? simbad : ned;
        };
        auto made = std::make_unique<PlateSolverWindowController>(environment(), uuids, useMasterVersion, o);
        // The unique_ptr owns the sheet. If closing also deleted it, the pointer would delete it a
        // second time.
        made->setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_TRUE(runUntil([&] { return !made->isParsing(); }));
        return made;
    }
    // Calls findObject() itself instead of waiting for the pause that follows typing, then waits
    // until the parse is over.
    void type(PlateSolverWindowController& s, const QString& text) {
        s.searchField()->setText(text);
        s.findObject();
        ASSERT_TRUE(runUntil([&] { return !s.isParsing(); }));
    }
    // A hint without a name becomes an empty string, so the list keeps one entry per hint, in the
    // same order.
    static QStringList names(const PlateSolverWindowController& s) {
        QStringList out;
        for (const WCSHint& hint : s.hints())
            out << hint.name.value_or(QString());
        return out;
    }

    CatalogContainer::ContainerList m_noCatalogs;
    // The fixture shares ownership of the resolvers, so their counts can still be read after the
    // sheet is destroyed.
    std::shared_ptr<ScriptedResolver> simbad = std::make_shared<ScriptedResolver>();
    std::shared_ptr<ScriptedResolver> ned = std::make_shared<ScriptedResolver>();
};

TEST_F(PlateSolverSheetTest, OpensWithTheHintsOfTheEditableUnsolvedVersions) {
    open();
    auto a = version(QStringLiteral("A"), 20, 30);
    auto b = version(QStringLiteral("B"), 40, -10);
    auto solved = version(QStringLiteral("solved"), 50, 50);
    // This single card is enough for the version to count as solved and be left out of the sheet.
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
    // Match All needs only hints that cover the versions, while Match needs a selected row, as the
    // selectRow call below shows.
    EXPECT_TRUE(s->matchAllButton()->isEnabled());
    EXPECT_FALSE(s->matchButton()->isEnabled());
    EXPECT_EQ(s->searchField()->placeholderText(), QStringLiteral("Multiple Values"));
    EXPECT_TRUE(s->simbadButton()->isHidden());
    EXPECT_TRUE(s->nedButton()->isHidden());
    s->tableView()->selectRow(1);
    EXPECT_TRUE(s->matchButton()->isEnabled());

    // Typed coordinates serve both versions; clearing the text clears the hints.
    type(*s, QStringLiteral("161.26 -59.68"));
    // The two versions' own hints and the typed one make three.
    EXPECT_EQ(s->hints().size(), 3u);
    EXPECT_FALSE(s->matchButton()->isEnabled()) << "the selection went with the reload";
    // Empty text removes the versions' own hints too, not just the typed one, which leaves nothing
    // to match.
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
    // Made without coordinates, so it brings no hint of its own and any hint seen below comes from
    // the text.
    auto a = version(QStringLiteral("A"));
    auto s = sheet({a->uuid()});
    s->show();
    // The text is typed in two bursts. The single hint named after the whole text shows that the
    // first burst was not parsed on its own.
    QTest::keyClicks(s->searchField(), QStringLiteral("10 45 03 +41"));
    QTest::keyClicks(s->searchField(), QStringLiteral(" 16 09"));
    EXPECT_TRUE(s->hints().empty()) << "nothing is parsed while typing";
    ASSERT_TRUE(runUntil([&] { return s->hints().size() == 1; }, 3s));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("10 45 03 +41 16 09")}));
    // Return parses at once.
    s->searchField()->setText(QStringLiteral("161.26 -59.68"));
    // setText alone is not followed by findObject() here, so the parse has to come from the key
    // press.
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
    // A name is not a pair of coordinates, so parsing it adds no hint, but it does give the
    // look-up buttons something to search for.
    type(*s, QStringLiteral("M 31"));
    ASSERT_TRUE(s->simbadButton()->isEnabled());
    ASSERT_EQ(s->hints().size(), 1u); // the version's own

    // Two equal answers and the version's own position: each counts once.
    s->searchSIMBAD();
    // While a look-up runs, its button is checked but disabled, and Match All is held back because
    // the hints may still change.
    EXPECT_TRUE(s->simbadButton()->isChecked());
    EXPECT_FALSE(s->simbadButton()->isEnabled());
    EXPECT_FALSE(s->progressIndicator()->isHidden());
    EXPECT_FALSE(s->matchAllButton()->isEnabled());
    const WCSHint m31{10.68, 41.27, QStringLiteral("M 31"), nullptr};
    simbad->answer(std::vector<WCSHint>{m31, m31});
    ASSERT_TRUE(runUntil([&] { return !s->isLookingUp(); }));
    // Two equal answers plus the version's own position would be three entries. The duplicate is
    // merged, and the looked-up hint comes before the version's own.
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
    // A failed look-up also uses up the text for that service, so this button stays disabled until
    // the text changes.
    EXPECT_FALSE(s->nedButton()->isEnabled());

    // An answer for a text no longer in the field is dropped.
    type(*s, QStringLiteral("NGC 7000"));
    EXPECT_TRUE(s->simbadButton()->isEnabled());
    EXPECT_FALSE(s->simbadButton()->isChecked());
    s->searchSIMBAD();
    // The look-up of NGC 7000 is still unanswered when the text changes, so its answer arrives for
    // a text that is gone and only the version's own hint may remain.
    type(*s, QStringLiteral("M 42"));
    simbad->answer(std::vector<WCSHint>{WCSHint{314.7, 44.3, QStringLiteral("NGC 7000"), nullptr}});
    ASSERT_TRUE(runUntil([&] { return !s->isLookingUp(); }));
    EXPECT_EQ(names(*s), QStringList({QStringLiteral("A")}));
    EXPECT_EQ(simbad->searched, QStringList({QStringLiteral("M 31"), QStringLiteral("NGC 7000")}));

    // Cancel ends both look-ups; the sheet going away resets them.
    s->cancel();
    EXPECT_EQ(simbad->cancels, 1);
    EXPECT_EQ(ned->cancels, 1);
    // This is the unique_ptr's reset(): it destroys the sheet, and the sheet's going away is what
    // resets both resolvers.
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
    // Waits for the notifications as well as the running items, since the last request may end
    // before its failure has been reported.
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0 && shell->notifications().size() == 2; }, 60s));
    drain();

    EXPECT_EQ(
        shell->notifications(),
        QStringList(
            {QStringLiteral("PlateSolverWindowController|Plate Solver|Did not find a solution for “A”"),
             QStringLiteral("PlateSolverWindowController|Plate Solver|Did not find a solution for “B”")}));
    // Two requests failed for each version, yet the console gets one line per version.
    EXPECT_EQ(consoleTexts().count(QStringLiteral("Plate Solve: failed to find a solution for “A”")), 1);
    EXPECT_EQ(consoleTexts().count(QStringLiteral("Plate Solve: failed to find a solution for “B”")), 1);
    QStringList subtitles;
    for (const auto& item : activities()->snapshot().items)
        subtitles << item->subtitle();
    subtitles.sort();
    // Of the four requests, one per version carries the failure and the other ends with a blank
    // subtitle. Sorting puts the blank ones first, so the order in which requests finish does not
    // matter.
    EXPECT_EQ(subtitles, QStringList({QString(), QString(), QStringLiteral("Failed to find a solution"),
                                      QStringLiteral("Failed to find a solution")}));
    // One event per version, not one per request.
    ASSERT_EQ(analytics->events().size(), 2u);
    EXPECT_EQ(analytics->events()[0].text(), QStringLiteral("Image/Plate Solve Fail"));
    EXPECT_FALSE(a->isMatch());

    // The typed values went to the defaults, the text to the recent searches.
    EXPECT_EQ(defaults->arrayForKey(PlateSolverWindowController::recentSearchesKey),
              QVariantList({QStringLiteral("161.26 -59.68")}));
}

// The samples of a 600 × 600 image at 3″ per pixel centred on (ra, dec) of the catalog's stars,
// on a slightly noisy sky.
std::vector<float> fieldSamples(const std::vector<kcat::Row>& rows, double ra, double dec,
                                std::mt19937& random) {
    constexpr int size = 600;
    // 3″ is 3/3600 of a degree, about 0.00083°, so 600 pixels span 0.5° of sky.
    const double scale = 3.0 / 3600;
    QString header;
    const QString ra0 = QString::number(ra, 'f', 6), dec0 = QString::number(dec, 'f', 6);
    const QString cd = QString::number(scale, 'E', 12);
    // CD1_1 is negative because right ascension grows towards the left of the image. FITS counts
    // pixels from 1, so the centre of 600 pixels is (1 + 600) / 2 = 300.5, which is 299.5 when
    // counted from 0.
    const std::vector<std::pair<QString, QString>> cards = {
        {"SIMPLE", "T"},          {"BITPIX", "16"},    {"NAXIS", "2"},
        {"NAXIS1", "600"},        {"NAXIS2", "600"},   {"CTYPE1", "'RA---TAN'"},
        {"CTYPE2", "'DEC--TAN'"}, {"CRPIX1", "300.5"}, {"CRPIX2", "300.5"},
        {"CRVAL1", ra0},          {"CRVAL2", dec0},    {"CD1_1", u'-' + cd},
        {"CD1_2", "0.0"},         {"CD2_1", "0.0"},    {"CD2_2", cd}};
    for (const auto& [name, value] : cards)
        for (const QString& card : FITSKeyword(name, value).cardImages())
            header += card;
    // A FITS header is an unbroken run of 80-character cards, so END is padded to the full length
    // too.
    const auto truth = WCS::initWithString(header + QStringLiteral("END").leftJustified(80));
    EXPECT_TRUE(truth);
    std::normal_distribution<float> noise(0, 4);
    std::vector<float> samples(size * size);
    for (float& sample : samples)
        sample = 300 + noise(random);
    for (const kcat::Row& row : rows) {
        // EXPECT does not stop the function, so a header that failed to parse is handled here: the
        // image is then plain sky. Stars without a pixel position are skipped as well.
        const auto p = truth ? truth->worldToPixel({row.ra, row.dec}) : std::nullopt;
        // Stars up to 6 pixels outside the image are kept because their light spills over the
        // edge. At that distance the profile has dropped to about 0.2 % of its peak.
        if (!p || p->x < -6 || p->y < -6 || p->x > size + 6 || p->y > size + 6)
            continue;
        // A star of magnitude 7 peaks at 40000, and one of magnitude 12 at 40000 × 10^-2 = 400,
        // still well above the noise of 4. vmag is read unchecked, so each row must have one.
        const double flux = 40000 * std::pow(10, -0.4 * (*row.vmag - 7));
        for (int y = int(p->y) - 7; y <= int(p->y) + 7; ++y)
            for (int x = int(p->x) - 7; x <= int(p->x) + 7; ++x) {
                if (x < 0 || y < 0 || x >= size || y >= size)
                    continue;
                const double r2 = (x - p->x) * (x - p->x) + (y - p->y) * (y - p->y);
                // Light is added rather than assigned, so stars that overlap sum up on top of the
                // sky.
                samples[std::size_t(y) * size + std::size_t(x)] +=
                    float(flux * std::exp(-r2 / (2 * 1.7 * 1.7)));
            }
    }
    return samples;
}

// A star catalog over 2.4° × 2° around (150, 30) and a 600 × 600 image of its middle at 3″ per
// pixel.
struct StarField {
    // Declared before the catalogs, so it is destroyed after them and the folder outlives the
    // containers opened from it.
    nl::testing::FileFolder files;
    CatalogContainer::ContainerList catalogs;
    std::vector<kcat::Row> rows;
    // The fixed seed makes each run draw the same stars and noise. The generator is used first for
    // the stars and then for the samples, so changing the number of draws changes the image as
    // well.
    std::mt19937 random{5};
    std::shared_ptr<MOImage> image;

    StarField() {
        std::uniform_real_distribution<double> unit(0, 1);
        for (int i = 0; i < 4000; ++i) {
            kcat::Row row;
            // Right ascensions fall between 148.8 and 151.2, declinations between 29 and 31.
            row.ra = 150 + (unit(random) - 0.5) * 2.4;
            row.dec = 30 + (unit(random) - 0.5) * 2;
            // The exponent favours faint stars between magnitudes 7 and 13: a draw of 0.5 gives 7
            // + 6 × 0.76, about 11.5, so roughly half the stars are fainter than that.
            row.vmag = 7 + 6 * std::pow(unit(random), 0.4);
            row.codes[8] = i + 1;
            rows.push_back(row);
        }
        auto chunk = kcat::catalogChunk(nl::testing::tychoStarSpec(), rows);
        EXPECT_TRUE(chunk);
        auto container = CatalogContainer::open(files.write(QStringLiteral("stars.kcat"), *chunk));
        EXPECT_TRUE(container);
        // ASSERT cannot be used in a constructor, so a catalog that does not open leaves the list
        // empty. Tests that depend on it check the size first.
        if (container)
            catalogs.push_back(*container);

        const std::vector<float> samples = fieldSamples(rows, 150, 30, random);
        auto buffer = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), 600, 600);
        EXPECT_TRUE(buffer);
        if (buffer)
            image = MOImage::initGrayImage(*buffer);
    }
};

TEST_F(PlateSolverSheetTest, TheFirstHintThatSolvesWinsAndTheOthersEndQuietly) {
    StarField field;
    ASSERT_EQ(field.catalogs.size(), 1u);
    open(nullptr, field.catalogs);
    std::atomic<int> farMatches{0};
    // Counts only attempts whose tangent point lies within 1° of right ascension 200, which is the
    // typed hint's. The version's own hint is near 150 and never counts.
    document->plateSolverService()->setMatchHookForTesting([&farMatches](Point tangent, bool) {
        if (std::abs(tangent.x - 200) < 1)
            ++farMatches;
    });
    // The hint lies 0.02° and 0.01° off the field's true centre of (150, 30).
    auto light = version(QStringLiteral("light"), 150.02, 29.99);
    images[light->uuid()] = field.image;
    // The scale is fixed to the 3″ per pixel the image was drawn with, so the solver does not have
    // to find it.
    defaults->setBool(false, LocalSolverSettings::autoPixelScaleKey);
    defaults->setDouble(3, LocalSolverSettings::pixelScaleKey);
    defaults->setBool(false, LocalSolverSettings::autoLimitKey);
    defaults->setDouble(60, LocalSolverSettings::limitKey);
    auto s = sheet({light->uuid()});
    type(*s, QStringLiteral("200 -20")); // far from the field: it would try every variation in vain
    // The order matters: the version's own hint comes first and solves, so the far one behind it
    // can be stopped before it starts.
    ASSERT_EQ(names(*s), QStringList({QStringLiteral("light"), QStringLiteral("200 -20")}));
    s->matchAll();
    EXPECT_EQ(runningItems(), 2u);
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0; }, 120s));
    drain();

    EXPECT_TRUE(light->isMatch());
    EXPECT_EQ(farMatches.load(), 0) << "the far hint's request stopped before its first attempt";
    // The hint's right ascension was 0.02 off, twice the tolerance, so this passes only if the
    // solution replaced it.
    EXPECT_NEAR(light->rightAscension(), 150, 0.01);
    EXPECT_NEAR(light->declination(), 30, 0.01);
    EXPECT_EQ(consoleTexts().filter(QStringLiteral("Plate solved “light”")).size(), 1);
    EXPECT_TRUE(consoleTexts().filter(QStringLiteral("failed")).isEmpty())
        << consoleTexts().join(u'\n').toStdString();
    EXPECT_TRUE(shell->notifications().isEmpty());
    ASSERT_EQ(analytics->events().size(), 1u);
    EXPECT_EQ(analytics->events()[0].action, QStringLiteral("Plate Solve Success"));
    QStringList subtitles;
    for (const auto& item : activities()->snapshot().items)
        subtitles << item->subtitle();
    ASSERT_EQ(subtitles.size(), 2);
    EXPECT_TRUE(subtitles.contains(QString())) << "the far hint's request ended without a word";
    EXPECT_EQ(subtitles.filter(QStringLiteral("Completed in")).size(), 1);
}

// A Match of a cropped version solves its rendered crop and stores the solution of the master's
// pixels: the field's centre, at pixel 299.5 of the 600 × 600 crop, is stored at 399.5 of the
// 800 × 800 master the crop is centred in, and the master's file gets the same.
TEST_F(PlateSolverSheetTest, ASolveOfACropIsStoredInTheMastersPixels) {
    StarField field;
    ASSERT_EQ(field.catalogs.size(), 1u);
    open(nullptr, field.catalogs);
    auto light = version(QStringLiteral("light"), 150.02, 29.99);
    // Centring 600 pixels in 800 leaves a margin of 100 on each side, which is the shift from the
    // crop's 299.5 to the master's 399.5.
    light->setCanvasSize(QSizeF(800, 800));
    nl::test::LibraryBuilder(context).version(nullptr, 0, light->master())->setCanvasSize(QSizeF(800, 800));
    document->renderEngine()->sync(light, {{"Crop.enable", true}, {"Crop.size", "{600, 600}"}});
    // The field's image is already 600 × 600, so it serves as the rendered crop.
    images[light->uuid()] = field.image;
    defaults->setBool(false, LocalSolverSettings::autoPixelScaleKey);
    defaults->setDouble(3, LocalSolverSettings::pixelScaleKey);
    auto s = sheet({light->uuid()});
    s->matchAll();
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0; }, 120s));
    drain();
    ASSERT_TRUE(light->isMatch()) << consoleTexts().join(u'\n').toStdString();
    const auto stored = WCS::initWithString(light->wcs());
    ASSERT_TRUE(stored);
    const auto centre = stored->worldToPixel({150, 30});
    ASSERT_TRUE(centre);
    // A solution stored in the crop's own pixels would give 299.5 here, far outside the tolerance.
    EXPECT_NEAR(centre->x, 399.5, 0.5);
    EXPECT_NEAR(centre->y, 399.5, 0.5);
}

// A solution found for a stack member whose alignment to its pick is not known yet cannot be
// stored in its master's pixels: nothing is stored, and an alert says so and why, beside the
// activity row.
TEST_F(PlateSolverSheetTest, ASolveThatCannotBeStoredSaysWhyInAnAlert) {
    StarField field;
    open(nullptr, field.catalogs);
    nl::test::LibraryBuilder build(context);
    // A stack of two leaves exactly one member besides the pick, and the loop below finds it.
    const auto stack = build.explicitStack(build.album(QStringLiteral("Lights")), 2);
    std::shared_ptr<MOVersion> member;
    for (const auto& version : stack->versions())
        if (version != stack->pickVersion())
            member = version;
    ASSERT_TRUE(member);
    member->setName(QStringLiteral("light"));
    member->setRightAscension(150.02);
    member->setDeclination(29.99);
    member->setCanvasSize(QSizeF(800, 800));
    // Alignment is switched on but no alignment result is supplied, so the way from the rendered
    // pixels back to the master's is unknown.
    document->renderEngine()->sync(member, {{"Align.enable", true}});
    images[member->uuid()] = field.image;
    defaults->setBool(false, LocalSolverSettings::autoPixelScaleKey);
    defaults->setDouble(3, LocalSolverSettings::pixelScaleKey);
    auto s = sheet({member->uuid()});
    s->matchAll();
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0; }, 120s));
    drain();
    // The image can be solved like the others, but without a place to store the solution the
    // version must not count as matched.
    EXPECT_FALSE(member->isMatch());
    ASSERT_EQ(alerts->alerts.size(), 1u) << consoleTexts().join(u'\n').toStdString();
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("The plate solution of “light” was not stored."));
    EXPECT_TRUE(alerts->alerts[0].informativeText.contains(QLatin1String("not known yet")))
        << alerts->alerts[0].informativeText.toStdString();
}

TEST_F(PlateSolverSheetTest, MasterVersionHintsServeTheirVersions) {
    open();
    auto light = version(QStringLiteral("light"));
    // The light itself gets no coordinates, so the only hint the sheet can show comes from the
    // version set up here.
    auto masterVersion = nl::test::LibraryBuilder(context).version(nullptr, 0, light->master());
    masterVersion->setName(QStringLiteral("master"));
    masterVersion->setRightAscension(83.8);
    masterVersion->setDeclination(-5.4);
    auto s = sheet({light->uuid()}, true);
    ASSERT_EQ(s->hints().size(), 1u);
    // The hint names the version it was taken from, while the request it starts works for the
    // light.
    EXPECT_EQ(hintVersionUUID(s->hints()[0]), masterVersion->uuid());
    EXPECT_TRUE(s->matchAllButton()->isEnabled());
    EXPECT_EQ(s->tableView()->selectionMode(), QAbstractItemView::ExtendedSelection) << "covered";
    s->matchAll();
    EXPECT_EQ(runningItems(), 1u) << "the master version's hint is tried for the version";
    // Only the start of the request is checked. Waiting for its end keeps it from running on while
    // the sheet is destroyed.
    ASSERT_TRUE(runUntil([&] { return runningItems() == 0; }, 60s));
}

// Match All of four selected versions, each a field of the catalog 1.2° from the others, with the
// library's own render engine and one of them shown: the engine keeps the pixels of the shown one
// only, and each version must be solved from its own picture, not the shown one's.
TEST_F(PlateSolverSheetTest, MatchAllOfASelectionSolvesEachVersionFromItsOwnPicture) {
    StarField field;
    ASSERT_EQ(field.catalogs.size(), 1u);
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    o.renderEngineFactory = {}; // the library's own engine
    o.clock = document::DocumentClock::system();
    // The sheet's own catalog list stays empty in this test, so the stars to solve against come
    // from this service.
    o.plateSolverService = NLWPlateSolverService::make(field.catalogs);
    document = makeDocument(QStringLiteral("Selection.nllibrary"), o);
    ASSERT_TRUE(document);
    auto* window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
    ASSERT_TRUE(window);

    // Each field is 0.5° wide, so the four do not overlap. A version solved from another one's
    // picture would land about 1° or more away, against a tolerance of 0.01.
    const std::vector<std::pair<double, double>> centres = {
        {149.4, 29.5}, {150.6, 29.5}, {149.4, 30.5}, {150.6, 30.5}};
    std::vector<std::shared_ptr<MOVersion>> versions;
    QStringList uuids;
    VersionSet selection;
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const auto [ra, dec] = centres[i];
        const QString file = m_folder.filePath(QStringLiteral("field%1.fits").arg(i + 1));
        // The library's own engine renders from files, so each field is written out as FITS and
        // imported instead of being handed over as a ready image.
        ASSERT_TRUE(nl::test::sky::writeFITS(fieldSamples(field.rows, ra, dec, field.random), 600, 600,
                                             nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 30, i),
                                             nl::test::sky::CFAPattern::None, file));
        auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), document->managedObjectContext());
        ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
        const auto version = imported->firstObject();
        version->setName(QStringLiteral("Field %1").arg(i + 1));
        // A hint a little off the field's centre.
        version->setRightAscension(ra + 0.02);
        // The offsets of 0.02 and 0.01 match those of the single-version tests: close enough to
        // solve from, but not the answer itself.
        version->setDeclination(dec - 0.01);
        versions.push_back(version);
        uuids << version->uuid();
        selection.insert(version);
    }
    document->setSelectedVersions(selection);
    // The second version is the one shown. If its kept pixels were used for the others, they would
    // all solve to the second centre.
    document->post(document::events::WillFocusVersion{versions[1]->uuid()}, nullptr);
    // The views ask for the pictures of the selection; the shown version's pixels are kept.
    document->post(document::events::WillUpdateImages{uuids, {}}, nullptr);
    const auto engine = document->renderEngine();
    ASSERT_TRUE(runUntil(
        [&] {
            // Both the result and the image inside it must be there. Matching starts only once the
            // shown version's pixels are kept, which is the state this test is about.
            const auto shown = engine->imageIfDone(versions[1]);
            return shown && *shown;
        },
        120s));

    defaults->setBool(false, LocalSolverSettings::autoPixelScaleKey);
    defaults->setDouble(3, LocalSolverSettings::pixelScaleKey);
    // The environment comes from the real window, but its defaults, shell, analytics and console
    // are replaced by the fixture's, so the test controls the settings and can read the console
    // texts.
    SheetEnvironment e = SheetEnvironment::ofWindow(*window);
    e.defaults = defaults;
    e.services.shell = shell;
    e.services.analytics = analytics;
    e.services.console = console;
    PlateSolverWindowController::Options so;
    so.catalogs = &m_noCatalogs;
    // Opened as the command opens it: the sheet goes once Match ends it.
    QPointer s = new PlateSolverWindowController(e, uuids, false, so);
    // The sheet deletes itself once the match ends it, so s may be null after matchAll() and is
    // not used from there on.
    s->open();
    ASSERT_TRUE(runUntil([&] { return !s->isParsing(); }));
    ASSERT_EQ(s->hints().size(), centres.size());
    // The wait below also counts the activity items: they appear only after the images are
    // prepared, and until then no running items would look like being finished.
    s->matchAll();
    // The images are prepared behind a sheet first; then each version's solve runs.
    ASSERT_TRUE(runUntil(
        [&] { return activities()->snapshot().items.size() == versions.size() && runningItems() == 0; },
        300s))
        << consoleTexts().join(u'\n').toStdString();
    drain();

    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(versions[i]->name().toStdString());
        EXPECT_TRUE(versions[i]->isMatch()) << consoleTexts().join(u'\n').toStdString();
        EXPECT_NEAR(versions[i]->rightAscension(), centres[i].first, 0.01);
        EXPECT_NEAR(versions[i]->declination(), centres[i].second, 0.01);
    }
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::solversheets::test
