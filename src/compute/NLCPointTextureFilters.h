#pragma once

// The point filters: kernel filters that change sample values without moving them. Each is an
// NLCTextureFilter (input at texture 0, output at 1, parameters inline at buffer 0; every setter
// marks the filter dirty) made through initWithContext, which gives null when the kernel's
// pipeline cannot be built. The kernels and their exact rules are in PointFilterKernels.h;
// in short:
//
//   NLCArithmeticTextureFilter  "arithmetic_linear"  out = (in − a)·f + b per lane; invalid
//                                                    samples pass
//   NLCNormalizeTextureFilter   "normalize"          out = (in − black)/(white − black); a lane with
//                                                    white = black gives ½ (0 for 0); invalid
//                                                    samples pass
//   NLCThresholdTextureFilter   "threshold"          below the threshold: the no-data pattern;
//                                                    equal to it or above: kept
//   NLCMedianTextureFilter      "median3x3"/"5x5"    median of the neighbourhood, edges clamped,
//                                                    invalid samples left out of the window
//   NLCGrayscaleTextureFilter   "grayscale"          R32Float: the mean of red, green and blue
//                                                    (every photon counts); invalid if one is
//   NLCColorTextureFilter       "color"              RGBA32Float: (v, v, v, 1)
//
// Outputs take the input's format except grayscale (R32Float) and color (RGBA32Float).
// Arithmetic, normalize and threshold give their pointOperation(), so that adjacent ones that
// nobody else reads run as one pass (NLCTextureFilter.h).
// Not thread-safe: made and used on one thread (error() excepted).

#include "compute/NLCTextureFilter.h"

namespace nl {

class NLCArithmeticTextureFilter : public NLCTextureFilter {
public:
    NLCArithmeticTextureFilter(std::shared_ptr<NLCContext> context, device::float4 a, device::float4 b,
                               device::float4 f);
    static std::shared_ptr<NLCArithmeticTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                       device::float4 a, device::float4 b,
                                                                       device::float4 f);
    device::float4 a() const { return m_arguments[0]; }
    device::float4 b() const { return m_arguments[1]; }
    device::float4 f() const { return m_arguments[2]; }
    void setA(device::float4 a);
    void setB(device::float4 b);
    void setF(device::float4 f);
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;
    std::optional<PointOperation> pointOperation() const override;

private:
    device::float4 m_arguments[3];
};

class NLCNormalizeTextureFilter : public NLCTextureFilter {
public:
    NLCNormalizeTextureFilter(std::shared_ptr<NLCContext> context, device::float4 black,
                              device::float4 white);
    static std::shared_ptr<NLCNormalizeTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, device::float4 black, device::float4 white);
    device::float4 black() const { return m_arguments[0]; }
    device::float4 white() const { return m_arguments[1]; }
    void setBlack(device::float4 black);
    void setWhite(device::float4 white);
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;
    std::optional<PointOperation> pointOperation() const override;

private:
    device::float4 m_arguments[2];
};

class NLCThresholdTextureFilter : public NLCTextureFilter {
public:
    NLCThresholdTextureFilter(std::shared_ptr<NLCContext> context, device::float4 threshold);
    static std::shared_ptr<NLCThresholdTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                      device::float4 threshold);
    device::float4 threshold() const { return m_threshold; }
    void setThreshold(device::float4 threshold);
    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;
    std::optional<PointOperation> pointOperation() const override;

private:
    device::float4 m_threshold;
};

class NLCMedianTextureFilter : public NLCTextureFilter {
public:
    NLCMedianTextureFilter(std::shared_ptr<NLCContext> context, const QString& kernel);
    // Diameter 3 or 5; any other gives null.
    static std::shared_ptr<NLCMedianTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                   int kernelDiameter);
};

class NLCGrayscaleTextureFilter : public NLCTextureFilter {
public:
    explicit NLCGrayscaleTextureFilter(std::shared_ptr<NLCContext> context);
    static std::shared_ptr<NLCGrayscaleTextureFilter> initWithContext(std::shared_ptr<NLCContext> context);
    device::PixelFormat pixelFormat() override { return device::PixelFormat::R32Float; }
};

class NLCColorTextureFilter : public NLCTextureFilter {
public:
    explicit NLCColorTextureFilter(std::shared_ptr<NLCContext> context);
    static std::shared_ptr<NLCColorTextureFilter> initWithContext(std::shared_ptr<NLCContext> context);
    device::PixelFormat pixelFormat() override { return device::PixelFormat::RGBA32Float; }
};

} // namespace nl
