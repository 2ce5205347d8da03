/*
 * Checks how consumers bring texture contents back to the CPU: one copies a single lane into a
 * pixel buffer, the other runs a reduction kernel and folds its group records into one number.
 * Work is pulled, so asking for the buffer or the total is what starts a pass. The reduction part
 * supplies its own kernel, and the test registers it under the name the consumer passes to its
 * base class before building that consumer. The tests share one process-wide context.
 */
#include "ComputeTestSupport.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCReductionTextureConsumer.h"

#include <bit>

#include <gtest/gtest.h>

namespace nl {
namespace {

class ConsumerTest : public ::testing::Test {
protected:
    // Injected failures are static state that outlives the fixture, so one left unused would hit a
    // later test.
    void TearDown() override { device::CommandBuffer::clearInjectedFailures(); }
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

TEST_F(ConsumerTest, PixelBufferConsumerReadsOneLaneBack) {
    const std::uint64_t w = 5, h = 3;
    std::vector<float> texels;
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            texels.insert(texels.end(), {float(x), float(y), float(x + y), 1.0f});
    const auto data = std::as_bytes(std::span(texels));
    auto colour =
        NLCDataTextureProvider::initWithContext(context, data, device::PixelFormat::RGBA32Float, w, h);
    ASSERT_TRUE(colour);

    // Lane 2 holds x + y, so a wrong lane shows up: pixel (4, 1) has lanes 4, 1, 5 and 1 and must
    // read back as 5.
    NLCPixelBufferTextureConsumer consumer(context, 2);
    consumer.setProvider(*colour);
    auto first = consumer.pixelBuffer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), w);
    EXPECT_EQ(first->frame(), Rect::make(0, 0, 5, 3));
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            EXPECT_EQ(*first->data(x, y), float(x + y));
    // With nothing changed, a second request still gives a new buffer object; the equal hashes
    // show that the contents match.
    auto second = consumer.pixelBuffer();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->sha1String(), first->sha1String());

    // A one-lane texture gives its lane whatever the index.
    auto gray = std::make_shared<NLCSimpleTextureProvider>(
        NLCPixelBufferTextureProvider(context, *test::bufferWith(2, 1, {4, 9})).texture());
    for (std::uint64_t index : {0u, 3u}) {
        consumer.setIndex(index);
        consumer.setProvider(gray);
        auto buffer = consumer.pixelBuffer();
        ASSERT_TRUE(buffer);
        EXPECT_EQ(*buffer->data(1, 0), 9.0f);
    }
}

TEST_F(ConsumerTest, PixelBufferConsumerGivesNothingForWhatCannotBeReadBack) {
    // Lane 0 exists in every format used below, so no refusal can come from the index.
    NLCPixelBufferTextureConsumer consumer(context, 0);
    EXPECT_FALSE(consumer.pixelBuffer()) << "no provider";

    auto display = context->device()->newTexture(
        device::TextureDescriptor::texture2D(device::PixelFormat::BGRA8Unorm, 2, 2));
    consumer.setProvider(std::make_shared<NLCSimpleTextureProvider>(display));
    EXPECT_FALSE(consumer.pixelBuffer()) << "BGRA8";

    device::TextureDescriptor d =
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, 2, 2);
    // The lane format is a plain float here, so only the storage mode, which the CPU cannot read,
    // stands in the way.
    d.storageMode = device::StorageMode::Private;
    consumer.setProvider(std::make_shared<NLCSimpleTextureProvider>(context->device()->newTexture(d)));
    EXPECT_FALSE(consumer.pixelBuffer()) << "private";

    // A provider without read-back operations.
    consumer.setProvider(
        std::make_shared<NLCPixelBufferTextureProvider>(context, *test::constantBuffer(2, 2, 1)));
    // The previous test read such a provider's texture back through a simple provider, so it is
    // the provider that decides here, not the texture.
    EXPECT_FALSE(consumer.pixelBuffer());
}

// One record per 32-row group of a one-thread-per-row grid: the sum of lane 0 over its rows.
Expected<device::BandFunction> rowSumKernel(const device::Arguments& a) {
    const device::TextureRows in = a.textureRows(0);
    auto records = a.mutableBytes(1);
    // Checked before the band function is built, so the bands can use both without tests of their
    // own.
    if (!in || records.empty())
        return fail(device::kernelError("test_row_sums", "needs input and records"));
    // One float per group, which must match the groups * 4 bytes that apply() requests and the
    // type it folds.
    float* out = reinterpret_cast<float*>(records.data());
    return device::BandFunction([in, out](const device::Band& band) {
        std::vector<device::float4> row(in.width);
        for (auto g = band.groupX0; g < band.groupX1; ++g) {
            float sum = 0;
            // The grid's x axis counts rows, so a group's x range serves as y. For 70 rows the
            // groups cover 0 to 31, 32 to 63 and 64 to 69.
            for (auto y = band.groupXBegin(g); y < band.groupXEnd(g); ++y) {
                device::loadRow(in, y, 0, in.width, row.data());
                for (const auto& v : row)
                    sum += v[0];
            }
            out[g] = sum;
        }
    });
}

// A minimal reduction consumer: the total of lane 0, folded from the group records.
class NLCTotalTextureConsumer : public NLCReductionTextureConsumer {
public:
    // Failure injection, the console line and the buffer label all go by the first name; the
    // second selects the kernel.
    explicit NLCTotalTextureConsumer(std::shared_ptr<NLCContext> context)
        : NLCReductionTextureConsumer("NLCTotalTextureConsumer", "test_row_sums", std::move(context)) {}

    // Runs a pass only while dirty. apply() clears the flag after a failure too, so a failed total
    // is not retried until the consumer is marked dirty again.
    float total() {
        if (dirty())
            apply();
        return m_total;
    }
    void apply() {
        setError(std::nullopt);
        auto input = provider() ? provider()->texture() : nullptr;
        const std::uint64_t rows = input ? input->height() : 0;
        // Rounds up so that a partial last group gets its record: 70 rows give 101 / 32 = 3, and a
        // missing input gives 0.
        const std::uint64_t groups = (rows + 31) / 32;
        // A null input is passed on too, and comes back as false with the error set. On failure
        // the fold is skipped and m_total keeps what it held.
        if (runReduction(input, {{rows, 1, 1}, {32, 1, 1}, groups * 4, {}})) {
            const auto* records = static_cast<const float*>(internalBuffer()->contents());
            m_total = 0;
            for (std::uint64_t g = 0; g < groups; ++g)
                m_total += records[g];
        }
        setDirty(false);
    }

private:
    float m_total = noDataSample(); // not computed
};

TEST_F(ConsumerTest, AFailedReductionKeepsTheNotComputedValuesInsteadOfFoldingGarbage) {
    device::KernelRegistry::add("test_row_sums", rowSumKernel);
    auto input = std::make_shared<NLCPixelBufferTextureProvider>(context, *test::constantBuffer(10, 70, 1));

    NLCTotalTextureConsumer failing(context);
    failing.setProvider(input);
    // The count of 1 fails only the first pass, so the second one below can succeed.
    device::CommandBuffer::failBuffers("NLCTotalTextureConsumer", 1,
                                       Error::nightloom(Error::adjustmentError, "Reduction failed"));
    EXPECT_TRUE(isNoDataSample(failing.total())) << "no fold after a failure";
    ASSERT_TRUE(failing.error());
    EXPECT_FALSE(failing.dirty());
    EXPECT_TRUE(test::computeErrorLines().contains("Reduction failed (NLCTotalTextureConsumer)"));
    const auto* records = static_cast<const std::uint32_t*>(failing.internalBuffer()->contents());
    // Compared as integers to match the exact bits; a completed first group would have stored
    // 320.0f.
    EXPECT_EQ(records[0], 0xF0F0F0F0u);
    EXPECT_EQ(failing.internalBuffer()->label(), "NLCTotalTextureConsumer.buffer");

    // The next pass clears the error and folds; the result buffer is reused at the same length.
    const auto buffer = failing.internalBuffer();
    // Needed because the failed pass left the consumer clean; total() would otherwise return the
    // stored value without running.
    failing.setDirty(true);
    // The three records are 320, 320 and 60: ten ones per row over 32, 32 and 6 rows.
    EXPECT_EQ(failing.total(), 700.0f);
    EXPECT_FALSE(failing.error());
    EXPECT_EQ(failing.internalBuffer(), buffer);

    NLCTotalTextureConsumer noInput(context);
    EXPECT_TRUE(isNoDataSample(noInput.total()));
    EXPECT_TRUE(noInput.error());
}

} // namespace
} // namespace nl
