#pragma once

// PhotometryProbe: the user's photometry radii — the aperture radius, the empty gap between the
// aperture and the background annulus, and the annulus width — and the radii r1, r2 and r3 they
// give the aperture photometry. Each library window keeps one with its saved state: the archive
// is a QDataStream of a map from "apertureRadius", "annulusGap" and "annulusWidth" to doubles,
// and a key missing from an archive reads 0. The window also hands its probe around as a plain
// map of the same keys (fromMap, toMap).
//
// A value; one thread at a time.

#include "platform/Error.h"

#include <QByteArray>
#include <QDataStream>
#include <QVariantMap>

namespace nl {

class PhotometryProbe {
public:
    // Radii 6, 9 and 13 pixels.
    PhotometryProbe() = default;

    double apertureRadius() const { return m_apertureRadius; }
    void setApertureRadius(double radius) { m_apertureRadius = radius; }
    double annulusGap() const { return m_annulusGap; }
    void setAnnulusGap(double gap) { m_annulusGap = gap; }
    double annulusWidth() const { return m_annulusWidth; }
    void setAnnulusWidth(double width) { m_annulusWidth = width; }

    double r1() const { return m_apertureRadius; }
    double r2() const { return m_apertureRadius + m_annulusGap; }
    double r3() const { return m_apertureRadius + m_annulusGap + m_annulusWidth; }

    static constexpr bool supportsSecureCoding() { return true; }
    // Writes the three values as doubles under their keys.
    void encodeWithCoder(QDataStream& stream) const;
    // Reads a probe written by encodeWithCoder(); keys it lacks read 0. A truncated or damaged
    // archive, or a key holding something other than a number, is an error (259).
    [[nodiscard]] static Expected<PhotometryProbe> initWithCoder(QDataStream& stream);

    // The map form {"apertureRadius", "annulusGap", "annulusWidth"} of doubles. A value that is
    // absent, not a number, negative or not finite takes its default (6, 3, 4).
    static PhotometryProbe fromMap(const QVariantMap& map);
    QVariantMap toMap() const;

    QByteArray archivedData() const;
    [[nodiscard]] static Expected<PhotometryProbe> unarchive(const QByteArray& data);

    friend bool operator==(const PhotometryProbe&, const PhotometryProbe&) = default;

private:
    double m_apertureRadius = 6;
    double m_annulusGap = 3;
    double m_annulusWidth = 4;
};

} // namespace nl
