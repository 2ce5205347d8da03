// Defaults of the sanitizer runtimes for the test programs of a sanitized build (NL_SANITIZE,
// NL_SANITIZE_THREAD), compiled into each test program so that ctest, a test run by hand and the
// test discovery of the build all check the same way. Options given in ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS or TSAN_OPTIONS are read after these and win.
//
// Suppressions name only faults inside system libraries, each with the reason; a fault in our code
// is mended, never suppressed.

#define NL_SANITIZER_DEFAULT extern "C" __attribute__((visibility("default"), used)) const char*

// Every leak fails the run; globals initialised out of order are reported.
NL_SANITIZER_DEFAULT __asan_default_options() {
    return "detect_leaks=1:check_initialization_order=1";
}

// The build already stops at the first report (-fno-sanitize-recover); say where it happened.
NL_SANITIZER_DEFAULT __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

// CFITSIO 4.2 (imcomp_decompress_tile) does not free a tile's buffer when the tile fails to
// decompress (error 414 on a damaged gzip tile): a few hundred bytes per damaged tile read, inside
// the library; our read fails with its error and frees everything of its own.
NL_SANITIZER_DEFAULT __lsan_default_suppressions() {
    return "leak:imcomp_decompress_tile\n";
}

// A report makes the program exit with 66 at its end, which fails the test.
NL_SANITIZER_DEFAULT __tsan_default_options() {
    return "second_deadlock_stack=1";
}

// Qt's posted-event queue hands main-queue blocks from workers to the main thread under a lock
// inside the uninstrumented Qt library (a futex, not a pthread mutex), so the sanitizer does not
// see the hand-over and every object passed that way looks like a race.
NL_SANITIZER_DEFAULT __tsan_default_suppressions() {
    return "race:QMetaObject::invokeMethodImpl\n"
           "race:QMetaObject::invokeMethod\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "race:QMetaCallEvent\n"
           "race:MainQueue::postDrain\n";
}
