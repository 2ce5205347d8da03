// Feeds arbitrary bytes to the LZFSE decoder, with an output buffer of a size the input picks,
// and round-trips the same bytes through the encoder. The decoder must fail cleanly or stay
// inside its buffers, and what the strict decoder accepts the default one reads alike. The
// encoder's stream must decode to its input under the strict rules, which every other decoder
// applies.

#include "image/compression/lzfse/LZFSE.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes choose the output room (up to 1 MiB); the rest is the stream.
    std::size_t room = 4096;
    if (size >= 2) {
        room = (std::size_t{data[0]} | std::size_t{data[1]} << 8) * 16;
        data += 2;
        size -= 2;
    }
    std::vector<std::uint8_t> output(room);
    auto decoded = nl::lzfse::decode(output, {data, size});
    if (decoded && *decoded > room)
        std::abort();
    // What the strict decoder accepts, the default one reads the same way.
    std::vector<std::uint8_t> strictOutput(room);
    auto strict = nl::lzfse::decode(strictOutput, {data, size}, nl::lzfse::Conformance::strict);
    if (strict &&
        (!decoded || *strict != *decoded || std::memcmp(strictOutput.data(), output.data(), *strict) != 0))
        std::abort();

    std::vector<std::uint8_t> stream(nl::lzfse::encodeBound(size));
    auto encoded = nl::lzfse::encode(stream, {data, size});
    if (!encoded || *encoded > stream.size())
        std::abort();
    std::vector<std::uint8_t> back(size);
    auto roundTrip = nl::lzfse::decode(back, {stream.data(), *encoded}, nl::lzfse::Conformance::strict);
    if (!roundTrip || *roundTrip != size || (size > 0 && std::memcmp(back.data(), data, size) != 0))
        std::abort();
    return 0;
}
