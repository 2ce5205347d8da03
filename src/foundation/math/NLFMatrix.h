#pragma once

// NLFMatrix: a two-dimensional array of numbers stored row by row with its element type, the
// value of the matrix types of typed metadata (float32 and float64 matrices). The element of row
// r and column c lies at index r * columns + c.
//
// A small value: copies share the byte buffer (it is never changed in place); copy() makes a
// separate buffer. The data accessors are atomic, so one thread may replace the buffer while
// others read it; the other fields are plain. Equality compares type, shape and bytes.

#include "foundation/values/VariantType.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QMetaType>

namespace nl {

class NLFMatrix {
public:
    NLFMatrix() = default;
    // Holds `data` itself (shared, not copied); its size is checked only when elements are read.
    NLFMatrix(QByteArray data, std::uint64_t rows, std::uint64_t columns, std::int64_t type);
    NLFMatrix(const NLFMatrix& other);
    NLFMatrix& operator=(const NLFMatrix& other);

    static NLFMatrix matrixWithData(QByteArray data, std::uint64_t rows, std::uint64_t columns,
                                    std::int64_t type) {
        return NLFMatrix(std::move(data), rows, columns, type);
    }

    // The element at (row, column) as a 32-bit or 64-bit float. The element's width and the
    // conversion follow `type` (NLFVector::elementSize); for a type that is no vector or matrix
    // type the buffer is read as 32-bit or 64-bit floats respectively. None when the row or
    // column is out of range or the element lies beyond the end of the buffer.
    std::optional<float> floatValue(std::uint64_t row, std::uint64_t column) const;
    std::optional<double> doubleValue(std::uint64_t row, std::uint64_t column) const;

    // A matrix with the same type and shape and a separate copy of the buffer.
    NLFMatrix copy() const;

    std::int64_t type() const { return m_type; }
    void setType(std::int64_t type) { m_type = type; }
    std::uint64_t rows() const { return m_rows; }
    void setRows(std::uint64_t rows) { m_rows = rows; }
    std::uint64_t columns() const { return m_columns; }
    void setColumns(std::uint64_t columns) { m_columns = columns; }
    QByteArray data() const;
    void setData(QByteArray data);

    friend bool operator==(const NLFMatrix& a, const NLFMatrix& b);

private:
    std::int64_t m_type = VariantTypeNone;
    std::uint64_t m_rows = 0;
    std::uint64_t m_columns = 0;
    mutable UnfairLock m_dataLock;
    QByteArray m_data;
};

} // namespace nl

Q_DECLARE_METATYPE(nl::NLFMatrix)
