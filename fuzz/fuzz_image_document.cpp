// Feeds arbitrary bytes to ImageDocument the way files reach it: the first byte picks a file
// extension, the type identifier comes from that extension as for any file the program is given,
// and the document chooses the reader, checks the declared size and reads. Every failure must
// be an error the document reports; anything else aborts.

#include "ReaderFuzzing.h"
#include "foundation/console/NLFConsole.h"
#include "image/ImageDocument.h"
#include "image/TypeIdentifiers.h"

#include <array>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The document writes a line to the console for every file it reads, and the console takes
    // its lines on a queue of its own: a worker that takes them while the document still reads
    // (or in the next input) runs other code from one run to the next. The queue is held for the
    // whole run, so its lines are only kept (a few hundred bytes an input).
    nl::NLFConsole::sharedConsole()->queue()->suspend();
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array extensions = {"fits", "fit", "fts", "st7", "sbig", "xisf", "kxif", "kxih",
                                              "png",  "jpg", "tif", "bmp", "pgm",  "gif",  "dng",  "fits.gz"};
    if (size == 0)
        return 0;
    const char* extension = extensions[data[0] % extensions.size()];
    const QString path = nl::fuzzing::writeFile(data + 1, size - 1, "fuzz_image_document", extension);
    const QString type = nl::type_identifiers::typeIdentifierForFile(path);
    auto document = nl::ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), type);
    if (!document) {
        const auto code = document.error().code();
        if (code != nl::Error::fileReadCorruptFile && code != nl::Error::fileReadTooLarge &&
            code != nl::Error::featureUnsupported)
            std::abort();
    }
    return 0;
}
