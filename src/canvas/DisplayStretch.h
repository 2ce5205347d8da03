#pragma once

// The canvas's display made on the CPU from the samples of an image's active layer, with the
// settings of the display chain's transfer function (CanvasDisplayChain.h), so that a display can
// be made at the size the view draws and again after every slider move without a pass of the
// chain over the whole frame.
//
// DisplaySource: the planes as the automatic display chain combines them (lane c is plane c times
// the multiplier, 0 for a hidden channel; a gray layer feeds its one plane to the three lanes).
// DisplayLevel: the source reduced to mip level k (each sample the mean of the 2^k × 2^k samples
// it covers, as MipPyramid covers the image). A lane of whole numbers within [0, 65535] keeps
// whole numbers (its means rounded); any other lane is normalised to [black, white] and kept as
// 16-bit indices of the normalised value (its float's top bits: 9 bits of mantissa, a relative
// step of 2^-10; invalid means get an index of their own), so that every lane of a level is
// looked up in a table, whatever the data. A level is a preview: its means and indices are not
// the full resolution's samples.
// DisplayStretch: normalise each lane to [black, white], then the transfer function, written as
// 8-bit RGB32 exactly as the chain's pass writes it (through half floats). A sample whose lane
// value is a whole number within [0, 65535] is looked up in a per-lane table of 65,536 entries
// made with the same arithmetic. Any other sample is normalised as the chain normalises it and
// looked up in a per-lane table of bins of its normalised value (the values that share the top
// 18 bits of their float, limited to [0, 1]): each bin holds the byte of its first value and,
// when the byte changes once within the bin, the first value of the next byte and that byte,
// found by bisection on the arithmetic. Only samples in a bin across which the byte changes more
// than once (a very steep stretch), and the lanes of a stretch whose shadows or highlights lie
// outside [0, 1], take the arithmetic itself. The bytes of a full-resolution display are the
// chain's, except that where the chain's float arithmetic is not monotonic (its value within an
// ulp or two of a rounding boundary of the half float over a run of inputs, where the stretch is
// flat) a sample may get the byte of the other side, one step apart. A gray layer whose three
// lanes stretch alike is read, normalised and looked up once for the three.
//
// The passes run in parallel bands; the objects are plain values, safe to read from any thread.

#include "compute/NLCSTFTextureFilter.h"
#include "platform/device/StoragePool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>

namespace nl {
class MOImage;
class PixelBuffer;
} // namespace nl

namespace nl::canvas {

struct DisplaySource {
    std::array<std::shared_ptr<PixelBuffer>, 3> planes; // null: the lane reads 0
    device::float4 multiplier{1, 1, 1, 1};
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    // The planes of the image's active layer as its display chain combines them; none when the
    // layer has no plane or its planes differ in size (the chain alone shows those).
    static std::optional<DisplaySource> of(const MOImage& image);
};

struct DisplayLevel {
    int level = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::array<std::vector<float>, 3> lanes; // empty: the lane reads 0
    std::array<bool, 3> indexed{};           // the lane holds indices of normalised values
    device::float4 multiplier{1, 1, 1, 1};
    device::float4 black{0, 0, 0, 0}, white{1, 1, 1, 1}; // the normalisation of indexed lanes

    // The source at level k ≥ 0 (sizes as MipPyramid halves them, at least one sample), indexed
    // lanes normalised to [black, white] (the display's normalisation). Returns an empty level
    // (width 0) when cancelled.
    static DisplayLevel reduce(const DisplaySource& source, int k, device::float4 black, device::float4 white,
                               const std::atomic<bool>* cancel = nullptr);
    // The index of a normalised value, and the value an index stands for (NaN for invalid ones).
    static std::uint16_t indexOf(float normalised);
    static float valueOf(std::uint16_t index);
};

class DisplayStretch {
public:
    using Parameters = NLCSTFTextureFilter::Parameters;

    DisplayStretch(device::float4 black, device::float4 white, const Parameters& parameters);
    // The stretch the filter's next pass would apply: its normalisation (the normalize filter in
    // front of it, or its own) and the parameters it would encode. None when those cannot be known
    // without a pass (automatic and not measured yet) or the filter has no normalisation.
    static std::optional<DisplayStretch> ofFilter(const NLCSTFTextureFilter& filter);
    device::float4 black() const { return m_black; }
    device::float4 white() const { return m_white; }

    // The display of the source or of a level (RGB32). A null image when cancelled or out of memory.
    QImage apply(const DisplaySource& source, const std::atomic<bool>* cancel = nullptr) const;
    QImage apply(const DisplayLevel& level, const std::atomic<bool>* cancel = nullptr) const;

    bool sameAs(const DisplayStretch& other) const;

private:
    struct Lanes {
        std::array<const float*, 3> rows{}; // the first row of each lane, or null
        std::array<std::uint64_t, 3> stride{};
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        device::float4 multiplier{1, 1, 1, 1};
        std::array<bool, 3> indexed{};
    };
    QImage stretch(const Lanes& lanes, const std::atomic<bool>* cancel) const;
    // The texel of the chain's pass for lane values t (before the 8-bit store), and for lane
    // values already normalised.
    device::float4 texel(device::float4 t) const;
    device::float4 stretched(device::float4 v) const;
    // The bytes (BGRA) the chain's pass writes for n ≤ 256 lane values already normalised.
    void stretchedBytes(const device::float4* values, std::size_t n, std::uint8_t* bgra) const;

    device::float4 m_black, m_white;
    Parameters m_parameters;
    // Per lane (red, green, blue), the 8-bit value of every whole lane value in [0, 65535]
    // (`whole`), and of every index of a normalised value (`indexed`); each made on the first pass
    // that needs it (in parallel, off the main thread) and shared by copies of the stretch.
    // Per lane, the bins of normalised values (see above), made on the first pass that meets a
    // lane value that is not whole; none for a lane whose clipping lies outside [0, 1] or whose
    // bytes are not monotonic in the normalised value.
    struct Bin {
        float next;         // the first value of the bin with the byte `above`
        std::uint8_t below; // the byte of the bin's values before `next`
        std::uint8_t above; // the byte from `next` on
        bool exact;         // false: the byte changes more than once within the bin
    };
    struct Tables {
        using Lanes = std::array<std::array<std::uint8_t, 65536>, 3>;
        std::once_flag wholeMade, indexedMade, binsMade;
        Lanes whole, indexed;
        // The bins' memory (1.5 MiB) comes from the storage pool: a slider move's new stretch
        // finds it resident instead of faulting it in.
        device::StorageBlock binsMemory;
        std::array<const Bin*, 3> bins{};
        std::atomic<bool> binsTried = false; // `bins` made (or found unusable)
    };
    const Tables::Lanes& tables(bool indexed) const;
    const std::array<const Bin*, 3>& bins() const;
    std::shared_ptr<Tables> m_tables;
};

} // namespace nl::canvas
