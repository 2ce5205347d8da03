/*
 * Checks containers built for use by several threads: a least-recently-used cache, a set, a pair
 * and a holder of a weak reference. Their rules are first pinned step by step, then threads work
 * on one shared instance and the test looks for wrong or lost values. The cache tests run on short
 * scripts of steps and compare the keys in order of use. The helper that makes a fresh string
 * object per call lets the tests tell equal values from identical objects.
 */
#include "foundation/containers/NLFLRUCache.h"
#include "foundation/containers/NLFMutableSet.h"
#include "foundation/containers/NLFWeakObjectContainer.h"
#include "foundation/values/Pair.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QHash>
#include <QString>

#include <gtest/gtest.h>

namespace nl {
namespace {

// ---------------------------------------------------------------------------------------------
// NLFLRUCache

using StringCache = NLFLRUCache<QString, QString>;

// Two calls with the same text give equal strings at different addresses.
std::shared_ptr<QString> object(const char* text) {
    return std::make_shared<QString>(QString::fromLatin1(text));
}

// The order carries meaning: least recently used first, so the front is what goes next when room
// is needed.
QStringList keysOf(const StringCache& cache) {
    const std::vector<QString> keys = cache.keys();
    return QStringList(keys.begin(), keys.end());
}

// Runs the steps: "+k" stores object "k" under key k, "?k" looks k up, "-k" removes it.
void run(StringCache& cache, const QStringList& steps) {
    for (const QString& step : steps) {
        const QString key = step.mid(1);
        // Any first character other than + and ? means removal, so a mistyped step would quietly
        // remove a key.
        if (step.startsWith(u'+'))
            cache.setObject(std::make_shared<QString>(key), key);
        else if (step.startsWith(u'?'))
            (void)cache.objectForKey(key);
        else
            cache.removeObjectForKey(key);
    }
}

TEST(NLFLRUCache, KeepsTheMostRecentlyUsedEntriesWithinTheLimit) {
    struct Case {
        std::uint64_t limit;
        QStringList steps;
        QStringList expected; // least recently used first
    };
    // With limit 2, the steps +a +b ?a leave the order b, a, so +c evicts b and keeps a, c. In the
    // longer case ?a ?b turns a, b, c into c, a, b; +d then evicts c and +e evicts a. A limit of 0
    // means no limit, and there ?a just moves a to the end.
    const Case cases[] = {
        {2, {"+a", "+b", "+c"}, {"b", "c"}},
        {2, {"+a", "+b", "?a", "+c"}, {"a", "c"}},
        {2, {"+a", "+b", "?zz", "+c"}, {"b", "c"}}, // a miss changes nothing
        {2, {"+a", "+b", "+a", "+c"}, {"a", "c"}},  // replacing makes most recent
        {1, {"+a", "+b", "?a", "+c"}, {"c"}},
        {3, {"+a", "+b", "+c", "-b", "+d"}, {"a", "c", "d"}},
        {3, {"+a", "+b", "+c", "?a", "?b", "+d", "+e"}, {"b", "d", "e"}},
        {0, {"+a", "+b", "+c", "+d", "?a"}, {"b", "c", "d", "a"}},
    };
    for (const Case& c : cases) {
        StringCache cache;
        cache.setCountLimit(c.limit);
        run(cache, c.steps);
        EXPECT_EQ(keysOf(cache), c.expected) << c.steps.join(u' ').toStdString();
        EXPECT_EQ(cache.count(), static_cast<std::uint64_t>(c.expected.size()));
    }
}

TEST(NLFLRUCache, LookupsReplacementAndRemoval) {
    StringCache cache;
    cache.setName(QStringLiteral("test cache"));
    EXPECT_EQ(cache.name(), QStringLiteral("test cache"));
    EXPECT_EQ(cache.countLimit(), 0u);
    EXPECT_EQ(cache.objectForKey(QStringLiteral("a")), nullptr);

    const auto first = object("first");
    cache.setObject(first, QStringLiteral("a"));
    // shared_ptr compares addresses, so this would fail for an equal copy.
    EXPECT_EQ(cache.objectForKey(QStringLiteral("a")), first); // the very object, not a copy
    cache.setObject(object("second"), QStringLiteral("a"));
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(*cache.objectForKey(QStringLiteral("a")), QStringLiteral("second"));

    cache.setObject(object("b"), QStringLiteral("b"));
    cache.removeObjectForKey(QStringLiteral("missing"));
    // The missing key changed nothing, and "a" comes first because "b" was stored after its last
    // lookup.
    EXPECT_EQ(keysOf(cache), (QStringList{"a", "b"}));
    cache.setObject(nullptr, QStringLiteral("a")); // storing nothing removes
    EXPECT_EQ(keysOf(cache), QStringList{"b"});
    EXPECT_EQ(cache.objectForKey(QStringLiteral("a")), nullptr);
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.objectForKey(QStringLiteral("b")), nullptr);
}

TEST(NLFLRUCache, UnlimitedCacheHoldsEverything) {
    NLFLRUCache<int, int> cache;
    for (int i = 0; i < 5000; ++i)
        cache.setObject(std::make_shared<int>(i), i);
    // The limit is still 0 here. A clean that compared the count with it directly would empty the
    // cache.
    cache.clean();
    EXPECT_EQ(cache.count(), 5000u);
    EXPECT_EQ(*cache.objectForKey(0), 0);
    EXPECT_EQ(*cache.objectForKey(4999), 4999);
}

TEST(NLFLRUCache, LoweringTheLimitEvictsOnlyAtTheNextClean) {
    for (bool viaSet : {false, true}) {
        StringCache cache;
        cache.setCountLimit(5);
        run(cache, {"+a", "+b", "+c", "+d", "+e", "?a"});
        // Setting the limit just records it; the excess stays until something is stored or clean()
        // is called.
        cache.setCountLimit(2);
        EXPECT_EQ(cache.count(), 5u);
        if (viaSet) {
            run(cache, {"+f"});
            // Before this the order is b, c, d, e, a. Storing f evicts down to the new limit in
            // one go, not just one entry, leaving a, f; clean() alone leaves e, a.
            EXPECT_EQ(keysOf(cache), (QStringList{"a", "f"}));
        } else {
            cache.clean();
            EXPECT_EQ(keysOf(cache), (QStringList{"e", "a"}));
        }
    }
}

TEST(NLFLRUCache, ReleasesEvictedObjectsButNotThoseStillHeld) {
    StringCache cache;
    cache.setCountLimit(1);
    auto held = object("held");
    // Weak pointers watch the objects without keeping them alive.
    std::weak_ptr<QString> heldWatch = held;
    std::weak_ptr<QString> dropWatch;
    {
        // The local pointer ends with this block, so the cache is then the sole owner and eviction
        // must destroy the object.
        auto dropped = object("dropped");
        dropWatch = dropped;
        cache.setObject(dropped, QStringLiteral("d"));
    }
    cache.setObject(held, QStringLiteral("h")); // evicts "d"
    EXPECT_TRUE(dropWatch.expired());
    cache.setObject(object("x"), QStringLiteral("x")); // evicts "h", which the caller still holds
    EXPECT_FALSE(heldWatch.expired());
    EXPECT_EQ(*held, QStringLiteral("held"));
}

// An object whose destructor uses the cache it lived in, as a cache of documents might.
struct CallsBackOnRelease {
    NLFLRUCache<int, CallsBackOnRelease>* cache = nullptr;
    std::atomic<int>* completed = nullptr;
    ~CallsBackOnRelease() {
        // Objects without a cache do nothing on release.
        if (!cache)
            return;
        // A call made while the cache held its (non-re-entrant) lock would block for good; run it
        // on another thread so that a fault fails the test instead of hanging it.
        auto* c = cache;
        auto* done = completed;
        // The future returned by std::async waits in its destructor until the task ends, so simply
        // leaving here after a timeout would hang after all. That is why the failure branch moves
        // the future into a detached thread.
        auto call = std::async(std::launch::async, [c, done] {
            (void)c->objectForKey(12345);
            ++*done;
        });
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the cache released an object while holding its lock";
            std::thread([c = std::move(call)]() mutable { c.wait(); }).detach();
        }
    }
};

TEST(NLFLRUCache, ReleasesObjectsOutsideItsLock) {
    NLFLRUCache<int, CallsBackOnRelease> cache;
    std::atomic<int> completed = 0;
    auto make = [&] {
        auto o = std::make_shared<CallsBackOnRelease>();
        o->cache = &cache;
        o->completed = &completed;
        return o;
    };
    cache.setCountLimit(1);
    cache.setObject(make(), 1);
    cache.setObject(make(), 2); // eviction
    cache.setObject(make(), 2); // replacement
    cache.removeObjectForKey(2);
    cache.setObject(make(), 3);
    // Must come before the end of the test: `completed` is destroyed before `cache`, so an object
    // still cached then would count into a dead variable.
    cache.removeAllObjects();
    // One release each from the eviction of key 1, the replacement of key 2, its removal and the
    // final emptying.
    EXPECT_EQ(completed.load(), 4);
}

TEST(NLFLRUCache, StaysConsistentUnderConcurrentUse) {
    struct Value {
        int key;
    };
    NLFLRUCache<int, Value> cache;
    constexpr std::uint64_t limit = 50;
    cache.setCountLimit(limit);
    std::atomic<bool> wrongObject = false;

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread number, so the threads use different but repeatable
            // sequences.
            std::mt19937 random(t);
            std::uniform_int_distribution<int> key(0, 199);
            std::uniform_int_distribution<int> action(0, 9);
            for (int i = 0; i < 20000; ++i) {
                const int k = key(random);
                // Out of ten equally likely actions, one removes, one stores null, which also
                // removes, three store and five look up. With 200 keys and room for 50, evictions
                // are frequent.
                switch (action(random)) {
                case 0:
                    cache.removeObjectForKey(k);
                    break;
                case 1:
                    cache.setObject(nullptr, k);
                    break;
                case 2:
                case 3:
                case 4:
                    cache.setObject(std::make_shared<Value>(Value{k}), k);
                    break;
                default:
                    // A miss is fine, as other threads remove and evict. An object whose own
                    // number differs from the key would mean that entries got mixed up.
                    if (auto v = cache.objectForKey(k); v && v->key != k)
                        wrongObject = true;
                }
                // Lets one thread also rename the cache and list its keys now and then while the
                // others change it.
                if (t == 0 && i % 5000 == 0) {
                    cache.setName(QString::number(i));
                    (void)cache.keys();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(wrongObject.load());
    cache.clean();
    // A copy of the keys, so the lookups in the loop below may reorder the cache without
    // disturbing the walk.
    const std::vector<int> keys = cache.keys();
    EXPECT_LE(keys.size(), limit);
    EXPECT_EQ(cache.count(), keys.size());
    EXPECT_EQ(std::set<int>(keys.begin(), keys.end()).size(), keys.size()); // each key once
    for (int k : keys) {
        const auto v = cache.objectForKey(k);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_EQ(v->key, k);
    }
}

// ---------------------------------------------------------------------------------------------
// NLFMutableSet

TEST(NLFMutableSet, AddsRemovesAndEnumeratesDistinctMembers) {
    NLFMutableSet<QString> set;
    set.addObject(QStringLiteral("a"));
    set.addObject(QStringLiteral("b"));
    set.addObject(QString(QStringLiteral("a"))); // equal, not identical: no effect
    EXPECT_EQ(set.count(), 2u);
    EXPECT_TRUE(set.containsObject(QStringLiteral("a")));
    set.removeObject(QStringLiteral("zz"));
    set.removeObject(QStringLiteral("a"));
    EXPECT_EQ(set.count(), 1u);
    EXPECT_FALSE(set.containsObject(QStringLiteral("a")));

    set.addObject(QStringLiteral("c"));
    set.addObject(QStringLiteral("d"));
    QStringList seen;
    set.enumerateObjectsUsingBlock([&](const QString& member, bool&) { seen << member; });
    // The set promises no order, so the members are sorted before the comparison.
    seen.sort();
    EXPECT_EQ(seen, (QStringList{"b", "c", "d"}));
    int calls = 0;
    // A member that sets stop is still visited, but nothing after it, hence exactly one call.
    set.enumerateObjectsUsingBlock([&](const QString&, bool& stop) {
        ++calls;
        stop = true;
    });
    EXPECT_EQ(calls, 1);

    EXPECT_EQ(set.set().size(), 3u);
    set.removeAllObjects();
    EXPECT_EQ(set.count(), 0u);
    calls = 0;
    set.enumerateObjectsUsingBlock([&](const QString&, bool&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(NLFMutableSet, SharedPointersCompareByIdentity) {
    NLFMutableSet<std::shared_ptr<QString>> set;
    auto a = object("same");
    set.addObject(a);
    set.addObject(object("same"));
    set.addObject(a);
    // The pointer added twice counts once, while the equal text in another object is a second
    // member.
    EXPECT_EQ(set.count(), 2u);
}

TEST(NLFMutableSet, ConcurrentAddsAndRemovesAreAllCounted) {
    NLFMutableSet<int> set;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Thread t works on its own 5000 numbers starting at t × 5000, so no thread undoes
            // another's work and the final count is exact.
            for (int i = 0; i < 5000; ++i)
                set.addObject(t * 5000 + i);
            for (int i = 0; i < 5000; i += 2)
                set.removeObject(t * 5000 + i);
            std::uint64_t walked = 0;
            set.enumerateObjectsUsingBlock([&](int, bool&) { ++walked; });
            // The thread's own 2500 odd members are certain to be there. How many the others hold
            // at this moment is open, so only a lower bound can be checked.
            EXPECT_GE(walked, 2500u);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(set.count(), 8u * 2500u);
    EXPECT_TRUE(set.containsObject(1));
    EXPECT_FALSE(set.containsObject(2));
}

// ---------------------------------------------------------------------------------------------
// Pair

// A member type whose hash the test chooses.
struct Tagged {
    std::uint64_t hash;
    int value;
    // Ignores the hash field, so a test can choose the hash freely without changing what counts as
    // equal.
    bool operator==(const Tagged& other) const { return value == other.value; }
};

// A member type with neither equality nor hash: identity only.
struct Opaque {
    int value;
};

} // namespace
} // namespace nl

// A specialization of std::hash cannot be written inside nl, so the namespaces are closed and
// reopened around it. It has to appear before the first use of Pair<Tagged>.
template <>
struct std::hash<nl::Tagged> {
    std::size_t operator()(const nl::Tagged& t) const { return t.hash; }
};

namespace nl {
namespace {

using StringPair = Pair<QString, QString>;

TEST(Pair, EqualityComparesMembersByValueOrIdentity) {
    const auto a = object("a");
    const auto a2 = object("a");
    const auto b = object("b");
    struct Case {
        StringPair left, right;
        bool expected;
        const char* what;
    };
    // Two absent members are equal, and an absent one differs from any present one. Present
    // members compare by value where their type has ==, and their position counts.
    const Case cases[] = {
        {{nullptr, nullptr}, {nullptr, nullptr}, true, "both absent"},
        {{a, nullptr}, {a2, nullptr}, true, "equal first, absent last"},
        {{a, b}, {a2, object("b")}, true, "equal members"},
        {{a, b}, {a, b}, true, "the same members"},
        {{a, nullptr}, {nullptr, nullptr}, false, "present against absent"},
        {{nullptr, nullptr}, {a, nullptr}, false, "absent against present"},
        {{a, b}, {b, a}, false, "swapped"},
        {{nullptr, a}, {nullptr, b}, false, "different last"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left == c.right, c.expected) << c.what;
        EXPECT_EQ(c.left.isEqual(c.right), c.expected) << c.what;
        // Equal pairs must hash alike or hash maps would miss them. Unequal pairs may collide, so
        // nothing is asked of them.
        if (c.expected) {
            EXPECT_EQ(c.left.hash(), c.right.hash()) << c.what;
        }
    }

    // Opaque has no ==, so the same object is equal to itself, while another object with the same
    // number is not.
    const auto o = std::make_shared<Opaque>(Opaque{1});
    EXPECT_EQ((Pair<Opaque>(o, nullptr)), (Pair<Opaque>(o, nullptr)));
    EXPECT_NE((Pair<Opaque>(o, nullptr)), (Pair<Opaque>(std::make_shared<Opaque>(Opaque{1}), nullptr)));
}

TEST(Pair, HashIsTheWrappingCombinationOfMemberHashes) {
    // The hash starts at 1 and for each member multiplies by 31 and adds the member's hash: ((1 ×
    // 31 + h1) × 31) + h2 = 961 + 31 × h1 + h2. Absent members add 0.
    EXPECT_EQ(StringPair().hash(), 961u);
    const std::uint64_t h1 = 0x8000000000000001ull, h2 = 0xFFFFFFFFFFFFFFFFull;
    const Pair<Tagged> pair(std::make_shared<Tagged>(Tagged{h1, 1}), std::make_shared<Tagged>(Tagged{h2, 2}));
    // Unsigned arithmetic wraps modulo 2^64 without error: 31 × h1 becomes 2^63 + 31, adding h2
    // equals subtracting 1, and with 961 the result is 2^63 + 991.
    EXPECT_EQ(pair.hash(), std::uint64_t(961) + 31 * h1 + h2);
    EXPECT_EQ((Pair<Tagged>(nullptr, std::make_shared<Tagged>(Tagged{5, 0}))).hash(), 966u);

    const StringPair strings(object("x"), object("y"));
    EXPECT_EQ(strings.hash(), 961 + 31 * std::hash<QString>{}(QStringLiteral("x")) +
                                  std::hash<QString>{}(QStringLiteral("y")));
}

TEST(Pair, ServesAsAKeyOfHashMaps) {
    std::unordered_map<StringPair, int> map;
    map[StringPair(object("file"), object("events"))] = 1;
    map[StringPair(object("file"), nullptr)] = 2;
    EXPECT_EQ(map.size(), 2u);
    // The lookup builds new string objects, so it succeeds only if keys are hashed and compared by
    // value.
    EXPECT_EQ(map.at(StringPair(object("file"), object("events"))), 1);
    EXPECT_EQ(map.at(StringPair(object("file"), nullptr)), 2);

    QHash<StringPair, int> qmap;
    qmap.insert(StringPair(object("a"), object("b")), 3);
    EXPECT_EQ(qmap.value(StringPair(object("a"), object("b"))), 3);
    EXPECT_FALSE(qmap.contains(StringPair(object("b"), object("a"))));
}

TEST(Pair, CopyGoesOneLevelDeepWhileAssignmentShares) {
    auto first = object("first");
    StringPair original(first, nullptr);
    StringPair copied = original.copy();
    EXPECT_EQ(copied, original);
    // copy() makes new member objects, so appending through the copy leaves the original's text
    // alone.
    EXPECT_NE(copied.firstObject(), first);
    EXPECT_EQ(copied.lastObject(), nullptr);
    copied.firstObject()->append(QStringLiteral(" changed"));
    EXPECT_EQ(*original.firstObject(), QStringLiteral("first"));
    EXPECT_NE(copied, original);

    StringPair shared = original;
    EXPECT_EQ(shared.firstObject(), first);
    // Assignment shares the member objects but not the slots: setting a member here replaces the
    // pointer in this pair alone.
    shared.setLastObject(object("last"));
    EXPECT_EQ(original.lastObject(), nullptr);
    EXPECT_EQ(*shared.lastObject(), QStringLiteral("last"));
}

TEST(Pair, MembersMayBeSetAndReadFromSeveralThreads) {
    StringPair pair(object("a"), object("b"));
    std::atomic<bool> done = false;
    std::atomic<bool> wrong = false;
    std::thread reader([&] {
        while (!done) {
            const StringPair snapshot = pair; // copies read both members under the lock
            const auto first = snapshot.firstObject();
            // The writer stores "a" or "c" and never null as the first member, so anything else is
            // a torn or dead value. The last member may be null and is set in a separate call, so
            // no particular combination of the two can be expected.
            if (!first || (*first != QStringLiteral("a") && *first != QStringLiteral("c")))
                wrong = true;
            (void)pair.hash();
        }
    });
    for (int i = 0; i < 20000; ++i) {
        pair.setFirstObject(object(i % 2 ? "a" : "c"));
        pair.setLastObject(i % 3 ? object("b") : nullptr);
    }
    done = true;
    reader.join();
    EXPECT_FALSE(wrong.load());
}

// ---------------------------------------------------------------------------------------------
// NLFWeakObjectContainer

struct Described {
    QString description() const { return QStringLiteral("a described object"); }
};

TEST(NLFWeakObjectContainer, AnswersTheObjectOnlyWhileItLives) {
    auto document = std::make_shared<Described>();
    NLFWeakObjectContainer<Described> box(document);
    EXPECT_EQ(document.use_count(), 1); // the box keeps nothing alive
    EXPECT_EQ(box.weakObject(), document);
    EXPECT_EQ(box.description(), QStringLiteral("a described object"));
    // A copied box refers to the same object on its own, and both copies must notice when it dies.
    NLFWeakObjectContainer<Described> copy = box;
    document.reset();
    EXPECT_EQ(box.weakObject(), nullptr);
    EXPECT_EQ(copy.weakObject(), nullptr);
    // With the object gone there is nothing to describe, which gives a null string instead of an
    // error.
    EXPECT_TRUE(box.description().isNull());

    auto other = std::make_shared<Described>();
    box.setWeakObject(other);
    EXPECT_EQ(box.weakObject(), other);
    box.setWeakObject(nullptr);
    EXPECT_EQ(box.weakObject(), nullptr);
}

TEST(NLFWeakObjectContainer, DescribesObjectsWithoutADescriptionMethod) {
    auto text = std::make_shared<QString>(QStringLiteral("plain text"));
    // A string describes itself with its own text; a type that offers nothing to describe gets a
    // generic text, of which the test compares just the stable start.
    EXPECT_EQ(NLFWeakObjectContainer<QString>(text).description(), QStringLiteral("plain text"));
    auto opaque = std::make_shared<Opaque>();
    EXPECT_TRUE(
        NLFWeakObjectContainer<Opaque>(opaque).description().startsWith(QStringLiteral("<object 0x")));
}

TEST(NLFWeakObjectContainer, IsSafeToReadWhileAnotherThreadSetsAndReleases) {
    NLFWeakObjectContainer<int> box;
    std::atomic<bool> done = false;
    std::atomic<bool> wrong = false;
    std::thread reader([&] {
        while (!done) {
            // weakObject() answers a strong pointer, so the value stays alive until the end of
            // this statement even if the writer drops it meanwhile.
            if (auto value = box.weakObject(); value && *value != 42)
                wrong = true;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto value = std::make_shared<int>(42);
        box.setWeakObject(value);
    } // each value dies right after it was set
    done = true;
    reader.join();
    EXPECT_FALSE(wrong.load());
    // The last value also died at the end of its loop turn, so nothing is left to answer.
    EXPECT_EQ(box.weakObject(), nullptr);
}

} // namespace
} // namespace nl
