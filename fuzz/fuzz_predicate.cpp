// Predicate formats come from stored smart albums and other libraries: parsing must never crash,
// and what parses must print as text that parses to the same predicate and prints the same.

#include "Fuzzing.h"
#include "platform/graph/Predicate.h"

#include <cstdint>
#include <cstdlib>

#include <QString>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString format =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto predicate = nl::graph::Predicate::parse(format);
    if (!predicate)
        return 0;
    const QString text = (*predicate)->format();
    auto again = nl::graph::Predicate::parse(text);
    if (!again || !(**again == **predicate) || (*again)->format() != text)
        std::abort();
    (void)(*predicate)->variables();
    return 0;
}
