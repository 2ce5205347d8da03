#pragma once

// EXPECT_OK(e) and ASSERT_OK(e): `e` (an Expected, or anything with has_value()) holds a value.
// When it does not, the failure message names the expression and, for an Expected, prints its
// error (description, domain and code) instead of a bare "false". A message may be streamed in
// as with any assertion: ASSERT_OK(read) << path.

#include "platform/Error.h"

#include <gtest/gtest.h>

namespace nl::test {

template <typename E>
::testing::AssertionResult holdsValue(const char* expression, const E& e) {
    if (e.has_value())
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << expression << " holds no value";
    if constexpr (requires { e.error().localizedDescription(); }) {
        const Error& error = e.error();
        failure << ": " << error.localizedDescription().toStdString() << " (" << error.domain().toStdString()
                << " " << error.code() << ")";
    }
    return failure;
}

} // namespace nl::test

#define EXPECT_OK(e) EXPECT_PRED_FORMAT1(::nl::test::holdsValue, e)
#define ASSERT_OK(e) ASSERT_PRED_FORMAT1(::nl::test::holdsValue, e)
