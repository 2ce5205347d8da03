#pragma once

// Stand-in steps for the adjustment chain's tests: the arithmetic filter, the plain grayscale and
// colour filters, a debayer that fails without a pattern, and a measuring step that counts how
// often its measurement pulled the texture.

#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/StepStatistics.h"

#include <atomic>
#include <map>
#include <mutex>

namespace nl::test {

// A provider that counts the pulls of another.
class CountingProvider : public NLCAbstractTextureProvider {
public:
    CountingProvider(NLCTextureProviderPtr inner, std::atomic<int>& pulls)
        : m_inner(std::move(inner)), m_pulls(pulls) {}
    device::TexturePtr texture() override {
        ++m_pulls;
        return m_inner->texture();
    }

protected:
    const char* className() const override { return "CountingProvider"; }

private:
    NLCTextureProviderPtr m_inner;
    std::atomic<int>& m_pulls;
};

// A gray (type 1) or colour (type 2) image of w × h, sample = x + 1000·y (+ channel offset).
inline std::shared_ptr<MOImage> rampImage(std::int64_t type, std::uint64_t width, std::uint64_t height,
                                          std::int64_t layers = 1) {
    auto image = MOImage::initWithLayerType(type, layers, width, height);
    for (const auto& layer : image->layers())
        for (const auto& channel : layer->channels()) {
            auto buffer = channel->pixelBuffer();
            PixelBuffer::WriteLock lock(*buffer);
            float* samples = buffer->mutableData();
            for (std::uint64_t y = 0; y < height; ++y)
                for (std::uint64_t x = 0; x < width; ++x)
                    samples[y * buffer->rowStride() + x] = float(x + 1000 * y);
        }
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    return image;
}

inline render::ChainStepFunction addStep(float amount) {
    return [amount](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        auto filter = NLCArithmeticTextureFilter::initWithContext(call.context, device::float4{0, 0, 0, 0},
                                                                  device::float4{amount, amount, amount, 0},
                                                                  device::float4{1, 1, 1, 1});
        if (!filter)
            return fail(Error::nightloom(102, QStringLiteral("no arithmetic kernel")));
        filter->setProvider(call.provider);
        return NLCTextureProviderPtr(filter);
    };
}

template <typename Filter>
render::ChainStepFunction filterStep() {
    return [](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        auto filter = Filter::initWithContext(call.context);
        filter->setProvider(call.provider);
        return NLCTextureProviderPtr(filter);
    };
}

// Debayers only with a pattern: without one it fails, as the real step does.
inline render::ChainStepFunction debayerStandIn() {
    return [](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        if (call.options.value(QStringLiteral("Debayer.pattern")).toInt() == 0)
            return fail(Error::nightloom(102, QStringLiteral("Debayer needs a pattern.")));
        call.options.insert(QStringLiteral("Debayer.used."),
                            call.options.value(QStringLiteral("Debayer.pattern")));
        auto filter = NLCColorTextureFilter::initWithContext(call.context);
        filter->setProvider(call.provider);
        return NLCTextureProviderPtr(filter);
    };
}

// Counts measurements per tag (the option "<prefix>tag", or "" when absent).
struct MeasureLog {
    std::mutex mutex;
    std::map<QString, int> pulls;
    int total() {
        std::lock_guard lock(mutex);
        int sum = 0;
        for (const auto& [tag, count] : pulls)
            sum += count;
        return sum;
    }
    int of(const QString& tag) {
        std::lock_guard lock(mutex);
        return pulls.count(tag) ? pulls.at(tag) : 0;
    }
};

// A measuring step: the median of the texture from `source` under `prefix`, stamped as the chain
// says; passes its input on.
inline render::ChainStepFunction measuringStep(MeasureLog& log, QString prefix,
                                               render::StampSource source = render::StampSource::Image) {
    return [&log, prefix, source](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        NLCTextureProviderPtr measured = call.provider;
        switch (source) {
        case render::StampSource::Flat:
            measured = call.dependencies.flat;
            break;
        case render::StampSource::Pick:
            measured = call.dependencies.pick;
            break;
        default:
            break;
        }
        if (!measured)
            return call.provider;
        std::atomic<int> pulls{0};
        auto counting = std::make_shared<CountingProvider>(measured, pulls);
        render::stepstatistics::median(call.context, counting, prefix, call.options, call.stamp(source));
        const QString tag = call.options.value(prefix + QStringLiteral("tag")).toString();
        if (pulls.load() > 0) {
            std::lock_guard lock(log.mutex);
            ++log.pulls[tag];
        }
        return call.provider;
    };
}

} // namespace nl::test
