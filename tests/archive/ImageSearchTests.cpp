#include "archive/ArchiveNumbers.h"
#include "archive/ImageSearch.h"
#include "archive/SIASources.h"
#include "platform/ApplicationInfo.h"
#include "platform/Dispatch.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;
using namespace std::chrono_literals;

namespace {

// A source that answers each search after its delay, on a pool thread, with one row named after
// its bit and the search's radius (or with its error).
class FakeSource final : public ImageSearchDataSource {
public:
    FakeSource(std::uint64_t bit, std::chrono::milliseconds delay) : m_bit(bit), m_delay(delay) {}
    std::uint64_t imageSearchType() const override { return m_bit; }
    bool isConfigured() const override { return configured; }
    void search(QPointF, double radius, const QVariantMap&, Completion completion) override {
        ++searches;
        ++pending;
        const auto delay = radius < 0.5 ? m_delay : slowDelay;
        dispatch::Queue::global()->asyncAfter(delay, [this, radius, completion] {
            if (error) {
                completion(fail(*error));
            } else {
                ArchiveRow row = ArchiveRow::stamped(m_bit);
                row.name = QStringLiteral("%1@%2").arg(m_bit).arg(radius);
                completion(std::vector<ArchiveRow>{row});
            }
            --pending;
        });
    }
    void cancel() override {}
    void imageDownloadRequest(const ArchiveRow&, RequestCompletion completion) override {
        completion(fail(Error::cocoa(-1000, "not here")));
    }
    void reset() override {}

    std::atomic<int> searches = 0;
    // Answers not given yet: the fixture waits for them before the source and the search go.
    std::atomic<int> pending = 0;
    std::optional<Error> error;
    bool configured = true;
    std::chrono::milliseconds slowDelay{300};

private:
    std::uint64_t m_bit;
    std::chrono::milliseconds m_delay;
};

struct SearchRun {
    std::mutex mutex;
    std::vector<std::uint64_t> received;
    std::optional<std::vector<ArchiveRow>> merged;
    std::optional<Error> error;
    int completions = 0;
    bool completedOnMain = false;
    bool insideCall = false;
    bool completedInsideCall = false;

    ImageSearch::ReceiveHandler receive() {
        return [this](std::uint64_t bit, const std::vector<ArchiveRow>&, const std::optional<Error>&) {
            std::lock_guard lock(mutex);
            received.push_back(bit);
        };
    }
    ImageSearch::CompletionHandler completion() {
        return [this](std::vector<ArchiveRow> rows, std::optional<Error> e) {
            std::lock_guard lock(mutex);
            ++completions;
            completedOnMain = dispatch::Queue::isMainThread();
            completedInsideCall = insideCall;
            merged = std::move(rows);
            error = std::move(e);
        };
    }
    void start(ImageSearch& search, double radius, std::uint64_t types) {
        insideCall = true;
        search.search({10, 20}, radius, {}, types, receive(), completion());
        insideCall = false;
    }
    bool wait() {
        return test::spinUntil([this] {
            std::lock_guard lock(mutex);
            return completions > 0;
        });
    }
    QStringList names() {
        QStringList names;
        for (const ArchiveRow& row : merged.value_or(std::vector<ArchiveRow>()))
            names << row.name.value_or(QString());
        return names;
    }
};

struct Sources {
    std::vector<std::shared_ptr<FakeSource>> fakes;
    std::unique_ptr<ImageSearch> search;
    Sources() {
        std::vector<std::shared_ptr<ImageSearchDataSource>> sources;
        // Staggered: the later in the order, the sooner it answers.
        for (std::size_t i = 0; i < imageSearchTypeOrder.size(); ++i) {
            auto fake = std::make_shared<FakeSource>(
                imageSearchTypeOrder[i], std::chrono::milliseconds(5 * (imageSearchTypeOrder.size() - i)));
            fakes.push_back(fake);
            sources.push_back(fake);
        }
        search = std::make_unique<ImageSearch>(sources);
    }
    // A test may end while a slow or superseded answer is still on its way: it must not reach a
    // source or a search that is gone, nor its completion a run that is gone.
    ~Sources() {
        test::spinUntil(
            [this] { return std::ranges::all_of(fakes, [](const auto& f) { return f->pending == 0; }); },
            10s);
        test::spinUntil([] { return false; }, 20ms);
    }
    FakeSource& of(std::uint64_t bit) {
        for (auto& f : fakes)
            if (f->imageSearchType() == bit)
                return *f;
        throw std::logic_error("no such source");
    }
    int totalSearches() const {
        int total = 0;
        for (const auto& f : fakes)
            total += f->searches;
        return total;
    }
};

constexpr std::uint64_t allTypes = 0x7fff;

QStringList expectedNames(std::uint64_t types, double radius) {
    QStringList names;
    for (const std::uint64_t bit : imageSearchTypeOrder)
        if (types & bit)
            names << QStringLiteral("%1@%2").arg(bit).arg(radius);
    return names;
}

} // namespace

TEST(ImageSearch, FansOutAndMergesInTheFixedOrderOnTheMainThread) {
    Sources s;
    SearchRun run;
    run.start(*s.search, 0.1, allTypes);
    ASSERT_TRUE(run.wait());
    EXPECT_TRUE(run.completedOnMain);
    EXPECT_EQ(run.names(), expectedNames(allTypes, 0.1)); // library first, ZTF last
    EXPECT_FALSE(run.error);
    std::vector<std::uint64_t> received = run.received;
    std::sort(received.begin(), received.end());
    std::vector<std::uint64_t> all(imageSearchTypeOrder.begin(), imageSearchTypeOrder.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(received, all); // each bit once
    EXPECT_EQ(s.search->imageSearchTypes(), allTypes & ~std::uint64_t(8));
    test::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(run.completions, 1);

    // The same search again: no request, the rows during the call, the completion still later
    // on the main queue.
    SearchRun again;
    again.start(*s.search, 0.1, allTypes);
    EXPECT_EQ(again.received.size(), imageSearchTypeOrder.size());
    EXPECT_EQ(again.completions, 0);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(s.totalSearches(), int(imageSearchTypeOrder.size()));
    EXPECT_EQ(again.names(), expectedNames(allTypes, 0.1));

    // Another radius asks every source again.
    SearchRun wider;
    wider.start(*s.search, 0.2, DSSSearchType | ZTFSearchType);
    ASSERT_TRUE(wider.wait());
    EXPECT_EQ(wider.names(), expectedNames(DSSSearchType | ZTFSearchType, 0.2));
    EXPECT_EQ(s.totalSearches(), int(imageSearchTypeOrder.size()) + 2);
}

TEST(ImageSearch, AnEmptyMaskCompletesOnceLaterOnTheMainThread) {
    Sources s;
    SearchRun run;
    run.start(*s.search, 0.1, 0);
    EXPECT_EQ(run.completions, 0);
    ASSERT_TRUE(run.wait());
    EXPECT_FALSE(run.completedInsideCall);
    EXPECT_TRUE(run.completedOnMain);
    EXPECT_TRUE(run.names().isEmpty());
    test::spinUntil([] { return false; }, 50ms);
    EXPECT_EQ(run.completions, 1);
    EXPECT_EQ(s.totalSearches(), 0);
}

TEST(ImageSearch, ARunningSourceIsNotStartedTwiceAndTheSecondCallWaitsForIt) {
    Sources s;
    SearchRun first, second;
    first.start(*s.search, 0.1, HSTSearchType);
    second.start(*s.search, 0.1, HSTSearchType | DSSSearchType);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(s.of(HSTSearchType).searches, 1);
    EXPECT_EQ(second.names(), expectedNames(HSTSearchType | DSSSearchType, 0.1));
    EXPECT_EQ(second.received, std::vector<std::uint64_t>{DSSSearchType}); // the running one is not its own
    ASSERT_TRUE(first.wait());
}

TEST(ImageSearch, AStaleCompletionOnlyLeavesTheGroup) {
    Sources s;
    FakeSource& hst = s.of(HSTSearchType);
    hst.slowDelay = 400ms;
    SearchRun stale, current;
    stale.start(*s.search, 0.6, HSTSearchType);   // slow
    current.start(*s.search, 0.1, HSTSearchType); // another radius: asked again, answers first
    ASSERT_TRUE(current.wait());
    ASSERT_TRUE(stale.wait());
    EXPECT_EQ(hst.searches, 2);
    EXPECT_TRUE(stale.received.empty()); // its answer came for a replaced search
    // The stale answer changed nothing: the current search's rows are remembered.
    SearchRun cached;
    cached.start(*s.search, 0.1, HSTSearchType);
    ASSERT_TRUE(cached.wait());
    EXPECT_EQ(hst.searches, 2);
    EXPECT_EQ(cached.names(), expectedNames(HSTSearchType, 0.1));
}

TEST(ImageSearch, ErrorsKeepTheOthersRowsAndAreAskedAgain) {
    Sources s;
    s.of(DSSSearchType).error = Error::url(Error::timedOut, "first");
    s.of(ZTFSearchType).error = Error::url(Error::timedOut, "later");
    const std::uint64_t types = DSSSearchType | HSTSearchType | ZTFSearchType;
    SearchRun run;
    run.start(*s.search, 0.1, types);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.names(), expectedNames(HSTSearchType, 0.1));
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->localizedDescription(), "later");
    SearchRun again;
    again.start(*s.search, 0.1, types);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(s.of(DSSSearchType).searches, 2);
    EXPECT_EQ(s.of(HSTSearchType).searches, 1);
}

TEST(ImageSearch, UnconfiguredSourcesAreLeftOut) {
    Sources s;
    s.of(KOASearchType).configured = false;
    EXPECT_EQ(s.search->availableImageSearchTypes(),
              allTypes & ~std::uint64_t(8) & ~std::uint64_t(KOASearchType));
    SearchRun run;
    run.start(*s.search, 0.1, KOASearchType | WISESearchType);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(s.of(KOASearchType).searches, 0);
    EXPECT_EQ(run.names(), expectedNames(WISESearchType, 0.1));

    // The real sources without a base.
    nl::test::ScopedSetting off(ArchiveEndpoints::settingsKey(ArchiveService::DSS), QString());
    ImageSearch real({std::make_shared<DSSSearch>()});
    EXPECT_EQ(real.availableImageSearchTypes(), 0u);
}

TEST(ImageSearch, DownloadRequestsGoToTheRowsSourceOrFailAtOnce) {
    ImageSearch search({std::make_shared<DSSSearch>()});
    struct Case {
        const char* name;
        std::uint64_t bit;
        std::optional<QString> url;
        bool succeeds;
    };
    const Case cases[] = {
        {"a DSS row", DSSSearchType, "https://dss.example.org/a.fits", true},
        {"no source", 8, "https://dss.example.org/a.fits", false},
        {"a source not in the search", HSTSearchType, "https://dss.example.org/a.fits", false},
        {"no url", DSSSearchType, std::nullopt, false},
        {"a file url", DSSSearchType, "file:///etc/passwd", false},
    };
    for (const Case& c : cases) {
        ArchiveRow row = ArchiveRow::stamped(c.bit);
        row.url = c.url;
        std::optional<Expected<URLSession::Request>> answer;
        bool onMain = false;
        search.imageDownloadRequest(row, [&](Expected<URLSession::Request> request) {
            onMain = dispatch::Queue::isMainThread();
            answer = std::move(request);
        });
        ASSERT_TRUE(test::spinUntil([&] { return answer.has_value(); })) << c.name;
        EXPECT_TRUE(onMain) << c.name;
        EXPECT_EQ(answer->has_value(), c.succeeds) << c.name;
        if (c.succeeds) {
            EXPECT_EQ((*answer)->url.toString(), *c.url) << c.name;
        }
    }
}

TEST(ImageSearch, ArchiveNumbersOfSourceMasks) {
    struct Case {
        std::uint64_t mask;
        std::int64_t sourceId;
    };
    const Case cases[] = {
        {DSSSearchType, 2},      {SDSSSearchType, 3},    {8, 4}, {ESOSearchType, 5},
        {ZTFSearchType, 15},     {LocalSearchType, 0},   {0, 0}, {DSSSearchType | ESOSearchType, 0},
        {ZTFSearchType << 1, 0}, {~std::uint64_t(0), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sourceIdFromImageSearchType(c.mask), c.sourceId) << c.mask;
        EXPECT_EQ(ArchiveRow::stamped(c.mask).sourceId, c.sourceId) << c.mask;
    }
}
