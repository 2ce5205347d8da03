#pragma once

// Asteroids and comets from the minor-planet data files, marked with the magic "KMPC": an
// information file per kind ("MPCMP" asteroids, "MPCC" comets) with each body's name and
// photometric parameters, and element files with one block of osculating elements per epoch
// ("MPCMP_2020" for a decade, "MPCMP_20240702" for one epoch date; "MPCC_…" for comets). Record k
// of an element block and entry k of the information file of the same kind are the same body.
// Files are found through EphemerisData.h.
//
// Information file, little-endian: a 32-byte header (magic, u8 format 0, u8 0, 2 bytes, u32
// length = 32 + 72·n, 8 bytes, u32 n, u32 record length 72, 4 bytes) and n records of 72 bytes
// (f32 H, f32 G, 8 bytes, 56 bytes of UTF-8 name padded with NUL bytes).
// Element file: blocks of a 40-byte header (the same fields with format 1, length = 40 + 56·n,
// record length 56, and at offset 32 the f64 epoch, a Julian date) and n records of seven f64:
// M, ω, Ω, i (degrees), e, the mean motion (degrees per day) and a (au).
//
// Parabolic orbits (e exactly 1): the record's a holds the perihelion distance q, M holds the
// value W of Barker's equation at the epoch and the mean motion its rate 3k/√(2q³) (see
// NLAOrbit.h); the writer of the files (tools/data/kmpc_files.py) follows the same convention.
// For every other orbit q = (1 − e)·a, so a hyperbolic orbit stores a negative a.
//
// Every failure writes one developer-log line and gives an empty list; lengths are checked in
// 64 bits against the size of the file before anything is allocated.
//
// Thread-safety: the information lists are read once per process under a lock and shared
// read-only afterwards. The two element caches (one epoch each) share one lock; the files are
// read outside it. Every operation may be called from any thread.

#include "catalogs/ephemerides/NLAOrbit.h"
#include "platform/Error.h"

#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

class QIODevice;

namespace nl {

class NLAMPC {
public:
    NLAMPC() = default;
    NLAMPC(double h, double g, QString name) : m_h(h), m_g(g), m_name(std::move(name)) {}

    // Absolute magnitude.
    double h() const { return m_h; }
    // Slope parameter; for comets the coefficient of the distance term (V = H + 5 log Δ + 2.5·G·log r).
    double g() const { return m_g; }
    // "(1) Ceres", "1P/Halley".
    const QString& name() const { return m_name; }
    void setH(double value) { m_h = value; }
    void setG(double value) { m_g = value; }
    void setName(QString value) { m_name = std::move(value); }

    // The entries of "MPCMP" ("MPCC") in file order, read on first use; empty when the file is
    // missing or invalid.
    static std::shared_ptr<const std::vector<NLAMPC>> asteroids();
    static std::shared_ptr<const std::vector<NLAMPC>> comets();

    // Decodes an information file: "Invalid MPC info file" (as the error's description) when a
    // check fails.
    [[nodiscard]] static Expected<std::vector<NLAMPC>> infoFromData(const QByteArray& data);
    // Reads an information file found by name, writing the developer-log lines.
    static std::vector<NLAMPC> loadInfo(const QString& fileName);

    // The element epoch for a Julian date: the nearest of 1 January, 2 July and the next 1 January
    // (00:00 UTC) of the date's year; a tie goes to the earlier. NaN for a date out of range.
    static double orbitalElementsEpoch(double jd);

    // The orbits of the first block of the open file whose epoch equals `epoch` and that holds
    // records, reading from the current position; `fileName` is for the log lines.
    static std::vector<NLAOrbit> readOrbitalElements(QIODevice& file, const QString& fileName, double epoch);
    // The same for a file found by name ("Missing orbital elements file '%@'" when there is none).
    static std::vector<NLAOrbit> loadOrbitalElements(const QString& fileName, double epoch);

    // Forgets the information lists and both element caches, so that the next calls read the
    // files again. For tests.
    static void resetSharedState();

    friend bool operator==(const NLAMPC&, const NLAMPC&) = default;

private:
    double m_h = 0;
    double m_g = 0;
    QString m_name;
};

} // namespace nl
