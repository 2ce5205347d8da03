/*
 * Checks that NumberScanner turns decimal text into the same double and the same float, bit for
 * bit, as strtod_l and strtof_l do. One helper compares a single token both ways; the test feeds
 * it hand-picked edge cases and then 20000 tokens drawn from a fixed seed, so a failing token
 * comes up again on the next run.
 */
#include "foundation/text/NumberScanner.h"

#include <bit>
#include <cstdlib>
#include <locale.h>
#include <random>
#include <string>

#include <QString>

#include <gtest/gtest.h>

using namespace nl;

namespace {

// Pinned to the "C" locale so that the expected value takes '.' as its decimal point whatever
// locale the process runs in.
locale_t numbersLocale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    return locale;
}

// The scanner's number must be the C library's to the last bit, for doubles and floats alike.
void expectSameAsStrtod(const std::string& token) {
    SCOPED_TRACE(token);
    const QString text = QString::fromStdString(token);
    double d = -1;
    ASSERT_TRUE(NumberScanner(text).scanDouble(d, true));
    // Bits are compared because == would take -0 for 0 and never match a NaN.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(d),
              std::bit_cast<std::uint64_t>(strtod_l(token.c_str(), nullptr, numbersLocale())));
    float f = -1;
    ASSERT_TRUE(NumberScanner(text).scanFloat(f, true));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f),
              std::bit_cast<std::uint32_t>(strtof_l(token.c_str(), nullptr, numbersLocale())));
}

} // namespace

TEST(NumberScanner, FloatingNumbersAreTheCLibrarysToTheLastBit) {
    const char* edges[] = {
        "0", "-0", "+0", "+2.5", "-2.5", "1.", ".5", "0.1", "1e308", "1.7976931348623157e308",
        "1.7976931348623159e308", "1e309", "-1e309", "3.4028235e38", "3.4028236e38", "1e39",
        "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400",
        "1.4e-45", "7e-46", "1e-50", "2.2250738585072011e-308", "9007199254740993",
        "123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "0.000000000000000000000000000000000000000000000000000000000000000000000000000001e78",
        "inf", "-Infinity", "nan", "1E+05", "1e-05"};
    for (const char* token : edges)
        expectSameAsStrtod(token);

    // Random mantissas of up to 25 digits over the whole exponent range, both formats' limits
    // included.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string token = random() % 2 ? "-" : "";
        const int digits = 1 + int(random() % 25);
        // When point equals digits the loop never reaches it, so the token has no '.'.
        const int point = int(random() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point)
                token += '.';
            token += char('0' + random() % 10);
        }
        // Exponents run from -340 to 319.
        token += 'e' + std::to_string(int(random() % 660) - 340);
        expectSameAsStrtod(token);
    }
}
