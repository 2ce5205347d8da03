/*
 * Checks error values, results that hold either a value or an error, and the capturing of
 * developer log lines. An error can carry another error beneath it, which its debug description
 * prints as well. A logged line reaches the captures alive at that moment, whichever thread logs
 * it, so a capture has to exist before the code it watches runs.
 */
#include "platform/DeveloperLog.h"
#include "platform/Error.h"
#include "support/QtPrinters.h"

#include <thread>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A plain int converts to a result holding a value, while fail produces one holding an error. Zero
// is refused along with the negatives, and the refused number goes into the text.
Expected<int> parsePositive(int value) {
    if (value <= 0)
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The value %1 is not positive.").arg(value)));
    return value;
}

TEST(Error, CarriesDomainCodeTextsAndUnderlyingError) {
    Error inner = Error::url(Error::timedOut, QStringLiteral("The request timed out."));
    Error outer = Error::nightloom(Error::internalError, QStringLiteral("The image is unavailable."),
                                   QStringLiteral("Render the version again."));
    outer.setUnderlyingError(inner);

    EXPECT_EQ(outer.domain(), QStringLiteral("com.quillfern.Nightloom.ErrorDomain"));
    EXPECT_EQ(outer.code(), Error::internalError);
    EXPECT_EQ(outer.localizedRecoverySuggestion(), QStringLiteral("Render the version again."));
    ASSERT_NE(outer.underlyingError(), nullptr);
    EXPECT_TRUE(outer.underlyingError()->is(Error::urlDomain, Error::timedOut));
    EXPECT_TRUE(Error::cancelled().isCancelled());
    EXPECT_FALSE(outer.isCancelled());
    // The number -1001 is timedOut's code; it comes from the inner error although the outer one is
    // asked.
    EXPECT_TRUE(outer.debugDescription().contains(QStringLiteral("NSURLErrorDomain -1001")));
}

TEST(Error, ExpectedCarriesEitherValueOrError) {
    EXPECT_EQ(parsePositive(3).value(), 3);
    auto bad = parsePositive(-2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), Error::fileReadCorruptFile);
    EXPECT_EQ(bad.error().localizedDescription(), QStringLiteral("The value -2 is not positive."));
}

TEST(DeveloperLog, CaptureSeesExactLinesFromAnyThread) {
    devlog::ScopedCapture capture;
    devlog::error(QStringLiteral("Failed to open file"));
    // The join has to come before the entries are read: it makes sure the second line is logged
    // and that it follows the first.
    std::thread([] {
        devlog::error(devlog::Subsystem::ImageIO, "FITSReaderEngine",
                      QStringLiteral("fits_open_diskfile failed"));
    }).join();

    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, devlog::Subsystem::Default);
    EXPECT_TRUE(entries[0].category.isEmpty());
    EXPECT_EQ(entries[1].category, QStringLiteral("FITSReaderEngine"));
    EXPECT_TRUE(capture.contains(QStringLiteral("fits_open_diskfile failed")));
    EXPECT_EQ(devlog::subsystemName(devlog::Subsystem::ImageIO), QStringLiteral("com.quillfern.NLImageIO"));
}

TEST(DeveloperLog, CapturesNestAndStopAtTheirEnd) {
    devlog::ScopedCapture outer;
    {
        // The inner capture takes nothing away from the outer one: "one" lands in both, "two" only
        // in the outer, as the inner has ended by then.
        devlog::ScopedCapture inner;
        devlog::error(QStringLiteral("one"));
        EXPECT_EQ(inner.messages(), QStringList{QStringLiteral("one")});
    }
    devlog::error(QStringLiteral("two"));
    EXPECT_EQ(outer.messages(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

TEST(DeveloperLog, SignpostMeasuresItsInterval) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "KXIFReaderEngine", "readImageAtIndex");
    // A sleep lasts at least as long as asked but may overrun, so only the lower bound is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(signpost.elapsed(), std::chrono::milliseconds(2));
}

} // namespace
} // namespace nl
