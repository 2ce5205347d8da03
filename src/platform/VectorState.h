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

// The vector extensions that code chooses its wider paths by.
enum class VectorExtension { avx2, avx512f, avx512bw };

// Whether code may take a path that needs `extension`: the processor has it (checked once per
// process) and wider paths are not refused. Cheap enough to ask at every call that dispatches.
bool vectorExtensionUsable(VectorExtension extension);

// Refuses (or allows again) every path that `vectorExtensionUsable` guards, in every thread from
// the next dispatch on. For tests, so that the narrower paths also run on a machine that has the
// wider ones; the processor's answer is unchanged.
void refuseWideVectorPaths(bool refuse);

} // namespace nl
