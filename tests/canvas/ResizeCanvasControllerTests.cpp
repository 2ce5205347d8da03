// The resize-canvas sheet over the document doubles: the size it proposes for common and differing
// sizes and with auto fit, what applying writes (a zero keeps a version's own value), that a stack
// is fitted to what its own steps make and leaves its members alone, that no text outside
// 0 … 2^31 − 1 becomes a canvas size, and the sheet reached through the browser's seam.

#include "CanvasViewControllerTestSupport.h"
#include "browser/ResizeSheet.h"
#include "canvas/popovers/ResizeCanvasController.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "support/sky/SkyFiles.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QValidator>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

class ResizeSheet : public CanvasFixture {
public:
    std::shared_ptr<MOVersion> sized(int width, int height) {
        auto v = version(QStringLiteral("v%1").arg(++made));
        v->setCanvasWidth(width);
        v->setCanvasHeight(height);
        return v;
    }
    std::unique_ptr<ResizeCanvasController> sheet(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        return std::make_unique<ResizeCanvasController>(document, versions, window->mainWindow());
    }
    static std::vector<QSize> sizes(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        std::vector<QSize> result;
        for (const auto& v : versions)
            result.emplace_back(v->canvasWidth(), v->canvasHeight());
        return result;
    }
    int syncs() const { return int(engine->attributeSyncs.size()); }
    int made = 0;
};

// The common size is proposed as it is; a typed width changes only widths.
TEST_F(ResizeSheet, ACommonSizeIsShownAndATypedWidthChangesOnlyWidths) {
    const std::vector versions{sized(4096, 3072), sized(4096, 3072), sized(4096, 3072)};
    auto s = sheet(versions);
    EXPECT_EQ(s->widthTextField()->text(), QStringLiteral("4096"));
    EXPECT_EQ(s->heightTextField()->text(), QStringLiteral("3072"));
    EXPECT_TRUE(s->widthTextField()->placeholderText().isEmpty());
    EXPECT_TRUE(s->widthTextField()->isEnabled());
    EXPECT_FALSE(s->autoFitLayers()->isChecked());
    EXPECT_FALSE(s->hasChanges()); // OK with the values shown writes nothing

    s->widthTextField()->setText(QStringLiteral("4100"));
    EXPECT_TRUE(s->hasChanges());
    s->apply();
    EXPECT_EQ(sizes(versions), (std::vector<QSize>(3, QSize(4100, 3072))));
    EXPECT_EQ(syncs(), 3);
    EXPECT_FALSE(s->hasChanges());
}

// Where the versions differ the field is empty with "Multiple Values…"; left empty (or 0) it
// keeps each version's own value.
TEST_F(ResizeSheet, DifferingSizesShowMultipleValuesAndAnEmptyFieldKeepsThem) {
    struct Case {
        const char* name;
        std::vector<QSize> given;
        bool widthMultiple, heightMultiple;
        QString width, height; // typed before applying
        std::vector<QSize> expected;
    };
    const QString empty;
    const Case cases[] = {
        {"widths differ",
         {{4000, 3000}, {4100, 3000}},
         true,
         false,
         empty,
         QStringLiteral("2000"),
         {{4000, 2000}, {4100, 2000}}},
        {"heights differ",
         {{4000, 3000}, {4000, 3100}},
         false,
         true,
         QStringLiteral("10"),
         empty,
         {{10, 3000}, {10, 3100}}},
        // Both are marked: OK on the shown values must not give every version the first one's height.
        {"both differ",
         {{4000, 3000}, {4100, 3100}},
         true,
         true,
         QStringLiteral("0"),
         QStringLiteral("500"),
         {{4000, 500}, {4100, 500}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<MOVersion>> versions;
        for (const QSize& size : c.given)
            versions.push_back(sized(size.width(), size.height()));
        auto s = sheet(versions);
        for (auto [field, multiple] : {std::pair{s->widthTextField(), c.widthMultiple},
                                       std::pair{s->heightTextField(), c.heightMultiple}}) {
            EXPECT_EQ(field->text().isEmpty(), multiple);
            EXPECT_EQ(field->placeholderText(), multiple ? QStringLiteral("Multiple Values…") : QString());
        }
        EXPECT_FALSE(s->hasChanges());
        s->widthTextField()->setText(c.width);
        s->heightTextField()->setText(c.height);
        EXPECT_TRUE(s->hasChanges());
        s->apply();
        EXPECT_EQ(sizes(versions), c.expected);
    }
}

// Auto fit proposes the largest optimal width and height of any layer joined with the rendered
// images' layer frames, disables the fields and compares the whole size with every version.
TEST_F(ResizeSheet, AutoFitProposesTheSizeThatHoldsEveryLayer) {
    const auto a = sized(4096, 3072);
    const auto b = sized(4030, 3020);
    const auto c = sized(4030, 3020);
    engine->synced[a->uuid()] = {{QStringLiteral("Preprocessor.optimalWidth.L0"), 4010},
                                 {QStringLiteral("Preprocessor.optimalHeight.L0"), 3000},
                                 {QStringLiteral("Stack.type"), 2}};
    engine->synced[b->uuid()] = {{QStringLiteral("Preprocessor.optimalWidth.L0"), 4030},
                                 {QStringLiteral("Preprocessor.optimalHeight.L1"), 3020}};
    // A rendered image smaller than the optimal frames adds nothing.
    giveImage(c, grayImage(64, 48, [](int x, int y) { return float(x + y); }));
    auto s = sheet({a, b, c});
    s->autoFitLayers()->setChecked(true);
    EXPECT_EQ(s->widthTextField()->text(), QStringLiteral("4030"));
    EXPECT_EQ(s->heightTextField()->text(), QStringLiteral("3020"));
    EXPECT_FALSE(s->widthTextField()->isEnabled());
    EXPECT_TRUE(s->hasChanges());
    s->apply();
    EXPECT_EQ(sizes({a, b, c}), (std::vector<QSize>(3, QSize(4030, 3020))));
    EXPECT_EQ(syncs(), 1);
    s->autoFitLayers()->setChecked(false);
    EXPECT_TRUE(s->widthTextField()->isEnabled());

    // Without options and images the proposal is 0 × 0, which changes nothing, while the image is
    // waited for behind a progress sheet; OK waits with it, and Stop turns auto fit off again.
    const auto bare = sized(100, 80);
    auto none = sheet({bare});
    none->autoFitLayers()->setChecked(true);
    EXPECT_EQ(none->widthTextField()->text(), QStringLiteral("0"));
    EXPECT_FALSE(none->hasChanges());
    EXPECT_FALSE(none->okButton()->isEnabled());
    clock->advance(std::chrono::seconds(2)); // the sheet shows
    QPushButton* stop = nullptr;
    for (auto* button : none->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Stop") && button->isVisible())
            stop = button;
    ASSERT_TRUE(stop);
    stop->click();
    clock->advance(std::chrono::seconds(1)); // its next tick ends it
    drain();
    EXPECT_FALSE(none->autoFitLayers()->isChecked());
    EXPECT_EQ(none->widthTextField()->text(), QStringLiteral("100"));
    EXPECT_TRUE(none->widthTextField()->isEnabled());
    EXPECT_TRUE(none->okButton()->isEnabled());
}

// A binned stack is made on its members' canvas and binned after: Fit all layers proposes the
// size its own steps made (not the members' sizes, nor its rendered picture, which sits on the
// present canvas), and neither that nor a typed size reaches the members, whose pictures the
// stack is made of. The sheet reached through the browser's seam is this one, and it reports how
// it ended.
TEST_F(ResizeSheet, AStackIsFittedToWhatItsOwnStepsMakeAndLeavesItsMembersAlone) {
    nl::test::LibraryBuilder builder(context);
    const auto stack = builder.explicitStack(builder.album(QStringLiteral("Night")), 3);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const auto flat = [](int, int) { return 1.0f; };
    std::vector<std::shared_ptr<MOVersion>> members;
    for (const auto& member : stack->versions()) {
        member->setCanvasWidth(1024);
        member->setCanvasHeight(768);
        // Aligned: each frame's union with the pick's is a little larger than the canvas.
        engine->synced[member->uuid()] = {{QStringLiteral("Preprocessor.optimalWidth.L0"), 1030},
                                          {QStringLiteral("Preprocessor.optimalHeight.L0"), 775}};
        giveImage(member, grayImage(1024, 768, flat));
        members.push_back(member);
    }
    stackVersion->setCanvasWidth(1024);
    stackVersion->setCanvasHeight(768);
    engine->synced[stackVersion->uuid()] = {{QStringLiteral("Binning.enable"), true},
                                            {QStringLiteral("Preprocessor.optimalWidth.L0"), 512},
                                            {QStringLiteral("Preprocessor.optimalHeight.L0"), 384}};
    giveImage(stackVersion, grayImage(1024, 768, flat)); // the binned picture placed on the canvas

    const auto* factory = app::PaneRegistry::shared().service<browser::ResizeSheetFactory>();
    ASSERT_TRUE(factory);
    auto made = (*factory)(document, {stackVersion}, window->mainWindow());
    auto* s = dynamic_cast<ResizeCanvasController*>(made.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->versions(), (std::vector<std::shared_ptr<MOVersion>>{stackVersion}));
    s->autoFitLayers()->setChecked(true);
    EXPECT_EQ(s->widthTextField()->text(), QStringLiteral("512"));
    EXPECT_EQ(s->heightTextField()->text(), QStringLiteral("384"));
    EXPECT_TRUE(s->hasChanges());
    s->apply();
    EXPECT_EQ(sizes({stackVersion}), (std::vector<QSize>{{512, 384}}));
    EXPECT_EQ(sizes(members), (std::vector<QSize>(3, QSize(1024, 768))));
    EXPECT_FALSE(s->hasChanges());

    s->autoFitLayers()->setChecked(false);
    s->widthTextField()->setText(QStringLiteral("600"));
    s->heightTextField()->setText(QStringLiteral("400"));
    s->apply();
    EXPECT_EQ(sizes({stackVersion}), (std::vector<QSize>{{600, 400}}));
    EXPECT_EQ(sizes(members), (std::vector<QSize>(3, QSize(1024, 768))));

    // The members selected themselves are fitted to hold every aligned frame.
    auto fitted = sheet(members);
    fitted->autoFitLayers()->setChecked(true);
    EXPECT_EQ(fitted->widthTextField()->text(), QStringLiteral("1030"));
    EXPECT_EQ(fitted->heightTextField()->text(), QStringLiteral("775"));

    std::vector<bool> ended;
    s->open([&](bool accepted) { ended.push_back(accepted); });
    EXPECT_TRUE(s->isVisible());
    EXPECT_EQ(s->windowModality(), Qt::WindowModal);
    s->reject();
    s->open([&](bool accepted) { ended.push_back(accepted); });
    s->okButton()->click();
    EXPECT_EQ(ended, (std::vector<bool>{false, true}));
}

// Only whole numbers from 0 to 2^31 − 1 are sizes: a negative or too large number, typed or set,
// disables OK, changes nothing and writes nothing.
TEST_F(ResizeSheet, NegativeOrOverflowingNumbersNeverBecomeACanvasSize) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {
        {"", 0},       {"0", 0},      {" 42 ", 42},       {"2147483647", 2147483647},
        {"-5", {}},    {"-0x10", {}}, {"2147483648", {}}, {"99999999999999999999", {}},
        {"12abc", {}}, {"1e3", {}},   {"4294967296", {}}, {"-2147483648", {}},
    };
    const auto v = sized(4000, 3000);
    auto s = sheet({v});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ResizeCanvasController::sizeValue(QLatin1String(c.text)), c.value);
        if (c.value)
            continue;
        // Typing cannot produce it.
        QString typed = QLatin1String(c.text);
        int position = 0;
        EXPECT_NE(s->widthTextField()->validator()->validate(typed, position), QValidator::Acceptable);
        // Set anyway, it is no size.
        s->widthTextField()->setText(QLatin1String(c.text));
        s->heightTextField()->setText(QStringLiteral("100"));
        EXPECT_FALSE(s->okButton()->isEnabled());
        EXPECT_FALSE(s->hasChanges());
        s->apply();
        EXPECT_EQ(sizes({v}), (std::vector<QSize>{{4000, 3000}}));
    }
    s->widthTextField()->setText(QStringLiteral("2147483647"));
    EXPECT_TRUE(s->okButton()->isEnabled());
    EXPECT_EQ(syncs(), 0);
}

// With the library's own engine, on the road a user takes: three lights of different sizes
// selected and the smallest shown, so that the engine keeps the pixels of that one only. Fit all
// layers must hold the largest of them, each measured from its own rendered picture.
class ResizeSheetRender : public ResizeSheet {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.renderEngineFactory = {}; // the library's own engine
        o.clock = document::DocumentClock::system();
    }
};

TEST_F(ResizeSheetRender, FitAllLayersHoldsEveryVersionsRenderedPicture) {
    const QSize frames[] = {{40, 30}, {72, 24}, {32, 56}};
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const QSize& size : frames) {
        const QString file = path(QStringLiteral("light%1.fits").arg(versions.size() + 1));
        const std::vector<float> values(std::size_t(size.width() * size.height()), 1000.0f);
        ASSERT_TRUE(nl::test::sky::writeFITS(values, size.width(), size.height(),
                                             nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 30),
                                             nl::test::sky::CFAPattern::None, file));
        auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
        ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
        versions.push_back(imported->firstObject());
    }
    select(versions);
    focus(versions[0]);
    drain();

    auto s = sheet(versions);
    s->autoFitLayers()->setChecked(true);
    ASSERT_TRUE(
        document::test::runUntil([&] { return s->okButton()->isEnabled(); }, std::chrono::seconds(120)))
        << "every picture is in";
    EXPECT_EQ(s->widthTextField()->text(), QStringLiteral("72"));
    EXPECT_EQ(s->heightTextField()->text(), QStringLiteral("56"));
    s->apply();
    EXPECT_EQ(sizes(versions), (std::vector<QSize>(3, QSize(72, 56))));
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::canvas::test
