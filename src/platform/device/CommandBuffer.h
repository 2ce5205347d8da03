#pragma once

// Command buffers and the command queue of the CPU compute device.
//
// A pass is encoded into a command buffer (compute dispatches and blits), committed to the
// queue and waited for:
//
//     auto buffer = queue->commandBuffer();
//     buffer->setLabel("NLCInvertTextureFilter");
//     auto& encoder = buffer->computeCommandEncoder();
//     encoder.setComputePipelineState(pipeline);
//     encoder.setTexture(input, 0);
//     encoder.setTexture(output, 1);
//     encoder.setBytes(&arguments, sizeof arguments, 0);
//     encoder.dispatchThreads({w, h, 1}, {32, 32, 1});
//     encoder.endEncoding();
//     buffer->commit();
//     buffer->waitUntilCompleted();
//     if (buffer->status() == CommandBufferStatus::Error) ... buffer->error() ...
//
// The queue runs committed buffers one at a time in commit order; each dispatch runs on all of
// the device's threads at once (Kernel.h), as a GPU runs one pass over all its cores. Encoding
// touches no queue state, so encoding may itself run other passes (pull an upstream filter);
// the queue is taken only at commit. The committing thread runs the queue itself when it is
// idle (no thread hand-over for a lone pass); otherwise its buffer waits in line. A thread that
// ran the queue stops once its own buffer is done; the buffers left are run by the first thread
// that waits for one of them, up to its own, or else by a pool worker. So a wait never depends
// on a free pool worker: waiters block inside a dispatch::BlockingScope only while another
// thread runs the queue.
//
// A buffer ends Completed, or Error with an Error: a kernel that cannot bind its arguments, a
// dispatch without pipeline or with more than 1024 threads per group, or a failure injected by
// a test (failBuffers). The commands after a failed one do not run.
//
// A command buffer and its encoders belong to the thread that encodes it until commit; status,
// error and waiting may then be used from any thread. The queue is thread-safe.

#include "platform/Error.h"
#include "platform/device/Buffer.h"
#include "platform/device/ComputeTypes.h"
#include "platform/device/Kernel.h"
#include "platform/device/Library.h"
#include "platform/device/Texture.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>

namespace nl::device {

class CommandBuffer;
class CommandQueue;
class Device;

enum class CommandBufferStatus : std::uint64_t {
    NotEnqueued = 0,
    Enqueued = 1,
    Committed = 2,
    Scheduled = 3,
    Completed = 4,
    Error = 5,
};

class ComputeCommandEncoder {
public:
    void setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline);
    void setTexture(std::shared_ptr<Texture> texture, std::size_t index);
    // Copies `length` bytes as the inline argument block of the index (index 0 by convention).
    void setBytes(const void* bytes, std::size_t length, std::size_t index);
    void setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index);
    void setThreadgroupMemoryLength(std::size_t length, std::size_t index);
    // One thread per grid point; groups at the edges are cut to the grid.
    void dispatchThreads(Size3 grid, Size3 threadsPerThreadgroup);
    // Whole groups: grid = groups × threads per group.
    void dispatchThreadgroups(Size3 threadgroups, Size3 threadsPerThreadgroup);
    void endEncoding();

    // What a dispatch captures of the encoder's bindings.
    struct State {
        std::shared_ptr<ComputePipelineState> pipeline;
        std::array<std::shared_ptr<Texture>, kMaxTextureBindings> textures;
        std::array<std::shared_ptr<Buffer>, kMaxBufferBindings> buffers;
        std::array<std::size_t, kMaxBufferBindings> offsets{};
        // Inline argument blocks, one after another; (offset, length) per buffer index.
        std::vector<std::byte> inlineBytes;
        std::array<std::pair<std::uint32_t, std::uint32_t>, kMaxBufferBindings> inlineRanges{};
        std::array<std::size_t, kMaxThreadgroupMemoryBindings> threadgroupMemory{};
    };

private:
    friend class CommandBuffer;
    CommandBuffer* m_buffer = nullptr;
    State m_state;
    bool m_encoding = false;
};

class BlitCommandEncoder {
public:
    // Makes the device's writes visible to CPU reads. Memory is shared on this device, so it
    // only orders: it runs after the commands before it.
    void synchronizeResource(std::shared_ptr<Texture> texture);
    void synchronizeResource(std::shared_ptr<Buffer> buffer);
    void fillBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t length,
                    std::uint8_t value);
    // Copies a whole texture into another of the same format and size.
    void copyFromTexture(std::shared_ptr<Texture> source, std::shared_ptr<Texture> destination);
    void endEncoding();

private:
    friend class CommandBuffer;
    CommandBuffer* m_buffer = nullptr;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
    struct Token {};

public:
    using Command = std::function<Expected<void>(std::size_t width)>;
    using CompletedHandler = std::function<void(CommandBuffer&)>;

    CommandBuffer(Token, std::shared_ptr<CommandQueue> queue);
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    QString label() const;
    void setLabel(const QString& label);
    CommandBufferStatus status() const;
    // The failure of a buffer whose status is Error.
    std::optional<Error> error() const;

    // The encoders of this buffer; one at a time, each ended before the next is asked for.
    ComputeCommandEncoder& computeCommandEncoder();
    BlitCommandEncoder& blitCommandEncoder();

    // Called on the thread that ran the buffer, after its status is final, before waiters wake.
    void addCompletedHandler(CompletedHandler handler);
    // Hands the buffer to its queue. A second commit is ignored.
    void commit();
    // Returns once the buffer has run (at once for a buffer never committed).
    void waitUntilCompleted();

    // Test hook: the next `count` buffers labelled `label` fail with `error` when they run,
    // without running their commands. clearInjectedFailures() forgets every pending failure.
    static void failBuffers(const QString& label, std::uint64_t count, const Error& error);
    static void clearInjectedFailures();

private:
    friend class ComputeCommandEncoder;
    friend class BlitCommandEncoder;
    friend class CommandQueue;

    void encode(Command command) { m_commands.push_back(std::move(command)); }
    void run(std::size_t width);
    bool isFinished() const;

    std::shared_ptr<CommandQueue> m_queue;
    std::vector<Command> m_commands;
    std::vector<CompletedHandler> m_handlers;
    ComputeCommandEncoder m_compute;
    BlitCommandEncoder m_blit;
    mutable std::mutex m_mutex;
    QString m_label;
    CommandBufferStatus m_status = CommandBufferStatus::NotEnqueued;
    std::optional<Error> m_error;
    bool m_finished = false;
};

using CommandBufferPtr = std::shared_ptr<CommandBuffer>;

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
    struct Token {};

public:
    CommandQueue(Token, std::shared_ptr<Device> device);
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    static std::shared_ptr<CommandQueue> make(std::shared_ptr<Device> device);

    const std::shared_ptr<Device>& device() const { return m_device; }
    QString label() const;
    void setLabel(const QString& label);
    std::shared_ptr<CommandBuffer> commandBuffer();

private:
    friend class CommandBuffer;
    void commit(std::shared_ptr<CommandBuffer> buffer);
    // Runs queued buffers in order until `own` has run (or, for null, until the queue is empty);
    // the caller holds the right to run the queue and gives it up or hands it on.
    void drain(const CommandBuffer* own);
    // Returns once the committed buffer has run, running the queue itself whenever nobody does.
    void waitFor(const CommandBuffer* buffer);
    bool isPendingLocked(const CommandBuffer* buffer) const;

    std::shared_ptr<Device> m_device;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed; // a buffer ran, or the queue has no runner
    std::deque<std::shared_ptr<CommandBuffer>> m_pending;
    bool m_running = false;
    QString m_label;
};

using CommandQueuePtr = std::shared_ptr<CommandQueue>;

} // namespace nl::device
