/*
 * Fills a signature through the base class's assign() and leaves judging it to check(), which
 * isValid() runs when asked.
 */
#include "image/kxif/KXIFFileSignature.h"

namespace nl {

KXIFFileSignature KXIFFileSignature::initWithData(QByteArrayView bytes) {
    KXIFFileSignature signature;
    signature.assign(bytes, true);
    return signature;
}

bool KXIFFileSignature::isValid() const {
    return check("KXIF", "Not a monolithic KXIF file.", "Not an KXIF version 1.0 file.",
                 "Invalid or corrupted KXIF file.");
}

} // namespace nl
