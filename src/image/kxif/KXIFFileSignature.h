#pragma once

// KXIFFileSignature: the first 16 bytes of a KXIF file ("KXIF0100", the header length, a
// reserved word), encoded for the writer and checked for the reader.
//
// A small value; any thread may use its own copies.

#include "image/kxif/FileSignature.h"

namespace nl {

class KXIFFileSignature : public FileSignature {
public:
    // Magic "KXIF0100", header length 0 (not valid), reserved 0.
    KXIFFileSignature() : FileSignature("KXIF") {}
    explicit KXIFFileSignature(std::uint32_t headerLength) : FileSignature("KXIF") {
        setHeaderLength(headerLength);
    }

    // The signature in the first 16 bytes of `bytes`; the magic stops at a zero byte. Never fails:
    // an empty buffer leaves the invalid defaults, and the caller checks isValid().
    static KXIFFileSignature initWithData(QByteArrayView bytes);

    // "KXIF", then "0100", then a header length above 64, each failure logged with its own line.
    bool isValid() const;
};

} // namespace nl
