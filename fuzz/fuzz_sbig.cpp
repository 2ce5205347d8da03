// Feeds arbitrary bytes to the SBIG reader as a file, without the document's size limit: the
// engine itself must keep what it allocates within what the file holds (see ReaderFuzzing.h).

#include "ReaderFuzzing.h"
#include "image/sbig/SBIGReaderEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = nl::fuzzing::writeFile(data, size, "fuzz_sbig", "st7");
    nl::SBIGReaderEngine reader;
    if (reader.openURL(QUrl::fromLocalFile(path))) {
        auto image = reader.readImageAtIndex(0);
        if (!image && image.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        (void)reader.close();
    }
    return 0;
}
