#pragma once

// Checks of what the files refuse need a user they refuse: root reads every file and enters every
// folder, so as root the check runs in a child process that becomes the user nobody first. Call it
// from a test (a death-test child is forked for it).

#include <functional>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nl::test {

inline constexpr uid_t kNobodyID = 65534;

// Expects `holds` to answer true as a user without root's rights.
inline void expectAsNobody(const std::function<bool()>& holds) {
    if (::geteuid() != 0) {
        EXPECT_TRUE(holds());
        return;
    }
    EXPECT_EXIT(
        {
            if (::setgid(kNobodyID) != 0 || ::setuid(kNobodyID) != 0)
                ::_exit(2);
            ::_exit(holds() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace nl::test
