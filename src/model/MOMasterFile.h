#pragma once

// The entity "MOMasterFile", a sub-entity of "MOFile": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOFile.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOMasterFile(X)
#define NL_RELATIONSHIPS_MOMasterFile(X) \
    X(master, Master, MOMaster, file, ToOne, Nullify, generated)
// clang-format on

class MOMasterFile : public MOFile {
public:
    NL_ENTITY(MOMasterFile, MOFile)

    // Masters and master files (MOMaster.cpp).
    // A new master file for the file at the URL: attributes, bookmark and, for an unmanaged
    // regular file, the SHA-1 digest (read in pieces). Null after a log line when any of them
    // fails; nothing is inserted then. The caller sets the master's file.
    static std::shared_ptr<MOMasterFile> masterFileWithURL(const QUrl& url,
                                                           const std::shared_ptr<graph::Context>& context);
    // The extensions and type identifiers the open and import panels allow.
    static QStringList allowedFileTypes();
    // Master type by extension, compared in upper case: 0 own format, 1 FITS, 2 SBIG, 3 XISF,
    // 4 anything else.
    static int fileTypeFromExtension(const QString& extension);
};


} // namespace nl
