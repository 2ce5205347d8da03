// Defaults of the sanitizer runtimes for the test programs of a sanitized build (NL_SANITIZE,
// NL_SANITIZE_THREAD), compiled into each test program so that ctest, a test run by hand and the
// test discovery of the build all check the same way. Options given in ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS or TSAN_OPTIONS are read after these and win.
//
// Suppressions name only faults inside system libraries, each with the reason; a fault in our code
// is mended, never suppressed. Under ThreadSanitizer the file also keeps Qt's picture work in the
// calling thread and QProcess's child from corrupting the sanitizer's state (the two replacements
// at the end).

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NL_THREAD_SANITIZER 1
#endif

#if NL_THREAD_SANITIZER
#include <QThreadPool>

#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#endif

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
// On a real X display Qt opens a session-bus connection on its own D-Bus thread; libdbus's read
// buffer of that connection (grown in _dbus_read) is never freed at exit. We make no D-Bus call;
// the library keeps no frame pointers, so its module is the only name the leak's stack carries.
NL_SANITIZER_DEFAULT __lsan_default_suppressions() {
    return "leak:imcomp_decompress_tile\n"
           "leak:libdbus-1.so.3\n";
}

// A report makes the program exit with 66 at its end, which fails the test.
// Qt and GLib are not instrumented: their own loads and stores are invisible, and so is the
// synchronisation they build on futexes (QMutex, QSemaphore, QThread's start and finish, the
// posted-event queue). Only their calls into the C library (malloc and free, memcpy, eventfd
// reads and writes, pthread_cond_destroy) were checked, against a happens-before order that lacks
// their locks, so a QThread that was started, given events, quit and waited read as a dozen
// races inside Qt. With ignore_noninstrumented_modules those calls are not checked either (every
// access of our own code still is, also when Qt calls it); their locking calls still count.
NL_SANITIZER_DEFAULT __tsan_default_options() {
    return "second_deadlock_stack=1:ignore_noninstrumented_modules=1";
}

// Qt's posted-event queue hands main-queue blocks from workers to the main thread under a lock
// inside the uninstrumented Qt library (a futex, not a pthread mutex), so the sanitizer does not
// see the hand-over and every object passed that way looks like a race.
// The same hand-over carries the functor of a queued QMetaObject::invokeMethod: the caller builds
// it (copies its captures) inside Qt's inline invokeMethod template, the receiving thread reads
// the captures. In this build's debug information the inlined template is named
// "invokeMethod<...>", without its class, so the QMetaObject::invokeMethod entry does not reach it.
// A QString shared between threads is freed by whichever drops the last reference. When that is a
// QVariant holding it, the release and the free happen inside the out-of-line, uninstrumented
// QVariant destructor: the sanitizer sees the free but not the atomic release before it, so the
// other thread's earlier release (in our instrumented inline QString destructor) reads as a race.
NL_SANITIZER_DEFAULT __tsan_default_suppressions() {
    return "race:QMetaObject::invokeMethodImpl\n"
           "race:QMetaObject::invokeMethod\n"
           "race:invokeMethod<\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "race:QMetaCallEvent\n"
           "race:MainQueue::postDrain\n"
           "race:QVariant::~QVariant\n";
}

#if NL_THREAD_SANITIZER
// Qt's picture scaling and format conversion split a large picture's rows over Qt's global thread
// pool and wait for the parts with a QSemaphore; the pool's queue and that semaphore are futexes
// inside the uninstrumented library, so the sanitizer sees none of the hand-overs and reports the
// pool's own runnables, queue and thread objects as races, with no frame of ours to tell them
// apart (name suppressions cannot reach them). Qt runs the same work in the calling thread when
// there is no global pool (as while the application shuts down), where every hand-over is ours and
// visible. The results are the same; only Qt's internal fan-out is gone.
QThreadPool* QThreadPool::globalInstance() {
    return nullptr;
}

// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs in our address space,
// on the calling thread's thread-local storage, until it execs. ThreadSanitizer's clone interceptor
// takes every clone without CLONE_THREAD for a fork and runs its after-fork code for the child in
// that shared memory, on the calling thread's state. Its books then end up wrong for the rest of the
// run: with no other thread, the calling thread's lock calls are no longer seen at all; with other
// threads, all its memory accesses and synchronisation are dropped and the next new thread aborts
// the run ("starting new threads after multi-threaded fork"). Either way every hand-over through
// that thread later reads as a data race between two other places. The sanitizer turns vfork() into
// fork() for the same reason; this does the same for QProcess by dropping CLONE_VM, so the child
// gets its own copy of memory (its stack lies in that copy) and the sanitizer's fork handling holds.
// The parent still waits until the child has exec'd (CLONE_VFORK stays).
extern "C" __attribute__((visibility("default"), used)) int clone(int (*function)(void*), void* stack,
                                                                  int flags, void* argument, ...) {
    va_list more;
    va_start(more, argument);
    void* parentTid = va_arg(more, void*);
    void* tls = va_arg(more, void*);
    void* childTid = va_arg(more, void*);
    va_end(more);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD))
        flags &= ~CLONE_VM;
    return next(function, stack, flags, argument, parentTid, tls, childTid);
}
#endif
