#pragma once

// The kinds of catalog object the canvas marks, as bits of one 64-bit mask, and the value record of
// one catalog object in the canvas. Plain values: any thread may use its own copies.

#include "canvas/overlays/OverlayLabel.h"
#include "foundation/math/Geometry.h"

#include <array>
#include <cstdint>
#include <optional>

namespace nl::canvas {

// The fourteen kinds in drawing order. A kind's bit is 0x800 shifted left by its index.
enum class CatalogKind : int {
    Galaxy,
    GlobularCluster,
    OpenCluster,
    BrightNebula,
    DarkNebula,
    PlanetaryNebula,
    BinaryStar,
    Star,
    VariableStar,
    ExoplanetHostStar,
    Planet,
    MinorPlanet,
    Comet,
    Quasar,
};
inline constexpr int catalogKindCount = 14;

inline constexpr std::array<CatalogKind, catalogKindCount> allCatalogKinds = {
    CatalogKind::Galaxy,       CatalogKind::GlobularCluster,
    CatalogKind::OpenCluster,  CatalogKind::BrightNebula,
    CatalogKind::DarkNebula,   CatalogKind::PlanetaryNebula,
    CatalogKind::BinaryStar,   CatalogKind::Star,
    CatalogKind::VariableStar, CatalogKind::ExoplanetHostStar,
    CatalogKind::Planet,       CatalogKind::MinorPlanet,
    CatalogKind::Comet,        CatalogKind::Quasar,
};

// Bits of the overlay object type: one per catalog kind, the groups of the overlay popover, and
// below 0x800 the canvas's own overlays.
namespace OverlayObjectType {
inline constexpr std::uint64_t Orientation = 0x1;
inline constexpr std::uint64_t ScaleBar = 0x2;
inline constexpr std::uint64_t GridPaths = 0x4;
inline constexpr std::uint64_t GridLabels = 0x8;
inline constexpr std::uint64_t Rectangles = 0x20;
inline constexpr std::uint64_t Crosses = 0x40;
inline constexpr std::uint64_t Boxes = 0x80;
inline constexpr std::uint64_t Reticle = 0x100;
inline constexpr std::uint64_t Marquee = 0x200;

inline constexpr std::uint64_t Galaxy = 0x800;
inline constexpr std::uint64_t GlobularCluster = 0x1000;
inline constexpr std::uint64_t OpenCluster = 0x2000;
inline constexpr std::uint64_t BrightNebula = 0x4000;
inline constexpr std::uint64_t DarkNebula = 0x8000;
inline constexpr std::uint64_t PlanetaryNebula = 0x10000;
inline constexpr std::uint64_t BinaryStar = 0x20000;
inline constexpr std::uint64_t Star = 0x40000;
inline constexpr std::uint64_t VariableStar = 0x80000;
inline constexpr std::uint64_t ExoplanetHostStar = 0x100000;
inline constexpr std::uint64_t Planet = 0x200000;
inline constexpr std::uint64_t MinorPlanet = 0x400000;
inline constexpr std::uint64_t Comet = 0x800000;
inline constexpr std::uint64_t Quasar = 0x1000000;

inline constexpr std::uint64_t SolarSystem = 0xE00000;
inline constexpr std::uint64_t Stars = 0x1E0000;
inline constexpr std::uint64_t DeepSky = 0x101F800;
} // namespace OverlayObjectType

constexpr std::uint64_t overlayObjectType(CatalogKind kind) {
    return std::uint64_t{0x800} << static_cast<int>(kind);
}

// The kind of a single catalog bit; none for any other value (several bits, or a bit naming no kind).
constexpr std::optional<CatalogKind> catalogKind(std::uint64_t type) {
    for (CatalogKind kind : allCatalogKinds)
        if (overlayObjectType(kind) == type)
            return kind;
    return std::nullopt;
}

// Whether a placed label of this kind keeps later labels from its place: every kind but the three
// solar-system ones and quasars.
constexpr bool labelBlocksLaterLabels(CatalogKind kind) {
    return static_cast<int>(kind) < static_cast<int>(CatalogKind::Planet);
}

// One catalog object as the canvas shows it, in image coordinates. The WCS overlay fills it in;
// the canvas view turns it into a marker of an overlay layer.
struct OverlayObject {
    std::uint64_t type = 0; // one catalog bit of OverlayObjectType
    Point point;            // position in image coordinates
    Rect rect;              // extent as the WCS overlay sets it
    double r = 0;           // symbol radius
    double r1 = 0;          // the two radii of a variable star
    double r2 = 0;
    double a = 0; // semi-axes of a galaxy
    double b = 0;
    double pa = 0; // position angle of a galaxy, degrees
    std::optional<OverlayLabel> label;
    double mag = 0; // magnitude, compared with the canvas's magnitude limits
};

} // namespace nl::canvas
