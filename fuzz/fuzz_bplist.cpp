// Feeds arbitrary bytes to the binary property-list reader. What it reads must be writable, and
// what is written must read back to a value that is written the same way again. Anything else
// aborts.

#include "Fuzzing.h"
#include "platform/Error.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <cstdlib>

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto value = nl::PropertyList::readBinary(bytes);
    if (!value) {
        if (value.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        return 0;
    }
    const QByteArray written = nl::PropertyList::writeBinary(*value);
    if (written.isEmpty())
        std::abort();
    const auto again = nl::PropertyList::readBinary(written);
    if (!again || nl::PropertyList::writeBinary(*again) != written)
        std::abort();
    return 0;
}
