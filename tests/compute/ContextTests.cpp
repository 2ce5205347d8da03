/*
 * Checks which device a compute context ends up on and what the shared context does when that
 * choice changes. The preference is a registry ID kept in the user defaults; it is looked up among
 * the present devices, with the system default as the fallback. A context made without an explicit
 * device follows it, while the shared context keeps the device it already has.
 */
#include "ComputeTestSupport.h"
#include "foundation/system/SystemFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <thread>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::Device;

TEST(NLCContextTest, ChoosesTheStoredDeviceOrFallsBackToTheSystemDefault) {
    ScopedStandardUserDefaults defaults;
    const auto all = NLCContext::devices();
    // The cases index all[1], so a shorter list has to stop the test here.
    ASSERT_EQ(all.size(), 2u);
    struct Case {
        const char* name;
        QVariant stored;
        device::DevicePtr expected;
    };
    const std::vector<Case> cases{
        {"nothing stored", QVariant(), Device::systemDefaultDevice()},
        {"the second device", QVariant::fromValue<qulonglong>(Device::kOneThreadRegistryID), all[1]},
        {"a device not present", QVariant::fromValue<qulonglong>(0x1234), Device::systemDefaultDevice()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one defaults object, so each overwrites the last value; the invalid
        // QVariant of the first must count as no preference.
        defaults.defaults()->setObject(c.stored, "ComputeDeviceRegistryID");
        EXPECT_EQ(NLCContext::preferredDevice(), c.expected);
        EXPECT_EQ(NLCContext::initWithDevice()->device(), c.expected);
    }
}

TEST(NLCContextTest, SettingThePreferredDeviceStoresItsIdentifierButKeepsTheSharedDevice) {
    ScopedStandardUserDefaults defaults;
    // Fetched before the preference changes, so that the shared context already has its device and
    // the comparison below means something.
    const auto shared = NLCContext::sharedContext();
    const auto before = shared->device();
    NLCContext::setPreferredDevice(NLCContext::devices()[1]);
    EXPECT_EQ(defaults.defaults()->objectForKey("ComputeDeviceRegistryID").toULongLong(),
              Device::kOneThreadRegistryID);
    EXPECT_EQ(NLCContext::sharedContext()->device(), before);
    EXPECT_EQ(NLCContext::preferredDevice(), NLCContext::devices()[1]);
}

TEST(NLCContextTest, RacingThreadsGetOneSharedContext) {
    std::vector<std::shared_ptr<NLCContext>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed; i is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = NLCContext::sharedContext(); });
    for (auto& t : threads)
        t.join();
    for (const auto& c : seen)
        EXPECT_EQ(c, seen[0]);
    ASSERT_TRUE(seen[0]->library());
    ASSERT_TRUE(seen[0]->commandQueue());
    EXPECT_EQ(seen[0]->commandQueue()->device(), seen[0]->device());
    // The compute library's kernels are there once a context exists.
    EXPECT_TRUE(seen[0]->library()->newFunction("combineRGB"));
}

TEST(NLCContextTest, NamesTheChosenDeviceOnTheConsole) {
    auto context = NLCContext::initWithDevice(Device::devices()[1]);
    // Read straight after the context is built, since the checks below expect its message to be
    // the newest line.
    const auto lines = NLFConsole::sharedConsole()->lines();
    ASSERT_FALSE(lines.empty());
    // The core count is asked of the running machine, so the expected text holds on any host.
    const QString expected =
        QStringLiteral("Metal compute device “CPU (one thread)” selected; %1 CPU performance "
                       "cores detected")
            .arg(PhysicalCPUCount());
    EXPECT_EQ(lines.back().ns, "system");
    EXPECT_EQ(lines.back().s, expected);
    EXPECT_EQ(lines.back().level, 0);
}

} // namespace
} // namespace nl
