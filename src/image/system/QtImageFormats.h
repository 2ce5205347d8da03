#pragma once

// What the sample layout of a Qt image format means to the system readers: formats of more than
// 8 bits per sample, and floating-point formats (which they do not read).
//
// Plain functions; any thread.

#include <QImage>

namespace nl::systemimage {

// True for the formats of more than 8 bits per sample that are not floating point.
bool isSixteenBit(QImage::Format format);

// True for the formats of half or single floating-point samples.
bool isFloatFormat(QImage::Format format);

} // namespace nl::systemimage
