#pragma once

// The library's object model, version 1: fourteen entities, one header each (MOFile.h …
// MOStack.h), each declaring its attributes and relationships once (see MOObject.h). This header
// gives the model built from those declarations and includes every entity header.
//
// Delete rules: a delete cascades only into what an object owns: a master into its file and its
// versions, a stack into its stack version, an album into its stacks, a tag into its children.
// Every other relationship is nullified; nothing cascades from folders or stacks into versions or
// masters. "uuid" is indexed but not unique: one save may delete a folder and insert an album
// that takes over its UUID.
//
// Absent metadata: doubles that come from image metadata are -999, the binning 1 x 1, the
// constellation 0, a new version's weight 1.

#include "model/MOAlbum.h"
#include "model/MOAttachmentFile.h"
#include "model/MOFile.h"
#include "model/MOFolder.h"
#include "model/MOFolderTag.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOObject.h"
#include "model/MOSmartAlbum.h"
#include "model/MOSourceFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOTag.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"

namespace nl::schema {

inline constexpr int libraryModelVersion = 1;
// A fresh, finalized copy (tests and migration tools that build on it).
std::shared_ptr<graph::Model> makeLibraryModel();
// Checks every key constant of the entity classes against the model: each attribute key names an
// attribute of its entity with the key's index and type, each relationship key a relationship of
// the key's kind, and every attribute of the model has its key. libraryModel() runs it once.
[[nodiscard]] Expected<void> verifyLibraryModel(const graph::Model& model);

} // namespace nl::schema
