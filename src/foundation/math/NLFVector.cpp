/*
 * Decodes single numbers from a raw byte buffer, choosing width and conversion by the element type
 * code. The member readers first test the index against the stated length, then pass a snapshot of
 * the buffer to the static readers, which test it against the bytes present. NLFMatrix enters at
 * the static readers with its own index.
 */
#include "foundation/math/NLFVector.h"

#include "platform/DeveloperLog.h"

#include <cstring>
#include <mutex>

namespace nl {

namespace {

// Reads element `index` of `data` as a number of the given element type, or none when it lies
// beyond the end of the buffer.
template <typename T>
std::optional<T> readElement(const QByteArray& data, std::uint64_t index, std::int64_t type) {
    int width = NLFVector::elementSize(type);
    if (width == 0)
        width = sizeof(T);
    const auto size = static_cast<std::uint64_t>(data.size());
    // Dividing the size avoids the overflow that index * width could hit, and drops a partial last
    // element: 10 bytes of float32 hold 10 / 4 = 2 elements, so index 2 is refused.
    if (index >= size / static_cast<std::uint64_t>(width)) {
        devlog::error(QStringLiteral("Element index beyond the end of the numeric data"));
        return std::nullopt;
    }
    const char* p = data.constData() + index * width;
    switch (type) {
    case VariantTypeUInt8Vector:
        // Plain char may be signed; without the inner cast, byte 0xFF would read as -1 instead of
        // 255.
        return static_cast<T>(static_cast<std::uint8_t>(*p));
    case VariantTypeFloat32Vector:
    case VariantTypeFloat32Matrix: {
        float value;
        // Copied bytewise because the buffer need not be aligned for a float; the value is taken
        // in host byte order.
        std::memcpy(&value, p, sizeof value);
        return static_cast<T>(value);
    }
    case VariantTypeFloat64Vector:
    case VariantTypeFloat64Matrix: {
        double value;
        std::memcpy(&value, p, sizeof value);
        return static_cast<T>(value);
    }
    default: {
        // Reached with width equal to sizeof(T), so the copy stays within the element tested
        // above.
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    }
}

} // namespace

std::optional<float> NLFVector::floatElement(const QByteArray& data, std::uint64_t index, std::int64_t type) {
    return readElement<float>(data, index, type);
}

std::optional<double> NLFVector::doubleElement(const QByteArray& data, std::uint64_t index,
                                               std::int64_t type) {
    return readElement<double>(data, index, type);
}

NLFVector::NLFVector(QByteArray data, std::uint64_t length, std::int64_t type)
    : m_type(type), m_length(length), m_data(std::move(data)) {}

NLFVector::NLFVector(const NLFVector& other)
    : m_type(other.m_type), m_length(other.m_length), m_data(other.data()) {}

NLFVector& NLFVector::operator=(const NLFVector& other) {
    if (this != &other) {
        m_type = other.m_type;
        m_length = other.m_length;
        setData(other.data());
    }
    return *this;
}

// Must agree with the switch in readElement: a code given a width here but no case there would be
// copied as sizeof(T) bytes, whatever its width.
int NLFVector::elementSize(std::int64_t type) {
    switch (type) {
    case VariantTypeUInt8Vector:
        return 1;
    case VariantTypeFloat32Vector:
    case VariantTypeFloat32Matrix:
        return 4;
    case VariantTypeFloat64Vector:
    case VariantTypeFloat64Matrix:
        return 8;
    default:
        return 0;
    }
}

std::optional<float> NLFVector::floatValue(std::uint64_t index) const {
    if (index >= m_length) {
        devlog::error(QStringLiteral("Vector element index out of range"));
        return std::nullopt;
    }
    // The returned QByteArray shares ownership of the bytes, so they outlive a concurrent
    // setData() during the read.
    return floatElement(data(), index, m_type);
}

std::optional<double> NLFVector::doubleValue(std::uint64_t index) const {
    if (index >= m_length) {
        devlog::error(QStringLiteral("Vector element index out of range"));
        return std::nullopt;
    }
    return doubleElement(data(), index, m_type);
}

NLFVector NLFVector::copy() const {
    const QByteArray bytes = data();
    return NLFVector(QByteArray(bytes.constData(), bytes.size()), m_length, m_type);
}

QByteArray NLFVector::data() const {
    std::lock_guard lock(m_dataLock);
    return m_data;
}

void NLFVector::setData(QByteArray data) {
    std::lock_guard lock(m_dataLock);
    m_data.swap(data);
    // The old buffer is released outside the lock, when `data` goes out of scope.
}

// Bytes are compared, not numbers: 0.0 and -0.0 differ, while identical NaN patterns are equal.
bool operator==(const NLFVector& a, const NLFVector& b) {
    return a.m_type == b.m_type && a.m_length == b.m_length && a.data() == b.data();
}

} // namespace nl
