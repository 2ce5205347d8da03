// Feeds arbitrary bytes to the XML property-list reader. What it reads must be writable, and what
// is written must read back to a value that is written the same way again (dates lose their
// fractions of a second on the first write, so the written text is compared, not the values).
// Anything else aborts.

#include "Fuzzing.h"
#include "platform/Error.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto value = nl::property_list::readXML(bytes);
    if (!value) {
        if (value.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        return 0;
    }
    const QByteArray written = nl::property_list::writeXML(*value);
    if (written.isEmpty())
        std::abort();
    const auto again = nl::property_list::readXML(written);
    if (!again || nl::property_list::writeXML(*again) != written)
        std::abort();
    return 0;
}
