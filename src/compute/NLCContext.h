#pragma once

// NLCContext: the program's one meeting point with the compute device. It chooses the device,
// holds the default kernel library and owns the one command queue through which every pass of
// the program runs. Every provider, filter and consumer is given a context and takes device,
// library and queue from it; the render pipeline, canvas, measuring tools and star finder reach
// the process-wide one through sharedContext().
//
// The device is the CPU (platform/device/Device.h): "CPU" on all performance cores, or
// "CPU (one thread)". The user's choice is the user default "ComputeDeviceRegistryID" (an
// unsigned 64-bit registry identifier, no registered default); it applies to contexts made
// afterwards, so in practice from the next launch.
//
// Failed passes are reported to the context's failure sink, given when the context is made; the
// default writes "<description> (<class>)" in category "compute" to the shared console. Tests and
// tools hand in their own sink.
//
// The shared context is made once, under a once-only guard, and lives until the process ends;
// it also lets the texture memory pool go when memory runs short. Its getters are immutable and
// safe on any thread; the queue is shared by every thread that runs passes (newContextWithOwnQueue
// gives one of its own).

#include "platform/device/CommandBuffer.h"
#include "platform/device/Device.h"

#include <functional>
#include <memory>
#include <vector>

namespace nl {

class Error;

// Where a context reports a failed pass: the error and the class name of the object whose pass
// failed. Called on the thread that ran the pass.
using NLCFailureSink = std::function<void(const Error& error, const char* className)>;

// The default sink: "<description> (<class>)" in category "compute" on the shared console.
void logPassFailure(const Error& error, const char* className);

class NLCContext {
    struct Token {};

public:
    // The process-wide context, made on first use with initWithDevice(nullptr).
    static std::shared_ptr<NLCContext> sharedContext();
    // Every compute device, in the platform's order.
    static std::vector<device::DevicePtr> devices();
    // The device whose registry identifier "ComputeDeviceRegistryID" holds, else the system
    // default device. Writes one line per device found to the developer log.
    static device::DevicePtr preferredDevice();
    // Stores the device's registry identifier under "ComputeDeviceRegistryID".
    static void setPreferredDevice(const device::DevicePtr& device);
    // A context on the device, or on preferredDevice() for null, reporting failed passes to
    // `failures` (logPassFailure when empty). Registers the compute library's kernels and writes
    // the "system" console line naming the device.
    static std::shared_ptr<NLCContext> initWithDevice(device::DevicePtr device = nullptr,
                                                      NLCFailureSink failures = {});

    NLCContext(Token, device::DevicePtr device, NLCFailureSink failures);

    // A context on the same device, library and failure sink with a command queue of its own:
    // for work that runs beside other users of this context (one preview writer each, for
    // example) and should not wait in line behind their passes. Writes no console line.
    std::shared_ptr<NLCContext> newContextWithOwnQueue() const;

    // Hands a failed pass to the context's sink.
    void reportPassFailure(const Error& error, const char* className) const;

    const device::DevicePtr& device() const { return m_device; }
    const device::LibraryPtr& library() const { return m_library; }
    const device::CommandQueuePtr& commandQueue() const { return m_commandQueue; }

private:
    device::DevicePtr m_device;
    device::LibraryPtr m_library;
    device::CommandQueuePtr m_commandQueue;
    NLCFailureSink m_failures;
};

} // namespace nl
