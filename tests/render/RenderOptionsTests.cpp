// Render options: keys and the per-layer view, comparing and taking over new settings, the
// legacy per-version file, layer options, and the options file.

#include "render/options/RenderOptionKeys.h"
#include "render/options/RenderOptions.h"

#include "TestLibraryDocument.h"

#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/kxif/KXIFAdjustments.h"
#include "platform/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::renderoptions;

// A key carries a layer index when it ends in ".L" followed by digits up to its last character.
// "Align.solutionX.L1a" fails on the trailing letter, "Align.solutionX.L" has no digits, and
// 99999999999 does not fit a 32-bit unsigned, so it gives no index instead of a wrapped one.
TEST(RenderOptionKeys, LayerIndexIsLAndDigitsToTheEnd) {
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"Layer.opacity.L12", 12u},  {"Align.solutionX.L0", 0u}, {"Pick.centroids.L3", 3u},
        {"Align.solutionX.", std::nullopt}, {"Align.solutionX.L", std::nullopt}, {"Align.solutionX.L1a", std::nullopt},
        {"Align.solutionX.1", std::nullopt}, {"Align.fitType", std::nullopt},   {"Debayer.pattern", std::nullopt},
        {"Layer.name.L99999999999", std::nullopt},
    };
    for (const auto& [key, index] : cases) {
        EXPECT_EQ(layerIndexFromKey(QString::fromLatin1(key)), index) << key;
        // A key counts as computed exactly when its index parses, so the same table checks both
        // functions. This goes by the suffix alone: "Layer.opacity.L12" counts as computed too,
        // although it holds a layer attribute.
        EXPECT_EQ(isComputedKey(QString::fromLatin1(key)), index.has_value()) << key;
    }
    // The sizes are fixed numbers, so adding or removing a switch, a step prefix or a default
    // means changing them here as well.
    EXPECT_EQ(enableKeyList().size(), 19);
    EXPECT_EQ(stepPrefixList().size(), 21);
    EXPECT_EQ(defaultOptions().size(), 19);
}

// A step working on one layer sees that layer's results under keys that end in the dot: for layer
// 1, "Align.solutionX.L1" becomes "Align.solutionX.". storeLayerResults puts the suffix back, so
// the step itself need not know its layer's index.
TEST(RenderOptionKeys, PerLayerViewBothWays) {
    const QVariantMap stored{{"Align.fitType", 3},
                             {"Align.solutionX.L0", QVariantList{1.0}},
                             {"Align.solutionX.L1", QVariantList{2.0}},
                             {"Pick.centroids.L1", QVariantList{}}};
    const QVariantMap view = optionsForLayer(stored, 1);
    EXPECT_EQ(view.value("Align.solutionX.").toList(), QVariantList{2.0});
    // The stored list is empty, so the key is tested and not the value: an empty result still has
    // to come through the view.
    EXPECT_TRUE(view.contains("Pick.centroids."));
    EXPECT_FALSE(view.contains("Align.solutionX.L1"));
    EXPECT_TRUE(view.contains("Align.solutionX.L0")); // other layers' results are left as they are

    QVariantMap returned = view;
    // Stands for a result that a step adds to its view: 640 goes in under the bare key and comes
    // back below as "Preprocessor.optimalWidth.L1".
    returned.insert("Preprocessor.optimalWidth.", 640);
    const QVariantMap back = storeLayerResults(returned, 1);
    EXPECT_EQ(back.value("Preprocessor.optimalWidth.L1").toInt(), 640);
    EXPECT_EQ(back.value("Align.solutionX.L1").toList(), QVariantList{2.0});
    EXPECT_EQ(back.value("Align.solutionX.L0").toList(), QVariantList{1.0});
    // The bare key must not survive the way back; left in the stored options, it would belong to
    // no layer.
    EXPECT_FALSE(back.contains("Align.solutionX."));
    // "Align.fitType" does not end in a dot, so it is a setting shared by the layers and gets no
    // suffix.
    EXPECT_EQ(back.value("Align.fitType").toInt(), 3);
}

// Options reach the comparison from sources that hold the same number as different kinds, such as
// a bool, an integer or a double. Equality by value keeps such a difference from passing for a
// changed setting. Lists compare element by element under the same rule, and a string never equals
// a number here.
TEST(RenderOptions, NumbersCompareByValueWhateverTheirKind) {
    EXPECT_TRUE(valuesEqual(qint64(1), 1.0));
    EXPECT_TRUE(valuesEqual(true, qint64(1)));
    EXPECT_TRUE(valuesEqual(QVariant::fromValue<uchar>(2), 2.0));
    EXPECT_TRUE(valuesEqual(QVariantList{qint64(1), 2.0}, QVariantList{1.0, qint64(2)}));
    EXPECT_FALSE(valuesEqual(qint64(1), 1.5));
    EXPECT_FALSE(valuesEqual(QStringLiteral("1"), qint64(1)));
    // 18446744073709551615 is 2^64 - 1, which is what -1 becomes when converted to an unsigned
    // 64-bit integer. A comparison that merely cast one side to the other's type would call the
    // two equal.
    EXPECT_FALSE(valuesEqual(qint64(-1), QVariant(quint64(18446744073709551615ull))));
    EXPECT_FALSE(valuesEqual(QVariantList{1.0}, QVariantList{1.0, 1.0}));
}

// One row per kind of change: which computed results go, and whether the new setting is taken.
TEST(RenderOptions, SettingsChangesRemoveTheStaleResultsOfLaterSteps) {
    // The settings come first, then one computed result for each of several steps. Each case
    // starts from this map, so a key missing afterwards was removed by that case's incoming
    // settings.
    const QVariantMap current{
        {"Debayer.enable", false},
        {"Debayer.pattern", qint64(1)},
        {"Rotate.angle", 0.0},
        {"FlattenBackground.type", qint64(0)},
        {"Pick.pickUUID", "A"},
        {"Calibrate.flatUUID", "F1"},
        {"Calibrate.flat.means.L0", QVariantList{0.5}},
        {"BackgroundNeutralization.medians.L0", QVariantList{1}},
        {"ColorBalance.means.L0", QVariantList{1}},
        {"FlattenBackground.solutionR.L0", QVariantList{1}},
        {"ChromaticAlign.solutionX.L0", QVariantList{1}},
        {"Align.solutionX.L0", QVariantList{1}},
        {"Normalize.medians.L0", QVariantList{1}},
    };
    // "gone" lists the computed keys that must disappear; the keys of "current" that are neither
    // there nor in "incoming" must all survive. "changed" is the flag the call has to report.
    struct Case {
        const char* name;
        QVariantMap incoming;
        QStringList gone;
        bool changed;
    };
    // Results computed from the calibrated and debayered picture. "Calibrate.flat.means.L0" is
    // left out because it describes the flat itself: a new Debayer pattern keeps it, while a new
    // flat removes it along with these.
    const QStringList afterCalibration{"BackgroundNeutralization.medians.L0", "ColorBalance.means.L0",
                                       "FlattenBackground.solutionR.L0", "ChromaticAlign.solutionX.L0",
                                       "Align.solutionX.L0", "Normalize.medians.L0"};
    // How much goes depends on where the changed step stands. A new FlattenBackground type drops
    // its own result and those of ChromaticAlign, Align and Normalize, but keeps
    // BackgroundNeutralization and ColorBalance. An angle or a pick can change without removing a
    // result here. A pattern of 1.0 against 1, or a switch of 0 against false, is no change at
    // all.
    const Case cases[] = {
        {"Debayer.pattern", {{"Debayer.pattern", qint64(2)}}, afterCalibration, true},
        {"same pattern as a real", {{"Debayer.pattern", 1.0}}, {}, false},
        {"Rotate.angle", {{"Rotate.angle", 30.0}}, {}, true},
        {"FlattenBackground.type",
         {{"FlattenBackground.type", qint64(1)}},
         {"FlattenBackground.solutionR.L0", "ChromaticAlign.solutionX.L0", "Align.solutionX.L0", "Normalize.medians.L0"},
         true},
        {"a pick change", {{"Pick.pickUUID", "B"}}, {}, true},
        {"a new flat", {{"Calibrate.flatUUID", "F2"}}, afterCalibration + QStringList{"Calibrate.flat.means.L0"}, true},
        {"a switch written as a number", {{"Debayer.enable", qint64(0)}}, {}, false},
        {"nothing new", {}, {}, false},
    };
    for (const Case& c : cases) {
        // synchronize edits the map it is given, so each case needs a fresh copy; otherwise one
        // case's removals would show up in the next.
        QVariantMap options = current;
        const SyncOutcome outcome = synchronize(options, c.incoming);
        EXPECT_EQ(outcome.changed, c.changed) << c.name;
        for (auto it = current.cbegin(); it != current.cend(); ++it) {
            if (c.gone.contains(it.key())) {
                EXPECT_FALSE(options.contains(it.key())) << c.name << ": " << it.key().toStdString();
            } else if (!c.incoming.contains(it.key())) {
                EXPECT_TRUE(options.contains(it.key())) << c.name << ": " << it.key().toStdString();
            }
        }
        // Incoming keys are skipped in the loop above and checked here by value, since the stored
        // kind may differ from the incoming one, as with 1 and 1.0.
        for (auto it = c.incoming.cbegin(); it != c.incoming.cend(); ++it)
            EXPECT_TRUE(valuesEqual(options.value(it.key()), it.value())) << c.name;
    }
    // Settings the new options no longer hold stay (sources write explicit values).
    QVariantMap options = current;
    synchronize(options, {{"Rotate.angle", 10.0}});
    EXPECT_EQ(options.value("Debayer.pattern").toInt(), 1);
    // "Calibrate.darkUUID" is absent from the current options, so naming a master for the first
    // time also counts as a calibration change.
    EXPECT_TRUE(synchronize(options, {{"Calibrate.darkUUID", "D"}}).calibrationChanged);
    // The list is compared with its order: the dark comes before the flat. F1 is still there
    // because the two calls before did not mention it.
    EXPECT_EQ(calibrationDependencies(options), QStringList({"D", "F1"}));
}

// A legacy file made by our own KXIF writer, holding only adjustments.
QString writeLegacyFile(const QString& path, const QVariantMap& adjustments) {
    // The 4 by 4 single-layer picture filled with 1 is just a carrier; the conversion tests look
    // at the adjustments attached to it.
    auto image = MOImage::initWithLayerType(1, 4, 4, [](std::int64_t, std::int64_t, float* sample) { *sample = 1; });
    image->setAdjustments(adjustments);
    auto document = ImageDocument::initWithImage(image);
    EXPECT_TRUE(document->writeToURL(QUrl::fromLocalFile(path), QStringLiteral("com.quillfern.nightloom.image")));
    return path;
}

// Builds one legacy adjustment: the "enabled" property comes first, then the step's own
// properties, packed into the variant form that setAdjustments takes.
QVariant adjustment(bool enabled, std::vector<std::shared_ptr<VariantProperty>> properties = {}) {
    AdjustmentProperties list;
    list.append(VariantProperty::propertyWithName("enabled", Variant::variantWithBool(enabled)));
    for (auto& p : properties)
        list.append(p);
    return variantFromAdjustmentProperties(list);
}

TEST(RenderOptions, LegacyFilesConvertByTheTable) {
    QTemporaryDir dir;
    // Several values change on the way into options. An angle of 30 becomes -30, as the sense of
    // rotation is reversed, and stackType 4 becomes Stack.type 2. The enabled Debayer with pattern
    // 2 keeps its pattern and also sets the isCFA option of Binning and CosmeticCorrection.
    const QString first = writeLegacyFile(
        dir.filePath("a.kxih"),
        {{"Rotate", adjustment(true, {VariantProperty::propertyWithName("angle", Variant::variantWithDouble(30))})},
         {"Stack", adjustment(true, {VariantProperty::propertyWithName("stackType", Variant::variantWithUInt8(4))})},
         {"Crop", adjustment(true)},
         {"Debayer", adjustment(true, {VariantProperty::propertyWithName("pattern", Variant::variantWithUInt8(2))})},
         {"Calibrate", adjustment(false, {VariantProperty::propertyWithName("darkUUID", Variant::variantWithString("D"))})},
         {"Arithmetic", adjustment(true)}});
    // RotateLeft has no step of its own in the options: it turns into a Rotate angle of -90 with
    // interpolation 0, where the free rotation above gets interpolation 1.
    const QString second = writeLegacyFile(dir.filePath("b.kxih"), {{"RotateLeft", adjustment(true)}});

    // "none.plist" does not exist, which is what makes the reader turn to the legacy file. The
    // pedestal 12.5 and the exposure 300 are not in that file; they come from these arguments and
    // end up in the Calibrate options.
    const ReadOutcome a = readOptionsFile(dir.filePath("none.plist"), first, 12.5, 300);
    ASSERT_FALSE(a.error);
    const QVariantMap& o = a.options;
    struct Row {
        const char* key;
        QVariant value;
    };
    // A missing key reads as an invalid variant, so contains is asked as well: an absent switch
    // must not pass for one that is stored as false.
    for (const Row& row : {Row{"Rotate.enable", true}, Row{"Rotate.angle", -30.0}, Row{"Rotate.interpolation", 1},
                           Row{"Stack.type", 2}, Row{"Stack.threshold", 3.0}, Row{"Crop.enable", true},
                           Row{"Debayer.pattern", 2}, Row{"Binning.isCFA", true}, Row{"CosmeticCorrection.isCFA", true},
                           Row{"Calibrate.enable", false}, Row{"Calibrate.darkUUID", "D"},
                           Row{"Calibrate.biasUUID", ""}, Row{"Calibrate.relaxRules", true},
                           Row{"Calibrate.pedestal", 12.5}, Row{"Calibrate.exposureDuration", 300.0},
                           Row{"Mirror.enable", false}})
        EXPECT_TRUE(valuesEqual(o.value(row.key), row.value) && o.contains(row.key)) << row.key;
    // valuesEqual ignores the kind of a number, so the stored kinds are checked separately here
    // and for Stack.type below.
    EXPECT_EQ(o.value("Rotate.angle").typeId(), QMetaType::Double);
    EXPECT_FALSE(o.contains("Crop.size")); // a crop without its rectangle has no size
    EXPECT_EQ(o.value("Stack.type").typeId(), QMetaType::UChar);

    const ReadOutcome b = readOptionsFile(dir.filePath("none.plist"), second, 0, 0);
    EXPECT_TRUE(valuesEqual(b.options.value("Rotate.angle"), -90));
    EXPECT_TRUE(valuesEqual(b.options.value("Rotate.interpolation"), 0));

    // A legacy file that does not read: empty options and the error.
    QFile broken(dir.filePath("c.kxih"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("KXIF0100 not really");
    broken.close();
    // Three failures are told apart. An unreadable legacy file gives an error and empty options,
    // missing files give the defaults without an error, and a damaged options file gives the
    // defaults and a path in setAside.
    const ReadOutcome c = readOptionsFile(dir.filePath("none.plist"), broken.fileName(), 0, 0);
    EXPECT_TRUE(c.error);
    EXPECT_TRUE(c.options.isEmpty());
    // Neither file: the defaults, no error.
    const ReadOutcome d = readOptionsFile(dir.filePath("none.plist"), dir.filePath("none.kxih"), 0, 0);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.options, defaultOptions());
}

// Layer attributes travel as "Layer.<attribute>.L<index>" options: they are read from one image,
// then applied to a second image of the same shape, which must end up with equal layers.
TEST(RenderOptions, LayerOptionsRoundTripAndDefaultNames) {
    auto image = MOImage::initWithLayerType(2, 3, 8, 8);
    const auto layers = image->layers();
    layers[0]->setName("Luminance");
    layers[1]->setName("Ha");
    layers[2]->setName("OIII");
    layers[1]->setVisible(false);
    layers[2]->setLocked(true);
    layers[2]->setBlendMode(5);
    layers[1]->setOpacity(0.25);
    // The image has the layers 0 to 2, so a name for layer 7 is left over from an earlier state.
    // Copying has to remove such keys, not just overwrite those of the layers that exist.
    QVariantMap options{{"Rotate.angle", 1.0}, {"Layer.name.L7", "stale"}};
    EXPECT_TRUE(copyLayerOptionsFromImage(options, *image));
    EXPECT_FALSE(options.contains("Layer.name.L7"));
    // The result says whether the options changed. Returning true for an unchanged image would
    // make its options look edited each time they are copied.
    EXPECT_FALSE(copyLayerOptionsFromImage(options, *image)); // nothing new the second time
    EXPECT_EQ(options.value("Layer.opacity.L1").toDouble(), 0.25);

    auto other = MOImage::initWithLayerType(2, 3, 8, 8);
    copyLayerOptionsToImage(options, *other);
    const auto otherLayers = other->layers();
    for (int i = 0; i < 3; ++i) {
        const auto& want = layers[i];
        const auto& got = otherLayers[i];
        EXPECT_EQ(got->name(), want->name());
        EXPECT_EQ(got->visible(), want->visible());
        EXPECT_EQ(got->locked(), want->locked());
        // Not set on any layer above, so this compares what the image gave its layers when it was
        // made.
        EXPECT_EQ(got->active(), want->active());
        EXPECT_EQ(got->blendMode(), want->blendMode());
        EXPECT_EQ(got->opacity(), want->opacity());
    }

    // Without layer options: default names; options for layers the image lacks are ignored.
    auto single = MOImage::initWithLayerType(1, 1, 4, 4);
    // Neither entry may have an effect: layer 3 does not exist in a one-layer image, and "L0x" is
    // no index because of its last letter, so layer 0 stays visible.
    copyLayerOptionsToImage({{"Layer.name.L3", "ghost"}, {"Layer.visible.L0x", false}}, *single);
    EXPECT_EQ(single->layers()[0]->name(), QStringLiteral("New Layer"));
    EXPECT_TRUE(single->layers()[0]->visible());
    auto triple = MOImage::initWithLayerType(1, 3, 4, 4);
    copyLayerOptionsToImage({}, *triple);
    // Default names carry the layer's index except for the first: index 0 is "New Layer" and index
    // 2 is "New Layer 2". Without options layer 0 is the active one.
    EXPECT_EQ(triple->layers()[2]->name(), QStringLiteral("New Layer 2"));
    EXPECT_TRUE(triple->layers()[0]->active());
    EXPECT_FALSE(triple->layers()[1]->active());
}

TEST(RenderOptions, OptionsFileWritesBinaryMakesItsFolderAndKeepsDamagedFiles) {
    QTemporaryDir dir;
    auto document = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    // The same layout as in the library: a folder named by the first two characters of the UUID,
    // then one named by the whole UUID, which also names the files.
    const QString folder = QDir(document->packagePath()).filePath("Versions/AB/ABCD");
    const QString optionsPath = folder + "/ABCD.plist";
    const QString legacyPath = folder + "/ABCD.kxih";
    const QVariantMap options{{"Rotate.enable", true}, {"Rotate.angle", -30.0}};

    // Locked: nothing written, and the caller is told so.
    document->locked = true;
    // Starts as true, so the false below can only come from the call. A locked library is no
    // failure: the call succeeds, and this flag alone tells that nothing reached the disk.
    bool written = true;
    ASSERT_TRUE(writeOptionsFile(document.get(), options, optionsPath, legacyPath, &written));
    EXPECT_FALSE(written);
    EXPECT_FALSE(QFile::exists(optionsPath));

    // The folder does not exist yet: it is made.
    document->locked = false;
    ASSERT_TRUE(writeOptionsFile(document.get(), options, optionsPath, legacyPath, &written));
    EXPECT_TRUE(written);
    QFile file(optionsPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // "bplist00" is the header of a binary property list; an XML list would read back just as well
    // but start differently.
    EXPECT_TRUE(file.readAll().startsWith("bplist00"));
    file.close();
    EXPECT_EQ(readOptionsFile(optionsPath, legacyPath, 0, 0).options, options);

    // The legacy file goes after a successful write.
    writeLegacyFile(legacyPath, {{"Mirror", adjustment(true)}});
    // The last argument may be left out when the caller does not need to know whether a write took
    // place.
    ASSERT_TRUE(writeOptionsFile(document.get(), options, optionsPath, legacyPath));
    EXPECT_FALSE(QFile::exists(legacyPath));

    // A damaged options file is set aside, not overwritten by the next save.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("bplist00 damaged by something");
    file.close();
    // Reading has a side effect here: it renames the damaged file. The legacy file went with the
    // write before, so there is nothing else to convert and the defaults come back.
    const ReadOutcome damaged = readOptionsFile(optionsPath, legacyPath, 0, 0);
    EXPECT_EQ(damaged.options, defaultOptions());
    EXPECT_FALSE(damaged.error);
    EXPECT_EQ(QFileInfo(damaged.setAside).fileName(), QStringLiteral("ABCD.unreadable-1.plist"));
    EXPECT_FALSE(QFile::exists(optionsPath));
    QFile aside(damaged.setAside);
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The bytes are unchanged, so whatever can still be recovered from the damaged file is kept.
    EXPECT_EQ(aside.readAll(), QByteArray("bplist00 damaged by something"));
    ASSERT_TRUE(writeOptionsFile(document.get(), options, optionsPath, legacyPath));
    EXPECT_TRUE(QFile::exists(damaged.setAside));
}

} // namespace
} // namespace nl

#include "RenderTestSupport.h"

namespace nl::test {
namespace {

// The engine with the real options file in place of the options double.
class RenderOptionsFileTest : public RenderFixture {
protected:
    // Replaces the options seam alone. The other seams stay the fixture's doubles, so the tests
    // can still count removed previews.
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.options = render::makeOptionsFileSeam();
        return s;
    }
};

TEST_F(RenderOptionsFileTest, TasksStartFromTheirFileAndWriteItBackOnlyWhenChanged) {
    auto version = plainVersion("Light");
    engine->renderOptions(version); // makes the task
    auto task = taskOf(version);
    ASSERT_TRUE(task);
    // No file yet: every switch off, nothing to write.
    EXPECT_EQ(task->options(), renderoptions::defaultOptions());
    // Defaults used for want of a file are not a change; marking them would write a file for each
    // version that was merely looked at.
    EXPECT_FALSE(task->isDirty());

    QVariantMap edited = task->options();
    edited.insert("Rotate.enable", true);
    edited.insert("Rotate.angle", 30.0);
    engine->sync(version, edited);
    // The task takes new options over on its own queue, after sync has returned. Without this wait
    // the checks could still see the old state.
    task->wait();
    EXPECT_TRUE(task->isDirty());

    // A locked library keeps the options dirty and writes nothing.
    document->locked = true;
    bool done = false;
    // The callback writes to a local variable, so the wait that follows must come before the test
    // ends. Success is reported although nothing was written, which leaves the dirty flag as the
    // sign that a write is still due.
    task->writeOptions([&](Expected<void> written) { done = written.has_value(); });
    task->wait();
    EXPECT_TRUE(done);
    EXPECT_TRUE(task->isDirty());
    EXPECT_FALSE(QFile::exists(task->optionsURL().toLocalFile()));

    document->locked = false;
    task->writeOptions([](const Expected<void>&) {});
    task->wait();
    EXPECT_FALSE(task->isDirty());
    // Reads the file itself, because the task's options in memory would show 30 whether or not the
    // write had happened.
    auto stored = property_list::readFile(task->optionsURL().toLocalFile());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->toMap().value("Rotate.angle").toDouble(), 30.0);

    // The same settings again (30 as an integer this time) change nothing.
    QVariantMap same = edited;
    // 30 equals 30.0 by value, so the task stays clean and the file is not written again for a
    // difference in kind.
    same.insert("Rotate.angle", qint64(30));
    engine->sync(version, same);
    task->wait();
    EXPECT_FALSE(task->isDirty());
}

TEST_F(RenderOptionsFileTest, ANewMasterReplacesTheOldOneAmongTheDependencies) {
    auto light = plainVersion("Light");
    auto flatA = plainVersion("Flat A");
    auto flatB = plainVersion("Flat B");
    // The light's options file names flat A and holds that flat's statistics.
    const QString uuid = render::RenderEngine::uuid(light);
    const QString file = QDir(document->packagePath()).filePath(QStringLiteral("Versions/%1/%2/%2.plist").arg(uuid.left(2), uuid));
    QVariantMap options = renderoptions::defaultOptions();
    options.insert("Calibrate.enable", true);
    options.insert("Calibrate.flatUUID", render::RenderEngine::uuid(flatA));
    options.insert("Calibrate.flat.means.L0", QVariantList{0.5, 0.5, 0.5});
    // The file has to exist before the next call makes the task, since a task reads its options
    // when it is made.
    ASSERT_TRUE(renderoptions::writeOptionsFile(document.get(), options, file, QString()));
    engine->renderOptions(light); // makes the task
    auto task = taskOf(light);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->dependencies(), QStringList{render::RenderEngine::uuid(flatA)});
    EXPECT_TRUE(task->options().contains("Calibrate.flat.means.L0"));

    // The map handed over still holds flat A's means next to flat B's UUID, as an editor's copy of
    // the options would. The removal must therefore also win over the stale value that arrives
    // with the new settings.
    options.insert("Calibrate.flatUUID", render::RenderEngine::uuid(flatB));
    engine->sync(light, options);
    task->wait();
    // Flat A must be gone from the list, not just joined by flat B: a dependency left behind would
    // tie the light to a master it no longer uses.
    EXPECT_EQ(task->dependencies(), QStringList{render::RenderEngine::uuid(flatB)});
    // The old flat's statistics went with it.
    EXPECT_FALSE(task->options().contains("Calibrate.flat.means.L0"));
}

// The attribute synchronisation takes what the user changed on the rendered image (its layers)
// into the options, and a new canvas size drops the previews.
TEST_F(RenderOptionsFileTest, AttributeSyncTakesTheRenderedImagesLayersAndANewCanvasDropsPreviews) {
    auto version = plainVersion("Light");
    auto delivery = request(version);
    ASSERT_TRUE(render(version, delivery));
    ASSERT_TRUE(delivery->image);
    auto task = taskOf(version);
    // Writing clears whatever the render itself marked as changed, so the dirty flag seen at the
    // end comes from the attribute sync.
    task->writeOptions([](const Expected<void>&) {});
    task->wait();
    ASSERT_FALSE(task->isDirty());
    // The name is changed on the delivered image and no option is handed to the engine, so the
    // sync has to find it by reading the image's layers.
    delivery->image->layers().front()->setName(QStringLiteral("Luminance"));
    const int removedBefore = previews->removed.load();

    // The version is changed inside its context, and the call waits, so the sync that follows
    // already sees the width of 20.
    context->performAndWait([&] { version->setCanvasWidth(20); });
    engine->sync(version);
    task->wait();
    EXPECT_EQ(task->options().value("Layer.name.L0").toString(), QStringLiteral("Luminance"));
    EXPECT_TRUE(task->isDirty());
    // Counted from the value taken before the sync, as earlier steps may have removed previews
    // too; the new width must cause exactly one more removal.
    EXPECT_EQ(previews->removed.load(), removedBefore + 1);
}

} // namespace
} // namespace nl::test
