#pragma once

// Reading and writing the FITS frames of the calibration and whole-chain benchmarks through our
// own engines: a frame set written by nl_skyframes names its files <kind>_NNNN.fits (bias, dark,
// flat, light), counted from 1.

#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSWriterEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <QDir>
#include <QString>
#include <QUrl>

namespace nl::bench {

// "<folder>/<kind>_NNNN.fits".
inline QString framePath(const QString& folder, const QString& kind, int index) {
    return QDir(folder).filePath(QStringLiteral("%1_%2.fits").arg(kind).arg(index, 4, 10, QLatin1Char('0')));
}

// The first plane of the first image of a FITS file, or null.
inline std::shared_ptr<PixelBuffer> readPlane(const QString& path) {
    FITSReaderEngine reader;
    if (!reader.openURL(QUrl::fromLocalFile(path)))
        return nullptr;
    auto image = reader.readImageAtIndex(0);
    if (!image || (*image)->layers().empty())
        return nullptr;
    return (*image)->layers().front()->channels().front()->pixelBuffer();
}

// Writes one plane as a 32-bit float FITS file, replacing what is at `path`.
inline bool writePlane(const std::shared_ptr<PixelBuffer>& buffer, const QString& path) {
    auto image = MOImage::initWithLayerType(1, 1, buffer->width(), buffer->height());
    image->layers().front()->channels().front()->setPixelBuffer(buffer);
    FITSWriterEngine writer;
    writer.setOptions({{nli_option::depth, -32}});
    return writer.openURL(QUrl::fromLocalFile(path)) && writer.writeImage(image, nullptr);
}

// The median of every 7th sample in both directions that is finite and not 0 (siril fills what
// lies outside a registered frame with 0): a level to compare two answers by.
inline double sampledMedian(const PixelBuffer& plane) {
    std::vector<float> samples;
    const PixelBuffer::ReadLock lock(plane);
    for (std::uint64_t y = 0; y < plane.height(); y += 7)
        for (std::uint64_t x = 0; x < plane.width(); x += 7) {
            const float v = plane.data()[y * plane.rowStride() + x];
            if (std::isfinite(v) && std::abs(v) <= 0x1p97 && v != 0)
                samples.push_back(v);
        }
    if (samples.empty())
        return 0;
    auto middle = samples.begin() + std::ptrdiff_t(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return double(*middle);
}

} // namespace nl::bench
