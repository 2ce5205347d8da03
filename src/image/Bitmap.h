#pragma once

// Bitmap: a bitmap made from image planes, the result of a layer image and of compositing an
// image. Gray (one component) or RGB (three components and a fourth that is skipped), with 8-bit
// or 32-bit float components, no alpha. Rows are packed; row 0 is the first row of memory.
// Float RGB pixels take 16 bytes, 8-bit RGB pixels 4 bytes.
//
// A move-only value owned by its maker's caller; one thread at a time.

#include "platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QImage>

namespace nl {

class Bitmap {
public:
    enum class ColorSpace { Gray, RGB };
    enum class Component { UInt8, Float32 };

    // A zero-filled bitmap. Fails when the size is 0 or memory cannot be had.
    [[nodiscard]] static Expected<Bitmap> make(std::uint64_t width, std::uint64_t height,
                                               ColorSpace colorSpace, Component component);

    Bitmap(Bitmap&&) noexcept = default;
    Bitmap& operator=(Bitmap&&) noexcept = default;

    std::uint64_t width() const { return m_width; }
    std::uint64_t height() const { return m_height; }
    ColorSpace colorSpace() const { return m_colorSpace; }
    Component component() const { return m_component; }
    bool isFloat() const { return m_component == Component::Float32; }
    // 1 for gray, 4 for RGB (the fourth skipped).
    std::uint64_t componentsPerPixel() const { return m_colorSpace == ColorSpace::Gray ? 1 : 4; }
    std::uint64_t bytesPerPixel() const { return componentsPerPixel() * (isFloat() ? 4 : 1); }
    std::uint64_t bytesPerRow() const { return m_width * bytesPerPixel(); }

    const std::byte* bits() const { return m_bits.get(); }
    std::byte* bits() { return m_bits.get(); }
    // Row y as components of the bitmap's kind.
    const float* floatRow(std::uint64_t y) const {
        return reinterpret_cast<const float*>(bits() + y * bytesPerRow());
    }
    float* floatRow(std::uint64_t y) { return reinterpret_cast<float*>(bits() + y * bytesPerRow()); }
    const std::uint8_t* byteRow(std::uint64_t y) const {
        return reinterpret_cast<const std::uint8_t*>(bits() + y * bytesPerRow());
    }
    std::uint8_t* byteRow(std::uint64_t y) {
        return reinterpret_cast<std::uint8_t*>(bits() + y * bytesPerRow());
    }

    // The bitmap as a Qt image of the same rows: Grayscale8 or RGBX8888 for 8-bit bitmaps,
    // RGBX32FPx4 for float ones (gray replicated into the three colours). Null when Qt cannot
    // allocate it.
    QImage toQImage() const;

private:
    struct FreeDeleter {
        void operator()(std::byte* p) const { std::free(p); }
    };
    Bitmap() = default;

    std::uint64_t m_width = 0;
    std::uint64_t m_height = 0;
    ColorSpace m_colorSpace = ColorSpace::Gray;
    Component m_component = Component::UInt8;
    std::unique_ptr<std::byte, FreeDeleter> m_bits;
};

} // namespace nl
