#pragma once

// NLCStackTextureFilter: combines n registered frames, placed one above the other in one input
// texture n frames high, into one frame with per-frame weights (StackKernels.h): type 1 weighted
// sum ("stackwsum"), 2 weighted mean ("stackwmean"), 3 weighted median ("stackwmedian"), 4
// weighted mean after sigma clipping ("stackwsigmaclip"). The kernel is chosen once from the type
// given at creation; other types give no filter. The constructor does not store the type; setType
// stores a value and marks dirty but never changes the kernel.
//
// Output: the input's width and format, `height` rows. Bindings: input 0, output 1; {n (int32),
// sigmafactor (float)} inline at buffer 0; the n weights copied into a new buffer at index 1 on
// every pass (a pass with fewer than n weights fails).
//
// setHeight, setSigmafactor and setType mark dirty; setN and setWeights only store. Made and used
// on one thread.

#include "compute/NLCTextureFilter.h"

#include <optional>
#include <vector>

namespace nl {

class NLCStackTextureFilter : public NLCTextureFilter {
public:
    // "stackwsum", "stackwmean", "stackwmedian", "stackwsigmaclip" for types 1 to 4.
    static std::optional<QString> kernelName(std::int64_t type);

    // `weights` points at n floats (copied). Null for a type outside 1 to 4 or an unbuildable
    // kernel.
    static std::shared_ptr<NLCStackTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                  std::int64_t type, std::uint64_t n,
                                                                  const float* weights, std::uint64_t height,
                                                                  float sigmafactor);

    NLCStackTextureFilter(const QString& kernelName, std::shared_ptr<NLCContext> context);

    float sigmafactor() const { return m_sigmafactor; }
    std::int64_t type() const { return m_type; }
    std::uint64_t n() const { return m_n; }
    const std::vector<float>& weights() const { return m_weights; }
    void setSigmafactor(float sigmafactor);
    void setType(std::int64_t type);
    void setHeight(std::uint64_t height);
    void setN(std::uint64_t n) { m_n = n; }
    void setWeights(std::vector<float> weights) { m_weights = std::move(weights); }

    std::uint64_t height() override { return m_height; }
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

protected:
    Expected<void> bindTextures(device::ComputeCommandEncoder& encoder, const device::TexturePtr& input,
                                const device::TexturePtr& output) override;

private:
    float m_sigmafactor = 0;
    std::int64_t m_type = 0;
    std::uint64_t m_n = 0;
    std::vector<float> m_weights;
    std::uint64_t m_height = 0;
};

} // namespace nl
