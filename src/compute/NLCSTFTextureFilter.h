#pragma once

// NLCSTFTextureFilter: the screen transfer function at the end of every display chain. Per
// colour lane it clips to [s, h], rescales to [0, 1], bends the midtones with balance m
// (MTF(m, x), PointFilterKernels.h) and expands [l, r] to [0, 1]; kernel "stf", output
// RGBA16Float whatever the input (or 8-bit BGRA holding the same, setPixelFormat), the expanded
// value clamped to [0, 1], alpha passed through.
// Parameters live on 4-lane vectors, one lane per channel (red, green, blue, fourth).
//
// Two modes. Manual (C = 0): the stored s, h, m, l, r are used as they are. Automatic (C ≠ 0:
// the presets 0 and 1, or initAutomaticWithContext): every pass first measures the current
// input in its own measuring step (measureInput: basic statistics, then the histogram median,
// two passes of their own) and recomputes the parameters with automaticParameters() below;
// binding the arguments only encodes them. The measurement is kept with the input's generation:
// a pass over the same input (a new preset, link or B and C) takes the parameters from it without
// measuring again, so whoever rewrites the input in place must advance its generation. Setting any of s, h,
// m, l, r leaves automatic mode (B = C = 0); a preset of code 0 or 1 returns to it. ignore() encodes the
// identity instead of the stored parameters and, alone, does not mark the filter dirty.
//
// Presets (setSTFType; the user's choice is the default "STFType", which the application reads
// and hands in): 1 moderate automatic (B 0.5, C −2.1), 2 identity, any other code the
// strong automatic (B 0.25, C −2.8). stfType() recognises them by exact comparison and reports 3
// (custom) for anything else.
//
// The automatic stretch, as its callers rely on it: med = (hmedian − min)/range and mad = hmad
// (already a fraction of the histogram's range) per channel, 0.5 and 0 where the range is 0;
// inverted channels (med > 0.5 + min(mad, 0.25): clearly above the middle, not within its own
// noise of it; linked: the mean of the three meds above 0.5 + min(mean mad, 0.25)) clip
// highlights instead of shadows. The highlights h = 1 is taken literally and the midtones balance
// m = MTF(B, med − s) mixes the data-unit s with the normalised med: both are right only for an
// input normalised to [0, 1], which is what every display chain feeds this filter (a normalize
// filter in front of it). An input without counted samples in lanes 0–2, or flat in all three,
// gets the identity.
//
// A gray filter (initGrayWithContext) shows a gray image from its one-channel input: kernel
// "stf_gray" reads each sample as (v, v, v, 1), and the automatic stretch takes the statistics of
// that one channel for all three colour lanes, so that it shows exactly what the filter shows of
// the combined colour texture of the image, with a quarter of the memory traffic.
//
// A normalising gray filter (initGrayNormalizingWithContext, kernel "stf_gray_normalized") takes
// the gray image itself and normalises each sample to [black, white] exactly as a normalize filter
// in front of it would, so the normalised texture is never written: one pass instead of two, and
// the half floats are converted once per sample rather than once per lane. Its automatic stretch
// measures the normalised samples without them: their extremes are those of the input put through
// the same (monotonic) arithmetic, from the input's basic statistics (for the first pass those the
// caller measured to find the range, for later ones its own), and the histogram counts them as it normalises
// (NLCStatisticsHistogramMedianTextureConsumer's normalising kernel), twice only when every
// normalised sample turns out to be a whole number. It shows what the plain gray filter shows
// behind a normalize filter; an input whose normalised extremes are not valid samples is measured
// through such a filter.
//
// Not thread-safe: made and used on one thread (error() excepted).

#include "compute/NLCTextureFilter.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <QFloat16>

namespace nl {

class NLCStatisticsBasicTextureConsumer;
class UserDefaults;

// The user's display choices, read from the defaults once by the application and handed to what
// builds display chains (NLCImageFileTextureProvider). A plain value.
struct NLCDisplaySettings {
    // The transfer-function preset of new display chains: the default "STFType" (0 when unset).
    std::int64_t stfType = 0;

    static NLCDisplaySettings fromDefaults(const UserDefaults& defaults);
};

class NLCSTFTextureFilter : public NLCTextureFilter {
public:
    struct Parameters {
        device::float4 s, h, m, l, r;
    };
    // s 0, h (1, 1, 1, 0), m (0.5, 0.5, 0.5, 0), l 0, r (1, 1, 1, 0).
    static Parameters identity();
    // The automatic stretch from the measured per-channel min and max (data units), the
    // histogram median (data units) and the histogram MAD (fraction of the range), for target
    // background B, shadows clipping C and linking.
    static Parameters automaticParameters(device::float4 min, device::float4 max, device::float4 hmedian,
                                          device::float4 hmad, float B, float C, bool link);

    explicit NLCSTFTextureFilter(std::shared_ptr<NLCContext> context, bool gray = false,
                                 bool normalizing = false);
    // A filter of the preset (setSTFType).
    static std::shared_ptr<NLCSTFTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                std::int64_t stfType);
    // The same for a gray image in a one-channel input (see above).
    static std::shared_ptr<NLCSTFTextureFilter> initGrayWithContext(std::shared_ptr<NLCContext> context,
                                                                    std::int64_t stfType);
    // The gray filter that normalises its input to [black, white] itself (see above); its input
    // must be one channel (R32Float). `statistics`: the basic statistics of that input the caller
    // has just measured, for the first pass, or null.
    static std::shared_ptr<NLCSTFTextureFilter>
    initGrayNormalizingWithContext(std::shared_ptr<NLCContext> context, std::int64_t stfType, float black,
                                   float white,
                                   std::shared_ptr<NLCStatisticsBasicTextureConsumer> statistics = {});
    bool gray() const { return m_gray; }
    bool normalizing() const { return m_normalization.has_value(); }
    // A manual filter of the parameters.
    static std::shared_ptr<NLCSTFTextureFilter> initManualWithContext(std::shared_ptr<NLCContext> context,
                                                                      device::float4 s, device::float4 h,
                                                                      device::float4 m, device::float4 l,
                                                                      device::float4 r);
    // An automatic filter; C must not be 0. The parameters stay zero until the first pass.
    static std::shared_ptr<NLCSTFTextureFilter> initAutomaticWithContext(std::shared_ptr<NLCContext> context,
                                                                         float B, float C, bool link);

    bool link() const { return m_link; }
    void setLink(bool link);
    bool ignore() const { return m_ignore; }
    void setIgnore(bool ignore) { m_ignore = ignore; }
    float B() const { return m_B; }
    void setB(float B);
    float C() const { return m_C; }
    void setC(float C);
    device::float4 s() const { return m_parameters.s; }
    device::float4 h() const { return m_parameters.h; }
    device::float4 m() const { return m_parameters.m; }
    device::float4 l() const { return m_parameters.l; }
    device::float4 r() const { return m_parameters.r; }
    void setS(device::float4 s);
    void setH(device::float4 h);
    void setM(device::float4 m);
    void setL(device::float4 l);
    void setR(device::float4 r);
    std::int64_t stfType() const;
    void setSTFType(std::int64_t type);

    // Measures the current input and stores the automatic parameters.
    void autoSTF();
    // The parameters the next pass would encode, worked out without a pass and without touching
    // the input: the identity when ignored, the stored ones in manual mode, and in automatic mode
    // those of the kept measurement for the current B, C and link; none in automatic mode before
    // any measurement.
    std::optional<Parameters> passParameters() const;
    // The range [black, white] a normalising gray filter normalises its input to; none for others.
    std::optional<std::pair<float, float>> normalizationRange() const;
    // For a normalising gray filter: what its pass would write into an RGBA16Float texture for an
    // input holding exactly the values given, each counts[i] times (min and max: the smallest and
    // largest counted value, all of them valid). In automatic mode it first measures them as a
    // pass would measure such an input (the parameters are kept); then halves[i] is the half the
    // pass writes into the three colour lanes of values[i]'s texel (alpha is 1). False when the
    // filter is not a normalising gray one, its lanes' parameters differ or the input would have
    // to be measured through a normalised texture; the caller then runs the pass. Many values are
    // worked on in parallel pieces; ascending ones (as a census lists them) measure fastest.
    bool grayHalvesOfValues(std::span<const float> values, std::span<const std::uint32_t> counts, float min,
                            float max, std::span<qfloat16> halves);
    // RGBA16Float; or BGRA8Unorm, for a display that reads 8 bits: the pass then writes exactly
    // what copying its half-float output into 8 bits would give, without the half texture. Other
    // formats are ignored. A change marks the filter dirty.
    device::PixelFormat pixelFormat() override { return m_pixelFormat; }
    void setPixelFormat(device::PixelFormat format);
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

protected:
    // In automatic mode, autoSTF() before the pass.
    void measureInput() override;

private:
    struct Range {
        float black = 0;
        float white = 0;
    };
    void leaveAutomatic();
    // The automatic parameters from the statistics of `input`.
    void measure(const NLCTextureProviderPtr& input);
    // The automatic parameters of a normalising filter from its input's samples as normalised;
    // false when they must be measured in a normalised texture instead.
    bool measureNormalizedSamples();
    // The same from the values of the input and their counts.
    bool measureValues(std::span<const float> values, std::span<const std::uint32_t> counts, float min,
                       float max);

    // The statistics the automatic stretch was last worked out from, and the generation of the
    // input they were measured in (0: none kept).
    struct Measurement {
        std::uint64_t generation = 0;
        bool identity = false; // nothing to stretch (no counted samples, or flat)
        device::float4 min{}, max{}, hmedian{}, hmad{};
    };
    // Stores the parameters of a measurement, keeping it for the input being measured.
    void useMeasurement(const Measurement& measurement);

    std::uint64_t m_measuring = 0; // the generation of the input autoSTF() is measuring, or 0
    Measurement m_measurement;
    std::optional<Range> m_normalization;
    std::shared_ptr<NLCStatisticsBasicTextureConsumer> m_statistics; // of a normalising filter's input
    bool m_gray = false;
    bool m_link = false;
    bool m_ignore = false;
    device::PixelFormat m_pixelFormat = device::PixelFormat::RGBA16Float;
    float m_B = 0;
    float m_C = 0;
    Parameters m_parameters{};
};

} // namespace nl
