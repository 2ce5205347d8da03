#pragma once

// The last steps shared by the KXIF and XISF writers: placing the attachments after the header
// (the offset fix-up) and writing signature, header and attachments to disk so that a failure
// never harms the file already at the target.
//
// Plain functions; the caller's thread.

#include "image/kxif/FileSignature.h"
#include "image/kxif/HeaderXml.h"
#include "image/kxif/OutputBlock.h"
#include "platform/Error.h"

#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

namespace nl::blockfile {

// Serialises the header and gives every output block the absolute file position of its
// attachment: the first starts right after the 16-byte signature and the header, each next one
// where the previous one ends. A block's element gets the "location" value
// "attachment:position:size". Because the positions are part of the header, the header is
// serialised again until its length no longer changes; positions only grow, so this ends after
// a few rounds. Returns the final header bytes; fails when the header does not fit the
// signature's 32-bit length.
[[nodiscard]] Expected<QByteArray> layoutAttachments(const headerxml::XmlDocument& document,
                                                     const std::vector<std::shared_ptr<OutputBlock>>& blocks);

// Writes signature, header and the blocks' stored bytes, in that order, into a temporary file
// beside `path` and renames it over `path` only when everything was written. On failure the
// temporary file is removed, a line naming `format` ("KXIF", "XISF") goes to the developer log,
// and whatever was at `path` is untouched; the error is a Cocoa 512 error.
[[nodiscard]] Expected<void> writeFile(const QString& path, const char* format, const QByteArray& signature,
                                       const QByteArray& header,
                                       const std::vector<std::shared_ptr<OutputBlock>>& blocks);

// Everything after the header is complete: layoutAttachments(), then writeFile() with
// `signature` given the final header length. A header too large for the signature fails with
// its own line in the developer log.
[[nodiscard]] Expected<void> writeDocument(const QString& path, const char* format, FileSignature signature,
                                           const headerxml::XmlDocument& document,
                                           const std::vector<std::shared_ptr<OutputBlock>>& blocks);

} // namespace nl::blockfile
