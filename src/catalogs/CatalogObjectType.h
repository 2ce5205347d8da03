#pragma once

// The type codes of catalog objects (`CatalogObject::type()`), as stored in the catalog files.
// Codes 0, 1 and codes above 25 name no type; `CatalogObject::tagNameForType` gives each named
// code its display name (two codes share "Galaxy" and two "Open Cluster").

#include <cstdint>

namespace nl {

enum class CatalogObjectType : std::int64_t {
    Unnamed = 1,             // no name
    Quasar = 2,              // "Quasar"
    GalaxyCluster = 3,       // "Galaxy Cluster"
    Galaxy = 4,              // "Galaxy"
    NebulaInGalaxy = 5,      // "Galaxy", of a nebula
    GlobularCluster = 6,     // "Globular Cluster"
    DarkNebula = 7,          // "Dark Nebula"
    EmissionNebula = 8,      // "Emission Nebula"
    ReflectionNebula = 9,    // "Reflection Nebula"
    ClusterWithNebula = 10,  // "Open Cluster", of a cluster with nebulosity
    OpenCluster = 11,        // "Open Cluster"
    PlanetaryNebula = 12,    // "Planetary Nebula"
    SupernovaRemnant = 13,   // "Supernova Remnant"
    Asterism = 14,           // "Asterism"
    BinaryStar = 15,         // "Binary Star"
    VariableStar = 16,       // "Variable Star"
    VariableDoubleStar = 17, // "Variable Double Star"
    Star = 18,               // no tag name; `typeName` gives "Star"
    Exoplanet = 19,          // "Exoplanet"
    Sun = 20,                // "Sun"
    Moon = 21,               // "Moon"
    Planet = 22,             // "Planet"
    DwarfPlanet = 23,        // "Dwarf Planet"
    MinorPlanet = 24,        // "Minor Planet"
    Comet = 25,              // "Comet"
};

// The highest code that names a type.
inline constexpr std::int64_t catalogObjectTypeLast = 25;

constexpr std::int64_t catalogTypeCode(CatalogObjectType type) {
    return static_cast<std::int64_t>(type);
}

} // namespace nl
