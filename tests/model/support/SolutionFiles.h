#pragma once

// Files of a small image of zeros whose plate solution the file itself states: a FITS file with
// given cards, the cards of a gnomonic solution centred on the image, the header text a solution
// attribute carries, and an XISF file that states the solution only as astrometric properties.

#include "astrometry/WCSTestSupport.h"
#include "image/kxif/BlockFileTestSupport.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

namespace nl::test {

using Cards = std::vector<std::pair<QString, QString>>;

struct SolutionFiles {
    int width = 10;
    int height = 10;
    int bitpix = 8; // of the FITS file; the XISF file holds 8-bit samples

    // A FITS file of the image with the given cards besides the mandatory ones.
    QByteArray fitsFile(const Cards& extra) const {
        Cards entries = {{"SIMPLE", "T"},
                         {"BITPIX", QString::number(bitpix)},
                         {"NAXIS", "2"},
                         {"NAXIS1", QString::number(width)},
                         {"NAXIS2", QString::number(height)}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        QByteArray bytes = withEnd(cards(entries)).toLatin1();
        bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, ' ');
        const qsizetype data = qsizetype(width) * height * (bitpix / 8);
        bytes += QByteArray(data + (2880 - data % 2880) % 2880, '\0');
        return bytes;
    }

    // A gnomonic solution of the image centred on (ra, dec), 3.6" per pixel.
    Cards tanCards(double ra, double dec) const {
        return {{"CTYPE1", "'RA---TAN'"},
                {"CTYPE2", "'DEC--TAN'"},
                {"CRPIX1", QString::number(centreX())},
                {"CRPIX2", QString::number(centreY())},
                {"CRVAL1", QString::number(ra, 'f', 6)},
                {"CRVAL2", QString::number(dec, 'f', 6)},
                {"CD1_1", "-1.0E-3"},
                {"CD1_2", "0.0"},
                {"CD2_1", "0.0"},
                {"CD2_2", "1.0E-3"}};
    }

    // The header text of that solution, as a solution attribute holds it.
    QString tanText(double ra, double dec) const {
        Cards entries = {{"SIMPLE", "T"},
                         {"NAXIS", "2"},
                         {"NAXIS1", QString::number(width)},
                         {"NAXIS2", QString::number(height)}};
        for (const auto& card : tanCards(ra, dec))
            entries.push_back(card);
        return withEnd(cards(entries));
    }

    // An XISF file of the image whose solution is given only as astrometric properties.
    QByteArray xisfFileWithSolution(double ra, double dec) const {
        const QByteArray properties =
            R"(<Property id="Observation:CelestialReferenceSystem" type="String">ICRS</Property>)"
            R"(<Property id="Observation:Equinox" type="Float64" value="2000"/>)"
            R"(<Property id="PCL:AstrometricSolution:ProjectionSystem" type="String">Gnomonic</Property>)"
            R"(<Property id="PCL:AstrometricSolution:LinearTransformationMatrix" type="F64Matrix" rows="2" columns="2" location="inline:base64">)" +
            base64Doubles({-1e-3, 0, 0, 1e-3}) +
            R"(</Property><Property id="PCL:AstrometricSolution:ReferenceCelestialCoordinates" type="F64Vector" length="2" location="inline:base64">)" +
            base64Doubles({ra, dec}) +
            R"(</Property><Property id="PCL:AstrometricSolution:ReferenceImageCoordinates" type="F64Vector" length="2" location="inline:base64">)" +
            base64Doubles({centreX(), centreY()}) +
            R"(</Property><Property id="PCL:AstrometricSolution:ReferenceNativeCoordinates" type="F64Vector" length="2" location="inline:base64">)" +
            base64Doubles({0, 90}) + "</Property>";
        const QByteArray samples = QByteArray::number(qsizetype(width) * height);
        const auto header = [&](qsizetype position) {
            return R"(<?xml version="1.0" encoding="UTF-8"?><xisf xmlns="http://www.pixinsight.com/xisf" version="1.0">)"
                   R"(<Image geometry=")" +
                   QByteArray::number(width) + ':' + QByteArray::number(height) +
                   R"(:1" sampleFormat="UInt8" location="attachment:)" +
                   QByteArray::number(position).rightJustified(10, '0') + ':' + samples + R"(">)" +
                   properties + "</Image></xisf>";
        };
        return blockFile("XISF0100", header(16 + header(0).size()),
                         QByteArray(qsizetype(width) * height, '\0'));
    }

    static QByteArray base64Doubles(std::initializer_list<double> values) {
        const std::vector<double> v(values);
        return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * sizeof(double)))
            .toBase64();
    }

private:
    double centreX() const { return (width + 1) / 2.0; }
    double centreY() const { return (height + 1) / 2.0; }
};

} // namespace nl::test
