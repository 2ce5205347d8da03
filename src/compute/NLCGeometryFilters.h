#pragma once

// The filters that change the geometry or the layout of an image: resampling through a
// polynomial mapping (NLCTransformTextureFilter), placing on a canvas of another size
// (NLCCanvasTextureFilter), binning (NLCBinningTextureFilter), demosaicing of colour-filter-array
// data (NLCDebayerTextureFilter) and conversion into another pixel format (NLCCopyTextureFilter).
// Their kernels and argument layouts are described in GeometryKernels.h. Every setter marks the
// filter dirty, the coefficient and size setters of the transform filter included (a caller that
// changes them wants the new mapping on the next pull).
//
// Choices the kernels make (see GeometryKernels.h for the details):
// - transform: quadratic and cubic terms in the order of SurfaceFit's polynomials (1, x, y, x²,
//   x·y, y², x³, x²·y, x·y², y³); positions outside the input give the filter's outside value,
//   the no-data pattern in red, green and blue and 0 in alpha.
// - canvas: texels outside the input hold the no-data pattern in every byte.
// - binning: the mean of the valid samples (magnitude at most 2^97) of each block, lane by lane;
//   a block without one gives the no-data pattern. The colour-filter-array form averages the
//   samples of one colour in each 2x × 2y block, so the binned mosaic keeps its pattern.
// - debayer: bilinear demosaicing over the nearest neighbours of the same colour; texel (x, y)
//   is green when x + y + phase x is odd, otherwise red when y + phase y is even and blue when
//   odd, which gives the named patterns their phases (RGGB 0, 0; GRBG 1, 0; BGGR 0, 1;
//   GBRG 1, 1). Invalid samples and texels past the edge do not count.
//
// Made and used on one thread, like every filter.

#include "compute/NLCTextureFilter.h"
#include "foundation/math/Geometry.h"
#include "image/PixelBuffer.h"

#include <array>
#include <memory>
#include <span>
#include <vector>

#include <QString>

namespace nl {

class NLCTransformTextureFilter : public NLCTextureFilter {
public:
    enum : std::int64_t { translation = 0, linear = 1, quadratic = 2, cubic = 3 };
    enum : std::int64_t { nearest = 0, bilinear = 1 };

    NLCTransformTextureFilter(std::shared_ptr<NLCContext> context, std::int64_t type,
                              std::int64_t interpolationType, bool fourLanes, std::uint64_t width,
                              std::uint64_t height, std::vector<device::float4> ax,
                              std::vector<device::float4> ay);

    // Coefficients for all four lanes alike ("transform_<model>_<interpolation>"): count(type)
    // values per axis. Null for a model or interpolation outside the tables (logged by the
    // filter base) or fewer coefficients than the model has (logged here).
    static std::shared_ptr<NLCTransformTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type, std::int64_t interpolationType,
                    std::uint64_t width, std::uint64_t height, std::span<const float> ax,
                    std::span<const float> ay);
    // One coefficient per lane ("transform4_…"), so each colour can have its own mapping.
    static std::shared_ptr<NLCTransformTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type, std::int64_t interpolationType,
                    std::uint64_t width, std::uint64_t height, std::span<const device::float4> ax4,
                    std::span<const device::float4> ay4);

    // Coefficients per axis of a model: 1, 3, 6, 10 for 0 to 3, else 0.
    static std::uint64_t count(std::int64_t type);
    // "transform_linear_bilinear" and so on; numbers stand for indices outside the tables.
    static QString kernelName(std::int64_t type, std::int64_t interpolationType, bool fourLanes);

    std::uint64_t width() override { return m_width; }
    std::uint64_t height() override { return m_height; }
    void setWidth(std::uint64_t width);
    void setHeight(std::uint64_t height);
    std::int64_t type() const { return m_type; }
    std::int64_t interpolationType() const { return m_interpolationType; }
    bool fourLanes() const { return m_fourLanes; }
    std::uint64_t count() const { return count(m_type); }
    const std::vector<device::float4>& ax() const { return m_ax; }
    const std::vector<device::float4>& ay() const { return m_ay; }
    // count() entries each, as the four-lane constructor takes them.
    void setAx(std::vector<device::float4> ax);
    void setAy(std::vector<device::float4> ay);
    // What output texels that map outside the input get.
    device::float4 outsideValue() const { return m_outside; }

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    std::int64_t m_type;
    std::int64_t m_interpolationType;
    bool m_fourLanes;
    std::uint64_t m_width;
    std::uint64_t m_height;
    std::vector<device::float4> m_ax;
    std::vector<device::float4> m_ay;
    device::float4 m_outside;
};

class NLCCanvasTextureFilter : public NLCTextureFilter {
public:
    NLCCanvasTextureFilter(std::shared_ptr<NLCContext> context, const Rect& frame);
    // The frame in input pixels: the output is the frame's size and its texel (0, 0) shows input
    // (frame.x, frame.y). Null without the kernel.
    static std::shared_ptr<NLCCanvasTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                   const Rect& frame);

    const Rect& frame() const { return m_frame; }
    void setFrame(const Rect& frame);
    // The frame's size truncated (0 for negative sizes).
    std::uint64_t width() override;
    std::uint64_t height() override;

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    Rect m_frame;
};

class NLCBinningTextureFilter : public NLCTextureFilter {
public:
    NLCBinningTextureFilter(std::shared_ptr<NLCContext> context, const Size& binning, bool isCFA);
    // "binning_cfa" for colour-filter-array data, else "binning". Null without the kernel.
    static std::shared_ptr<NLCBinningTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                    const Size& binning, bool isCFA);

    // The 2 × 2 binning of a buffer on the shared context: a new buffer of half its width and
    // height (integer quotients). Fails when the buffer has no samples or the pass fails.
    [[nodiscard]] static Expected<std::shared_ptr<PixelBuffer>>
    binnedPixelBuffer(const PixelBuffer& pixelBuffer);

    const Size& binning() const { return m_binning; }
    void setBinning(const Size& binning);
    bool isCFA() const { return m_isCFA; }
    // Input width ÷ binning x and height ÷ binning y (integer quotients of the truncated
    // factors; 0 for factors below 1, which fails the pass).
    std::uint64_t width() override;
    std::uint64_t height() override;

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    Size m_binning;
    bool m_isCFA;
};

class NLCDebayerTextureFilter : public NLCTextureFilter {
public:
    enum : std::int64_t { autoPattern = 0, RGGB = 1, GRBG = 2, BGGR = 3, GBRG = 4 };

    NLCDebayerTextureFilter(std::shared_ptr<NLCContext> context, std::int64_t pattern);
    static std::shared_ptr<NLCDebayerTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                    std::int64_t pattern);

    // The index of a pattern name ("Auto", "RGGB", "GRBG", "BGGR", "GBRG"); 0 for other names.
    static std::int64_t patternFromString(const QString& name);
    // The phases (x, y) the kernel gets for a pattern index; (0, 0) outside the table.
    static std::array<std::int32_t, 2> phases(std::int64_t pattern);

    std::int64_t pattern() const { return m_pattern; }
    void setPattern(std::int64_t pattern);
    device::PixelFormat pixelFormat() override { return device::PixelFormat::RGBA32Float; }

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    std::int64_t m_pattern;
};

class NLCCopyTextureFilter : public NLCTextureFilter {
public:
    NLCCopyTextureFilter(std::shared_ptr<NLCContext> context, device::PixelFormat pixelFormat);
    static std::shared_ptr<NLCCopyTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                 device::PixelFormat pixelFormat);

    device::PixelFormat pixelFormat() override { return m_pixelFormat; }
    void setPixelFormat(device::PixelFormat pixelFormat);

private:
    device::PixelFormat m_pixelFormat;
};

} // namespace nl
