#pragma once

// The pull model of compute work. A provider yields a texture; a filter (NLCTextureFilter)
// consumes one provider and is a provider of its own output; a consumer pulls a provider's
// texture and brings a result back to the CPU. A chain is built by setting each object's
// provider and runs when its end is pulled, pass by pass, on the calling thread.
//
// Generations keep a chain from answering stale results. Every provider has a generation, a
// number unique in the process that is replaced whenever what texture() gives may have changed
// (a new texture set, a pass that rewrote the output). A filter or consumer records the
// generations of its inputs when it computes and, when pulled, first brings its inputs up to
// date and recomputes when one of them moved, besides when it is `dirty`. So changing the first
// filter of a chain (its setter marks it dirty) is enough for the end of the chain to show it,
// and so is swapping a provider. Whoever rewrites a provider's texture in place calls
// advanceGeneration() on it.
//
// Ownership: a consumer or filter holds its provider strongly; providers hold their textures.
// Threads: objects of a chain are made and used on one thread and never shared; only the
// context (NLCContext) and its queue are shared.

#include "platform/Error.h"
#include "platform/device/Texture.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace nl {

class NLCTextureProvider {
public:
    virtual ~NLCTextureProvider() = default;
    // The provider's current texture (running a filter's pass first when it is dirty or an
    // input moved); null when there is none.
    virtual device::TexturePtr texture() = 0;

    // The generation of what texture() gives (see above); read it after texture().
    std::uint64_t generation() const { return m_generation; }
    // Gives the provider a new generation: its output changed.
    void advanceGeneration() { m_generation = nextGeneration(); }
    // A number never handed out before in this process (never 0); numbers are only compared
    // for equality, never for order.
    static std::uint64_t nextGeneration();

private:
    std::uint64_t m_generation = nextGeneration();
};

using NLCTextureProviderPtr = std::shared_ptr<NLCTextureProvider>;

// The generations of the inputs an output was computed from (at most four inputs; an absent
// input counts as generation 0).
class NLCInputGenerations {
public:
    // True until the first record() and whenever an input's generation differs from the one
    // recorded for its position.
    bool moved(std::initializer_list<const NLCTextureProvider*> inputs) const;
    void record(std::initializer_list<const NLCTextureProvider*> inputs);

private:
    static std::uint64_t of(const NLCTextureProvider* input) { return input ? input->generation() : 0; }
    std::array<std::uint64_t, 4> m_generations{};
    std::size_t m_count = 0;
    bool m_recorded = false;
};

class NLCTextureConsumer {
public:
    virtual ~NLCTextureConsumer() = default;
    virtual NLCTextureProviderPtr provider() const = 0;
    // Sets the input; never marks anything dirty.
    virtual void setProvider(NLCTextureProviderPtr provider) = 0;
};

// Anonymous shared memory mapped for reading and writing, unmapped when released.
class NLCSharedData {
public:
    // Null when the mapping fails.
    static std::shared_ptr<NLCSharedData> make(std::size_t length);
    ~NLCSharedData();
    NLCSharedData(const NLCSharedData&) = delete;
    NLCSharedData& operator=(const NLCSharedData&) = delete;

    std::byte* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    NLCSharedData(std::byte* data, std::size_t size) : m_data(data), m_size(size) {}
    std::byte* m_data;
    std::size_t m_size;
};

// Bytes read back from a texture. The memory comes from the device's storage pool and returns
// to it when the data is destroyed, so repeated read-backs of one size do not pay for fresh
// pages each time. Move-only.
class NLCData {
public:
    explicit NLCData(device::StorageBlock block) : m_block(std::move(block)) {}
    std::byte* data() { return m_block.data(); }
    const std::byte* constData() const { return m_block.data(); }
    std::size_t size() const { return m_block.length(); }
    std::span<const std::byte> bytes() const { return {m_block.data(), m_block.length()}; }

private:
    device::StorageBlock m_block;
};

// The providers that can read their texture back to the CPU (filters, simple, data, layer and
// image-file providers).
class NLCAbstractTextureProvider : public NLCTextureProvider {
public:
    // The whole texture (running the pass first when dirty) with tight rows: the row stride is
    // bytesPerPixel × width, so every reader takes it as length ÷ height. Fails (with a
    // developer-log line) without a texture or when the texture is private to the device.
    [[nodiscard]] Expected<NLCData> newData();
    // The same into anonymous shared memory.
    [[nodiscard]] Expected<std::shared_ptr<NLCSharedData>> newSharedData();

    // 4 for R32Float and BGRA8Unorm, 8 for RGBA16Float, 16 for RGBA32Float, 0 otherwise
    // (also for no texture).
    static std::uint64_t bytesPerPixel(const device::TexturePtr& texture);

protected:
    // The class name used as signpost category ("NLCSimpleTextureProvider" and so on).
    virtual const char* className() const = 0;
};

} // namespace nl
