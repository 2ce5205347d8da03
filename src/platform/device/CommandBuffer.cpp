#include "platform/device/CommandBuffer.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/Device.h"
#include "platform/device/RowCopy.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace nl::device {

namespace {

// The queue this thread is running, so that a buffer committed from a completed handler runs
// at once instead of waiting behind the thread that would run it.
thread_local const CommandQueue* tl_runningQueue = nullptr;

struct InjectedFailure {
    std::uint64_t count = 0;
    Error error;
};

struct FailureTable {
    std::mutex mutex;
    std::map<QString, InjectedFailure> failures;
};

FailureTable& failureTable() {
    static FailureTable* table = new FailureTable();
    return *table;
}

std::optional<Error> takeInjectedFailure(const QString& label) {
    auto& table = failureTable();
    std::lock_guard lock(table.mutex);
    if (table.failures.empty())
        return std::nullopt;
    const auto it = table.failures.find(label);
    if (it == table.failures.end() || it->second.count == 0)
        return std::nullopt;
    Error error = it->second.error;
    if (--it->second.count == 0)
        table.failures.erase(it);
    return error;
}

Error encoderError(const QString& reason) {
    return Error::nightloom(Error::adjustmentError, QStringLiteral("Compute command: %1").arg(reason));
}

std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

// Runs one dispatch: binds once, then the bands.
Expected<void> runDispatch(const ComputeCommandEncoder::State& state, Size3 grid, Size3 group,
                           std::size_t width) {
    if (!state.pipeline || !state.pipeline->function())
        return fail(encoderError(QStringLiteral("no compute pipeline set")));
    const QString& name = state.pipeline->function()->name();
    if (group.width == 0 || group.height == 0 || group.depth == 0 ||
        group.count() > ComputePipelineState::kMaxTotalThreadsPerThreadgroup)
        return fail(encoderError(QStringLiteral("%1 threads per group for %2").arg(group.count()).arg(name)));
    if (grid.depth != 1 || group.depth != 1)
        return fail(encoderError(QStringLiteral("three-dimensional grid for %1").arg(name)));
    if (grid.width == 0 || grid.height == 0)
        return {};

    Arguments arguments;
    arguments.grid = grid;
    arguments.threadsPerThreadgroup = group;
    arguments.threadgroups = {divideRoundingUp(grid.width, group.width),
                              divideRoundingUp(grid.height, group.height), 1};
    for (std::size_t i = 0; i < kMaxTextureBindings; ++i)
        arguments.m_textures[i] = state.textures[i].get();
    for (std::size_t i = 0; i < kMaxBufferBindings; ++i) {
        if (state.buffers[i]) {
            auto* base = static_cast<std::byte*>(state.buffers[i]->contents());
            const std::size_t length = state.buffers[i]->length();
            if (base && state.offsets[i] <= length) {
                arguments.m_bytes[i] =
                    std::span<std::byte>(base + state.offsets[i], length - state.offsets[i]);
                arguments.m_writable[i] = true;
            }
        } else if (const auto [offset, length] = state.inlineRanges[i]; length > 0) {
            auto* blob = const_cast<std::byte*>(state.inlineBytes.data());
            arguments.m_bytes[i] = std::span<std::byte>(blob + offset, length);
        }
    }
    arguments.m_threadgroupMemory = state.threadgroupMemory;

    auto bound = state.pipeline->function()->kernel()(arguments);
    if (!bound)
        return fail(bound.error());
    const BandFunction& fn = *bound;
    if (!fn)
        return fail(encoderError(QStringLiteral("kernel %1 gave no work").arg(name)));

    Band whole;
    whole.grid = grid;
    whole.threadsPerThreadgroup = group;
    whole.threadgroups = arguments.threadgroups;
    const std::uint64_t gx = arguments.threadgroups.width;
    const std::uint64_t gy = arguments.threadgroups.height;

    std::size_t scratchBytes = 0;
    for (std::size_t length : state.threadgroupMemory)
        scratchBytes += (length + 63) / 64 * 64;

    auto runBand = [&](Band band) {
        std::vector<std::byte> scratch(scratchBytes);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < kMaxThreadgroupMemoryBindings; ++i) {
            const std::size_t length = state.threadgroupMemory[i];
            if (length == 0)
                continue;
            band.m_scratch[i] = std::span<std::byte>(scratch.data() + offset, length);
            offset += (length + 63) / 64 * 64;
        }
        fn(band);
    };

    // Four bands per thread even out bands of unequal cost; whole rows of groups when there are
    // enough of them, otherwise each row of groups cut along x.
    const std::uint64_t groups = gx * gy;
    const std::uint64_t target = width <= 1 ? 1 : std::min<std::uint64_t>(groups, std::uint64_t(width) * 4);
    if (target <= 1) {
        Band band = whole;
        band.groupX1 = gx;
        band.groupY1 = gy;
        runBand(band);
        return {};
    }
    if (gy >= target) {
        const std::uint64_t rowsPerBand = divideRoundingUp(gy, target);
        const std::uint64_t bands = divideRoundingUp(gy, rowsPerBand);
        dispatch::concurrentPerform(
            bands,
            [&](std::size_t k) {
                Band band = whole;
                band.groupX1 = gx;
                band.groupY0 = k * rowsPerBand;
                band.groupY1 = std::min(gy, band.groupY0 + rowsPerBand);
                runBand(band);
            },
            width);
        return {};
    }
    const std::uint64_t piecesPerRow = divideRoundingUp(target, gy);
    const std::uint64_t groupsPerPiece = divideRoundingUp(gx, piecesPerRow);
    const std::uint64_t pieces = divideRoundingUp(gx, groupsPerPiece);
    dispatch::concurrentPerform(
        pieces * gy,
        [&](std::size_t k) {
            Band band = whole;
            band.groupY0 = k / pieces;
            band.groupY1 = band.groupY0 + 1;
            band.groupX0 = (k % pieces) * groupsPerPiece;
            band.groupX1 = std::min(gx, band.groupX0 + groupsPerPiece);
            runBand(band);
        },
        width);
    return {};
}

} // namespace

// --- ComputeCommandEncoder

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline) {
    m_state.pipeline = std::move(pipeline);
}

void ComputeCommandEncoder::setTexture(std::shared_ptr<Texture> texture, std::size_t index) {
    if (index < kMaxTextureBindings)
        m_state.textures[index] = std::move(texture);
}

void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, std::size_t index) {
    if (index >= kMaxBufferBindings)
        return;
    m_state.buffers[index].reset();
    const std::size_t offset = m_state.inlineBytes.size();
    m_state.inlineRanges[index] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
    if (length > 0) {
        m_state.inlineBytes.resize(offset + length);
        std::memcpy(m_state.inlineBytes.data() + offset, bytes, length);
    }
}

void ComputeCommandEncoder::setBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index) {
    if (index >= kMaxBufferBindings)
        return;
    m_state.inlineRanges[index] = {0, 0};
    m_state.buffers[index] = std::move(buffer);
    m_state.offsets[index] = offset;
}

void ComputeCommandEncoder::setThreadgroupMemoryLength(std::size_t length, std::size_t index) {
    if (index < kMaxThreadgroupMemoryBindings)
        m_state.threadgroupMemory[index] = length;
}

void ComputeCommandEncoder::dispatchThreads(Size3 grid, Size3 threadsPerThreadgroup) {
    m_buffer->encode([state = m_state, grid, threadsPerThreadgroup](std::size_t width) {
        return runDispatch(state, grid, threadsPerThreadgroup, width);
    });
}

void ComputeCommandEncoder::dispatchThreadgroups(Size3 threadgroups, Size3 threadsPerThreadgroup) {
    dispatchThreads({threadgroups.width * threadsPerThreadgroup.width,
                     threadgroups.height * threadsPerThreadgroup.height,
                     threadgroups.depth * threadsPerThreadgroup.depth},
                    threadsPerThreadgroup);
}

void ComputeCommandEncoder::endEncoding() {
    m_encoding = false;
    // The dispatches hold their own copies of the bindings; the encoder lets go of its textures
    // and buffers now, so that none outlives its pass through a command buffer still referenced
    // (by the thread that ran it, for instance).
    m_state = State();
}

// --- BlitCommandEncoder

void BlitCommandEncoder::synchronizeResource(std::shared_ptr<Texture> texture) {
    m_buffer->encode([texture = std::move(texture)](std::size_t) -> Expected<void> {
        if (!texture)
            return fail(encoderError(QStringLiteral("no texture to synchronise")));
        return {};
    });
}

void BlitCommandEncoder::synchronizeResource(std::shared_ptr<Buffer> buffer) {
    m_buffer->encode([buffer = std::move(buffer)](std::size_t) -> Expected<void> {
        if (!buffer)
            return fail(encoderError(QStringLiteral("no buffer to synchronise")));
        return {};
    });
}

void BlitCommandEncoder::fillBuffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t length,
                                    std::uint8_t value) {
    m_buffer->encode(
        [buffer = std::move(buffer), offset, length, value](std::size_t width) -> Expected<void> {
            if (!buffer || offset > buffer->length() || length > buffer->length() - offset)
                return fail(encoderError(QStringLiteral("fill outside the buffer")));
            auto* base = static_cast<std::byte*>(buffer->contents());
            if (!base)
                return fail(encoderError(QStringLiteral("buffer without memory")));
            fillRows(base + offset, length, value, length, 1, width);
            return {};
        });
}

void BlitCommandEncoder::copyFromTexture(std::shared_ptr<Texture> source,
                                         std::shared_ptr<Texture> destination) {
    m_buffer->encode([source = std::move(source),
                      destination = std::move(destination)](std::size_t width) -> Expected<void> {
        if (!source || !destination || source->pixelFormat() != destination->pixelFormat() ||
            source->width() != destination->width() || source->height() != destination->height())
            return fail(encoderError(QStringLiteral("texture copy between different textures")));
        const std::byte* s = source->deviceBytes();
        std::byte* d = destination->deviceBytes();
        if (!s || !d)
            return fail(encoderError(QStringLiteral("texture without memory")));
        copyRows(d, destination->bytesPerRow(), s, source->bytesPerRow(),
                 source->width() * bytesPerPixel(source->pixelFormat()), source->height(), width);
        return {};
    });
}

void BlitCommandEncoder::endEncoding() {}

// --- CommandBuffer

CommandBuffer::CommandBuffer(Token, std::shared_ptr<CommandQueue> queue) : m_queue(std::move(queue)) {
    m_compute.m_buffer = this;
    m_blit.m_buffer = this;
}

QString CommandBuffer::label() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void CommandBuffer::setLabel(const QString& label) {
    std::lock_guard lock(m_mutex);
    m_label = label;
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::optional<Error> CommandBuffer::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

ComputeCommandEncoder& CommandBuffer::computeCommandEncoder() {
    // The bindings are empty when the buffer is made and after every endEncoding(); only an
    // encoder asked for again before it was ended has some to forget.
    if (m_compute.m_encoding)
        m_compute.m_state = ComputeCommandEncoder::State();
    m_compute.m_encoding = true;
    return m_compute;
}

BlitCommandEncoder& CommandBuffer::blitCommandEncoder() {
    return m_blit;
}

void CommandBuffer::addCompletedHandler(CompletedHandler handler) {
    m_handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
    {
        std::lock_guard lock(m_mutex);
        if (m_status != CommandBufferStatus::NotEnqueued)
            return;
        m_status = CommandBufferStatus::Committed;
    }
    m_queue->commit(shared_from_this());
}

void CommandBuffer::waitUntilCompleted() {
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_status == CommandBufferStatus::NotEnqueued)
            return;
    }
    m_queue->waitFor(this);
}

bool CommandBuffer::isFinished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void CommandBuffer::run(std::size_t width) {
    QString label;
    {
        std::lock_guard lock(m_mutex);
        m_status = CommandBufferStatus::Scheduled;
        label = m_label;
    }
    std::optional<Error> failure = takeInjectedFailure(label);
    if (!failure) {
        for (const Command& command : m_commands) {
            if (auto done = command(width); !done) {
                failure = done.error();
                break;
            }
        }
    }
    if (failure)
        devlog::error(
            devlog::Subsystem::ImageCompute, "CommandBuffer",
            QStringLiteral("Command buffer %1 failed: %2").arg(label, failure->localizedDescription()));
    m_commands.clear(); // lets go of bound textures and buffers
    {
        std::lock_guard lock(m_mutex);
        m_status = failure ? CommandBufferStatus::Error : CommandBufferStatus::Completed;
        m_error = std::move(failure);
    }
    for (const auto& handler : m_handlers)
        handler(*this);
    m_handlers.clear();
    std::lock_guard lock(m_mutex);
    m_finished = true;
}

void CommandBuffer::failBuffers(const QString& label, std::uint64_t count, const Error& error) {
    auto& table = failureTable();
    std::lock_guard lock(table.mutex);
    if (count == 0)
        table.failures.erase(label);
    else
        table.failures[label] = {count, error};
}

void CommandBuffer::clearInjectedFailures() {
    auto& table = failureTable();
    std::lock_guard lock(table.mutex);
    table.failures.clear();
}

// --- CommandQueue

CommandQueue::CommandQueue(Token, std::shared_ptr<Device> device) : m_device(std::move(device)) {}

std::shared_ptr<CommandQueue> CommandQueue::make(std::shared_ptr<Device> device) {
    return std::make_shared<CommandQueue>(Token{}, std::move(device));
}

QString CommandQueue::label() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void CommandQueue::setLabel(const QString& label) {
    std::lock_guard lock(m_mutex);
    m_label = label;
}

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
    return std::make_shared<CommandBuffer>(CommandBuffer::Token{}, shared_from_this());
}

void CommandQueue::commit(std::shared_ptr<CommandBuffer> buffer) {
    if (tl_runningQueue == this) {
        // Committed while this thread runs the queue (from a completed handler): run it now,
        // since the buffers in line would otherwise wait for this very thread.
        buffer->run(m_device->concurrency());
        return;
    }
    const CommandBuffer* own = buffer.get();
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(buffer));
        if (m_running)
            return; // the thread running the queue runs it, or hands it on
        m_running = true;
    }
    drain(own);
}

bool CommandQueue::isPendingLocked(const CommandBuffer* buffer) const {
    return std::ranges::any_of(m_pending, [buffer](const auto& pending) { return pending.get() == buffer; });
}

void CommandQueue::waitFor(const CommandBuffer* buffer) {
    std::unique_lock lock(m_mutex);
    if (tl_runningQueue == this) {
        // Waited for from a completed handler of this thread's run: the buffers in line up to
        // this one run here, in order, as nobody else may run them meanwhile.
        while (!buffer->isFinished() && !m_pending.empty()) {
            const std::shared_ptr<CommandBuffer> next = std::move(m_pending.front());
            m_pending.pop_front();
            lock.unlock();
            next->run(m_device->concurrency());
            lock.lock();
            m_changed.notify_all();
        }
        return;
    }
    std::optional<dispatch::BlockingScope> blocking;
    for (;;) {
        if (buffer->isFinished())
            return;
        if (!m_running && isPendingLocked(buffer)) {
            // Nobody runs the queue (its last runner handed the rest to a pool worker that has
            // not started): this thread runs it up to its own buffer instead of waiting for a
            // worker, which may never come when every worker waits like this one.
            m_running = true;
            lock.unlock();
            blocking.reset();
            drain(buffer);
            return;
        }
        if (!blocking) {
            // Another thread runs the buffer; the pool may start a worker meanwhile.
            lock.unlock();
            blocking.emplace();
            lock.lock();
            continue;
        }
        m_changed.wait(lock);
    }
}

void CommandQueue::drain(const CommandBuffer* own) {
    const CommandQueue* previous = std::exchange(tl_runningQueue, this);
    for (;;) {
        std::shared_ptr<CommandBuffer> next;
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.empty()) {
                m_running = false;
                break;
            }
            next = std::move(m_pending.front());
            m_pending.pop_front();
        }
        const bool wasOwn = next.get() == own;
        next->run(m_device->concurrency());
        std::lock_guard lock(m_mutex);
        m_changed.notify_all(); // its waiters
        if (m_pending.empty()) {
            m_running = false;
            break;
        }
        if (wasOwn) {
            // Others committed meanwhile: this thread returns, and the rest is run by the first
            // of their waiters, or else by a pool worker (for buffers nobody waits for).
            m_running = false;
            dispatch::Queue::global(dispatch::QoS::UserInitiated)->async([self = shared_from_this()] {
                {
                    std::lock_guard lock(self->m_mutex);
                    if (self->m_running || self->m_pending.empty())
                        return;
                    self->m_running = true;
                }
                self->drain(nullptr);
            });
            break;
        }
    }
    tl_runningQueue = previous;
}

} // namespace nl::device
