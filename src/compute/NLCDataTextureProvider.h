#pragma once

// Providers of textures that exist already or come from raw rows.
//
// NLCSimpleTextureProvider wraps a texture so that a new chain can start from it (for example
// to read it back with newData()). NLCDataTextureProvider makes a texture from raw float rows:
// RGBA32Float (125) data as four lanes, every other pixel format as one gray float lane
// (R32Float); the row stride is data length ÷ height.
//
// The texture is fixed when the provider is made (setTexture replaces it). Made and used on one
// thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"

#include <memory>
#include <span>

namespace nl {

class NLCSimpleTextureProvider : public NLCAbstractTextureProvider {
public:
    explicit NLCSimpleTextureProvider(device::TexturePtr texture) : m_texture(std::move(texture)) {}

    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }

protected:
    const char* className() const override { return "NLCSimpleTextureProvider"; }

private:
    device::TexturePtr m_texture;
};

class NLCDataTextureProvider : public NLCAbstractTextureProvider {
    struct Token {};

public:
    // Null (with the error) when no texture could be made.
    [[nodiscard]] static Expected<std::shared_ptr<NLCDataTextureProvider>>
    initWithContext(const std::shared_ptr<NLCContext>& context, std::span<const std::byte> data,
                    device::PixelFormat format, std::uint64_t width, std::uint64_t height);
    [[nodiscard]] static Expected<device::TexturePtr>
    newTextureWithContext(const NLCContext& context, std::span<const std::byte> data,
                          device::PixelFormat format, std::uint64_t width, std::uint64_t height);

    NLCDataTextureProvider(Token, device::TexturePtr texture) : m_texture(std::move(texture)) {}
    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }

protected:
    const char* className() const override { return "NLCDataTextureProvider"; }

private:
    device::TexturePtr m_texture;
};

} // namespace nl
