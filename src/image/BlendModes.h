#pragma once

// The float compositor of layers: the 16 blend modes of the PDF reference (separable and
// non-separable formulas) and the 12 Porter-Duff operators, each with a constant source opacity,
// over an opaque backdrop. Numbers are the layer's stored blendMode values.
//
// Rules of this compositor:
// - Colours are normalised to 0 … 1. The backdrop is opaque (the bitmaps carry no alpha) and
//   the source's alpha is the layer's constant opacity a.
// - PDF modes 0 … 15: result = (1 − a)·Cb + a·B(Cb, Cs), B being the mode's blend function
//   (colour dodge and burn with the PDF 2.0 end cases Cb = 0 and Cb = 1).
// - Porter-Duff operators 16 … 27 with αd = 1 and αs = a; a bitmap without alpha stores the
//   resulting premultiplied colour (as if composited over black): clear 0, copy and source-in
//   a·Cs, source-out 0, source-atop a·Cs + (1 − a)·Cb, destination-over Cb, destination-in and
//   destination-atop a·Cb, destination-out and XOR (1 − a)·Cb, plus-darker
//   max(0, Cb − a·(1 − Cs)), plus-lighter min(1, Cb + a·Cs).
// - Luminance (the non-separable modes, and RGB layers drawn into gray bitmaps) is the PDF rule
//   Lum = 0.30 R + 0.59 G + 0.11 B. In gray, where R = G = B, hue, saturation and colour keep the
//   backdrop and luminosity takes the source.
// - Numbers outside 0 … 27 draw as normal.
//
// Stateless functions for any thread.

#include <cstdint>

namespace nl {

enum class BlendMode : std::int16_t {
    Normal = 0,
    Multiply = 1,
    Screen = 2,
    Overlay = 3,
    Darken = 4,
    Lighten = 5,
    ColorDodge = 6,
    ColorBurn = 7,
    SoftLight = 8,
    HardLight = 9,
    Difference = 10,
    Exclusion = 11,
    Hue = 12,
    Saturation = 13,
    Color = 14,
    Luminosity = 15,
    Clear = 16,
    Copy = 17,
    SourceIn = 18,
    SourceOut = 19,
    SourceAtop = 20,
    DestinationOver = 21,
    DestinationIn = 22,
    DestinationOut = 23,
    DestinationAtop = 24,
    XOR = 25,
    PlusDarker = 26,
    PlusLighter = 27,
};

inline constexpr int kBlendModeCount = 28;

// The mode of a stored number; numbers outside 0 … 27 give Normal.
BlendMode blendModeFromNumber(std::int64_t number);

struct RGBColor {
    float r = 0;
    float g = 0;
    float b = 0;
};

// 0.30 R + 0.59 G + 0.11 B.
float luminance(RGBColor c);

// One pixel: the backdrop after drawing the source over it with the mode and opacity.
float compositeGray(BlendMode mode, float backdrop, float source, float opacity);
RGBColor compositeRGB(BlendMode mode, RGBColor backdrop, RGBColor source, float opacity);

// n pixels at once. Gray rows hold one float per pixel; RGB rows four (R, G, B and a skipped
// component that is left alone).
void blendGrayRow(BlendMode mode, const float* source, float* destination, std::uint64_t n, float opacity);
void blendRGBRow(BlendMode mode, const float* source, float* destination, std::uint64_t n, float opacity);

} // namespace nl
