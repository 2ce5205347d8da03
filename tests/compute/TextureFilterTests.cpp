/*
 * Exercises the pull model of the texture filters with a kernel that multiplies by a factor.
 * Asking the last filter for its texture pulls its provider first, and a pass runs when the filter
 * is dirty or the provider's generation has moved. A global run counter shows which passes really
 * ran. Other tests cover output reuse and replacement, read-back, injected failures and their log
 * sinks, separate command queues and equal results on two devices.
 */
#include "ComputeTestSupport.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "platform/DeveloperLog.h"

#include <atomic>
#include <bit>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::NLCScaleTextureFilter;

class TextureFilterTest : public ::testing::Test {
protected:
    // Injected failures are kept outside the fixture, so one left unused by a test would hit a
    // pass of a later test.
    void TearDown() override { device::CommandBuffer::clearInjectedFailures(); }

    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // Pixel i holds base + i. In the 4 × 3 planes the last pixel, index 11, is therefore base +
    // 11, the value most checks below follow.
    NLCTextureProviderPtr plane(std::uint64_t w, std::uint64_t h, float base = 0) {
        std::vector<float> values(w * h);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = base + float(i);
        return std::make_shared<NLCPixelBufferTextureProvider>(context, *test::bufferWith(w, h, values));
    }
};

TEST_F(TextureFilterTest, RecomputesOnlyWhenDirty) {
    auto filter = NLCScaleTextureFilter::initWithContext(context);
    ASSERT_TRUE(filter);
    filter->setProvider(plane(4, 3));
    EXPECT_TRUE(filter->dirty());
    // The counter is shared by the tests in this process, so only differences from a starting
    // value mean anything.
    const int runs = test::g_scaleRuns.load();
    auto first = filter->texture();
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 1);
    EXPECT_FALSE(filter->dirty());
    // The same pointer comes back, so a clean filter hands out its existing output.
    EXPECT_EQ(filter->texture(), first);
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 1) << "a clean filter does not run again";

    // A dirty-marking setter recomputes.
    filter->setFactor(2);
    EXPECT_EQ(test::textureFloats(filter->texture())[11], 22.0f);
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 2);

    // A new provider leaves `dirty` alone but is noticed through its generation.
    filter->setProvider(plane(4, 3, 100));
    EXPECT_FALSE(filter->dirty());
    // The factor of 2 is still set: (100 + 11) × 2 = 222.
    EXPECT_EQ(test::textureFloats(filter->texture())[11], 222.0f);
    EXPECT_EQ(filter->texture(), first) << "same size: the same output texture";
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 3);
}

TEST_F(TextureFilterTest, AChangeAtTheStartOfAChainReachesItsEnd) {
    // plane → ×1 → ×1 → ×1; only the first filter is changed, the last one is read.
    auto input = plane(4, 3);
    // Each filter takes the one before it as its provider, so reading the last pulls the whole
    // chain.
    std::vector<std::shared_ptr<NLCScaleTextureFilter>> chain;
    NLCTextureProviderPtr previous = input;
    for (int i = 0; i < 3; ++i) {
        chain.push_back(NLCScaleTextureFilter::initWithContext(context));
        ASSERT_TRUE(chain.back());
        chain.back()->setProvider(previous);
        previous = chain.back();
    }
    EXPECT_EQ(test::textureFloats(chain[2]->texture())[11], 11.0f);
    const std::uint64_t generation = chain[2]->generation();
    int runs = test::g_scaleRuns.load();
    chain[2]->texture();
    EXPECT_EQ(test::g_scaleRuns.load(), runs) << "an unchanged chain runs nothing";
    EXPECT_EQ(chain[2]->generation(), generation);

    chain[0]->setFactor(3);
    // The change does not push a dirty flag downstream. The last filter still notices it, because
    // pulling its provider gives that provider a new generation.
    EXPECT_FALSE(chain[2]->dirty());
    EXPECT_EQ(test::textureFloats(chain[2]->texture())[11], 33.0f);
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 3) << "each filter once";
    EXPECT_NE(chain[2]->generation(), generation);

    // A new texture at the start of the chain reaches the end too, and a change in the middle
    // recomputes only from there.
    std::static_pointer_cast<NLCPixelBufferTextureProvider>(input)->setTexture(
        std::static_pointer_cast<NLCPixelBufferTextureProvider>(plane(4, 3, 1))->texture());
    // The new plane starts at 1, so its last pixel is 12, and the first filter's factor of 3 makes
    // it 36.
    EXPECT_EQ(test::textureFloats(chain[2]->texture())[11], 36.0f);
    runs = test::g_scaleRuns.load();
    chain[1]->setFactor(2);
    EXPECT_EQ(test::textureFloats(chain[2]->texture())[11], 72.0f);
    // Only the middle and last filters run; the first one's output is reused, and 36 × 2 = 72.
    EXPECT_EQ(test::g_scaleRuns.load(), runs + 2);
}

TEST_F(TextureFilterTest, ANewSizeReplacesAndEmptiesTheOutput) {
    auto filter = NLCScaleTextureFilter::initWithContext(context);
    filter->setProvider(plane(4, 3));
    auto first = filter->texture();
    EXPECT_EQ(first->label(), "NLCScaleTextureFilter.texture");

    // Upstream changes size: the next pull makes a new output.
    filter->setProvider(plane(6, 5));
    auto second = filter->texture();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->width(), 6u);
    EXPECT_EQ(second->height(), 5u);
    // The old output is emptied although the test still holds a pointer to it. Code that keeps a
    // filter's texture over a change of size is left with no pixels.
    EXPECT_EQ(first->purgeableState(), device::PurgeableState::Empty);
    EXPECT_FALSE(first->hasStorage());
}

TEST_F(TextureFilterTest, ReadBackFollowsSynchronizeResource) {
    auto filter = NLCScaleTextureFilter::initWithContext(context);
    filter->setProvider(plane(5, 3));
    auto data = filter->newData();
    ASSERT_TRUE(data);
    // Five floats of 4 bytes in three rows make 60 bytes with no padding, so the stride below is
    // 20.
    EXPECT_EQ(data->size(), 5 * 4 * 3) << "tight rows";
    const std::uint64_t stride = data->size() / 3;
    EXPECT_GE(stride, 4u * 5);
    // Row 2, column 4 of a width of 5 is pixel 2 × 5 + 4 = 14.
    EXPECT_EQ(reinterpret_cast<const float*>(data->constData() + 2 * stride)[4], 14.0f);
    auto shared = filter->newSharedData();
    ASSERT_TRUE(shared);
    EXPECT_EQ(std::memcmp((*shared)->data(), data->constData(), data->size()), 0);

    auto hidden = NLCScaleTextureFilter::initWithContext(context);
    // Set before the first pass, so that the output is created in private storage. The CPU cannot
    // read that, and both read-back calls have to fail instead of returning bytes.
    hidden->setSynchronizeResource(false);
    hidden->setProvider(plane(5, 3));
    EXPECT_EQ(hidden->texture()->storageMode(), device::StorageMode::Private);
    devlog::ScopedCapture capture;
    EXPECT_FALSE(hidden->newData());
    EXPECT_FALSE(hidden->newSharedData());

    EXPECT_EQ(NLCAbstractTextureProvider::bytesPerPixel(filter->texture()), 4u);
    EXPECT_EQ(NLCAbstractTextureProvider::bytesPerPixel(nullptr), 0u);
}

TEST_F(TextureFilterTest, AMissingKernelGivesNoFilterAndTheLogLine) {
    devlog::ScopedCapture capture;
    // make takes the kernel name from the caller, which lets this test name one that does not
    // exist and a later one run the class with a kernel of its own.
    EXPECT_FALSE(NLCTextureFilter::make<NLCScaleTextureFilter>(context, QStringLiteral("no_such_kernel")));
    EXPECT_TRUE(
        capture.contains("Error occurred when building compute pipeline for function no_such_kernel"));
    EXPECT_FALSE(NLCTextureFilter::initWithFunctionName("no_such_kernel_either", context));
}

TEST_F(TextureFilterTest, AFailedPassSetsTheErrorLogsAndLeavesNoPlausibleOutput) {
    auto filter = NLCScaleTextureFilter::initWithContext(context);
    filter->setProvider(plane(4, 3));
    // A good pass first fills the output with plausible values. Without it, the pattern check
    // below could not tell an overwritten output from one never written.
    ASSERT_TRUE(filter->texture());
    ASSERT_FALSE(filter->error());

    // The count of 1 fails a single buffer with this label; the pass at the end of the test
    // succeeds without clearing anything.
    device::CommandBuffer::failBuffers("NLCScaleTextureFilter", 1,
                                        Error::nightloom(Error::adjustmentError, "Device lost"));
    filter->setFactor(3);
    auto output = filter->texture();
    ASSERT_TRUE(filter->error());
    EXPECT_EQ(filter->error()->localizedDescription(), "Device lost");
    // A failed pass clears dirty as well, so the filter does not ask for a retry by itself. That
    // is why the test sets the flag before the next pass.
    EXPECT_FALSE(filter->dirty());
    ASSERT_TRUE(output);
    for (float v : test::textureFloats(output))
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0xF0F0F0F0u) << "a failed pass leaves the no-data pattern";
    EXPECT_TRUE(test::computeErrorLines().contains("Device lost (NLCScaleTextureFilter)"));

    // The next pass clears the error.
    filter->setDirty(true);
    // The factor set before the failure has been kept: 11 × 3 = 33.
    EXPECT_EQ(test::textureFloats(filter->texture())[11], 33.0f);
    EXPECT_FALSE(filter->error());
}

TEST_F(TextureFilterTest, PassFailuresGoToTheSinkOfTheirContext) {
    QStringList reported;
    // The sink writes to a local list by reference. reported is declared before the context, so it
    // outlives it.
    auto own = NLCContext::initWithDevice(nullptr, [&](const Error& error, const char* className) {
        reported << QStringLiteral("%1 (%2)").arg(error.localizedDescription(), QLatin1String(className));
    });
    auto filter = NLCScaleTextureFilter::initWithContext(own);
    filter->setProvider(plane(4, 3));
    const auto before = test::computeErrorLines().size();
    device::CommandBuffer::failBuffers("NLCScaleTextureFilter", 1,
                                       Error::nightloom(Error::adjustmentError, "Device lost"));
    filter->texture();
    EXPECT_EQ(reported, QStringList{"Device lost (NLCScaleTextureFilter)"});
    EXPECT_EQ(test::computeErrorLines().size(), before) << "not on the shared console";
}

// Passes of a context with its own queue do not wait behind a pass that holds the queue of the
// context it came from, and their failures go to that context's sink.
TEST_F(TextureFilterTest, AContextWithItsOwnQueueRunsBesideABusyOne) {
    QStringList reported;
    // The sink may be called from another thread than the test's, so the list is locked both where
    // it is written and where it is read.
    std::mutex reportedMutex;
    auto first = NLCContext::initWithDevice(nullptr, [&](const Error& error, const char* className) {
        std::lock_guard lock(reportedMutex);
        reported << QStringLiteral("%1 (%2)").arg(error.localizedDescription(), QLatin1String(className));
    });
    auto own = first->newContextWithOwnQueue();
    EXPECT_EQ(own->device(), first->device());
    EXPECT_NE(own->commandQueue(), first->commandQueue());

    std::promise<void> release;
    // The kernel function may be called for more than one band. Every call waits on the same
    // shared state, and one set_value lets them all go.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    // This kernel blocks until released, which keeps the first context's queue occupied. It refers
    // to started and released, both locals of this test, so it must not run once the test has
    // ended.
    device::KernelRegistry::add("test_wait", [&](const device::Arguments&) -> Expected<device::BandFunction> {
        return device::BandFunction([&](const device::Band&) {
            started = true;
            released.wait();
        });
    });
    NLCScaleTextureFilter::initWithContext(first); // registers "test_scale"
    auto waiting = NLCTextureFilter::make<NLCScaleTextureFilter>(first, QStringLiteral("test_wait"));
    ASSERT_TRUE(waiting);
    waiting->setProvider(plane(4, 3));
    std::thread holder([&] { waiting->texture(); });
    // Waits until the kernel is really running; before that the queue might still be free and the
    // test would prove nothing.
    while (!started)
        std::this_thread::yield();

    auto beside = NLCScaleTextureFilter::initWithContext(own);
    beside->setProvider(plane(4, 3));
    beside->setFactor(2);
    // Run on a second thread so that a pass stuck behind the other queue shows as a timeout after
    // 20 seconds and not as a hang.
    auto done = std::async(std::launch::async, [&] { return test::textureFloats(beside->texture()); });
    const bool ran = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The kernel is released and the holder joined before ran is asserted. A failed assertion
    // returns at once, and destroying a thread that is still joinable ends the process.
    release.set_value();
    holder.join();
    ASSERT_TRUE(ran) << "the pass waited behind the other queue";
    EXPECT_EQ(done.get()[11], 22.0f);

    // Injected only after the holder has finished. The waiting filter is of the same class, so an
    // earlier injection could have hit its pass.
    device::CommandBuffer::failBuffers("NLCScaleTextureFilter", 1,
                                       Error::nightloom(Error::adjustmentError, "Device lost"));
    beside->setFactor(3);
    beside->texture();
    std::lock_guard lock(reportedMutex);
    // The failure arose in the derived context but lands in the sink given to the first one.
    EXPECT_EQ(reported, QStringList{"Device lost (NLCScaleTextureFilter)"});
    device::KernelRegistry::remove("test_wait");
}

TEST_F(TextureFilterTest, AFilterWithoutInputFailsCleanly) {
    auto filter = NLCScaleTextureFilter::initWithContext(context);
    // With no provider there is nothing to size an output from, so the result is null with an
    // error set, and the filter does not stay dirty.
    EXPECT_FALSE(filter->texture());
    EXPECT_TRUE(filter->error());
    EXPECT_FALSE(filter->dirty());
}

TEST_F(TextureFilterTest, ResultsAreBitIdenticalOnBothDevices) {
    const std::uint64_t w = 613, h = 419;
    std::vector<float> values(w * h);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::sin(float(i) * 0.37f) * 1e4f;
    std::vector<std::vector<float>> results;
    for (const auto& device : NLCContext::devices()) {
        auto c = NLCContext::initWithDevice(device);
        auto filter = NLCScaleTextureFilter::initWithContext(c);
        // A third has no exact binary form, so nearly every product is rounded, and any difference
        // in rounding between the devices would show.
        filter->setFactor(1.0f / 3.0f);
        filter->setProvider(
            std::make_shared<NLCPixelBufferTextureProvider>(c, *test::bufferWith(w, h, values)));
        results.push_back(test::textureFloats(filter->texture()));
    }
    // A byte comparison is stricter than comparing floats, since it also tells -0 from 0. The
    // first two devices in the list are compared.
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

} // namespace
} // namespace nl
