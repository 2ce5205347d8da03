/*
 * Bounds-checked access to points kept as QVariant elements of a list, a pointer search, and a
 * recursive copy of nested variant containers. The point functions check the index or emptiness
 * before touching the list; a refused change logs one developer error, leaves the list as it was
 * and returns false. Reading the last point of an empty list is the quiet case: it yields (0, 0)
 * without a log entry.
 */
#include "foundation/containers/CollectionExtensions.h"

#include "platform/DeveloperLog.h"

#include <QStringList>
#include <QVariantHash>
#include <QVariantMap>

namespace nl::detail {

void logIndexOutOfRange() {
    devlog::error(QStringLiteral("Array index out of range"));
}

} // namespace nl::detail

namespace nl::foundation {

namespace {

// An element that can't convert to a point comes back as (0, 0), so pointAtIndex() gives a value
// there, not nullopt.
QPointF pointOf(const QVariant& value) {
    return value.toPointF();
}

} // namespace

std::optional<QPointF> pointAtIndex(const QVariantList& array, qsizetype index) {
    if (index < 0 || index >= array.size()) {
        detail::logIndexOutOfRange();
        return std::nullopt;
    }
    return pointOf(array[index]);
}

std::optional<QPointF> firstPoint(const QVariantList& array) {
    return pointAtIndex(array, 0);
}

QPointF lastPoint(const QVariantList& array) {
    return array.isEmpty() ? QPointF() : pointOf(array.last());
}

std::int64_t findIndexOfPointer(std::span<const void* const> pointers, const void* pointer) {
    // Compares addresses only; with duplicates the lowest index wins, and a null pointer matches a
    // null entry.
    for (size_t i = 0; i < pointers.size(); ++i) {
        if (pointers[i] == pointer)
            return static_cast<std::int64_t>(i);
    }
    return notFound;
}

} // namespace nl::foundation

namespace nl::ns_point {

void addPoint(QVariantList& array, QPointF point) {
    array.append(QVariant(point));
}

bool insertPoint(QVariantList& array, QPointF point, qsizetype index) {
    // An index equal to the size is allowed and appends.
    if (index < 0 || index > array.size()) {
        detail::logIndexOutOfRange();
        return false;
    }
    array.insert(index, QVariant(point));
    return true;
}

bool replacePointAtIndex(QVariantList& array, qsizetype index, QPointF point) {
    // Must come before the range check, which lets index == size through to array[index]. With
    // three points, index 3 appends, while 4 and -1 fail.
    if (index == array.size()) {
        array.append(QVariant(point));
        return true;
    }
    if (index < 0 || index > array.size()) {
        detail::logIndexOutOfRange();
        return false;
    }
    array[index] = QVariant(point);
    return true;
}

bool removePointAtIndex(QVariantList& array, qsizetype index) {
    if (index < 0 || index >= array.size()) {
        detail::logIndexOutOfRange();
        return false;
    }
    array.removeAt(index);
    return true;
}

bool removeLastPoint(QVariantList& array) {
    if (array.isEmpty()) {
        detail::logIndexOutOfRange();
        return false;
    }
    array.removeLast();
    return true;
}

} // namespace nl::ns_point

namespace nl::deep_copy {

// Rebuilds the container types below and recurses into their variant elements, so a list inside a
// map inside a list is copied at all three levels.
QVariant deepCopy(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QVariantList: {
        const QVariantList source = value.toList();
        QVariantList copy;
        copy.reserve(source.size());
        for (const QVariant& element : source)
            copy.append(deepCopy(element));
        return copy;
    }
    // Strings are leaves and need no recursion; a case of its own keeps the result a QStringList.
    case QMetaType::QStringList: {
        const QStringList source = value.toStringList();
        QStringList copy;
        copy.reserve(source.size());
        for (const QString& element : source)
            copy.append(element);
        return copy;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap source = value.toMap();
        QVariantMap copy;
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            copy.insert(it.key(), deepCopy(it.value()));
        return copy;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash source = value.toHash();
        QVariantHash copy;
        copy.reserve(source.size());
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            copy.insert(it.key(), deepCopy(it.value()));
        return copy;
    }
    default:
        // Ends the recursion: a stored pointer still refers to the same object as in the source.
        return value;
    }
}

QVariant mutableDeepCopy(const QVariant& value) {
    return deepCopy(value);
}

} // namespace nl::deep_copy
