/*
 * Numbers provider outputs, tells from those numbers whether inputs changed, and copies textures
 * back to the CPU. record() and moved() must be given the inputs in the same order, since they are
 * compared by position. Both read-backs pull texture() first, which may run passes, then size a
 * buffer from that texture and copy into it.
 */
#include "compute/NLCTextureProvider.h"

#include "platform/DeveloperLog.h"

#include <atomic>
#include <cassert>

#include <sys/mman.h>

namespace nl {

// Each thread takes numbers from the shared counter a block at a time, so that a pass costs no
// atomic operation: the numbers stay unique in the process, and only equality is ever compared.
std::uint64_t NLCTextureProvider::nextGeneration() {
    constexpr std::uint64_t kBlock = 4096;
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::uint64_t next = 0, end = 0;
    // A thread's first call finds both at 0 and takes a block. The first block in the process
    // hands out 1 to 4096 (next 1, end 4097), the second starts at 4097; the added 1 keeps 0 free
    // for an absent input.
    if (next == end) {
        next = counter.fetch_add(kBlock, std::memory_order_relaxed) + 1;
        end = next + kBlock;
    }
    return next++;
}

bool NLCInputGenerations::moved(std::initializer_list<const NLCTextureProvider*> inputs) const {
    // A different number of inputs counts as moved; testing it first also keeps i within the
    // recorded entries.
    if (!m_recorded || inputs.size() != m_count)
        return true;
    std::size_t i = 0;
    for (const NLCTextureProvider* input : inputs)
        if (m_generations[i++] != of(input))
            return true;
    return false;
}

void NLCInputGenerations::record(std::initializer_list<const NLCTextureProvider*> inputs) {
    assert(inputs.size() <= m_generations.size());
    m_count = 0;
    // Where the assert is compiled out, a fifth input is dropped; the counts then differ, so
    // moved() answers true every time rather than hiding a change.
    for (const NLCTextureProvider* input : inputs)
        if (m_count < m_generations.size())
            m_generations[m_count++] = of(input);
    m_recorded = true;
}

std::shared_ptr<NLCSharedData> NLCSharedData::make(std::size_t length) {
    // mmap refuses a zero length, so an empty request ends here.
    if (length == 0)
        return nullptr;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<NLCSharedData>(new NLCSharedData(static_cast<std::byte*>(p), length));
}

NLCSharedData::~NLCSharedData() {
    munmap(m_data, m_size);
}

namespace {

// The reason goes to the log only; the caller gets the same general error whatever the cause.
Error readBackError(const char* className, const QString& reason) {
    devlog::error(devlog::Subsystem::ImageCompute, className,
                  QStringLiteral("Texture read-back failed: %1").arg(reason));
    return Error::nightloom(Error::internalError, QStringLiteral("The texture cannot be read back."));
}

} // namespace

std::uint64_t NLCAbstractTextureProvider::bytesPerPixel(const device::TexturePtr& texture) {
    return texture ? device::bytesPerPixel(texture->pixelFormat()) : 0;
}

Expected<NLCData> NLCAbstractTextureProvider::newData() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "newData");
    const device::TexturePtr t = texture();
    if (!t)
        return fail(readBackError(className(), QStringLiteral("no texture")));
    const std::uint64_t stride = bytesPerPixel(t) * t->width();
    // The block is owned at once, so the failure returns below give it back to the pool.
    NLCData data(device::StoragePool::shared().take(stride * t->height()));
    if (!data.data())
        return fail(readBackError(className(), QStringLiteral("no memory")));
    if (auto ok = t->getBytes(data.data(), stride, {0, 0, t->width(), t->height()}); !ok)
        return fail(readBackError(className(), ok.error().localizedDescription()));
    return data;
}

Expected<std::shared_ptr<NLCSharedData>> NLCAbstractTextureProvider::newSharedData() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "newSharedData");
    const device::TexturePtr t = texture();
    if (!t)
        return fail(readBackError(className(), QStringLiteral("no texture")));
    const std::uint64_t stride = bytesPerPixel(t) * t->width();
    // A format with 0 bytes per pixel makes the length 0, for which make() gives null.
    auto data = NLCSharedData::make(stride * t->height());
    if (!data)
        return fail(readBackError(className(), QStringLiteral("no shared memory")));
    if (auto ok = t->getBytes(data->data(), stride, {0, 0, t->width(), t->height()}); !ok)
        return fail(readBackError(className(), ok.error().localizedDescription()));
    return data;
}

} // namespace nl
