#pragma once

// XISFFileSignature: the first 16 bytes of a monolithic XISF 1.0 file ("XISF0100", the header
// length, a reserved word), encoded for the writer and checked for the reader.
//
// A small value; any thread may use its own copies.

#include "image/kxif/FileSignature.h"
#include "platform/Error.h"

namespace nl {

class XISFFileSignature : public FileSignature {
public:
    // Magic "XISF0100", header length 0 (not valid), reserved 0.
    XISFFileSignature() : FileSignature("XISF") {}
    explicit XISFFileSignature(std::uint32_t headerLength) : FileSignature("XISF") {
        setHeaderLength(headerLength);
    }

    // The signature in the first 16 bytes; fails with a Cocoa 259 error "Invalid XISF header"
    // when fewer than 16 bytes are given.
    [[nodiscard]] static Expected<XISFFileSignature> initWithData(QByteArrayView bytes);

    // "XISF", then "0100", then a header length above 64, each failure logged with its own line.
    bool isValid() const;
};

} // namespace nl
