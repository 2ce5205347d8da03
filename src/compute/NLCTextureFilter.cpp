#include "compute/NLCTextureFilter.h"

#include <array>
#include <utility>

namespace nl {

namespace {

// The most filters one fused pass applies; a longer run continues in a second pass.
constexpr std::size_t kMaxRun = 32;

bool fusableFormat(device::PixelFormat format) {
    return format == device::PixelFormat::R32Float || format == device::PixelFormat::RGBA32Float;
}

} // namespace

NLCTextureFilter::NLCTextureFilter(const QString& functionName, std::shared_ptr<NLCContext> context,
                                   const char* className)
    : m_pass(className, functionName, std::move(context)) {}

std::shared_ptr<NLCTextureFilter>
NLCTextureFilter::initWithFunctionName(const QString& functionName, std::shared_ptr<NLCContext> context) {
    return make<NLCTextureFilter>(functionName, std::move(context));
}

void NLCTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder&) {}

device::PixelFormat NLCTextureFilter::pixelFormat() {
    if (m_input)
        return m_input->pixelFormat();
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->pixelFormat() : device::PixelFormat::Invalid;
}

std::uint64_t NLCTextureFilter::width() {
    if (m_input)
        return m_input->width();
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->width() : 0;
}

std::uint64_t NLCTextureFilter::height() {
    if (m_input)
        return m_input->height();
    const auto input = m_provider ? m_provider->texture() : nullptr;
    return input ? input->height() : 0;
}

Expected<void> NLCTextureFilter::bindTextures(device::ComputeCommandEncoder& encoder,
                                              const device::TexturePtr& input,
                                              const device::TexturePtr& output) {
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    return {};
}

void NLCTextureFilter::applyFilter() {
    runPass(true);
}

void NLCTextureFilter::runPass(bool newGeneration) {
    // texture() has just pulled the input; applyFilter() called on its own pulls it here.
    const device::TexturePtr input = m_pulled     ? std::move(*std::exchange(m_pulled, nullptr))
                                     : m_provider ? m_provider->texture()
                                                  : nullptr;
    m_pass.inputs.record({m_provider.get()});
    m_outputMade = true;
    m_input = input.get();
    struct Clear {
        const device::Texture*& input;
        ~Clear() { input = nullptr; }
    } clear{m_input};
    const std::uint64_t w = width(), h = height();
    const device::PixelFormat format = pixelFormat();
    if (!input || w == 0 || h == 0 || device::bytesPerPixel(format) == 0) {
        m_pass.fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The filter has no input texture.")));
        advanceGeneration();
        return;
    }
    measureInput();
    m_pass.run(format, w, h, [&](device::ComputeCommandEncoder& encoder, const device::TexturePtr& output) {
        if (auto bound = bindTextures(encoder, input, output); !bound)
            return bound;
        configureArgumentsWithCommandEncoder(encoder);
        return Expected<void>{};
    });
    if (newGeneration)
        advanceGeneration();
}

NLCTextureFilter* NLCTextureFilter::fusableProvider() const {
    if (!m_provider || m_provider.use_count() != 1)
        return nullptr; // none, or its output is read elsewhere too
    auto* filter = dynamic_cast<NLCTextureFilter*>(m_provider.get());
    return filter && filter->pointOperation() ? filter : nullptr;
}

std::optional<device::TexturePtr> NLCTextureFilter::fusedTexture() {
    // The run: this filter, then the point filters below it that only the one above reads.
    std::array<NLCTextureFilter*, kMaxRun> run{this};
    std::size_t count = 1;
    while (count < kMaxRun) {
        NLCTextureFilter* below = run[count - 1]->fusableProvider();
        if (!below)
            break;
        run[count++] = below;
    }
    const NLCTextureProviderPtr& base = run[count - 1]->m_provider;
    if (count == 1 || !base)
        return std::nullopt;
    const device::TexturePtr baseTexture = base->texture(); // brings the run's input up to date
    auto inputOf = [&](std::size_t i) -> NLCTextureProvider* {
        return i + 1 < count ? run[i + 1] : base.get();
    };

    // From the bottom up: a member recomputes when it is dirty, when its input moved, or when a
    // member below it recomputes. `changed` is the lowest member (highest index) that does.
    std::optional<std::size_t> changed;
    for (std::size_t i = count; i-- > 0;) {
        if (!changed && (run[i]->m_pass.dirty || run[i]->m_pass.inputs.moved({inputOf(i)})))
            changed = i;
    }
    if (!changed && m_outputMade && m_pass.internalTexture)
        return m_pass.internalTexture;

    // The pass reads the nearest current output made above the changed members, else the base.
    const std::size_t lowest = changed.value_or(0);
    std::size_t last = count - 1; // the member whose operation comes first
    for (std::size_t i = lowest + 1; i < count; ++i) {
        if (run[i]->m_outputMade && run[i]->m_pass.internalTexture) {
            last = i - 1;
            break;
        }
    }
    const device::TexturePtr input = last + 1 < count ? run[last + 1]->m_pass.internalTexture : baseTexture;
    if (!input || !fusableFormat(input->pixelFormat()))
        return std::nullopt;
    if (!m_runPipeline)
        m_runPipeline = buildPipeline(*context(), QStringLiteral("point_run"));
    if (!m_runPipeline)
        return std::nullopt;

    std::array<PointOperation, kMaxRun> operations;
    std::size_t operationCount = 0;
    for (std::size_t i = last + 1; i-- > 0;)
        operations[operationCount++] = *run[i]->pointOperation();

    m_pass.run(m_runPipeline, input->pixelFormat(), input->width(), input->height(),
               [&](device::ComputeCommandEncoder& encoder, const device::TexturePtr& output) {
                   encoder.setTexture(input, 0);
                   encoder.setTexture(output, 1);
                   encoder.setBytes(operations.data(), operationCount * sizeof(PointOperation), 0);
                   return Expected<void>{};
               });

    // The members in between were computed without an output; those that changed take a new
    // generation, in order from the bottom, so that each records the one below it.
    for (std::size_t i = last + 1; i-- > 1;) {
        NLCTextureFilter* member = run[i];
        if (changed && i <= *changed) {
            member->m_pass.inputs.record({inputOf(i)});
            member->m_pass.dirty = false;
            member->setError(std::nullopt);
            member->advanceGeneration();
        }
        member->m_outputMade = false;
        member->m_pass.internalTexture.reset();
    }
    m_pass.inputs.record({inputOf(0)});
    m_outputMade = true;
    if (changed)
        advanceGeneration();
    return m_pass.internalTexture;
}

device::TexturePtr NLCTextureFilter::texture() {
    if (pointOperation()) {
        if (auto fused = fusedTexture())
            return std::move(*fused);
    }
    // Brings the input up to date, moving its generation if it recomputed.
    device::TexturePtr input = m_provider ? m_provider->texture() : nullptr;
    const bool changed = m_pass.dirty || m_pass.inputs.moved({m_provider.get()});
    if (changed || !m_outputMade) {
        m_pulled = &input;
        if (changed)
            applyFilter();
        else
            runPass(false); // computed in a fused run without an output: made now, same generation
        m_pulled = nullptr;
    }
    return m_pass.internalTexture;
}

} // namespace nl
