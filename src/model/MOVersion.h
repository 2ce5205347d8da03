#pragma once

// What the version entity adds outside its class (declared in LibrarySchema.h, defined in
// MOVersion.cpp): the link from an in-memory image layer to the version its image belongs to.

#include <memory>

namespace nl {

class MOLayer;
class MOVersion;

namespace layer {

// The version of the layer's image document: layer → image → image document → version; null
// when any link is missing.
std::shared_ptr<MOVersion> version(const MOLayer& layer);

} // namespace layer

} // namespace nl
