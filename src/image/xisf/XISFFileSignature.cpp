/*
 * Builds a signature from the first bytes of a file, refusing input that is too short, and leaves
 * the validity check to the base class with XISF's own messages.
 */
#include "image/xisf/XISFFileSignature.h"

namespace nl {

Expected<XISFFileSignature> XISFFileSignature::initWithData(QByteArrayView bytes) {
    if (bytes.size() < qsizetype(size))
        return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("Invalid XISF header")));
    XISFFileSignature signature;
    signature.assign(bytes, false);
    return signature;
}

bool XISFFileSignature::isValid() const {
    return check("XISF", "Not a monolithic XISF file.", "Not an XISF version 1.0 file.",
                 "Invalid or corrupted XISF file.");
}

} // namespace nl
