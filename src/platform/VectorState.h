#pragma once

// The upper halves of the processor's 256- and 512-bit vector registers.
//
// Code that uses them must end with a vzeroupper instruction; some libraries do not (Qt's hash
// tables leave them in use after an insertion, and on AVX-512 machines the C library's string
// functions never clear them). Until they are cleared, every SSE instruction of that thread
// waits on the previous contents of the register it writes, and plain floating-point loops run
// up to ten times slower. Numeric work therefore clears them before it starts.
//
// A plain function for any thread; it touches only the calling thread's registers and is a
// no-op on processors without AVX.

namespace nl {

void clearUpperVectorState();

} // namespace nl
