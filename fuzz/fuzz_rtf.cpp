// Notes arrive inside packages from other people, so the RTF reader takes any bytes: it reads them
// or refuses them with a "corrupt file" error, never anything else. What it reads must be written as
// 7-bit RTF that reads again, and writing that reading gives the same bytes (the writer's own
// normalisation, such as "\r" to "\n", happens once). Anything else aborts.

#include "Fuzzing.h"
#include "foundation/text/RichTextFormat.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto note = nl::rich_text_format::read(bytes);
    if (!note) {
        if (note.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        return 0;
    }
    const QByteArray written = nl::rich_text_format::write(*note);
    if (!std::all_of(written.begin(), written.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        std::abort();
    const auto again = nl::rich_text_format::read(written);
    if (!again || nl::rich_text_format::write(*again) != written)
        std::abort();
    return 0;
}
