// Feeds arbitrary bytes to the header XML parser of the KXIF and XISF formats. A document it
// parses must serialise, the serialised bytes must parse to the same tree, and that tree must
// serialise to the same bytes. Anything else aborts.

#include "Fuzzing.h"
#include "image/kxif/HeaderXml.h"
#include "platform/Error.h"

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nl::headerxml::XmlDocument;
    const auto document =
        XmlDocument::parse(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!document) {
        if (document.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        return 0;
    }
    const auto written = document->serialize();
    if (!written)
        std::abort();
    const auto again = XmlDocument::parse(*written);
    if (!again || !document->root()->sameContent(*again->root()))
        std::abort();
    // Namespace declarations are not part of sameContent(): writing the tree read back must give
    // the same bytes, or a declaration changed on the way.
    const auto rewritten = again->serialize();
    if (!rewritten || *rewritten != *written)
        std::abort();
    return 0;
}
