/*
 * Runs the JSON name resolver against an HTTP server on loopback, checking the query it sends, the
 * positions it keeps and the errors it reports, and that replaced, cancelled or reset searches
 * stay silent. Each server builds its replies with json(), and the handlers passed to search()
 * come from an Answers, which stores what arrives. The tests spin runUntil until the expected
 * number of answers is in, and only then read them. The last test covers the registry, which is
 * shared state and is therefore cleared at its start and end.
 */
#include "../document/RunUntil.h"
#include "astrometry/NameResolver.h"
#include "platform/ApplicationInfo.h"
#include "support/LoopbackHTTPServer.h"

#include <atomic>
#include <mutex>

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace std::chrono_literals;
using document::test::runUntil;
using test::LoopbackHTTPServer;

// Collects what a resolver's handlers were called with.
struct Answers {
    // Guards received while handlers may run on another thread. The tests index received without
    // the lock, but only after count() has shown that the answer is in.
    std::mutex mutex;
    std::vector<std::pair<QString, Expected<std::vector<WCSHint>>>> received;
    // The handler captures this, so the Answers has to outlive any search that can still answer.
    // The tag tells which search an answer belongs to.
    NameResolver::Handler handler(const QString& tag) {
        return [this, tag](Expected<std::vector<WCSHint>> hints) {
            std::lock_guard lock(mutex);
            received.emplace_back(tag, std::move(hints));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

LoopbackHTTPServer::Reply json(const QByteArray& body, int status = 200,
                               std::chrono::milliseconds delay = 0ms) {
    LoopbackHTTPServer::Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = "application/json";
    reply.delay = delay;
    return reply;
}

TEST(JSONNameResolver, SendsTheNameAsAQueryValueAndReadsTheRecordedAnswer) {
    // Two usable entries are mixed with three to be skipped: a right ascension given as a string,
    // a declination below -90 and a missing declination. A bad entry must not fail the whole
    // answer.
    const QByteArray recorded = R"([
        {"name": "M 31", "rightAscension": 10.6847, "declination": 41.2690},
        {"rightAscension": -10.5, "declination": 5},
        {"name": "bad", "rightAscension": "10", "declination": 5},
        {"name": "beyond the pole", "rightAscension": 10, "declination": -91},
        {"name": "no declination", "rightAscension": 10}
    ])";
    LoopbackHTTPServer server([&](const LoopbackHTTPServer::Request&) { return json(recorded); });
    const auto resolver = JSONNameResolver::make(server.url(QStringLiteral("/resolve?format=json")));
    Answers answers;
    // These characters change a query when left unescaped: a raw & would split the name, and the
    // count of two query items below would no longer hold.
    const QString name = QStringLiteral("M 31 & x+y=z/ü");
    resolver->search(name, answers.handler(QStringLiteral("one")));
    ASSERT_TRUE(runUntil([&] { return answers.count() == 1; }));

    ASSERT_EQ(server.requests().size(), 1u);
    // The server records only path and query, so a scheme and host go in front to let QUrl parse
    // them.
    const QUrl sent(QStringLiteral("http://127.0.0.1") + QString::fromUtf8(server.requests()[0].path));
    const QUrlQuery query(sent);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("format")), QStringLiteral("json"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded), name);
    EXPECT_EQ(query.queryItems().size(), 2);

    const auto& hints = answers.received[0].second;
    ASSERT_TRUE(hints) << hints.error().localizedDescription().toStdString();
    ASSERT_EQ(hints->size(), 2u);
    EXPECT_EQ((*hints)[0], (WCSHint{10.6847, 41.2690, QStringLiteral("M 31"), nullptr}));
    // -10.5 + 360 = 349.5, and the entry without a name takes the searched identifier.
    EXPECT_EQ((*hints)[1], (WCSHint{349.5, 5, name, nullptr})) << "folded, named by the identifier";
}

TEST(JSONNameResolver, FailsOnAnswersThatAreNoListOfPositions) {
    struct Case {
        const char* name;
        LoopbackHTTPServer::Reply reply;
    };
    // The first body is a valid empty list, so only the status 500 can make it fail. The object
    // holds a usable position but not inside an array.
    const Case cases[] = {
        {"a server error", json("[]", 500)},
        {"not found", json("{}", 404)},
        {"an object", json(R"({"rightAscension": 1, "declination": 2})")},
        {"no JSON", json("<html>")},
        {"cut short", json(R"([{"rightAscension": 1,)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHTTPServer server([&](const LoopbackHTTPServer::Request&) { return c.reply; });
        const auto resolver = JSONNameResolver::make(server.url(QStringLiteral("/resolve")));
        Answers answers;
        resolver->search(QStringLiteral("M 31"), answers.handler(QString()));
        ASSERT_TRUE(runUntil([&] { return answers.count() == 1; }));
        EXPECT_FALSE(answers.received[0].second);
        EXPECT_FALSE(answers.received[0].second.error().isCancelled());
    }
    // Outside loopback only https goes out.
    Answers answers;
    // The .invalid domain is reserved and never resolves, so the code expected below cannot come
    // from a host that answered.
    const auto insecure = JSONNameResolver::make(QUrl(QStringLiteral("http://example.invalid/resolve")));
    insecure->search(QStringLiteral("M 31"), answers.handler(QString()));
    ASSERT_TRUE(runUntil([&] { return answers.count() == 1; }));
    ASSERT_FALSE(answers.received[0].second);
    EXPECT_EQ(answers.received[0].second.error().code(), -1022);
}

TEST(JSONNameResolver, ANewSearchCancelOrResetSilencesTheRunningOne) {
    std::atomic<int> served{0};
    std::atomic<bool> resetArrived{false};
    LoopbackHTTPServer server([&](const LoopbackHTTPServer::Request& request) {
        ++served;
        if (request.path.contains("slowreset"))
            resetArrived = true;
        // "slowreset" contains "slow" as well, so that search is also held back for 400 ms.
        const bool slow = request.path.contains("slow");
        return json(R"([{"name": "x", "rightAscension": 1, "declination": 2}])", 200, slow ? 400ms : 0ms);
    });
    const auto resolver = JSONNameResolver::make(server.url(QStringLiteral("/resolve")));
    Answers answers;
    resolver->search(QStringLiteral("slow"), answers.handler(QStringLiteral("replaced")));
    resolver->search(QStringLiteral("fast"), answers.handler(QStringLiteral("current")));
    ASSERT_TRUE(runUntil([&] { return answers.count() == 1; }));
    // The predicate never holds, so this just lets 600 ms pass, longer than the 400 ms delay, to
    // give a late answer the chance to show up.
    runUntil([] { return false; }, 600ms);
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_EQ(answers.received[0].first, QStringLiteral("current"));

    resolver->search(QStringLiteral("slow"), answers.handler(QStringLiteral("cancelled")));
    resolver->cancel();
    resolver->search(QStringLiteral("slowreset"), answers.handler(QStringLiteral("reset")));
    // The reset has to hit a request the server already holds, not one that has yet to go out.
    ASSERT_TRUE(runUntil([&] { return resetArrived.load(); }));
    resolver->reset();
    runUntil([] { return false; }, 600ms);
    EXPECT_EQ(answers.count(), 1u);

    // After a reset nothing goes out, and the handler hears so at once.
    const int before = served.load();
    resolver->search(QStringLiteral("fast"), answers.handler(QStringLiteral("after reset")));
    // There is no wait here: the handler must have run by the time search() returns.
    ASSERT_EQ(answers.count(), 2u);
    EXPECT_TRUE(answers.received[1].second.error().isCancelled());
    EXPECT_EQ(served.load(), before);
}

TEST(NameResolverRegistry, AnInstalledClientComesFirstThenTheConfiguredAddress) {
    NameResolverRegistry::clear();
    {
        // An invalid QVariant hides any configured address until the end of this block, so with no
        // client installed either, make() has nothing to return.
        ScopedInfoOverride none(NameResolverRegistry::simbadURLInfoKey, QVariant());
        EXPECT_FALSE(NameResolverRegistry::make(NameResolverService::Simbad));
    }
    // This override stays in force to the end of the test, so the installed client below is shown
    // to win over an address that is still configured.
    ScopedInfoOverride configured(NameResolverRegistry::nedURLInfoKey,
                                  QStringLiteral("https://resolver.invalid/ned"));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<JSONNameResolver>(NameResolverRegistry::make(NameResolverService::Ned)));
    struct Installed final : NameResolver {
        void search(const QString&, Handler) override {}
        void cancel() override {}
        void reset() override {}
    };
    NameResolverRegistry::install(NameResolverService::Ned, [] { return std::make_shared<Installed>(); });
    EXPECT_TRUE(std::dynamic_pointer_cast<Installed>(NameResolverRegistry::make(NameResolverService::Ned)));
    NameResolverRegistry::clear();
}

} // namespace
} // namespace nl
