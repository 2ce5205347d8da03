#pragma once

// NLCPixelBufferTextureConsumer: brings one lane of a provider's texture back to the CPU as a
// new PixelBuffer, so that CPU analysis can work on the result of a chain. RGBA32Float gives
// lane `index` (0 R, 1 G, 2 B, 3 alpha); R32Float gives its one lane whatever `index` is; any
// other format (a BGRA8 display copy), a private texture or a provider that cannot read back
// gives null. The lane is written straight into the new buffer's own storage.
//
// Holds no result and is never dirty: every pixelBuffer() reads back again. The buffer's frame
// is (0, 0) and the texture's size. Errors of the upstream pass are not examined here: callers
// test the upstream filter's error(). Made and used on one thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "image/PixelBuffer.h"

#include <memory>

namespace nl {

class NLCPixelBufferTextureConsumer : public NLCTextureConsumer {
public:
    NLCPixelBufferTextureConsumer(std::shared_ptr<NLCContext> context, std::uint64_t index)
        : m_context(std::move(context)), m_index(index) {}

    // Must be an NLCAbstractTextureProvider (filter, simple, data, layer provider) to read back.
    NLCTextureProviderPtr provider() const override { return m_provider; }
    void setProvider(NLCTextureProviderPtr provider) override { m_provider = std::move(provider); }
    std::uint64_t index() const { return m_index; }
    void setIndex(std::uint64_t index) { m_index = index; }
    const std::shared_ptr<NLCContext>& context() const { return m_context; }
    void setContext(std::shared_ptr<NLCContext> context) { m_context = std::move(context); }

    // A new buffer on every call; null as said above.
    std::shared_ptr<PixelBuffer> pixelBuffer();

private:
    NLCTextureProviderPtr m_provider;
    std::shared_ptr<NLCContext> m_context;
    std::uint64_t m_index = 0;
};

} // namespace nl
