#pragma once

// Heliocentric positions of the eight major planets and Pluto from series in the layout of the
// VSOP2013 analytical theory (elliptic elements a, λ, k, h, q, p as Poisson series in time).
//
// The series file is read once per process from the data file "VSOP2013" or, when that is
// missing, "VSOP2013-10" (EphemerisData.h). The file is a sequence of series without a file
// header, little-endian: a 6-byte series header (u8 body 1–9, u8 variable 1–6, u8 power of time
// 0–20, u8 unused, u16 number of terms N) and N terms of 42 bytes (u16 term number, 9 × i8,
// 4 × i16, i32 and 3 × i8 multipliers of the 17 arguments, f64 sine and f64 cosine amplitudes).
// A file that leaves this layout (a truncated term, a body outside 1–9, a variable outside 1–6, a
// power above 20, more than 126 series for one body) is refused as a whole: one developer-log
// line and no series at all, as if the file were missing.
//
// Bodies by index: 1 Mercury, 2 Venus, 3 Earth-Moon barycentre, 4 Mars, 5 Jupiter, 6 Saturn,
// 7 Uranus, 8 Neptune, 9 Pluto.
//
// Thread-safety: the shared series table is built once under a lock and read-only afterwards.
// An NLAVSOP2013 instance belongs to one computation (one thread); make one per date.

#include "catalogs/Vector3.h"
#include "platform/Error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace nl {

// a (au), λ (radians, in [0, 2π)), k, h, q, p.
struct VSOPElements {
    double a = 0;
    double lambda = 0;
    double k = 0;
    double h = 0;
    double q = 0;
    double p = 0;

    friend bool operator==(const VSOPElements&, const VSOPElements&) = default;
};

// The series of the nine bodies, as read from one file.
class VSOPSeriesTable {
public:
    static constexpr int kBodies = 9;
    static constexpr int kVariables = 6;
    static constexpr int kPowers = 21;
    static constexpr int kArguments = 17;
    static constexpr int kMaximumSeriesPerBody = kVariables * kPowers;

    struct Term {
        std::array<std::int32_t, kArguments> multipliers{};
        double sine = 0;
        double cosine = 0;
    };
    struct Series {
        int variable = 0; // 1 a, 2 λ, 3 k, 4 h, 5 q, 6 p
        int power = 0;    // 0 … 20
        std::vector<Term> terms;
    };

    // An empty table: every body without series.
    VSOPSeriesTable() = default;

    // Decodes the bytes of a series file. A damaged file gives a "corrupt file" error naming the
    // offset and the fault.
    [[nodiscard]] static Expected<VSOPSeriesTable> fromData(const QByteArray& data);

    // Reads the file at `path`: a missing file gives an empty table silently; an unreadable or
    // damaged one writes "Invalid planetary series file '%@': %@" and gives an empty table.
    static VSOPSeriesTable load(const QString& path);

    // The table of the process: on first use, "VSOP2013" else "VSOP2013-10" loaded with `load`.
    static std::shared_ptr<const VSOPSeriesTable> shared();
    // Drops the shared table, so that the next `shared()` looks the files up again. For tests.
    static void resetShared();

    // The series of a body in file order; empty for an index without series or outside 1–9.
    const std::vector<Series>& series(int body) const;
    bool hasSeries(int body) const { return !series(body).empty(); }

private:
    std::array<std::vector<Series>, kBodies> m_bodies;
};

// The series evaluated at one Julian Ephemeris Date.
class NLAVSOP2013 {
public:
    // t = (JDE − 2451545) / 365250, the powers t⁰ … t²⁰ and the 17 arguments at t. Uses the
    // shared series table unless one is given.
    explicit NLAVSOP2013(double jde, std::shared_ptr<const VSOPSeriesTable> table = nullptr);

    double jde() const { return m_jde; }
    // The 17 arguments λ₁ … λ₁₇ (radians, not reduced).
    const std::array<double, VSOPSeriesTable::kArguments>& lambdas() const { return m_lambdas; }
    // The powers t⁰ … t²⁰.
    const std::array<double, VSOPSeriesTable::kPowers>& powers() const { return m_T; }

    // The elements of the body: every series summed into its variable, λ reduced to [0, 2π).
    // Six zeros for a body without series.
    VSOPElements orbit(int body) const;

    // Heliocentric position and velocity in the dynamical ecliptic and equinox J2000 (au,
    // au/day). None when the body has no series or its elements give no finite position.
    std::optional<PositionVelocity> eclipticHeliocentricPositionVelocity(int body) const;

    // GM☉ + GM of the body (au³/day²) for 1–9, GM☉ for any other index.
    static double gravitationalParameter(int body);
    // The argument constants λ₀ (radians) and frequencies (radians per thousand Julian years).
    static const std::array<double, VSOPSeriesTable::kArguments>& argumentConstants();
    static const std::array<double, VSOPSeriesTable::kArguments>& argumentFrequencies();

private:
    double m_jde = 0;
    std::shared_ptr<const VSOPSeriesTable> m_table;
    std::array<double, VSOPSeriesTable::kPowers> m_T{};
    std::array<double, VSOPSeriesTable::kArguments> m_lambdas{};
};

} // namespace nl
