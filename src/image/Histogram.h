#pragma once

// Histogram: the samples of one pixel plane, or the luminance of three planes, counted in equal
// bins between a lower and an upper bound, with the questions displays and automatic levels ask
// of such a distribution (total, largest bin, its centre, a smoothed peak height, percentiles),
// redistribution onto other bins, and the black and white points of a layer by preset.
//
// Bin i covers [low + i·w, low + (i + 1)·w) with w = (high − low) / count in single precision;
// samples outside [low, high) and samples that are not numbers are not counted, but min() and
// max() see every number (the no-data pattern included).
//
// Ownership: a plain object held by whoever built it (the canvas's channel histogram derives from
// it). Threads: built complete by its factory, then used by one thread at a time (the lazy area
// and peak are filled on first request without a lock).

#include <cstdint>
#include <memory>
#include <vector>

namespace nl {

class MOLayer;
class PixelBuffer;

class Histogram {
public:
    // No bins, all fields zero, peak not yet found.
    Histogram() = default;
    virtual ~Histogram() = default;
    Histogram(const Histogram&) = default;
    Histogram& operator=(const Histogram&) = default;

    // The samples of the buffer in n bins over [low, high). Null when n is 0 or the buffer has
    // no storage.
    static std::shared_ptr<Histogram> initWithPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins,
                                                          float low, float high);
    // The same over [buffer minimum, buffer maximum): the maximum itself is not counted.
    static std::shared_ptr<Histogram> initWithPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins);
    // The luminance 0.3·red + 0.59·green + 0.11·blue of each pixel (the red buffer's size; the
    // others must be at least as large). Null when n is 0 or a buffer has no storage.
    static std::shared_ptr<Histogram> initWithRedPixelBuffer(const PixelBuffer& red, const PixelBuffer& green,
                                                             const PixelBuffer& blue, std::uint64_t bins,
                                                             float low, float high);
    // Masked histograms are not supported: always null.
    static std::shared_ptr<Histogram> initWithPixelBuffer(const PixelBuffer& buffer, const PixelBuffer& mask,
                                                          std::int64_t xmask, std::int64_t ymask,
                                                          std::uint64_t bins, float low, float high);

    // --- Fields.
    float min() const { return m_min; }
    void setMin(float value) { m_min = value; }
    float max() const { return m_max; }
    void setMax(float value) { m_max = value; }
    float low() const { return m_low; }
    void setLow(float value) { m_low = value; }
    float high() const { return m_high; }
    void setHigh(float value) { m_high = value; }
    std::uint64_t count() const { return m_values.size(); }
    // Resizes the bins (new bins hold 0). The lazy area and peak are not reset.
    void setCount(std::uint64_t count) { m_values.resize(count, 0.0); }
    const std::vector<double>& values() const { return m_values; }
    // Replaces the bins and with them the count. The lazy area and peak are not reset: a caller
    // that replaces the values calls setPeakIndex(kNoPeak) itself.
    void setValues(std::vector<double> values) { m_values = std::move(values); }
    static constexpr std::uint64_t kNoPeak = ~std::uint64_t{0};
    std::uint64_t peakIndex() const { return m_peakIndex; }
    void setPeakIndex(std::uint64_t index) { m_peakIndex = index; }
    void setAvgpeak(double value) { m_avgpeak = value; }

    // --- Queries.
    // The bin's value; 0 for an index not below count().
    double valueAtIndex(std::uint64_t index) const { return index < m_values.size() ? m_values[index] : 0.0; }
    // The sum of all bins, kept after the first nonzero result.
    double area();
    // The largest bin's value (the first of equal ones); finds peakIndex() on first use.
    double peak();
    // The centre of the largest bin.
    float mode();
    // The largest mean of two neighbouring bins (at least the smallest positive normal double);
    // recomputed on every call and stored.
    double avgpeak();
    // The centre of the bin in which the running sum from bin 0 first reaches p × area(); above 1
    // the centre of the bin just past the last. low() for a histogram without bins.
    float percentile(double p);
    // A new histogram of n bins over [low, high) whose values are this one's redistributed in
    // proportion to the overlap of old and new bins; its min, max and area are 0. Null for n 0.
    std::shared_ptr<Histogram> rebin(std::uint64_t bins, float low, float high) const;

    // Black and white display points of a layer from a 65536-bin histogram over [layer minimum,
    // layer maximum] (the luminance of an RGB layer, else channel 0): preset 0 takes percentiles
    // 0.017 / 0.998, 1 takes 0.45 / 0.989, 2 takes 0.45 / 0.976, 3 the layer's minimum and
    // maximum; any other preset leaves both unchanged. A constant layer gives its level for both.
    static void computeBlack(float& black, float& white, const MOLayer& layer, std::int64_t preset);

protected:
    // Fill this histogram (for subclasses that build themselves). False when n is 0 or a buffer
    // has no storage; the histogram is then left as it was. With `closed` the range is
    // [low, high]: samples equal to high count in the last bin.
    bool countPixelBuffer(const PixelBuffer& buffer, std::uint64_t bins, float low, float high,
                          bool closed = false);
    bool countLuminance(const PixelBuffer& red, const PixelBuffer& green, const PixelBuffer& blue,
                        std::uint64_t bins, float low, float high);

private:
    // Takes over freshly counted bins and their range; the lazy area and peak start again.
    void adoptCounts(float min, float max, float low, float high, std::vector<double> values);

    float m_min = 0;
    float m_max = 0;
    float m_low = 0;
    float m_high = 0;
    double m_area = 0;
    std::vector<double> m_values;
    std::uint64_t m_peakIndex = kNoPeak;
    double m_avgpeak = 0;
};

} // namespace nl
