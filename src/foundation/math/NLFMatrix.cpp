/*
 * Maps a row and column to a flat index and leaves decoding to NLFVector, so matrices and vectors
 * convert elements alike. A read passes two separate tests: the position against the shape here,
 * then the index against the actual buffer length in NLFVector. After construction the buffer is
 * reached through data() and setData(), which take the lock.
 */
#include "foundation/math/NLFMatrix.h"

#include "foundation/math/NLFVector.h"
#include "platform/DeveloperLog.h"

#include <mutex>

namespace nl {

namespace {

// The flat index r * columns + c, or none when the position is outside the shape.
std::optional<std::uint64_t> flatIndex(std::uint64_t row, std::uint64_t column, std::uint64_t rows,
                                       std::uint64_t columns) {
    std::uint64_t index = 0;
    // The shape is arbitrary caller input, so a huge row count can make the product wrap to a
    // small, wrong index; the checked arithmetic refuses it. With 3 columns, row 2, column 1 gives
    // 2 * 3 + 1 = 7.
    if (row >= rows || column >= columns || __builtin_mul_overflow(row, columns, &index) ||
        __builtin_add_overflow(index, column, &index)) {
        devlog::error(QStringLiteral("Matrix element position out of range"));
        return std::nullopt;
    }
    return index;
}

} // namespace

NLFMatrix::NLFMatrix(QByteArray data, std::uint64_t rows, std::uint64_t columns, std::int64_t type)
    : m_type(type), m_rows(rows), m_columns(columns), m_data(std::move(data)) {}

NLFMatrix::NLFMatrix(const NLFMatrix& other)
    : m_type(other.m_type), m_rows(other.m_rows), m_columns(other.m_columns), m_data(other.data()) {}

NLFMatrix& NLFMatrix::operator=(const NLFMatrix& other) {
    if (this != &other) {
        m_type = other.m_type;
        m_rows = other.m_rows;
        m_columns = other.m_columns;
        // data() releases the other object's lock before setData() takes this one, so opposite
        // assignments in two threads cannot deadlock.
        setData(other.data());
    }
    return *this;
}

std::optional<float> NLFMatrix::floatValue(std::uint64_t row, std::uint64_t column) const {
    const auto index = flatIndex(row, column, m_rows, m_columns);
    if (!index)
        return std::nullopt;
    return NLFVector::floatElement(data(), *index, m_type);
}

std::optional<double> NLFMatrix::doubleValue(std::uint64_t row, std::uint64_t column) const {
    const auto index = flatIndex(row, column, m_rows, m_columns);
    if (!index)
        return std::nullopt;
    return NLFVector::doubleElement(data(), *index, m_type);
}

NLFMatrix NLFMatrix::copy() const {
    const QByteArray bytes = data();
    return NLFMatrix(QByteArray(bytes.constData(), bytes.size()), m_rows, m_columns, m_type);
}

QByteArray NLFMatrix::data() const {
    std::lock_guard lock(m_dataLock);
    return m_data;
}

void NLFMatrix::setData(QByteArray data) {
    std::lock_guard lock(m_dataLock);
    m_data.swap(data);
}

bool operator==(const NLFMatrix& a, const NLFMatrix& b) {
    return a.m_type == b.m_type && a.m_rows == b.m_rows && a.m_columns == b.m_columns && a.data() == b.data();
}

} // namespace nl
