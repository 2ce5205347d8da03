// Edits of a version's live image through the real engine: they run between the version's render
// passes, never during one, and reach the render options, so that later passes keep them. Run
// under ThreadSanitizer as well (README.md), where the interleavings below must stay race free.

#include "RenderTestSupport.h"
#include "render/options/RenderOptions.h"

#include <algorithm>

namespace nl::test {
namespace {

using render::RenderEngine;
using render::RenderTask;

// Hands the options' layer settings to each rendered image, as the engine's own seam does.
class LayerCopyingOptions final : public OptionsDouble {
public:
    void copyLayerOptionsToImage(const render::RenderTask& task, MOImage& image) override {
        renderoptions::copyLayerOptionsToImage(task.options(), image);
    }
};

// A preview write that reads the first layer when it starts and again when it ends, and can be
// held at a gate in between.
class SnoopingPreviews final : public PreviewsDouble {
public:
    void generatePreviewAndThumbnails(const render::RenderTask&,
                                      const std::shared_ptr<MOImage>& image) override {
        const auto layer = image->layers().front();
        const double before = layer->opacity();
        const QString nameBefore = layer->name();
        entered = true;
        if (gate)
            gate->pass();
        std::lock_guard lock(mutex);
        seen.push_back({before, layer->opacity(), nameBefore, layer->name()});
    }
    struct Reading {
        double opacityBefore, opacityAfter;
        QString nameBefore, nameAfter;
    };
    std::mutex mutex;
    std::vector<Reading> seen;
    std::atomic<bool> entered{false};
    Gate* gate = nullptr;
};

class LiveEditTest : public RenderFixture {
protected:
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.options = layerOptions;
        s.seams.previews = snooping;
        return s;
    }
    void SetUp() override {
        options = layerOptions;
        RenderFixture::SetUp();
    }
    // Asks for an edit that sets the first layer's opacity and name; the flag is set on the main
    // queue once it ran, with whether there was an image.
    struct Edit {
        bool answered = false;
        bool edited = false;
    };
    std::shared_ptr<Edit> edit(const std::shared_ptr<MOVersion>& version, double opacity) {
        auto result = std::make_shared<Edit>();
        engine->editLiveImage(
            version,
            [opacity](MOImage& image) {
                image.layers().front()->setOpacity(opacity);
                image.layers().front()->setName(QStringLiteral("Edited %1").arg(opacity));
            },
            [result](bool edited) {
                EXPECT_TRUE(dispatch::Queue::isMainThread());
                result->answered = true;
                result->edited = edited;
            });
        return result;
    }
    static double optionOpacity(const QVariantMap& options) {
        return options.value(QStringLiteral("Layer.opacity.L0"), -1).toDouble();
    }

    std::shared_ptr<LayerCopyingOptions> layerOptions = std::make_shared<LayerCopyingOptions>();
    std::shared_ptr<SnoopingPreviews> snooping = std::make_shared<SnoopingPreviews>();
};

// An edit asked for while a pass of the same version is under way waits for the pass to end; the
// pass sees the layer unchanged from its start to its end. The edit then reaches the options, is
// saved with them, and the next pass keeps it instead of resetting the layer.
TEST_F(LiveEditTest, AnEditWaitsForTheRunningPassAndLaterPassesKeepIt) {
    auto version = plainVersion(QStringLiteral("Light"));
    auto first = rendered(version);
    ASSERT_TRUE(first->image);
    auto task = taskOf(version);

    Gate gate;
    snooping->gate = &gate;
    snooping->present = false; // the next pass writes previews, reading the image
    auto during = request(version);
    ASSERT_TRUE(spinUntil([&] { return snooping->entered.load(); }));
    auto change = edit(version, 0.25);
    // The pass is held: the edit must not have run.
    spinUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_FALSE(change->answered);
    EXPECT_EQ(first->image->layers().front()->opacity(), 1.0);
    gate.open();
    ASSERT_TRUE(arrives(during));
    ASSERT_TRUE(spinUntil([&] { return change->answered; }));
    EXPECT_TRUE(change->edited);
    {
        std::lock_guard lock(snooping->mutex);
        ASSERT_EQ(snooping->seen.size(), 1u);
        EXPECT_EQ(snooping->seen[0].opacityBefore, snooping->seen[0].opacityAfter);
        EXPECT_EQ(snooping->seen[0].nameBefore, snooping->seen[0].nameAfter);
    }
    EXPECT_EQ(during->image, first->image);
    EXPECT_EQ(first->image->layers().front()->opacity(), 0.25);
    EXPECT_EQ(optionOpacity(task->options()), 0.25);
    EXPECT_EQ(task->options().value(QStringLiteral("Layer.name.L0")).toString(),
              QStringLiteral("Edited 0.25"));

    // The next pass hands the options' layer settings to the image: the edit stays.
    snooping->gate = nullptr;
    auto after = request(version);
    ASSERT_TRUE(arrives(after));
    EXPECT_EQ(after->image->layers().front()->opacity(), 0.25);

    // Saved with the options.
    bool saved = false;
    engine->save(version, [&](Expected<void> done) {
        EXPECT_TRUE(done.has_value());
        saved = true;
    });
    ASSERT_TRUE(spinUntil([&] { return saved; }));
    std::lock_guard lock(options->mutex);
    EXPECT_EQ(optionOpacity(options->stored[task->uuid()]), 0.25);
}

// Edits interleaved with passes from another thread's requests end with the last edit, each
// pass seeing a steady layer (under ThreadSanitizer: without a race report).
TEST_F(LiveEditTest, EditsInterleavedWithPassesEndWithTheLastEdit) {
    auto version = plainVersion(QStringLiteral("Light"));
    ASSERT_TRUE(rendered(version)->image);
    snooping->present = false;
    std::vector<std::shared_ptr<Delivery>> passes;
    std::vector<std::shared_ptr<Edit>> edits;
    for (int i = 1; i <= 12; ++i) {
        passes.push_back(request(version));
        edits.push_back(edit(version, i / 16.0));
    }
    ASSERT_TRUE(spinUntil([&] {
        return std::ranges::all_of(passes, [](const auto& p) { return p->done.load(); }) &&
               std::ranges::all_of(edits, [](const auto& e) { return e->answered; });
    }));
    for (const auto& e : edits)
        EXPECT_TRUE(e->edited);
    EXPECT_EQ(passes.back()->image->layers().front()->opacity(), 12 / 16.0);
    std::lock_guard lock(snooping->mutex);
    for (const auto& reading : snooping->seen)
        EXPECT_EQ(reading.opacityBefore, reading.opacityAfter);
}

// Nothing to edit: no live task (never shown, or closed), or no edit given. The answer still
// comes, on the main queue, and no task is made.
TEST_F(LiveEditTest, WithoutALiveTaskNothingIsEditedAndTheAnswerIsFalse) {
    auto version = plainVersion(QStringLiteral("Never shown"));
    auto none = edit(version, 0.5);
    ASSERT_TRUE(spinUntil([&] { return none->answered; }));
    EXPECT_FALSE(none->edited);
    EXPECT_EQ(engine->taskCount(), 0u);

    auto shown = plainVersion(QStringLiteral("Shown"));
    ASSERT_TRUE(rendered(shown)->image);
    bool answered = false, edited = true;
    engine->editLiveImage(shown, {}, [&](bool result) {
        answered = true;
        edited = result;
    });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    EXPECT_FALSE(edited);
}

} // namespace
} // namespace nl::test
