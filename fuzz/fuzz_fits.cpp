// Feeds arbitrary bytes to the FITS reader as a file: opening checks the bytes (gzip streams are
// inflated), walks the HDUs through the FITS library and reads the keywords of every header; the
// image is then read, reduced to at most 256 pixels on a side so that legitimate declarations
// stay small. A refusal must be a "corrupt file" or "too large" error; anything else aborts.

#include "ReaderFuzzing.h"
#include "image/fits/FITSReaderEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = nl::fuzzing::writeFile(data, size, "fuzz_fits", "fits");
    nl::FITSReaderEngine reader;
    reader.setOptions({{nl::nli_option::maxWidth, 256}, {nl::nli_option::maxHeight, 256}});
    if (reader.openURL(QUrl::fromLocalFile(path))) {
        auto image = reader.readImageAtIndex(0);
        if (!image && image.error().code() != nl::Error::fileReadCorruptFile &&
            image.error().code() != nl::Error::fileReadTooLarge)
            std::abort();
        (void)reader.close();
    }
    return 0;
}
