/*
 * Checks container helpers: filtering with a callback, editing lists of points boxed in QVariant,
 * moving elements, finding a pointer and deep copying variant trees. Filtering callbacks receive a
 * stop flag, which ends the walk after the current element has been judged. The index-based
 * editors answer true or false, and the tests pin that a refused call leaves the list as it was.
 * The deep copy test relies on Qt's implicit sharing to tell a rebuilt container from a mere
 * handle to the same buffer.
 */
#include "foundation/containers/CollectionExtensions.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <vector>

#include <QHash>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(ArrayFiltering, KeepsAcceptedElementsInOrderAndStopsAfterTheStoppingElement) {
    const QList<int> values{1, 2, 3, 4, 5, 6};
    // Records the indexes handed to the callback, which proves that it is called in order and once
    // for each element.
    QList<qsizetype> seen;
    auto even = foundation::filteredArrayUsingBlock(values, [&](int v, qsizetype i, bool&) {
        seen.append(i);
        return v % 2 == 0;
    });
    EXPECT_EQ(even, (QList<int>{2, 4, 6}));
    EXPECT_EQ(seen, (QList<qsizetype>{0, 1, 2, 3, 4, 5}));

    // Stopping at 4 keeps 4 (accepted) and looks at nothing after it.
    auto upToFour = foundation::filteredArrayUsingBlock(values, [](int v, qsizetype, bool& stop) {
        stop = v == 4;
        return v % 2 == 0;
    });
    EXPECT_EQ(upToFour, (QList<int>{2, 4}));

    QList<int> inPlace = values;
    // The in-place variant takes the same callback but changes the list it is given.
    ns_point::filterUsingBlock(inPlace, [](int v, qsizetype, bool&) { return v > 3; });
    EXPECT_EQ(inPlace, (QList<int>{4, 5, 6}));
    EXPECT_TRUE(foundation::filteredArrayUsingBlock(QList<int>(), [](int, qsizetype, bool&) {
                    return true;
                }).isEmpty());
}

TEST(DictionaryFiltering, KeepsAcceptedEntriesOfMapsAndHashes) {
    // A QVariantMap iterates in key order, so stopping at once leaves exactly "a" below. A QHash
    // has no fixed order, which is why the hash case does not use the stop flag.
    const QVariantMap map{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}, {QStringLiteral("c"), 3}};
    auto odd = foundation::filteredDictionaryUsingBlock(
        map, [](const QString&, const QVariant& v, bool&) { return v.toInt() % 2 == 1; });
    EXPECT_EQ(odd, (QVariantMap{{QStringLiteral("a"), 1}, {QStringLiteral("c"), 3}}));

    auto firstOnly =
        foundation::filteredDictionaryUsingBlock(map, [](const QString&, const QVariant&, bool& stop) {
            stop = true;
            return true;
        });
    EXPECT_EQ(firstOnly, (QVariantMap{{QStringLiteral("a"), 1}}));

    const QHash<QString, int> hash{{QStringLiteral("keep"), 1}, {QStringLiteral("drop"), 2}};
    // The result has the type of the input container, here a QHash again.
    auto kept = foundation::filteredDictionaryUsingBlock(
        hash, [](const QString& key, int, bool&) { return key.startsWith(u'k'); });
    EXPECT_EQ(kept, (QHash<QString, int>{{QStringLiteral("keep"), 1}}));
}

TEST(PointArrays, EditAndReadBoxedPoints) {
    QVariantList points;
    ns_point::addPoint(points, QPointF(1, 2));
    ns_point::addPoint(points, QPointF(3, 4));
    // From (1,2), (3,4) the list becomes (0,0), (1,2), (3,4); inserting at 3, the count, appends
    // (9,9). Replacing index 1 then overwrites (1,2), and replacing index 4, again the count,
    // makes five points.
    EXPECT_TRUE(ns_point::insertPoint(points, QPointF(0, 0), 0));
    EXPECT_TRUE(ns_point::insertPoint(points, QPointF(9, 9), 3));
    EXPECT_TRUE(ns_point::replacePointAtIndex(points, 1, QPointF(-1, -2)));
    EXPECT_TRUE(ns_point::replacePointAtIndex(points, 4, QPointF(5, 6))); // the count appends
    ASSERT_EQ(points.size(), 5);
    EXPECT_EQ(points[1], QVariant(QPointF(-1, -2)));
    // The elements are QVariants that hold a QPointF itself, not some other form of the two
    // numbers.
    EXPECT_EQ(points[1].typeId(), QMetaType::QPointF);

    EXPECT_EQ(foundation::pointAtIndex(points, 2), QPointF(3, 4));
    EXPECT_EQ(foundation::firstPoint(points), QPointF(0, 0));
    EXPECT_EQ(foundation::lastPoint(points), QPointF(5, 6));

    EXPECT_TRUE(ns_point::removePointAtIndex(points, 0));
    EXPECT_TRUE(ns_point::removeLastPoint(points));
    EXPECT_EQ(points, (QVariantList{QPointF(-1, -2), QPointF(3, 4), QPointF(9, 9)}));
}

TEST(PointArrays, IndexErrorsChangeNothing) {
    QVariantList points{QPointF(1, 1), QPointF(2, 2)};
    const QVariantList before = points;
    devlog::ScopedCapture capture;
    // With two points, inserting and replacing accept 0 to 2, while removing and reading accept 0
    // to 1. The calls here lie just outside those ranges.
    EXPECT_FALSE(ns_point::insertPoint(points, QPointF(), 3));
    EXPECT_FALSE(ns_point::insertPoint(points, QPointF(), -1));
    EXPECT_FALSE(ns_point::replacePointAtIndex(points, 3, QPointF()));
    EXPECT_FALSE(ns_point::removePointAtIndex(points, 2));
    EXPECT_EQ(foundation::pointAtIndex(points, 2), std::nullopt);
    EXPECT_EQ(foundation::pointAtIndex(points, -1), std::nullopt);
    EXPECT_EQ(points, before);
    // One logged message for each of the six refused calls above. The capture has to be in place
    // before the first of them.
    EXPECT_EQ(capture.messages().size(), 6);

    QVariantList empty;
    // An empty list answers differently at its two ends: no value for the first point, but (0, 0)
    // for the last. A caller that must tell "empty" from a real point at the origin has to check
    // the size.
    EXPECT_EQ(foundation::firstPoint(empty), std::nullopt);
    EXPECT_EQ(foundation::lastPoint(empty), QPointF(0, 0));
    EXPECT_FALSE(ns_point::removeLastPoint(empty));
}

TEST(MoveObject, InsertsAtTheIndexCountedAfterTheRemoval) {
    struct Case {
        qsizetype from;
        qsizetype to;
        bool moved;
        QStringList result;
    };
    const QStringList abc{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    // Moving 0 to 2 takes "a" out, leaving b, c, and inserts it at 2, giving b, c, a. The target
    // is an index in the finished list, so 3 is refused for three elements. Moving an element onto
    // itself still counts as moved.
    const Case cases[] = {
        {0, 2, true, {"b", "c", "a"}},
        {2, 0, true, {"c", "a", "b"}},
        {0, 1, true, {"b", "a", "c"}},
        {1, 1, true, {"a", "b", "c"}},
        {0, 3, false, abc},
        {3, 0, false, abc},
        {-1, 0, false, abc},
        {0, -1, false, abc},
    };
    for (const Case& c : cases) {
        QStringList list = abc;
        EXPECT_EQ(ns_point::moveObjectAtIndex(list, c.from, c.to), c.moved) << c.from << " -> " << c.to;
        EXPECT_EQ(list, c.result) << c.from << " -> " << c.to;
    }
}

TEST(PointerArrays, FindsTheFirstSameAddress) {
    int a = 0, b = 0, c = 0;
    const std::vector<void*> pointers{&a, nullptr, &b, &a, &b};
    EXPECT_EQ(foundation::findIndexOfPointer(pointers, &a), 0);
    EXPECT_EQ(foundation::findIndexOfPointer(pointers, &b), 2);
    // A null pointer is searched for like any other address and does not mean "not found".
    EXPECT_EQ(foundation::findIndexOfPointer(pointers, nullptr), 1);
    EXPECT_EQ(foundation::findIndexOfPointer(pointers, &c), foundation::notFound);
    // The marker is a huge positive number, so callers must compare with notFound; a test for a
    // negative index would miss it.
    EXPECT_EQ(foundation::notFound, INT64_MAX);
    EXPECT_EQ(foundation::findIndexOfPointer({}, &a), foundation::notFound);
}

TEST(DeepCopy, RebuildsEveryContainerAndSharesTheLeaves) {
    const QString name = QStringLiteral("Messier 31");
    const QByteArray bytes("\x01\x02", 2);
    const QVariantMap inner{{QStringLiteral("name"), name}, {QStringLiteral("data"), bytes}};
    const QVariantHash hash{{QStringLiteral("list"), QVariantList{1, name}}};
    const QStringList strings{name};
    const QVariant source = QVariantList{inner, hash, strings, 2.5};

    // Both functions have to meet the same expectations, so one body serves for the two copies.
    for (const QVariant& copy : {deep_copy::deepCopy(source), deep_copy::mutableDeepCopy(source)}) {
        EXPECT_EQ(copy, source);
        const QVariantList outer = copy.toList();
        // Equal contents are not enough, since a plain assignment would also compare equal.
        // isSharedWith asks whether both handles use one buffer, and toList() itself hands out
        // such a shared handle.
        EXPECT_FALSE(outer.isSharedWith(source.toList()));

        ASSERT_EQ(outer[0].typeId(), QMetaType::QVariantMap);
        // Kept const so that the lookups below neither insert a key nor detach the map;
        // constData() likewise leaves the string and byte buffers shared, so their addresses can
        // be compared.
        const QVariantMap copiedInner = outer[0].toMap();
        EXPECT_FALSE(copiedInner.isSharedWith(inner));
        // The very same string and data buffers.
        EXPECT_EQ(copiedInner[QStringLiteral("name")].toString().constData(), name.constData());
        EXPECT_EQ(copiedInner[QStringLiteral("data")].toByteArray().constData(), bytes.constData());

        const QVariantList copiedList = outer[1].toHash()[QStringLiteral("list")].toList();
        EXPECT_FALSE(copiedList.isSharedWith(hash[QStringLiteral("list")].toList()));
        EXPECT_EQ(copiedList[1].toString().constData(), name.constData());

        // The string list keeps its own type instead of becoming a list of QVariants, yet its
        // buffer is new.
        EXPECT_EQ(outer[2].typeId(), QMetaType::QStringList);
        EXPECT_FALSE(outer[2].toStringList().isSharedWith(strings));
    }

    // A leaf is answered itself.
    EXPECT_EQ(deep_copy::deepCopy(QVariant(name)).toString().constData(), name.constData());
    EXPECT_FALSE(deep_copy::deepCopy(QVariant()).isValid());
}

} // namespace
} // namespace nl
