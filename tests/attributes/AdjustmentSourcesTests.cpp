// The adjustment sources: each one's keys, defaults, rows and output, the exceptions to the common
// pattern, and the inspector's side through the reference owner (support/AdjustmentOwner.h).

#include "../document/DocumentTestSupport.h"
#include "attributes/AttributeView.h"
#include "attributes/AttributesViewController.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "document/DocumentNotifications.h"
#include "image/MOLayer.h"
#include "image/SizeText.h"
#include "support/AdjustmentOwner.h"

#include <memory>

#include <QComboBox>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::BusRecorder;
using document::test::drain;
namespace notifications = document::notifications;

QStringList rowKeys(const AttributesDataSource& source) {
    QStringList keys;
    for (const RowDescriptor& row : source.attributes())
        keys << row.key;
    return keys;
}

struct SourceCase {
    std::function<BaseAdjustmentAttributesDataSource*()> make;
    QString title;
    QString prefix;
    QVariantMap defaults; // the values an empty dictionary loads
    QStringList rows;
    QVariantMap enabledOutput; // written by a source loaded from nothing and switched on
};

const QVariantMap size22{{"width", 2.0}, {"height", 2.0}};

std::vector<SourceCase> sourceCases() {
    return {
        {[] { return new CosmeticCorrectionAdjustmentAttributesDataSource; },
         "Cosmetic Correction",
         "CosmeticCorrection.",
         {{"hotSigmaFactor", 10.0}, {"coldSigmaFactor", 10.0}, {"cosmeticCorrectionType", 0}},
         {"hotSigmaFactor", "coldSigmaFactor", "cosmeticCorrectionType"},
         {{"CosmeticCorrection.enable", true},
          {"CosmeticCorrection.hotSigmaFactor", 10.0},
          {"CosmeticCorrection.coldSigmaFactor", 10.0},
          {"CosmeticCorrection.type", 0},
          {"CosmeticCorrection.isCFA", false}}},
        {[] { return new BinningAdjustmentAttributesDataSource; },
         "Binning",
         "Binning.",
         {{"binning", size22}},
         {"binning"},
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}, {"Binning.isCFA", false}}},
        {[] { return new DebayerAdjustmentAttributesDataSource; },
         "Debayer",
         "Debayer.",
         {{"pattern", 0}},
         {"pattern"},
         {{"Debayer.enable", true}, {"Debayer.pattern", 0}}},
        {[] { return new BackgroundNeutralizationAdjustmentAttributesDataSource; },
         "Background Neutralization",
         "BackgroundNeutralization.",
         {},
         {},
         {{"BackgroundNeutralization.enable", true}}},
        {[] { return new FlattenBackgroundAdjustmentAttributesDataSource; },
         "Flatten Background",
         "FlattenBackground.",
         {{"correctionType", 0},
          {"fitType", 0},
          {"globalRejectionFactor", 0.8},
          {"localRejectionFactor", 3.0}},
         {"correctionType", "fitType", "globalRejectionFactor", "localRejectionFactor"},
         {{"FlattenBackground.enable", true},
          {"FlattenBackground.type", 0},
          {"FlattenBackground.fitType", 0},
          {"FlattenBackground.globalRejectionFactor", 0.8},
          {"FlattenBackground.localRejectionFactor", 3.0}}},
        {[] { return new PixelAspectRatioAdjustmentAttributesDataSource; },
         "Pixel Aspect Ratio",
         "PixelAspectRatio.",
         {{"interpolation", 1}, {"pixelAspectRatio", 1.0}},
         {"interpolation", "pixelAspectRatio"},
         {{"PixelAspectRatio.enable", true},
          {"PixelAspectRatio.interpolation", 1},
          {"PixelAspectRatio.value", 1.0}}},
        {[] { return new ChromaticAlignAdjustmentAttributesDataSource; },
         "Chromatic Align",
         "ChromaticAlign.",
         {},
         {},
         {{"ChromaticAlign.enable", true}}},
        {[] { return new GrayAdjustmentAttributesDataSource; },
         "Grayscale",
         "Grayscale.",
         {},
         {},
         {{"Grayscale.enable", true}}},
        {[] { return new RGBAdjustmentAttributesDataSource; },
         "RGB",
         "Color.",
         {},
         {},
         {{"Color.enable", true}}},
        {[] { return new ColorBalanceAdjustmentAttributesDataSource; },
         "Color Balance",
         "ColorBalance.",
         {{"rFactor", 1.0}, {"gFactor", 1.0}, {"bFactor", 1.0}},
         {"rFactor", "gFactor", "bFactor"},
         {{"ColorBalance.enable", true}, {"ColorBalance.factors", QVariantList{1.0, 1.0, 1.0}}}},
        {[] { return new CropAdjustmentAttributesDataSource; },
         "Crop",
         "Crop.",
         {},
         {"cropSize"},
         {{"Crop.enable", true}}},
        {[] { return new ResizeAdjustmentAttributesDataSource; },
         "Resize",
         "Resize.",
         {{"interpolation", 1}, {"scale", 1.0}},
         {"interpolation", "scale"},
         {{"Resize.enable", true}, {"Resize.interpolation", 1}, {"Resize.value", 1.0}}},
        {[] { return new MirrorAdjustmentAttributesDataSource; },
         "Mirror",
         "Mirror.",
         {},
         {},
         {{"Mirror.enable", true}}},
        {[] { return new FlipAdjustmentAttributesDataSource; },
         "Flip",
         "Flip.",
         {},
         {},
         {{"Flip.enable", true}}},
        {[] { return new RotateAdjustmentAttributesDataSource; },
         "Rotate",
         "Rotate.",
         {{"interpolation", 1}, {"angle", 0.0}},
         {"interpolation", "angle"},
         {{"Rotate.enable", true}, {"Rotate.interpolation", 1}, {"Rotate.angle", 0.0}}},
        {[] { return new WeightAdjustmentAttributesDataSource; },
         "Weight",
         "Weight.",
         {{"weightType", 0}},
         {"weightType"},
         {{"Weight.enable", true}, {"Weight.type", 0}}},
        {[] { return new AlignAdjustmentAttributesDataSource; },
         "Align",
         "Align.",
         {{"interpolation", 1}, {"fitType", 2}},
         {"fitType"},
         {{"Align.enable", true}, {"Align.interpolation", 1}, {"Align.fitType", 2}}},
        {[] { return new NormalizeAdjustmentAttributesDataSource; },
         "Normalize",
         "Normalize.",
         {{"normalizeMode", 0}},
         {"normalizeMode"},
         {{"Normalize.enable", true}, {"Normalize.mode", 0}}},
    };
}

TEST(AdjustmentSources, EachSourcesKeysDefaultsRowsAndOutput) {
    for (const SourceCase& c : sourceCases()) {
        std::unique_ptr<BaseAdjustmentAttributesDataSource> source(c.make());
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(source->displayName(), c.title);
        EXPECT_EQ(source->renderOptionsKeyPrefix(), c.prefix);
        EXPECT_TRUE(source->showEnableButton());
        EXPECT_FALSE(source->showProbeButton());
        EXPECT_FALSE(source->showResetButton());
        EXPECT_EQ(rowKeys(*source), c.rows);
        // An empty dictionary loads the step switched off with its defaults...
        source->setDictionary({});
        EXPECT_FALSE(source->enabled());
        for (auto it = c.defaults.cbegin(); it != c.defaults.cend(); ++it)
            EXPECT_TRUE(AttributesDataSource::valuesEqual(source->value(it.key()), it.value()))
                << it.key().toStdString();
        // ...writes only its enable key while off...
        EXPECT_EQ(source->dictionary(), (QVariantMap{{c.prefix + "enable", false}}));
        // ...and every setting, defaults included, once switched on.
        source->setEnabled(true);
        const QVariantMap written = source->dictionary();
        EXPECT_EQ(written.keys(), c.enabledOutput.keys());
        for (auto it = c.enabledOutput.cbegin(); it != c.enabledOutput.cend(); ++it)
            EXPECT_TRUE(AttributesDataSource::valuesEqual(written.value(it.key()), it.value()) ||
                        written.value(it.key()) == it.value())
                << it.key().toStdString();
        // Every key it writes is its prefix's.
        for (const QString& key : written.keys())
            EXPECT_TRUE(key.startsWith(c.prefix)) << key.toStdString();
    }
}

TEST(AdjustmentSources, StoredSettingsLoadAsTheyAreAndRoundTrip) {
    ResizeAdjustmentAttributesDataSource resize;
    resize.setDictionary({{"Resize.enable", true}, {"Resize.value", 0.5}, {"Resize.interpolation", 0}});
    EXPECT_TRUE(resize.enabled());
    EXPECT_EQ(resize.value("scale"), QVariant(0.5));
    resize.setValue("scale", 2.5);
    EXPECT_EQ(resize.dictionary().value("Resize.value"), QVariant(2.5));
    EXPECT_FALSE(resize.dictionary().contains("scale"));
}

TEST(AdjustmentSources, BinningReadsWholeNumbersAndWritesReals) {
    BinningAdjustmentAttributesDataSource binning;
    binning.setDictionary({{"Binning.enable", true}, {"Binning.x", 3.7}, {"Binning.y", 1}});
    EXPECT_EQ(binning.value("binning"), (QVariantMap{{"width", 3.0}, {"height", 1.0}}));
    const QVariantMap written = binning.dictionary();
    EXPECT_EQ(written.value("Binning.x").typeId(), QMetaType::Double);
    EXPECT_EQ(written.value("Binning.x").toDouble(), 3.0);
    EXPECT_EQ(written.value("Binning.y").toDouble(), 1.0);
    EXPECT_EQ(written.value("Binning.isCFA"), QVariant(false));
}

TEST(AdjustmentSources, ColorBalanceReadsOneForAMissingOrUnreadableFactor) {
    struct Case {
        QVariant stored;
        QVariantList loaded;
    };
    const Case cases[] = {
        {QVariantList{0.9, 1.1, 1.3}, {0.9, 1.1, 1.3}},
        {QVariantList{0.9}, {0.9, 1.0, 1.0}},
        {QVariantList{}, {1.0, 1.0, 1.0}},
        {QVariantList{"red", 1.2, QVariant()}, {1.0, 1.2, 1.0}},
        {QVariant(), {1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        ColorBalanceAdjustmentAttributesDataSource balance;
        QVariantMap options{{"ColorBalance.enable", true}};
        if (c.stored.isValid())
            options.insert("ColorBalance.factors", c.stored);
        balance.setDictionary(options);
        const QVariantList read{balance.value("rFactor"), balance.value("gFactor"), balance.value("bFactor")};
        EXPECT_EQ(read, c.loaded) << c.stored.toString().toStdString();
        EXPECT_EQ(balance.dictionary().value("ColorBalance.factors").toList(), c.loaded);
    }
}

TEST(AdjustmentSources, CropSizeTextRoundTripsThroughTheSharedReaderAndWriter) {
    CropAdjustmentAttributesDataSource crop;
    crop.setDictionary({{"Crop.enable", true}, {"Crop.size", "{800, 600}"}});
    EXPECT_EQ(crop.value("cropSize"), (QVariantMap{{"width", 800.0}, {"height", 600.0}}));
    EXPECT_EQ(crop.dictionary(), (QVariantMap{{"Crop.enable", true}, {"Crop.size", "{800, 600}"}}));
    // The text is the one form the render chain reads.
    EXPECT_EQ(stringFromSize(*sizeFromString("{1024.5, 768}")), QStringLiteral("{1024.5, 768}"));
    for (const char* bad : {"", "800x600", "{800}", "{a, b}", "{800, 600", "{nan, 1}"})
        EXPECT_FALSE(sizeFromString(bad).has_value()) << bad;
    // A cleared size (or one with a negative side) writes only the switch.
    crop.setValue("cropSize", QVariant());
    EXPECT_EQ(crop.dictionary(), (QVariantMap{{"Crop.enable", true}}));
    crop.setValue("cropSize", QVariantMap{{"width", -1.0}, {"height", 600.0}});
    EXPECT_EQ(crop.dictionary(), (QVariantMap{{"Crop.enable", true}}));
    // One side typed so far is kept, and loads back as typed: the row does not lose it.
    crop.setValue("cropSize", QVariantMap{{"width", 512.0}, {"height", 0.0}});
    const QVariantMap partial = crop.dictionary();
    EXPECT_EQ(partial, (QVariantMap{{"Crop.enable", true}, {"Crop.size", "{512, 0}"}}));
    crop.setDictionary(partial);
    EXPECT_EQ(crop.value("cropSize"), (QVariantMap{{"width", 512.0}, {"height", 0.0}}));
    // An unreadable stored size loads as none, not a zero size.
    crop.setDictionary({{"Crop.enable", true}, {"Crop.size", "garbage"}});
    EXPECT_FALSE(crop.value("cropSize").isValid());
}

TEST(AdjustmentSources, StackAlwaysWritesItsStepAndTakesTheDefaultType) {
    StackAdjustmentAttributesDataSource stack(2);
    EXPECT_FALSE(stack.showEnableButton());
    stack.setDictionary({});
    EXPECT_EQ(stack.value("stackType").toInt(), 2);
    EXPECT_EQ(stack.value("threshold").toDouble(), 3.0);
    EXPECT_EQ(stack.dictionary(),
              (QVariantMap{{"Stack.enable", true}, {"Stack.type", 2}, {"Stack.threshold", 3.0}}));
    stack.setDefaultStackType(4);
    stack.setDictionary({{"Stack.type", 1}});
    EXPECT_EQ(stack.value("stackType").toInt(), 1); // a stored type wins
    stack.setDictionary({});
    EXPECT_EQ(stack.value("stackType").toInt(), 4);
}

TEST(AdjustmentSources, ThresholdRowShowsForSigmaClippingOnly) {
    StackAdjustmentAttributesDataSource stack(2);
    stack.setDictionary({{"Stack.enable", true}, {"Stack.type", 4}});
    AttributesViewController::setAnimationsEnabled(false);
    AttributesViewController section;
    section.setDataSource(&stack);
    section.setViewState(AttributeView::EditingState);
    // The owner forwards changes to the source, which reloads its rows; the choice in the list
    // rebuilds the list's own row from inside its signal.
    QObject::connect(&stack, &AttributesDataSource::valueChanged,
                     [&](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                         if (key != AttributesDataSource::needsDisplayKey)
                             stack.observeChange(key, oldValue, newValue);
                     });
    stack.setNeedsDisplay(true);
    AttributeView* type = section.rows()[0];
    AttributeView* threshold = section.rows()[1];
    EXPECT_FALSE(threshold->descriptor().hidden);
    EXPECT_EQ(threshold->descriptor().minimum, 1.0);
    EXPECT_EQ(threshold->descriptor().maximum, 10.0);
    // Type 4 has no title: nothing is selected, and nothing is written until the user picks.
    ASSERT_TRUE(type->listControl());
    EXPECT_EQ(type->listControl()->currentIndex(), -1);
    EXPECT_EQ(stack.value("stackType").toInt(), 4);

    QComboBox* list = type->listControl();
    list->setCurrentIndex(3);
    emit list->activated(3);
    EXPECT_EQ(stack.value("stackType").toInt(), 3);
    EXPECT_TRUE(threshold->descriptor().hidden);
    drain(); // the old list is deleted on the next turn, not inside its own signal
    stack.setValue("stackType", 4);
    EXPECT_FALSE(threshold->descriptor().hidden);
    EXPECT_EQ(type->listControl()->currentIndex(), -1);
}

// ---- The inspector's side ----

class AdjustmentOwnerTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        doc = makeDocument();
        ASSERT_TRUE(doc);
        build = std::make_unique<test::LibraryBuilder>(doc->managedObjectContext());
        drain();
    }
    std::shared_ptr<document::LibraryDocument> doc;
    std::unique_ptr<test::LibraryBuilder> build;
    std::shared_ptr<test::TestRenderEngine> renders = std::make_shared<test::TestRenderEngine>();
};

TEST_F(AdjustmentOwnerTest, SwitchingOffKeepsStoredKeysAndSwitchingOnBringsThemBack) {
    auto version = build->version();
    renders->options[version->uuid()] = {
        {"Resize.enable", true},  {"Resize.value", 0.5},  {"Resize.interpolation", 0},
        {"Rotate.enable", false}, {"Rotate.angle", 30.0}, {"Align.solutionX.L0", QVariantList{1, 2, 3}},
        {"Layer.name.L2", "Ha"}};
    QObject parent;
    const auto sources = makeCropAdjustmentSources(&parent);
    test::AdjustmentOwner owner(doc, renders);
    owner.setGroups({{sources, {version}}});
    auto* resize = sources[1];
    auto* rotate = sources[4];
    EXPECT_EQ(resize->value("scale"), QVariant(0.5));
    EXPECT_EQ(rotate->value("angle"), QVariant(30.0)); // switched off: the stored angle, rows hidden

    BusRecorder bus;
    resize->setEnabled(false);
    QVariantMap stored = renders->options[version->uuid()];
    EXPECT_EQ(stored.value("Resize.enable"), QVariant(false));
    EXPECT_EQ(stored.value("Resize.value"), QVariant(0.5)); // kept
    EXPECT_EQ(stored.value("Rotate.angle"), QVariant(30.0));
    EXPECT_EQ(stored.value("Align.solutionX.L0"), (QVariantList{1, 2, 3}));
    EXPECT_EQ(stored.value("Layer.name.L2"), QVariant("Ha"));
    EXPECT_FALSE(version->hasAdjustments());

    rotate->setEnabled(true);
    stored = renders->options[version->uuid()];
    EXPECT_EQ(stored.value("Rotate.angle"), QVariant(30.0));      // as stored while off
    EXPECT_EQ(stored.value("Rotate.interpolation"), QVariant(1)); // none stored: the default
    EXPECT_TRUE(version->hasAdjustments());
    drain();
    const auto posts = bus.named(notifications::WillUpdateImagesNotification);
    ASSERT_EQ(posts.size(), 1u); // a burst from one owner is delivered once
    EXPECT_EQ(document::PropertyKeysFromNotification(posts[0]).toStringList(), QStringList{"renderOptions"});
}

TEST_F(AdjustmentOwnerTest, PerLayerKeysNeverReachASource) {
    const QVariantMap options{{"Align.enable", true},      {"Align.fitType", 1},
                              {"Align.solutionX.L0", 3.0}, {"Layer.name.L2", "Ha"},
                              {"Normalize.enable", false}, {"Normalize.mode", 1}};
    QObject parent;
    const auto sources = makeStackAdjustmentSources(2, &parent);
    EXPECT_EQ(test::AdjustmentOwner::sharedOptions(options, sources),
              (QVariantMap{{"Align.enable", true}, {"Align.fitType", 1}}));
}

TEST_F(AdjustmentOwnerTest, StackAndWeightGoIntoTheStackVersionAlignAndNormalizeIntoEveryMember) {
    auto album = build->album("Lights");
    auto stack = build->explicitStack(album, 2);
    auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    auto members = stack->versions();
    QObject parent;
    const auto sources = makeStackAdjustmentSources(2, &parent);
    test::AdjustmentOwner owner(doc, renders);
    owner.setGroups({{{sources[0], sources[1]}, {stackVersion}},
                     {{sources[2], sources[3]}, {members.begin(), members.end()}}});
    sources[2]->setEnabled(true); // align
    const QVariantMap onStack = renders->options[stackVersion->uuid()];
    EXPECT_EQ(onStack.value("Stack.type"), QVariant(2));
    EXPECT_EQ(onStack.value("Stack.enable"), QVariant(true));
    EXPECT_EQ(onStack.value("Weight.enable"), QVariant(false));
    EXPECT_FALSE(onStack.contains("Align.enable"));
    for (const auto& member : members) {
        const QVariantMap options = renders->options[member->uuid()];
        EXPECT_EQ(options.value("Align.fitType"), QVariant(2));
        EXPECT_EQ(options.value("Normalize.enable"), QVariant(false));
        EXPECT_FALSE(options.contains("Stack.type"));
    }
    // Members that differ load nothing.
    renders->options[members[0]->uuid()].insert("Align.fitType", 3);
    owner.reload();
    EXPECT_TRUE(owner.multipleValues());
}

} // namespace
} // namespace nl
