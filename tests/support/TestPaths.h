#pragma once

// The folders and programs a test program uses (its sources, the test data, the shared peers and
// test data, the generated catalogs, the programs it starts), by name, with an optional suffix:
//   NL_TEST_PATH(NL_TEST_DATA_DIR, "/fits/tiny.fits"), NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM)
// The build writes them into a source of their own for each test program (nl_test_paths in
// cmake/Nightloom.cmake), not into the compile definitions, so that no other object depends on
// where the checkout is. A name the program was not given ends it with a message.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QString>

// Pairs of name and path, ended by a null name (the build's <target>_paths.cpp).
extern "C" const char* const nl_test_paths[];

namespace nl::test {

inline QString configuredPath(const char* name) {
    for (const char* const* entry = nl_test_paths; *entry; entry += 2) {
        if (std::strcmp(entry[0], name) == 0)
            return QString::fromUtf8(entry[1]);
    }
    std::fprintf(stderr, "no path named %s was configured for this test program (nl_test_paths)\n", name);
    std::abort();
}

} // namespace nl::test

#define NL_TEST_PATH(name, ...) (::nl::test::configuredPath(#name) + QStringLiteral("" __VA_ARGS__))
