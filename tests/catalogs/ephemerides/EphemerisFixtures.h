#pragma once

// Small hand-made ephemeris data files for tests: planetary series in the VSOP2013 layout and
// KMPC information and element files, written into a temporary folder that the ephemeris code
// searches while the fixture lives (the shared series table, lists and caches are reset on entry
// and exit).

#include "catalogs/ephemerides/EphemerisData.h"
#include "catalogs/ephemerides/NLAMPC.h"
#include "catalogs/ephemerides/NLAVSOP2013.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace nl::test {

template <typename T>
void appendLittleEndian(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

struct SeriesTerm {
    std::array<std::int32_t, 17> multipliers{};
    double sine = 0;
    double cosine = 0;
};

// One series: header and terms.
inline QByteArray vsopSeries(int body, int variable, int power, const std::vector<SeriesTerm>& terms) {
    QByteArray out;
    out.append(char(body)).append(char(variable)).append(char(power)).append(char(0));
    appendLittleEndian<std::uint16_t>(out, std::uint16_t(terms.size()));
    std::uint16_t number = 1;
    for (const SeriesTerm& term : terms) {
        appendLittleEndian<std::uint16_t>(out, number++);
        for (int j = 0; j < 9; ++j)
            out.append(char(std::int8_t(term.multipliers[std::size_t(j)])));
        for (int j = 9; j < 13; ++j)
            appendLittleEndian<std::int16_t>(out, std::int16_t(term.multipliers[std::size_t(j)]));
        appendLittleEndian<std::int32_t>(out, term.multipliers[13]);
        for (int j = 14; j < 17; ++j)
            out.append(char(std::int8_t(term.multipliers[std::size_t(j)])));
        appendLittleEndian<double>(out, term.sine);
        appendLittleEndian<double>(out, term.cosine);
    }
    return out;
}

// A constant: the term whose multipliers are all 0 contributes its cosine amplitude.
inline SeriesTerm constantTerm(double value) {
    return SeriesTerm{{}, 0, value};
}

struct InfoRow {
    float h = 0;
    float g = 0;
    QByteArray name; // at most 56 bytes
};

inline QByteArray kmpcHeader(int format, std::uint32_t length, std::uint32_t count,
                             std::uint32_t recordLength) {
    QByteArray out("KMPC");
    out.append(char(format)).append(char(0)).append(2, char(0));
    appendLittleEndian<std::uint32_t>(out, length);
    out.append(8, char(0));
    appendLittleEndian<std::uint32_t>(out, count);
    appendLittleEndian<std::uint32_t>(out, recordLength);
    out.append(4, char(0));
    return out;
}

inline QByteArray kmpcInfo(const std::vector<InfoRow>& rows) {
    const auto n = std::uint32_t(rows.size());
    QByteArray out = kmpcHeader(0, 32 + 72 * n, n, 72);
    for (const InfoRow& row : rows) {
        appendLittleEndian<float>(out, row.h);
        appendLittleEndian<float>(out, row.g);
        out.append(8, char(0));
        out.append(row.name.left(56).leftJustified(56, char(0)));
    }
    return out;
}

// M, ω, Ω, i (degrees), e, mean motion (degrees per day), a (au).
using ElementRecord = std::array<double, 7>;

inline QByteArray kmpcBlock(double epoch, const std::vector<ElementRecord>& records) {
    const auto n = std::uint32_t(records.size());
    QByteArray out = kmpcHeader(1, 40 + 56 * n, n, 56);
    appendLittleEndian<double>(out, epoch);
    for (const ElementRecord& record : records)
        for (double v : record)
            appendLittleEndian<double>(out, v);
    return out;
}

// A temporary "Catalogs" folder searched instead of the real ones.
class EphemerisFolder {
public:
    EphemerisFolder() {
        ephemeris_data::setSearchFoldersForTesting({m_dir.path()});
        reset();
    }
    ~EphemerisFolder() {
        ephemeris_data::setSearchFoldersForTesting({});
        reset();
    }
    EphemerisFolder(const EphemerisFolder&) = delete;
    EphemerisFolder& operator=(const EphemerisFolder&) = delete;

    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return QDir(m_dir.path()).filePath(name); }

    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(filePath(name));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }

    static void reset() {
        VSOPSeriesTable::resetShared();
        NLAMPC::resetSharedState();
    }

private:
    QTemporaryDir m_dir;
};

} // namespace nl::test
