#pragma once

// The byte shuffle of "+sh" codecs over a whole data element, as XISF stores it: the element is
// shuffled as one piece by its item size and the shuffled bytes are then cut into sub-blocks, so
// a reader decodes every sub-block and unshuffles the joined bytes. (KXIF shuffles each block of
// the block engines on its own instead.) The arrangement is that of byteshuffle::shuffle: byte i
// of item j goes to i × n + j, n being the number of whole items, and the bytes after the last
// whole item stay where they are.
//
// Plain functions; the caller's thread, with the items spread over the shared worker pool.
// Source and destination must not overlap.

#include <cstddef>
#include <cstdint>

#include <QByteArray>

namespace nl::elementshuffle {

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);
void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);

// The same into a new buffer of the source's length.
QByteArray shuffled(const QByteArray& data, std::size_t itemSize);
QByteArray unshuffled(const QByteArray& data, std::size_t itemSize);

} // namespace nl::elementshuffle
