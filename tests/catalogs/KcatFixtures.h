#pragma once

// Small helpers of the catalog-file tests: files written by the catalog writer into a temporary
// folder, a gnomonic projection, and a brute-force reading of every record of a catalog.

#include "KcatWriter.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/SkyProjection.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::testing {

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<std::uint8_t> chunkOf(const kcat::CatalogSpec& spec, const std::vector<kcat::Row>& rows) {
    auto chunk = kcat::catalogChunk(spec, rows);
    EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : qPrintable(chunk.error().localizedDescription()));
    return chunk ? *chunk : std::vector<std::uint8_t>();
}

// Writes files into one temporary folder.
class FileFolder {
public:
    QString write(const QString& name, const std::vector<std::uint8_t>& bytes) const {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path;
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// A gnomonic (TAN) projection: tangent point (ra0, dec0) at pixel `reference`, `scale` degrees
// per pixel, x towards increasing right ascension rotated by `rotation` degrees, y towards north.
class TanProjection : public SkyProjection {
public:
    TanProjection(double ra0, double dec0, double scale, Point reference, double rotation = 0)
        : m_ra0(rad(ra0)), m_dec0(rad(dec0)), m_scale(scale), m_reference(reference), m_rotation(rad(rotation)) {}

    bool pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                       std::span<std::uint8_t> valid) const override {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const double u = (pixels[i].x - m_reference.x) * m_scale, v = (pixels[i].y - m_reference.y) * m_scale;
            const double xi = rad(u * std::cos(m_rotation) - v * std::sin(m_rotation));
            const double eta = rad(u * std::sin(m_rotation) + v * std::cos(m_rotation));
            const double rho = std::hypot(xi, eta);
            double ra = m_ra0, dec = m_dec0;
            if (rho > 0) {
                const double c = std::atan(rho);
                ra = m_ra0 + std::atan2(xi * std::sin(c), rho * std::cos(m_dec0) * std::cos(c) -
                                                              eta * std::sin(m_dec0) * std::sin(c));
                dec = std::asin(std::clamp(std::cos(c) * std::sin(m_dec0) + eta * std::sin(c) * std::cos(m_dec0) / rho,
                                           -1.0, 1.0));
            }
            double raDeg = std::fmod(deg(ra), 360.0);
            if (raDeg < 0)
                raDeg += 360;
            world[i] = {raDeg, deg(dec)};
            valid[i] = 1;
        }
        return true;
    }
    bool worldToPixels(std::span<const Point> world, std::span<Point> pixels,
                       std::span<std::uint8_t> valid) const override {
        for (std::size_t i = 0; i < world.size(); ++i) {
            const double a = rad(world[i].x), d = rad(world[i].y);
            const double cosc = std::sin(m_dec0) * std::sin(d) + std::cos(m_dec0) * std::cos(d) * std::cos(a - m_ra0);
            if (!(cosc > 1e-9)) {
                valid[i] = 0;
                continue;
            }
            const double xi = deg(std::cos(d) * std::sin(a - m_ra0) / cosc);
            const double eta = deg((std::cos(m_dec0) * std::sin(d) - std::sin(m_dec0) * std::cos(d) * std::cos(a - m_ra0)) / cosc);
            const double u = xi * std::cos(m_rotation) + eta * std::sin(m_rotation);
            const double v = -xi * std::sin(m_rotation) + eta * std::cos(m_rotation);
            pixels[i] = {m_reference.x + u / m_scale, m_reference.y + v / m_scale};
            valid[i] = 1;
        }
        return true;
    }

private:
    static double rad(double d) { return d * std::numbers::pi / 180; }
    static double deg(double r) { return r * 180 / std::numbers::pi; }
    double m_ra0, m_dec0, m_scale;
    Point m_reference;
    double m_rotation;
};

// Every record of the catalog, each decoded with its zone's origin.
inline std::vector<CatalogObject> everyRecord(const Catalog& catalog) {
    std::vector<CatalogObject> all;
    const auto& zone = catalog.zoneBlockHeader();
    const std::uint64_t rows = catalog.hasZoneTable() ? zone.nspd : 1, columns = catalog.hasZoneTable() ? zone.nra : 1;
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c) {
            auto objects = catalog.catalogObjects(CatalogZone{r, c});
            EXPECT_TRUE(objects.has_value());
            if (objects)
                all.insert(all.end(), objects->begin(), objects->end());
        }
    return all;
}

// The HIP numbers of objects, which the query tests give every row, in the objects' order.
inline std::vector<std::uint64_t> hipNumbers(const std::vector<CatalogObject>& objects) {
    std::vector<std::uint64_t> numbers;
    for (const auto& object : objects)
        numbers.push_back(object.identifierWithType(CatalogObjectIdentifier::HIP)
                              ? object.identifierWithType(CatalogObjectIdentifier::HIP)->u64()
                              : 0);
    return numbers;
}

} // namespace nl::testing
