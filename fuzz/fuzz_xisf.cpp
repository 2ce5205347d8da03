// Feeds arbitrary bytes to the XISF reader as a file: opening parses the signature and the XML
// header, and every image the header declares is read (see ReaderFuzzing.h).

#include "ReaderFuzzing.h"
#include "image/xisf/XISFReaderEngine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return nl::fuzzing::readAsFile<nl::XISFReaderEngine>(data, size, "fuzz_xisf", "xisf");
}
