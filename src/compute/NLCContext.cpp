/*
 * Chooses a compute device and builds contexts that bundle it with a kernel library, a command
 * queue and a failure sink. sharedContext() goes through initWithDevice(), which asks
 * preferredDevice() when given no device, registers the kernels and constructs the context.
 * newContextWithOwnQueue() skips the choice and the registration and reuses device and sink.
 * Failed passes are handed on through reportPassFailure().
 */
#include "compute/NLCContext.h"

#include "compute/ComputeKernels.h"
#include "foundation/system/MemoryPressureSource.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/SystemFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Error.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"

namespace nl {

namespace {

const QString kDeviceKey = QStringLiteral("ComputeDeviceRegistryID");

QString hex(std::uint64_t value) {
    return QString::number(value, 16);
}

} // namespace

std::shared_ptr<NLCContext> NLCContext::sharedContext() {
    static dispatch::OnceFlag flag;
    static std::shared_ptr<NLCContext> shared;
    // Static so that the pressure source outlives the call that makes it.
    static std::unique_ptr<MemoryPressureSource> pressure;
    dispatch::once(flag, [] {
        shared = initWithDevice(nullptr);
        // Recycled texture memory is the first thing to give back when memory runs short.
        pressure = std::make_unique<MemoryPressureSource>(dispatch::Queue::global(dispatch::QoS::Utility),
                                                          [](MemoryPressure level) {
                                                              // Any level other than normal purges the pool.
                                                              if (level != MemoryPressureNormal)
                                                                  device::StoragePool::shared().purge();
                                                          });
    });
    return shared;
}

std::vector<device::DevicePtr> NLCContext::devices() {
    return device::Device::devices();
}

device::DevicePtr NLCContext::preferredDevice() {
    const auto all = devices();
    for (const auto& device : all)
        devlog::debug(
            devlog::Subsystem::Default, "",
            QStringLiteral("Found compute device “%1” (%2)").arg(device->name(), hex(device->registryID())));
    const QVariant stored = UserDefaults::standard()->objectForKey(kDeviceKey);
    if (stored.isValid()) {
        // A stored value that is no number converts to 0. An identifier that matches no present
        // device falls through to the system default, and the stored choice is kept.
        const std::uint64_t id = stored.toULongLong();
        for (const auto& device : all)
            if (device->registryID() == id)
                return device;
    }
    return device::Device::systemDefaultDevice();
}

void NLCContext::setPreferredDevice(const device::DevicePtr& device) {
    // Null leaves the stored choice as it was; it does not clear it.
    if (!device)
        return;
    UserDefaults::standard()->setObject(QVariant::fromValue<qulonglong>(device->registryID()), kDeviceKey);
}

void logPassFailure(const Error& error, const char* className) {
    NLFConsole::sharedConsole()->error(QStringLiteral("compute"), QStringLiteral("%@ (%@)"),
                                       error.localizedDescription(), QString::fromLatin1(className));
}

std::shared_ptr<NLCContext> NLCContext::initWithDevice(device::DevicePtr device, NLCFailureSink failures) {
    // Settled before the log lines below, which dereference the device.
    if (!device)
        device = preferredDevice();
    // The CPU devices always exist, so the platform's "no compute device" stop cannot happen.
    devlog::debug(
        devlog::Subsystem::Default, "",
        QStringLiteral("Using compute device “%1” (%2)").arg(device->name(), hex(device->registryID())));
    NLFConsole::sharedConsole()->log(
        QStringLiteral("system"),
        QStringLiteral("Metal compute device “%@” selected; %lld CPU performance "
                       "cores detected"),
        device->name(), static_cast<qint64>(PhysicalCPUCount()));
    // Done before the context is built, because its constructor asks the device for the default
    // library.
    registerComputeKernels();
    return std::make_shared<NLCContext>(Token{}, std::move(device), std::move(failures));
}

// The parameter is moved from first, so library and queue are made from m_device. That works
// because m_device is declared before them in the class: members are initialised in declaration
// order, whatever this list says. The device must not be null.
NLCContext::NLCContext(Token, device::DevicePtr device, NLCFailureSink failures)
    : m_device(std::move(device)), m_library(m_device->newDefaultLibrary()),
      m_commandQueue(m_device->newCommandQueue()), m_failures(std::move(failures)) {
    m_commandQueue->setLabel(QStringLiteral("NLCContext"));
}

std::shared_ptr<NLCContext> NLCContext::newContextWithOwnQueue() const {
    // Runs the constructor again, which makes a fresh queue on the same device; the sink is
    // copied.
    return std::make_shared<NLCContext>(Token{}, m_device, m_failures);
}

void NLCContext::reportPassFailure(const Error& error, const char* className) const {
    if (m_failures)
        m_failures(error, className);
    else
        logPassFailure(error, className);
}

} // namespace nl
