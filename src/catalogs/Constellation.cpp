/*
 * Tells which constellation a sky position lies in, and converts between constellation codes and
 * their abbreviations, genitives and names. A position lookup rotates the position to equinox
 * 1875, the equinox of the boundary table, and then reads the code from a precomputed grid, or
 * walks the table when the position is outside that grid. Text lookups scan one static table whose
 * row order defines the codes. The shared tables are built once on first use and only read
 * afterwards, while the precession matrix is cached per thread. Building the grid uses the
 * abbreviation lookup and the table walk, so neither of those may call back into the grid.
 */
#include "catalogs/Constellation.h"

#include "catalogs/ConstellationBoundaries.h"
#include "foundation/math/MathFunctions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nl {

namespace {

// The three spellings of one constellation. The row holds no code of its own, because its place in
// the table implies it.
struct Row {
    QString abbreviation;
    QString genitive;
    QString name;
};

// Row i holds code i + 1: "And" is 1, "Cyg" is 31, "Vul" is 88. Reordering or inserting rows would
// therefore change the meaning of stored codes. The Bayer and Flamsteed codes add 89 times another
// number to this code, so it has to stay below 89 to be recovered as a remainder: "61 Cyg" is 31 +
// 89 × 61 = 5460.
const std::array<Row, Constellation::kCount>& rows() {
    // A function-local static is initialized once even when several threads arrive together, and
    // it exists before any other static initializer that calls this function needs it.
    static const std::array<Row, Constellation::kCount> table = {{
        {QStringLiteral("And"), QStringLiteral("Andromedae"), QStringLiteral("Andromeda")},
        {QStringLiteral("Ant"), QStringLiteral("Antliae"), QStringLiteral("Antlia")},
        {QStringLiteral("Aps"), QStringLiteral("Apodis"), QStringLiteral("Apus")},
        {QStringLiteral("Aql"), QStringLiteral("Aquilae"), QStringLiteral("Aquila")},
        {QStringLiteral("Aqr"), QStringLiteral("Aquarii"), QStringLiteral("Aquarius")},
        {QStringLiteral("Ara"), QStringLiteral("Arae"), QStringLiteral("Ara")},
        {QStringLiteral("Ari"), QStringLiteral("Arietis"), QStringLiteral("Aries")},
        {QStringLiteral("Aur"), QStringLiteral("Aurigae"), QStringLiteral("Auriga")},
        {QStringLiteral("Boo"), QStringLiteral("Bootis"), QStringLiteral("Boötes")},
        {QStringLiteral("Cae"), QStringLiteral("Caeli"), QStringLiteral("Caelum")},
        {QStringLiteral("Cam"), QStringLiteral("Camelopardalis"), QStringLiteral("Camelopardalis")},
        {QStringLiteral("Cap"), QStringLiteral("Capricorni"), QStringLiteral("Capricornus")},
        {QStringLiteral("Car"), QStringLiteral("Carinae"), QStringLiteral("Carina")},
        {QStringLiteral("Cas"), QStringLiteral("Cassiopeiae"), QStringLiteral("Cassiopeia")},
        {QStringLiteral("Cen"), QStringLiteral("Centauri"), QStringLiteral("Centaurus")},
        {QStringLiteral("Cep"), QStringLiteral("Cephei"), QStringLiteral("Cepheus")},
        {QStringLiteral("Cet"), QStringLiteral("Ceti"), QStringLiteral("Cetus")},
        {QStringLiteral("Cha"), QStringLiteral("Chamaleontis"), QStringLiteral("Chamaleon")},
        {QStringLiteral("Cir"), QStringLiteral("Circini"), QStringLiteral("Circinus")},
        {QStringLiteral("CMa"), QStringLiteral("Canis Majoris"), QStringLiteral("Canis Major")},
        {QStringLiteral("CMi"), QStringLiteral("Canis Minoris"), QStringLiteral("Canis Minor")},
        {QStringLiteral("Cnc"), QStringLiteral("Cancri"), QStringLiteral("Cancer")},
        {QStringLiteral("Col"), QStringLiteral("Columbae"), QStringLiteral("Columba")},
        {QStringLiteral("Com"), QStringLiteral("Comae Berenices"), QStringLiteral("Coma Berenices")},
        {QStringLiteral("CrA"), QStringLiteral("Coronae Australis"), QStringLiteral("Corona Australis")},
        {QStringLiteral("CrB"), QStringLiteral("Coronae Borealis"), QStringLiteral("Corona Borealis")},
        {QStringLiteral("Crt"), QStringLiteral("Crateris"), QStringLiteral("Crater")},
        {QStringLiteral("Cru"), QStringLiteral("Crucis"), QStringLiteral("Crux")},
        {QStringLiteral("Crv"), QStringLiteral("Corvi"), QStringLiteral("Corvus")},
        {QStringLiteral("CVn"), QStringLiteral("Canun Venaticorum"), QStringLiteral("Canes Venatici")},
        {QStringLiteral("Cyg"), QStringLiteral("Cygni"), QStringLiteral("Cygnus")},
        {QStringLiteral("Del"), QStringLiteral("Delphini"), QStringLiteral("Delphinus")},
        {QStringLiteral("Dor"), QStringLiteral("Doradus"), QStringLiteral("Dorado")},
        {QStringLiteral("Dra"), QStringLiteral("Draconis"), QStringLiteral("Draco")},
        {QStringLiteral("Equ"), QStringLiteral("Equulei"), QStringLiteral("Equuleus")},
        {QStringLiteral("Eri"), QStringLiteral("Eridani"), QStringLiteral("Eridanus")},
        {QStringLiteral("For"), QStringLiteral("Fornacis"), QStringLiteral("Fornax")},
        {QStringLiteral("Gem"), QStringLiteral("Geminorum"), QStringLiteral("Gemini")},
        {QStringLiteral("Gru"), QStringLiteral("Gruis"), QStringLiteral("Grus")},
        {QStringLiteral("Her"), QStringLiteral("Herculis"), QStringLiteral("Hercules")},
        {QStringLiteral("Hor"), QStringLiteral("Horologii"), QStringLiteral("Horologium")},
        {QStringLiteral("Hya"), QStringLiteral("Hydrae"), QStringLiteral("Hydra")},
        {QStringLiteral("Hyi"), QStringLiteral("Hydri"), QStringLiteral("Hydrus")},
        {QStringLiteral("Ind"), QStringLiteral("Indi"), QStringLiteral("Indus")},
        {QStringLiteral("Lac"), QStringLiteral("Lacertae"), QStringLiteral("Lacerta")},
        {QStringLiteral("Leo"), QStringLiteral("Leonis"), QStringLiteral("Leo")},
        {QStringLiteral("Lep"), QStringLiteral("Leporis"), QStringLiteral("Lepus")},
        {QStringLiteral("Lib"), QStringLiteral("Librae"), QStringLiteral("Libra")},
        {QStringLiteral("LMi"), QStringLiteral("Leonis Minoris"), QStringLiteral("Leo Minor")},
        {QStringLiteral("Lup"), QStringLiteral("Lupi"), QStringLiteral("Lupus")},
        {QStringLiteral("Lyn"), QStringLiteral("Lyncis"), QStringLiteral("Lynx")},
        {QStringLiteral("Lyr"), QStringLiteral("Lyrae"), QStringLiteral("Lyra")},
        {QStringLiteral("Men"), QStringLiteral("Mensae"), QStringLiteral("Mensa")},
        {QStringLiteral("Mic"), QStringLiteral("Microscopii"), QStringLiteral("Microscopium")},
        {QStringLiteral("Mon"), QStringLiteral("Monocerotis"), QStringLiteral("Monoceros")},
        {QStringLiteral("Mus"), QStringLiteral("Muscae"), QStringLiteral("Musca")},
        {QStringLiteral("Nor"), QStringLiteral("Normae"), QStringLiteral("Norma")},
        {QStringLiteral("Oct"), QStringLiteral("Octantis"), QStringLiteral("Octans")},
        {QStringLiteral("Oph"), QStringLiteral("Ophiuchi"), QStringLiteral("Ophiucus")},
        {QStringLiteral("Ori"), QStringLiteral("Orionis"), QStringLiteral("Orion")},
        {QStringLiteral("Pav"), QStringLiteral("Pavonis"), QStringLiteral("Pavo")},
        {QStringLiteral("Peg"), QStringLiteral("Pegasi"), QStringLiteral("Pegasus")},
        {QStringLiteral("Per"), QStringLiteral("Persei"), QStringLiteral("Perseus")},
        {QStringLiteral("Phe"), QStringLiteral("Phoenicis"), QStringLiteral("Phoenix")},
        {QStringLiteral("Pic"), QStringLiteral("Pictoris"), QStringLiteral("Pictor")},
        {QStringLiteral("PsA"), QStringLiteral("Pisces Austrini"), QStringLiteral("Pisces Austrinus")},
        {QStringLiteral("Psc"), QStringLiteral("Piscium"), QStringLiteral("Pisces")},
        {QStringLiteral("Pup"), QStringLiteral("Puppis"), QStringLiteral("Puppis")},
        {QStringLiteral("Pyx"), QStringLiteral("Pyxidis"), QStringLiteral("Pyxis")},
        {QStringLiteral("Ret"), QStringLiteral("Reticuli"), QStringLiteral("Reticulum")},
        {QStringLiteral("Scl"), QStringLiteral("Sculptoris"), QStringLiteral("Sculptor")},
        {QStringLiteral("Sco"), QStringLiteral("Scorpii"), QStringLiteral("Scorpius")},
        {QStringLiteral("Sct"), QStringLiteral("Scuti"), QStringLiteral("Scutum")},
        {QStringLiteral("Ser"), QStringLiteral("Serpentis"), QStringLiteral("Serpens")},
        {QStringLiteral("Sex"), QStringLiteral("Sextantis"), QStringLiteral("Sextans")},
        {QStringLiteral("Sge"), QStringLiteral("Sagittae"), QStringLiteral("Sagitta")},
        {QStringLiteral("Sgr"), QStringLiteral("Sagittarii"), QStringLiteral("Sagittarius")},
        {QStringLiteral("Tau"), QStringLiteral("Tauri"), QStringLiteral("Taurus")},
        {QStringLiteral("Tel"), QStringLiteral("Telescopii"), QStringLiteral("Telescopium")},
        {QStringLiteral("TrA"), QStringLiteral("Trianguli Australis"), QStringLiteral("Triangulum Australe")},
        {QStringLiteral("Tri"), QStringLiteral("Trianguli"), QStringLiteral("Triangulum")},
        {QStringLiteral("Tuc"), QStringLiteral("Tucanae"), QStringLiteral("Tucana")},
        {QStringLiteral("UMa"), QStringLiteral("Ursae Majoris"), QStringLiteral("Ursa Major")},
        {QStringLiteral("UMi"), QStringLiteral("Ursae Minoris"), QStringLiteral("Ursa Minor")},
        {QStringLiteral("Vel"), QStringLiteral("Velorum"), QStringLiteral("Vela")},
        {QStringLiteral("Vir"), QStringLiteral("Virginis"), QStringLiteral("Virgo")},
        {QStringLiteral("Vol"), QStringLiteral("Volantis"), QStringLiteral("Volans")},
        {QStringLiteral("Vul"), QStringLiteral("Vulpeculae"), QStringLiteral("Vulpecula")},
    }};
    return table;
}

// Turns a 1-based code into its row, or null when the code names none. The pointer refers to the
// static table, so callers neither free it nor need to copy the row.
const Row* rowWithCode(std::int32_t code) {
    // Code 0, the "not found" answer of the text lookups, ends here too, so it can be passed on
    // without a separate test.
    if (code < 1 || code > Constellation::kCount)
        return nullptr;
    return &rows()[std::size_t(code - 1)];
}

// Scans one column, chosen by the member pointer, and returns the code of the first match. The
// whole text has to match apart from case, with no trimming and no accent folding: "CYG" finds 31,
// while "Cyg " finds nothing.
template <typename Field>
std::int32_t codeWhere(QStringView text, Field field) {
    const auto& table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (text.compare(table[i].*field, Qt::CaseInsensitive) == 0)
            return std::int32_t(i + 1);
    }
    // 0 is free to mean "no match" because codes start at 1.
    return 0;
}

// The constants of the lookup, to the digits the boundary method has always used.
constexpr double kRadiansPerHour = 0.2617993878;
constexpr double kRadiansPerDegree = 0.01745329251994;
// Slightly less than 24 × kRadiansPerHour (6.2831853072), so a full turn converts to just under 24
// h. Changing the digits of one constant alone could upset that.
constexpr double kTwoPi = 6.28318530717948;
// Turns the precession polynomials, whose coefficients are in arcseconds, into radians.
constexpr double kRadiansPerArcsecond = 4.848136811095278e-6;

// The precession matrix from an equinox to 1875.0 (Herget). Each thread keeps the matrix of the
// last equinox it used, so no thread ever reads a matrix another thread is writing.
struct Precession {
    // NaN marks the matrix as not yet computed. It equals no equinox, so the first request on each
    // thread always computes.
    double equinox = std::nan("");
    // Indexed row, then column; it multiplies a column vector given in `equinox` to yield the
    // vector for 1875.
    double r[3][3] = {};
};

// Derives three rotation angles from polynomials in time and writes their combined rotation into
// p. T is the span from the equinox to 1875 and S the equinox's distance from 1900, both in
// thousands of years: for 2000, T = -0.125 and S = 0.1. For 1875 itself T is 0, all three angles
// vanish and the matrix is the identity.
void computePrecession(double equinox, Precession& p) {
    const double T = (1875.0 - equinox) * 0.001;
    const double S = (equinox - 1900.0) * 0.001;
    const double A =
        kRadiansPerArcsecond * T * (23042.53 + S * (139.75 + 0.06 * S) + T * (30.23 - 0.27 * S + 18.0 * T));
    // B is A plus a small second-order term, so A has to be computed first. For 2000, A is about
    // -2881.6 arcseconds and B only about 1.2 arcseconds away from it.
    const double B = kRadiansPerArcsecond * T * T * (79.27 + 0.66 * S + 0.32 * T) + A;
    const double C =
        kRadiansPerArcsecond * T * (20046.85 - S * (85.33 + 0.37 * S) + T * (-42.67 - 0.37 * S - 41.8 * T));
    const double sinA = std::sin(A), cosA = std::cos(A);
    const double sinB = std::sin(B), cosB = std::cos(B);
    const double sinC = std::sin(C), cosC = std::cos(C);
    // The product of a turn by A about the pole, a tilt by C and a turn by B about the new pole.
    // The signs of the nine terms belong together; altering one alone stops the matrix from being
    // a pure rotation, and vectors would change length.
    p.r[0][0] = cosA * cosB * cosC - sinA * sinB;
    p.r[0][1] = -cosA * sinB - sinA * cosB * cosC;
    p.r[0][2] = -cosB * sinC;
    p.r[1][0] = sinA * cosB + cosA * sinB * cosC;
    p.r[1][1] = cosA * cosB - sinA * sinB * cosC;
    p.r[1][2] = -sinB * sinC;
    p.r[2][0] = cosA * sinC;
    p.r[2][1] = -sinA * sinC;
    p.r[2][2] = cosC;
    // Records what the matrix is for, so that precessionFor can reuse it. Without this the key
    // would stay NaN and every lookup would recompute the matrix.
    p.equinox = equinox;
}

// The returned reference points at the calling thread's single cache slot. The next call on that
// thread with another equinox overwrites it, so it should be used at once and not kept. Lookups
// that alternate between two equinoxes recompute each time.
const Precession& precessionFor(double equinox) {
    thread_local Precession cached;
    // A NaN equinox never matches, so it is recomputed on every call and cannot leave a matrix
    // behind that a later valid equinox would reuse.
    if (!(cached.equinox == equinox))
        computePrecession(equinox, cached);
    return cached;
}

// The distinct right ascensions and declinations of the boundary table cut the sky into cells in
// which every comparison of the table walk has one answer; each cell keeps the walk's answer.
// Finding the cell of a position: a uniform index of buckets narrower than the closest two
// bounds (0.0034 h, 0.083°) gives the last bound at or below the bucket's start, and at most a
// step or two forward finds the last bound at or below the position. Bucket starts are
// multiples of a power of two, so the bucket of a value is exact.
struct BoundaryGrid {
    // A bucket is 1/512 h, about 0.00195 h, which is below the 0.0034 h gap between bounds.
    static constexpr double kRABucketsPerHour = 512;
    // A bucket is 1/16° = 0.0625°, below the 0.083° gap between bounds.
    static constexpr double kDecBucketsPerDegree = 16;
    // Added to a declination bucket number to make it a vector index: -90° is bucket -1440 and
    // index 0, +90° is bucket 1440 and index 2880.
    static constexpr int kDecBucketOffset = 90 * 16; // bucket of −90°

    std::vector<double> rightAscensions;       // ascending, distinct: lower and upper bounds
    std::vector<double> declinations;          // ascending, distinct lower bounds
    std::vector<std::uint8_t> codes;           // per cell, declination-major
    std::vector<std::uint16_t> raBucketStart;  // per bucket: last right ascension ≤ its start
    std::vector<std::uint16_t> decBucketStart; // per bucket: last declination ≤ its start
    // The constellation code of each boundary record, in table order. The cells are filled from
    // it, and lookups that fall back to the walk read it directly.
    std::array<std::int32_t, constellation_detail::kConstellationBoundaries.size()> recordCodes{};

    // Fills the index for buckets first to last inclusive, so the entry of bucket b sits at b -
    // first. Bounds and bucket starts both ascend, so one forward pass over the bounds serves all
    // buckets. A bucket that starts below the first bound gets index 0.
    static std::vector<std::uint16_t> bucketStarts(const std::vector<double>& bounds, int first, int last,
                                                   double bucketsPerUnit) {
        std::vector<std::uint16_t> starts;
        std::size_t index = 0;
        for (int b = first; b <= last; ++b) {
            const double start = b / bucketsPerUnit;
            while (index + 1 < bounds.size() && bounds[index + 1] <= start)
                ++index;
            starts.push_back(std::uint16_t(index));
        }
        return starts;
    }

    // The last bound at or below `value`, which lies in [bounds.front(), ∞).
    static std::size_t lastBoundAtOrBelow(const std::vector<double>& bounds,
                                          const std::vector<std::uint16_t>& starts, double scaled, int offset,
                                          double value) {
        // Clamping keeps the vector index valid for values outside the indexed range, and it
        // precedes the conversion to int, which would be undefined for a huge value. A declination
        // of 45.3° scales to 724.8, giving bucket 724 and index 2164, whose start is 45.25°.
        const double bucket =
            std::clamp(std::floor(scaled), double(-offset), double(starts.size() - 1 - offset));
        std::size_t index = starts[std::size_t(int(bucket) + offset)];
        // The bucket only answers for its start, so a bound between that start and the value still
        // has to be stepped over. In the example this catches a bound lying between 45.25° and
        // 45.3°.
        while (index + 1 < bounds.size() && bounds[index + 1] <= value)
            ++index;
        return index;
    }

    // Collects the distinct bounds, asks the table walk for the answer in each cell, then builds
    // the bucket indexes. The bounds must be sorted and free of duplicates before the cells are
    // laid out, since cell positions are indexes into them.
    BoundaryGrid() {
        const auto& table = constellation_detail::kConstellationBoundaries;
        for (std::size_t i = 0; i < table.size(); ++i) {
            rightAscensions.push_back(table[i].lowerRA);
            rightAscensions.push_back(table[i].upperRA);
            declinations.push_back(table[i].lowerDec);
            // Resolved once here, so that position lookups compare no text.
            recordCodes[i] = Constellation::codeForAbbreviation(QString::fromLatin1(table[i].abbreviation));
        }
        for (auto* values : {&rightAscensions, &declinations}) {
            std::sort(values->begin(), values->end());
            values->erase(std::unique(values->begin(), values->end()), values->end());
        }
        // Right ascension bounds enclose one interval fewer than their number, the last being only
        // an upper edge. Declinations need no such reduction: records have no upper declination,
        // so the highest row is open upwards.
        const std::size_t columns = rightAscensions.size() - 1;
        codes.resize(declinations.size() * columns);
        for (std::size_t j = 0; j < declinations.size(); ++j) {
            for (std::size_t i = 0; i < columns; ++i) {
                // The lower corner can stand for the whole cell because the walk accepts values
                // equal to a lower bound and rejects values equal to an upper one. Changing either
                // comparison there would make this sample wrong. The walk is called directly,
                // since boundaryCode would re-enter grid() during its own initialization.
                const int record =
                    constellation_detail::walkBoundaryTable({rightAscensions[i], declinations[j]});
                codes[j * columns + i] = std::uint8_t(recordCodes[std::size_t(record)]);
            }
        }
        raBucketStart = bucketStarts(rightAscensions, 0, int(24 * kRABucketsPerHour), kRABucketsPerHour);
        decBucketStart =
            bucketStarts(declinations, -kDecBucketOffset, kDecBucketOffset, kDecBucketsPerDegree);
    }
};

// The first lookup pays for building the grid; later calls, from whatever thread, share the
// finished object.
const BoundaryGrid& grid() {
    static const BoundaryGrid g;
    return g;
}

} // namespace

namespace constellation_detail {

// Converts the position to a Cartesian unit vector and multiplies it by the matrix for the
// equinox. For example, 6 h at declination 0 becomes roughly (0, 1, 0) before the rotation.
// Working with vectors avoids the special cases that angles have near the poles and at 0 h.
Vector3 precessedUnitVector(double equinox, double rightAscensionHours, double declinationDegrees) {
    const double alpha = rightAscensionHours * kRadiansPerHour;
    const double delta = declinationDegrees * kRadiansPerDegree;
    const double cosDelta = std::cos(delta);
    const Vector3 v{cosDelta * std::cos(alpha), cosDelta * std::sin(alpha), std::sin(delta)};
    const auto& r = precessionFor(equinox).r;
    return {r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z, r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z,
            r[2][0] * v.x + r[2][1] * v.y + r[2][2] * v.z};
}

// Reads right ascension and declination back from the rotated vector, in hours and degrees as the
// boundary table expects. No range error is reported: a NaN input yields a NaN position, which the
// table walk then handles.
TablePosition positionAt1875(double equinox, double rightAscensionHours, double declinationDegrees) {
    const Vector3 w = precessedUnitVector(equinox, rightAscensionHours, declinationDegrees);
    double alpha = std::atan2(w.y, w.x);
    // atan2 answers between -π and π, while the table counts from 0 h upwards: -0.2618 becomes
    // 6.0214, or 23 h. A tiny negative angle may round to kTwoPi itself, which still converts to
    // just under 24 h and so stays inside the grid.
    if (alpha < 0)
        alpha += kTwoPi;
    // Rounding in the rotation can leave z a hair beyond ±1 near a pole, where asin would return
    // NaN.
    const double delta = std::asin(std::clamp(w.z, -1.0, 1.0)); // a NaN stays NaN
    return {alpha / kRadiansPerHour, delta / kRadiansPerDegree};
}

// Returns the index of the first record that contains the position, so record order is part of the
// data. A record tests only a lower declination and thus also accepts everything north of it
// within its right ascensions; a southern record placed too early would hide the northern ones.
int walkBoundaryTable(TablePosition position) {
    const double alpha = position.rightAscensionHours;
    const double delta = position.declinationDegrees;
    const int last = int(kConstellationBoundaries.size()) - 1;
    for (int i = 0; i < last; ++i) {
        const auto& b = kConstellationBoundaries[std::size_t(i)];
        if (double(b.lowerDec) <= delta && double(b.lowerRA) <= alpha && alpha < double(b.upperRA))
            return i;
    }
    // The last record is the answer when no other matches, and its own bounds are never tested. A
    // NaN fails every comparison and ends here as well.
    return last;
}

// Expects an index such as walkBoundaryTable returns; the range is not checked.
std::int32_t recordCode(int index) {
    return grid().recordCodes[std::size_t(index)];
}

// Gives the same code as the table walk, but by finding the cell's column and row through the
// bucket indexes. The walk remains the reference, and the grid merely saves its cost for ordinary
// positions.
std::int32_t boundaryCode(TablePosition position) {
    const BoundaryGrid& g = grid();
    const double alpha = position.rightAscensionHours;
    const double delta = position.declinationDegrees;
    // Outside the grid (right ascension not in [0, 24), below −90°, or not a number): walk.
    if (!(alpha >= g.rightAscensions.front() && alpha < g.rightAscensions.back() &&
          delta >= g.declinations.front()))
        return g.recordCodes[std::size_t(walkBoundaryTable(position))];
    // The offset is 0 because right ascension buckets start at 0 h.
    const std::size_t column = BoundaryGrid::lastBoundAtOrBelow(
        g.rightAscensions, g.raBucketStart, alpha * BoundaryGrid::kRABucketsPerHour, 0, alpha);
    // Only the lower declination was checked above, so a value beyond the highest bound simply
    // lands in the top row.
    const std::size_t row = BoundaryGrid::lastBoundAtOrBelow(g.declinations, g.decBucketStart,
                                                             delta * BoundaryGrid::kDecBucketsPerDegree,
                                                             BoundaryGrid::kDecBucketOffset, delta);
    // Must use the same layout as the constructor: whole rows of one declination, each with one
    // entry fewer than there are right ascension bounds.
    return g.codes[row * (g.rightAscensions.size() - 1) + column];
}

} // namespace constellation_detail

// Yields a null string for a code outside 1 to kCount, as do the genitive and name versions below.
QString Constellation::abbreviationWithCode(std::int32_t code) {
    const Row* row = rowWithCode(code);
    return row ? row->abbreviation : QString();
}

QString Constellation::genitiveWithCode(std::int32_t code) {
    const Row* row = rowWithCode(code);
    return row ? row->genitive : QString();
}

QString Constellation::nameWithCode(std::int32_t code) {
    const Row* row = rowWithCode(code);
    return row ? row->name : QString();
}

// Also used while the boundary grid is being built, so it must depend on nothing but the row
// table.
std::int32_t Constellation::codeForAbbreviation(QStringView text) {
    return codeWhere(text, &Row::abbreviation);
}

// Two-word genitives need their single space: "Canis Majoris" gives 20, "CanisMajoris" gives 0.
std::int32_t Constellation::codeForGenitive(QStringView text) {
    return codeWhere(text, &Row::genitive);
}

// Accents count: "boötes" gives 9, "Bootes" gives 0.
std::int32_t Constellation::codeForName(QStringView text) {
    return codeWhere(text, &Row::name);
}

void Constellation::assertValidCode(std::int32_t) {}

// Takes right ascension in degrees and the equinox last, whereas abbreviationForEquinox takes
// hours and the equinox first. All the parameters are doubles, so the compiler will not notice a
// mix-up.
QString Constellation::abbreviationForRA(double rightAscension, double declination, double equinox) {
    return abbreviationForEquinox(equinox, DegreesToHours(rightAscension), declination);
}

QString Constellation::abbreviationForEquinox(double equinox, double rightAscensionHours,
                                              double declinationDegrees) {
    return abbreviationWithCode(codeForEquinox(equinox, rightAscensionHours, declinationDegrees));
}

// The common path of the position lookups: precess to 1875, then look up the cell. Coordinates
// that are not numbers raise no error; they get the code of the last boundary record, so callers
// that need to detect them must test beforehand.
std::int32_t Constellation::codeForEquinox(double equinox, double rightAscensionHours,
                                           double declinationDegrees) {
    return constellation_detail::boundaryCode(
        constellation_detail::positionAt1875(equinox, rightAscensionHours, declinationDegrees));
}

} // namespace nl
