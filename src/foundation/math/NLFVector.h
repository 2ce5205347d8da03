#pragma once

// NLFVector: a one-dimensional array of numbers with its element type, the value of the vector
// types of typed metadata (uint8, float32 and float64 vectors).
//
// A small value: copies share the byte buffer (it is never changed in place); copy() makes a
// separate buffer. The data accessors are atomic, so one thread may replace the buffer while
// others read it; the other fields are plain. Equality compares type, length and bytes.

#include "foundation/values/VariantType.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QMetaType>

namespace nl {

class NLFVector {
public:
    NLFVector() = default;
    // Holds `data` itself (shared, not copied); its size is checked only when elements are read.
    NLFVector(QByteArray data, std::uint64_t length, std::int64_t type);
    NLFVector(const NLFVector& other);
    NLFVector& operator=(const NLFVector& other);

    static NLFVector vectorWithData(QByteArray data, std::uint64_t length, std::int64_t type) {
        return NLFVector(std::move(data), length, type);
    }

    // The bytes of one element of the given vector or matrix type code: 1 for uint8, 4 for
    // float32, 8 for float64; 0 for any other code.
    static int elementSize(std::int64_t type);

    // The element at `index` as a 32-bit or 64-bit float. The element's width and the conversion
    // follow `type` (a uint8 element reads as its number); for a type that is no vector type the
    // buffer is read as 32-bit or 64-bit floats respectively. None when the index is not below
    // `length` or the element lies beyond the end of the buffer.
    std::optional<float> floatValue(std::uint64_t index) const;
    std::optional<double> doubleValue(std::uint64_t index) const;

    // Element `index` of a buffer of elements of `type`, read and converted as above; none when it
    // lies beyond the end of the buffer. Shared with NLFMatrix.
    static std::optional<float> floatElement(const QByteArray& data, std::uint64_t index, std::int64_t type);
    static std::optional<double> doubleElement(const QByteArray& data, std::uint64_t index,
                                               std::int64_t type);

    // A vector with the same type and length and a separate copy of the buffer.
    NLFVector copy() const;

    std::int64_t type() const { return m_type; }
    void setType(std::int64_t type) { m_type = type; }
    std::uint64_t length() const { return m_length; }
    void setLength(std::uint64_t length) { m_length = length; }
    QByteArray data() const;
    void setData(QByteArray data);

    friend bool operator==(const NLFVector& a, const NLFVector& b);

private:
    std::int64_t m_type = VariantTypeNone;
    std::uint64_t m_length = 0;
    mutable UnfairLock m_dataLock;
    QByteArray m_data;
};

} // namespace nl

Q_DECLARE_METATYPE(nl::NLFVector)
