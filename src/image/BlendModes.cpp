/*
 * Computes layer blending for single pixels and whole rows from one set of per-pixel templates. A
 * public function passes its runtime mode to dispatchMode(), which picks the matching
 * instantiation of a pixel or row template. Gray pixels and the separable RGB modes work channel
 * by channel through grayPixel(), while hue, saturation, color and luminosity need all three
 * channels together. Nothing is stored between calls; the row functions overwrite the destination,
 * which serves as backdrop and result.
 */
#include "image/BlendModes.h"

#include <algorithm>
#include <cmath>

namespace nl {

namespace {

using M = BlendMode;

// Relies on the enum's numbering: the PDF modes come first and Luminosity is the last of them. A
// mode added among them or after them must keep that split.
constexpr bool isPDFMode(M m) {
    return static_cast<int>(m) <= static_cast<int>(M::Luminosity);
}
constexpr bool isNonSeparable(M m) {
    return m == M::Hue || m == M::Saturation || m == M::Color || m == M::Luminosity;
}

inline float screen(float b, float s) {
    return b + s - b * s;
}

// Multiplies for a source up to 0.5 and screens above it, stretching each half of the source to 0
// to 1. Both halves give b at s = 0.5, so there is no step. With b = 0.4 and s = 0.75 the result
// is screen(0.4, 0.5) = 0.7.
inline float hardLight(float b, float s) {
    return s <= 0.5f ? b * (2.0f * s) : screen(b, 2.0f * s - 1.0f);
}

inline float softLight(float b, float s) {
    if (s <= 0.5f)
        return b - (1.0f - 2.0f * s) * b * (1.0f - b);
    // The polynomial and the square root meet at b = 0.25, where both give 0.5, so the curve stays
    // continuous.
    const float d = b <= 0.25f ? ((16.0f * b - 12.0f) * b + 4.0f) * b : std::sqrt(b);
    return b + (2.0f * s - 1.0f) * (d - b);
}

inline float colorDodge(float b, float s) {
    // The backdrop is tested first, so black stays black even under a source of 1; the next test
    // then keeps the division away from zero. Otherwise b = 0.2 and s = 0.6 give 0.2 / 0.4 = 0.5.
    if (b == 0.0f)
        return 0.0f;
    if (s >= 1.0f)
        return 1.0f;
    return std::min(1.0f, b / (1.0f - s));
}

inline float colorBurn(float b, float s) {
    // Mirrors colorDodge(): a white backdrop wins over a source of 0, and the second test prevents
    // dividing by zero. With b = 0.8 and s = 0.5 the result is 1 - 0.2 / 0.5 = 0.6.
    if (b >= 1.0f)
        return 1.0f;
    if (s <= 0.0f)
        return 0.0f;
    return 1.0f - std::min(1.0f, (1.0f - b) / s);
}

// B(Cb, Cs) of a separable mode.
template <M mode>
inline float separable(float b, float s) {
    // Overlay is hard light with the arguments swapped, so the backdrop decides between multiply
    // and screen. A mode without its own branch ends in the last one and leaves the backdrop as it
    // is.
    if constexpr (mode == M::Normal)
        return s;
    else if constexpr (mode == M::Multiply)
        return b * s;
    else if constexpr (mode == M::Screen)
        return screen(b, s);
    else if constexpr (mode == M::Overlay)
        return hardLight(s, b);
    else if constexpr (mode == M::Darken)
        return std::min(b, s);
    else if constexpr (mode == M::Lighten)
        return std::max(b, s);
    else if constexpr (mode == M::ColorDodge)
        return colorDodge(b, s);
    else if constexpr (mode == M::ColorBurn)
        return colorBurn(b, s);
    else if constexpr (mode == M::SoftLight)
        return softLight(b, s);
    else if constexpr (mode == M::HardLight)
        return hardLight(b, s);
    else if constexpr (mode == M::Difference)
        return std::fabs(b - s);
    else if constexpr (mode == M::Exclusion)
        return b + s - 2.0f * b * s;
    else if constexpr (mode == M::Luminosity)
        return s; // gray: SetLum(Cb, Lum(Cs)) = Cs
    else
        return b; // gray hue, saturation and colour keep the backdrop's luminance, which is all of it
}

// A Porter-Duff operator with an opaque destination and source alpha a.
template <M mode>
inline float porterDuff(float b, float s, float a) {
    // With an opaque destination, terms weighted by one minus its alpha vanish, which makes
    // several operators coincide: XOR loses its source term and equals DestinationOut.
    if constexpr (mode == M::Clear || mode == M::SourceOut)
        return 0.0f;
    else if constexpr (mode == M::Copy || mode == M::SourceIn)
        return a * s;
    else if constexpr (mode == M::SourceAtop)
        return a * s + (1.0f - a) * b;
    else if constexpr (mode == M::DestinationOver)
        return b;
    else if constexpr (mode == M::DestinationIn || mode == M::DestinationAtop)
        return a * b;
    else if constexpr (mode == M::DestinationOut || mode == M::XOR)
        return (1.0f - a) * b;
    else if constexpr (mode == M::PlusDarker)
        return std::max(0.0f, b - a * (1.0f - s));
    else
        return std::min(1.0f, b + a * s); // PlusLighter
}

// PDF modes blend at full strength and are then mixed in by opacity, while the operators already
// contain a in their formulas. Multiply with b = 0.8, s = 0.5 and a = 0.5 gives 0.5 * 0.8 + 0.5 *
// 0.4 = 0.6.
template <M mode>
inline float grayPixel(float b, float s, float a) {
    if constexpr (isPDFMode(mode))
        return (1.0f - a) * b + a * separable<mode>(b, s);
    else
        return porterDuff<mode>(b, s, a);
}

// The non-separable helpers of the PDF reference.
inline float lum(RGBColor c) {
    return 0.30f * c.r + 0.59f * c.g + 0.11f * c.b;
}

// Pulls out-of-range components toward the luminance l. Scaling the distances from l by one factor
// keeps the luminance, because the weights in lum() add up to 1.
inline RGBColor clipColor(RGBColor c) {
    const float l = lum(c);
    const float n = std::min({c.r, c.g, c.b});
    const float x = std::max({c.r, c.g, c.b});
    if (n < 0.0f) {
        const float k = l / (l - n);
        c = {l + (c.r - l) * k, l + (c.g - l) * k, l + (c.b - l) * k};
    }
    if (x > 1.0f) {
        const float k = (1.0f - l) / (x - l);
        c = {l + (c.r - l) * k, l + (c.g - l) * k, l + (c.b - l) * k};
    }
    return c;
}

// Shifts the channels equally, then clips. Red {1, 0, 0} set to 0.5 moves by 0.2 to {1.2, 0.2,
// 0.2}, and clipping gives about {1, 0.286, 0.286}, still with luminance 0.5.
inline RGBColor setLum(RGBColor c, float l) {
    const float d = l - lum(c);
    return clipColor({c.r + d, c.g + d, c.b + d});
}

inline float sat(RGBColor c) {
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

// Maps the smallest component to 0, the largest to s and the middle one in proportion: {0.2, 0.4,
// 0.6} with s = 0.8 becomes {0, 0.4, 0.8}. The luminance changes too, so callers apply setLum()
// afterwards.
inline RGBColor setSat(RGBColor c, float s) {
    // Sorting pointers instead of values lets each result land in its own channel.
    float* v[3] = {&c.r, &c.g, &c.b};
    // Order the three components: v[0] min, v[1] mid, v[2] max.
    if (*v[0] > *v[1])
        std::swap(v[0], v[1]);
    if (*v[1] > *v[2])
        std::swap(v[1], v[2]);
    if (*v[0] > *v[1])
        std::swap(v[0], v[1]);
    float& cmin = *v[0];
    float& cmid = *v[1];
    float& cmax = *v[2];
    if (cmax > cmin) {
        // The middle value needs the old minimum and maximum, so it is computed before either is
        // overwritten. Equal components take the other branch, which avoids dividing by zero.
        cmid = (cmid - cmin) * s / (cmax - cmin);
        cmax = s;
    } else {
        cmid = cmax = 0.0f;
    }
    cmin = 0.0f;
    return c;
}

template <M mode>
inline RGBColor nonSeparable(RGBColor b, RGBColor s) {
    if constexpr (mode == M::Hue)
        return setLum(setSat(s, sat(b)), lum(b));
    else if constexpr (mode == M::Saturation)
        return setLum(setSat(b, sat(s)), lum(b));
    else if constexpr (mode == M::Color)
        return setLum(s, lum(b));
    else
        return setLum(b, lum(s)); // Luminosity
}

template <M mode>
inline RGBColor rgbPixel(RGBColor b, RGBColor s, float a) {
    // The three channels are blended together, so the opacity mix is done here rather than in
    // grayPixel().
    if constexpr (isNonSeparable(mode)) {
        const RGBColor blended = nonSeparable<mode>(b, s);
        const float k = 1.0f - a;
        return {k * b.r + a * blended.r, k * b.g + a * blended.g, k * b.b + a * blended.b};
    } else {
        return {grayPixel<mode>(b.r, s.r, a), grayPixel<mode>(b.g, s.g, a), grayPixel<mode>(b.b, s.b, a)};
    }
}

template <M mode>
void grayRow(const float* source, float* destination, std::uint64_t n, float a) {
    for (std::uint64_t i = 0; i < n; ++i)
        destination[i] = grayPixel<mode>(destination[i], source[i], a);
}

template <M mode>
void rgbRow(const float* source, float* destination, std::uint64_t n, float a) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* s = source + 4 * i;
        float* d = destination + 4 * i;
        // The whole result is computed before the first write, since a non-separable mode reads
        // all three backdrop channels.
        const RGBColor c = rgbPixel<mode>({d[0], d[1], d[2]}, {s[0], s[1], s[2]}, a);
        d[0] = c.r;
        d[1] = c.g;
        d[2] = c.b;
    }
}

// Calls fn.template operator()<mode>() with the mode as a compile-time constant, so that each
// row loop is compiled for one mode without a per-pixel switch.
template <typename Fn>
decltype(auto) dispatchMode(M mode, Fn&& fn) {
    // Each new mode needs a case here, or it draws as Normal through the default.
    switch (mode) {
    case M::Multiply:
        return fn.template operator()<M::Multiply>();
    case M::Screen:
        return fn.template operator()<M::Screen>();
    case M::Overlay:
        return fn.template operator()<M::Overlay>();
    case M::Darken:
        return fn.template operator()<M::Darken>();
    case M::Lighten:
        return fn.template operator()<M::Lighten>();
    case M::ColorDodge:
        return fn.template operator()<M::ColorDodge>();
    case M::ColorBurn:
        return fn.template operator()<M::ColorBurn>();
    case M::SoftLight:
        return fn.template operator()<M::SoftLight>();
    case M::HardLight:
        return fn.template operator()<M::HardLight>();
    case M::Difference:
        return fn.template operator()<M::Difference>();
    case M::Exclusion:
        return fn.template operator()<M::Exclusion>();
    case M::Hue:
        return fn.template operator()<M::Hue>();
    case M::Saturation:
        return fn.template operator()<M::Saturation>();
    case M::Color:
        return fn.template operator()<M::Color>();
    case M::Luminosity:
        return fn.template operator()<M::Luminosity>();
    case M::Clear:
        return fn.template operator()<M::Clear>();
    case M::Copy:
        return fn.template operator()<M::Copy>();
    case M::SourceIn:
        return fn.template operator()<M::SourceIn>();
    case M::SourceOut:
        return fn.template operator()<M::SourceOut>();
    case M::SourceAtop:
        return fn.template operator()<M::SourceAtop>();
    case M::DestinationOver:
        return fn.template operator()<M::DestinationOver>();
    case M::DestinationIn:
        return fn.template operator()<M::DestinationIn>();
    case M::DestinationOut:
        return fn.template operator()<M::DestinationOut>();
    case M::DestinationAtop:
        return fn.template operator()<M::DestinationAtop>();
    case M::XOR:
        return fn.template operator()<M::XOR>();
    case M::PlusDarker:
        return fn.template operator()<M::PlusDarker>();
    case M::PlusLighter:
        return fn.template operator()<M::PlusLighter>();
    case M::Normal:
    default:
        return fn.template operator()<M::Normal>();
    }
}

} // namespace

BlendMode blendModeFromNumber(std::int64_t number) {
    // The range is checked before narrowing to 16 bits: 65537 would otherwise wrap to 1 and select
    // Multiply.
    return number >= 0 && number < kBlendModeCount ? static_cast<BlendMode>(number) : BlendMode::Normal;
}

float luminance(RGBColor c) {
    // Shares its weights with the non-separable modes, so both change together.
    return lum(c);
}

float compositeGray(BlendMode mode, float backdrop, float source, float opacity) {
    // Uses the same pixel template as the rows, but the mode switch runs on every call.
    return dispatchMode(mode, [&]<M m>() { return grayPixel<m>(backdrop, source, opacity); });
}

RGBColor compositeRGB(BlendMode mode, RGBColor backdrop, RGBColor source, float opacity) {
    return dispatchMode(mode, [&]<M m>() { return rgbPixel<m>(backdrop, source, opacity); });
}

void blendGrayRow(BlendMode mode, const float* source, float* destination, std::uint64_t n, float opacity) {
    // The mode is resolved once per row, outside the pixel loop. With n = 0 the destination is
    // left untouched.
    dispatchMode(mode, [&]<M m>() { grayRow<m>(source, destination, n, opacity); });
}

void blendRGBRow(BlendMode mode, const float* source, float* destination, std::uint64_t n, float opacity) {
    // Here n counts pixels, not floats, so both rows must span 4 * n floats.
    dispatchMode(mode, [&]<M m>() { rgbRow<m>(source, destination, n, opacity); });
}

} // namespace nl
