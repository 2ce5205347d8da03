#pragma once

// The pull model of compute work. A provider yields a texture; a filter (NLCTextureFilter)
// consumes one provider and is a provider of its own output, recomputed only when dirty; a
// consumer pulls a provider's texture and brings a result back to the CPU. A chain is built by
// setting each object's provider and runs when its end is pulled, pass by pass, on the calling
// thread.
//
// Ownership: a consumer or filter holds its provider strongly; providers hold their textures.
// Threads: objects of a chain are made and used on one thread and never shared; only the
// context (NLCContext) and its queue are shared.

#include "platform/Error.h"
#include "platform/device/Texture.h"

#include <cstddef>
#include <memory>
#include <span>

namespace nl {

class NLCTextureProvider {
public:
    virtual ~NLCTextureProvider() = default;
    // The provider's current texture (running a dirty filter's pass first); null when there
    // is none.
    virtual device::TexturePtr texture() = 0;
};

using NLCTextureProviderPtr = std::shared_ptr<NLCTextureProvider>;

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
