#pragma once

// The entity "MOMaster": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOMaster(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(masterType, MasterType, Integer16, (0), schema::none) \
    X(layerType, LayerType, Integer16, (0), schema::none) \
    X(layerCount, LayerCount, Integer16, (0), schema::none) \
    X(sourceId, SourceId, Integer16, (0), schema::none) \
    X(dataId, DataId, String, (), schema::none)
#define NL_RELATIONSHIPS_MOMaster(X) \
    X(file, File, MOMasterFile, master, ToOne, Cascade, generated) \
    X(sourceFolder, SourceFolder, MOSourceFolder, masters, ToOne, Nullify, generated) \
    X(versions, Versions, MOVersion, master, ToMany, Cascade, generated)
// clang-format on

class MOMaster : public MOObject {
public:
    NL_ENTITY(MOMaster, MOObject)
    SourceKind sourceKind() const { return SourceKind(sourceId()); }
    void setSourceKind(SourceKind kind) { setSourceId(int(kind)); }

    // The managed layout "Masters/<first two characters>/<uuid>/<uuid>.FITS|kxif" in the package.
    // Only a canonical UUID text (36 hex digits and dashes) names a path: any other uuid gets an
    // empty URL and a log line, so that a damaged store cannot point outside the package.
    QUrl masterContainerURL() const;
    // Creates the container with its missing parents; NO after a log line on failure.
    bool createMasterContainerFolders() const;
    // The resolved URL of the master's file; otherwise where the managed file is or would be.
    QUrl managedMasterURL() const;
    // Version number 0 of the master, or null.
    std::shared_ptr<MOVersion> masterVersion() const;
    static QSet<QString> uuidsFromMasters(const std::vector<std::shared_ptr<MOMaster>>& masters);
    // Whether the text is a UUID as the model writes it, in either case.
    static bool isCanonicalUUID(const QString& uuid);
};


} // namespace nl
