// Runs of point filters that nobody else reads are fused into one pass: the answer is bit for bit
// that of the filters' own passes, the textures between them are not made, a change anywhere in
// the run still reaches its end, and an output read elsewhere is made and kept.

#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCPointTextureFilters.h"
#include "platform/device/CommandBuffer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using device::PixelFormat;
using test::textureFloats;

using FilterPtr = std::shared_ptr<NLCTextureFilter>;

class FusedPointRunTest : public ::testing::Test {
protected:
    void TearDown() override { device::CommandBuffer::clearInjectedFailures(); }

    // Samples with everything the operations treat specially: no-data patterns, NaN, infinities,
    // values on the threshold, negative and large ones.
    static std::vector<float> samples(std::size_t count, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-50.0f, 1200.0f);
        std::vector<float> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            switch (random() % 16) {
            case 0:
                out[i] = std::bit_cast<float>(kNoDataPattern);
                break;
            case 1:
                out[i] = std::numeric_limits<float>::quiet_NaN();
                break;
            case 2:
                out[i] = std::numeric_limits<float>::infinity();
                break;
            case 3:
                out[i] = 10.0f; // the threshold below
                break;
            default:
                out[i] = value(random);
            }
        }
        return out;
    }

    static NLCTextureProviderPtr input(PixelFormat format, std::uint64_t width, std::uint64_t height) {
        const std::size_t lanes = format == PixelFormat::R32Float ? 1 : 4;
        return test::floatProvider(samples(width * height * lanes, unsigned(width * 31 + lanes)), format,
                                   width, height);
    }

    // Seven point filters in a row, each reading the one before: every operation, lanes with
    // their own parameters, a normalisation with a flat lane, and a threshold between them.
    std::vector<FilterPtr> chain(const NLCTextureProviderPtr& source) {
        std::vector<FilterPtr> filters = {
            NLCArithmeticTextureFilter::initWithContext(context, float4{1, 2, 3, 0}, float4{0.5f, 0, -1, 0},
                                                        float4{1.0f / 3.0f, 2, 0.7f, 1}),
            NLCThresholdTextureFilter::initWithContext(context, float4{10, 10, 10, 10}),
            NLCNormalizeTextureFilter::initWithContext(context, float4{-20, 5, 7, 0},
                                                       float4{900, 5, 1000, 1}),
            NLCArithmeticTextureFilter::initWithContext(context, float4{0.1f, 0.2f, 0.3f, 0},
                                                        float4{7, 8, 9, 0}, float4{1e3f, 3, 0.001f, 1}),
            NLCThresholdTextureFilter::initWithContext(context, float4{7.5f, 9, 0, 0}),
            NLCArithmeticTextureFilter::initWithContext(context, float4{0, 0, 0, 0}, float4{0, 0, 0, 0},
                                                        float4{1.1f, 0.9f, 1.3f, 1}),
            NLCNormalizeTextureFilter::initWithContext(context, float4{0, 0, 0, 0}, float4{3, 3, 3, 1}),
        };
        NLCTextureProviderPtr previous = source;
        for (const auto& filter : filters) {
            EXPECT_TRUE(filter);
            filter->setProvider(previous);
            previous = filter;
        }
        return filters;
    }

    static std::vector<std::uint32_t> bits(const device::TexturePtr& texture) {
        std::vector<std::uint32_t> out;
        for (float v : textureFloats(texture))
            out.push_back(std::bit_cast<std::uint32_t>(v));
        return out;
    }

    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

TEST_F(FusedPointRunTest, AFusedRunGivesBitForBitWhatTheFiltersGiveOneByOne) {
    struct Case {
        PixelFormat format;
        std::uint64_t width, height;
    };
    // Rows longer than a chunk with a short last one, and rows of a few texels.
    for (const Case& c : {Case{PixelFormat::R32Float, 613, 5}, Case{PixelFormat::RGBA32Float, 613, 5},
                          Case{PixelFormat::R32Float, 3, 7}, Case{PixelFormat::RGBA32Float, 1, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << "format " << int(c.format) << ", " << c.width << " x " << c.height);
        const auto source = input(c.format, c.width, c.height);

        // Held here, every filter's output is read elsewhere: each runs its own pass.
        const auto held = chain(source);
        const auto oneByOne = bits(held.back()->texture());
        for (const auto& filter : held)
            EXPECT_TRUE(filter->internalTexture());

        // Only the end held: one pass, nothing in between made.
        std::vector<std::weak_ptr<NLCTextureFilter>> members;
        FilterPtr end;
        {
            const auto filters = chain(source);
            members.assign(filters.begin(), filters.end() - 1);
            end = filters.back();
        }
        EXPECT_EQ(bits(end->texture()), oneByOne);
        EXPECT_FALSE(end->error());
        for (const auto& member : members) {
            const auto filter = member.lock();
            ASSERT_TRUE(filter) << "the end keeps its run";
            EXPECT_FALSE(filter->internalTexture()) << "no texture between the members";
            EXPECT_FALSE(filter->dirty());
        }
    }
}

TEST_F(FusedPointRunTest, AChangeInsideOrBelowAFusedRunReachesItsEnd) {
    const auto source = input(PixelFormat::RGBA32Float, 300, 4);
    FilterPtr end;
    std::weak_ptr<NLCArithmeticTextureFilter> weakMiddle;
    {
        const auto filters = chain(source);
        weakMiddle = std::static_pointer_cast<NLCArithmeticTextureFilter>(filters[3]);
        end = filters.back();
    }
    const auto first = bits(end->texture());
    const std::uint64_t generation = end->generation();
    EXPECT_EQ(bits(end->texture()), first);
    EXPECT_EQ(end->generation(), generation) << "an unchanged run runs nothing";

    // A setter of a member in the middle: the end recomputes from the run's input.
    weakMiddle.lock()->setF(float4{2, 2, 2, 1});
    const auto changed = bits(end->texture());
    EXPECT_NE(end->generation(), generation);
    EXPECT_NE(changed, first);
    const auto reference = chain(source);
    std::static_pointer_cast<NLCArithmeticTextureFilter>(reference[3])->setF(float4{2, 2, 2, 1});
    EXPECT_EQ(changed, bits(reference.back()->texture()));

    // A new texture below the run reaches the end too.
    const auto other = input(PixelFormat::RGBA32Float, 300, 4);
    std::static_pointer_cast<NLCDataTextureProvider>(source)->setTexture(other->texture());
    EXPECT_EQ(bits(end->texture()), bits(reference.back()->texture()));
}

TEST_F(FusedPointRunTest, AnOutputReadElsewhereIsMadeAndTheRunsStopThere) {
    const auto source = input(PixelFormat::R32Float, 257, 3);
    const auto reference = chain(source);
    FilterPtr end, shared;
    std::weak_ptr<NLCTextureFilter> below, above;
    {
        const auto filters = chain(source);
        below = filters[1];
        shared = filters[2]; // read by the test as well as by the filter after it
        above = filters[4];
        end = filters.back();
    }
    EXPECT_EQ(bits(end->texture()), bits(reference.back()->texture()));
    ASSERT_TRUE(shared->internalTexture()) << "the output read elsewhere is made";
    EXPECT_EQ(bits(shared->internalTexture()), bits(reference[2]->texture()));
    EXPECT_FALSE(below.lock()->internalTexture()) << "fused into the shared filter's pass";
    EXPECT_FALSE(above.lock()->internalTexture()) << "fused into the end's pass, from the shared output";

    // Reading the shared output runs nothing more, and neither does the end afterwards.
    const std::uint64_t sharedGeneration = shared->generation(), endGeneration = end->generation();
    EXPECT_EQ(bits(shared->texture()), bits(reference[2]->texture()));
    end->texture();
    EXPECT_EQ(shared->generation(), sharedGeneration);
    EXPECT_EQ(end->generation(), endGeneration);
}

TEST_F(FusedPointRunTest, AMemberPulledLaterMakesItsOutputWithoutMovingTheEnd) {
    const auto source = input(PixelFormat::RGBA32Float, 40, 6);
    const auto reference = chain(source);
    FilterPtr end;
    {
        const auto filters = chain(source);
        end = filters.back();
    }
    const auto before = bits(end->texture());
    const std::uint64_t endGeneration = end->generation();

    // Someone takes hold of a member computed without an output and reads it.
    const auto member = std::dynamic_pointer_cast<NLCTextureFilter>(
        std::dynamic_pointer_cast<NLCTextureFilter>(end->provider())->provider());
    ASSERT_TRUE(member);
    EXPECT_FALSE(member->internalTexture());
    const std::uint64_t memberGeneration = member->generation();
    EXPECT_EQ(bits(member->texture()), bits(reference[4]->texture()));
    EXPECT_EQ(member->generation(), memberGeneration) << "the same result, made now";
    EXPECT_EQ(bits(end->texture()), before);
    EXPECT_EQ(end->generation(), endGeneration) << "the end does not recompute";
}

TEST_F(FusedPointRunTest, AFailedFusedPassLeavesTheErrorAndTheNoDataPatternAtTheEnd) {
    FilterPtr end;
    {
        const auto filters = chain(input(PixelFormat::R32Float, 9, 2));
        end = filters.back();
    }
    // The fused pass runs under the class name of the run's end.
    device::CommandBuffer::failBuffers("NLCNormalizeTextureFilter", 1,
                                       Error::nightloom(Error::adjustmentError, "Device lost"));
    const auto output = end->texture();
    ASSERT_TRUE(end->error());
    EXPECT_EQ(end->error()->localizedDescription(), "Device lost");
    ASSERT_TRUE(output);
    for (float v : textureFloats(output))
        EXPECT_TRUE(test::isPattern(v));
    EXPECT_TRUE(test::computeErrorLines().contains("Device lost (NLCNormalizeTextureFilter)"));
}

} // namespace
} // namespace nl
