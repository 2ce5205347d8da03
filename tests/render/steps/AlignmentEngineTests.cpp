// The engine's pick centroids: the members of a stack find the pick's stars in the engine's cache
// under the pick's render key and the layer, and a pick rendered with other settings is measured
// anew.

#include "../ChainTestSupport.h"
#include "../RenderTestSupport.h"
#include "render/chain/CentroidCache.h"
#include "render/chain/Preprocessor.h"

#include <mutex>

namespace nl::test {
namespace {

using render::ChainStep;
using render::RenderEngine;

class AlignmentEngineTest : public RenderFixture {
protected:
    void SetUp() override {
        // Align's stand-in asks the engine's cache for the pick's stars, as the real step does.
        chain->setStep(
            ChainStep::Align, [this](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
                if (!call.centroidCache)
                    return fail(Error::nightloom(102, QStringLiteral("no centroid cache")));
                auto found = call.centroidCache->centroids(
                    call.sources.pick, call.layer,
                    [this]() -> Expected<std::optional<render::CentroidCache::Centroids>> {
                        std::lock_guard lock(mutex);
                        ++measured;
                        return std::optional(render::CentroidCache::Centroids{{1, 2}, {3, 4}, {5, 6}});
                    });
                if (!found)
                    return fail(found.error());
                std::lock_guard lock(mutex);
                keys.push_back({call.sources.pick, call.layer});
                return call.provider;
            });
        chain->setStep(ChainStep::Mirror, addStep(0));
        preprocessor = std::make_shared<render::Preprocessor>(chain);
        RenderFixture::SetUp();
    }

    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.preprocess = preprocessor;
        return s;
    }

    std::shared_ptr<render::AdjustmentChain> chain = std::make_shared<render::AdjustmentChain>();
    std::shared_ptr<render::Preprocessor> preprocessor;
    std::mutex mutex;
    int measured = 0;
    std::vector<std::pair<QString, unsigned>> keys;
};

TEST_F(AlignmentEngineTest, MembersShareThePicksCentroidsUntilThePickChanges) {
    auto stack = explicitStack(3); // the first member is the pick
    options->stored[RenderEngine::uuid(stack.members[0])] = {{"Mirror.enable", true}};
    for (std::size_t i = 1; i < 3; ++i)
        options->stored[RenderEngine::uuid(stack.members[i])] = {{"Align.enable", true}};

    ASSERT_TRUE(rendered(stack.members[1])->image);
    ASSERT_TRUE(rendered(stack.members[2])->image);
    EXPECT_EQ(measured, 1);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].first.isEmpty());
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0].second, 0u);

    // The pick renders differently now: its stars are measured again, once.
    engine->sync(stack.members[0], QVariantMap{{"Mirror.level", 2}});
    engine->sync(stack.members[1], QVariantMap{{"Align.fitType", 1}});
    engine->sync(stack.members[2], QVariantMap{{"Align.fitType", 1}});
    ASSERT_TRUE(rendered(stack.members[1])->image);
    ASSERT_TRUE(rendered(stack.members[2])->image);
    EXPECT_EQ(measured, 2);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_NE(keys[2].first, keys[0].first);
    EXPECT_EQ(keys[2], keys[3]);
}

} // namespace
} // namespace nl::test
