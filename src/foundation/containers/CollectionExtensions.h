#pragma once

// Operations added to the program's collections: filtering of lists and maps with a test that
// can stop the walk, points kept in lists as QPointF values, reordering, searching a list of raw
// pointers, and recursive copies of property-list trees.
//
// Index errors are caller errors: the operations then change nothing, write one developer-log
// line and answer false or none; they never touch memory outside the collection. Stateless: any
// thread may call them on collections that no other thread changes at the same time.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <QList>
#include <QPointF>
#include <QVariant>
#include <QVariantList>

namespace nl::detail {
// Writes the developer-log line of an index out of range.
void logIndexOutOfRange();
} // namespace nl::detail

namespace nl::foundation {

// The elements that `test` (element, index, bool& stop) accepts, in their order. A test that sets
// stop ends the walk after its own element, which is kept when the test accepts it.
template <typename T, typename Test>
QList<T> filteredArrayUsingBlock(const QList<T>& array, Test&& test) {
    QList<T> result;
    bool stop = false;
    for (qsizetype i = 0; i < array.size() && !stop; ++i) {
        if (test(array[i], i, stop))
            result.append(array[i]);
    }
    return result;
}

// The point of the element at the index (an element that holds no point reads as (0, 0)); none
// when the index is out of range.
std::optional<QPointF> pointAtIndex(const QVariantList& array, qsizetype index);
// The point of the first element; none for an empty list.
std::optional<QPointF> firstPoint(const QVariantList& array);
// The point of the last element; (0, 0) for an empty list.
QPointF lastPoint(const QVariantList& array);

// The marker of an index that was not found.
inline constexpr std::int64_t notFound = std::numeric_limits<std::int64_t>::max();

// The first index whose pointer is `pointer` (the same address), or notFound.
std::int64_t findIndexOfPointer(std::span<const void* const> pointers, const void* pointer);

// The entries whose key and value `test` (key, value, bool& stop) accepts. Works on QMap and
// QHash; the walk is in the map's own order and stops as in filteredArrayUsingBlock.
template <typename Map, typename Test>
Map filteredDictionaryUsingBlock(const Map& dictionary, Test&& test) {
    Map result;
    bool stop = false;
    for (auto it = dictionary.cbegin(); it != dictionary.cend() && !stop; ++it) {
        if (test(it.key(), it.value(), stop))
            result.insert(it.key(), it.value());
    }
    return result;
}

} // namespace nl::foundation

namespace nl::ns_point {

void addPoint(QVariantList& array, QPointF point);
// Inserts at the index, 0 to count; false when the index is out of range.
bool insertPoint(QVariantList& array, QPointF point, qsizetype index);
// Replaces the element at the index; an index equal to the count appends. False beyond that.
bool replacePointAtIndex(QVariantList& array, qsizetype index, QPointF point);
// False when the index is out of range.
bool removePointAtIndex(QVariantList& array, qsizetype index);
// False for an empty list.
bool removeLastPoint(QVariantList& array);

// Takes the element out at `from` and inserts it at `to`, counted in the list after the removal
// (so from 0 to 2 in [a, b, c] gives [b, c, a]). False, and nothing moves, when `from` is not
// below the count or `to` is beyond the shortened list.
template <typename T>
bool moveObjectAtIndex(QList<T>& array, qsizetype from, qsizetype to) {
    if (from < 0 || from >= array.size() || to < 0 || to > array.size() - 1) {
        detail::logIndexOutOfRange();
        return false;
    }
    array.move(from, to);
    return true;
}

// Keeps only the elements that filteredArrayUsingBlock with the same test keeps.
template <typename T, typename Test>
void filterUsingBlock(QList<T>& array, Test&& test) {
    array = foundation::filteredArrayUsingBlock(array, std::forward<Test>(test));
}

} // namespace nl::ns_point

namespace nl::deep_copy {

// A recursive copy of a property-list tree: every list (QVariantList, QStringList) and map
// (QVariantMap, QVariantHash) is rebuilt with the recursive copies of its elements, in order;
// keys and every other value (strings, numbers, dates, data) are shared with the source, as
// Qt's implicitly shared values are. Qt's containers have no separate immutable form, so
// deepCopy and mutableDeepCopy give the same tree; both names are kept for callers.
QVariant deepCopy(const QVariant& value);
QVariant mutableDeepCopy(const QVariant& value);

} // namespace nl::deep_copy
