#pragma once

// The archive sources that answer in IPAC tables: the Zwicky Transient Facility, the Palomar
// Transient Factory and the Spitzer Heritage Archive. Each is an ArchiveSource whose replies its
// table parser (an IPACTableParserDelegate) turns into rows, one per table row that gives at
// least one row key. A reply that fails as a table fails the search, whatever was read before.
//
// File addresses are built on the archive's base from percent-encoded path segments: a text of
// the archive (a file name, a field number) is always one segment and never a path level of its
// own.

#include "archive/ArchiveSource.h"
#include "archive/IPACTableParser.h"

namespace nl::archive {

// Reads one reply into rows; `results` holds what the rows so far gave.
class IPACRowParser : public IPACTableParserDelegate {
public:
    void foundKeyword(IPACTableParser&, const std::shared_ptr<VariantProperty>&) override {}
    void foundComment(IPACTableParser&, const QString&) override {}
    std::vector<ArchiveRow> results;
};

// The science frames; the file address and identity are made from filefracday (14 digits), field,
// ccdid and qid (numbers) and filtercode and imgtypecode (letters): without all of them, or with
// anything else in them, the row has no "url" (it is kept, without a download).
class ZTFTableParser final : public IPACRowParser {
public:
    // `dataBase`: the archive's base, or none (no file addresses).
    explicit ZTFTableParser(const std::optional<QUrl>& dataBase);
    void foundRow(IPACTableParser& parser, std::size_t row,
                  const std::vector<std::shared_ptr<VariantProperty>>& properties) override;
    // The rows of a reply.
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data,
                                                                        std::optional<QUrl> dataBase);

private:
    FileFolder m_files;
};

// Level-1 images; "url" and "previewURL" are the file names of the table as one path segment
// below the data folder.
class PTFTableParser final : public IPACRowParser {
public:
    explicit PTFTableParser(const std::optional<QUrl>& dataBase);
    void foundRow(IPACTableParser& parser, std::size_t row,
                  const std::vector<std::shared_ptr<VariantProperty>>& properties) override;
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data,
                                                                        std::optional<QUrl> dataBase);

private:
    FileFolder m_files;
};

// Level-2 images; the wavelength text is the instrument and the band.
class SHATableParser final : public IPACRowParser {
public:
    void foundRow(IPACTableParser& parser, std::size_t row,
                  const std::vector<std::shared_ptr<VariantProperty>>& properties) override;
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data);
};

class IPACSearch : public ArchiveSource {
protected:
    using ArchiveSource::ArchiveSource;
};

class ZTFSearch final : public IPACSearch {
public:
    ZTFSearch();
};

class PTFSearch final : public IPACSearch {
public:
    PTFSearch();
};

class SHASearch final : public IPACSearch {
public:
    SHASearch();
};

} // namespace nl::archive
