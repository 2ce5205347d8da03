/*
 * Translates between codec type codes, their header names and the "name:size:itemSize" attribute
 * text. Writing goes from code to name through a switch, reading from name to code through a table
 * that also takes aliases, so a name that was read may be written back differently. The
 * attribute's toString() and fromString() are built on these two functions.
 */
#include "image/compression/CompressionType.h"

#include <QStringList>

namespace nl {

std::optional<QString> stringFromCompressionType(std::int64_t type) {
    switch (type) {
    case CompressionTypeNone:
        // An empty name is a valid answer here and differs from nullopt, which marks an unknown
        // code.
        return QString(QLatin1String(""));
    case CompressionTypeLZFSE:
        return QStringLiteral("lzfse");
    case CompressionTypeLZFSEShuffled:
        return QStringLiteral("lzfse+sh");
    case CompressionTypeZLIB:
        return QStringLiteral("zlib");
    case CompressionTypeZLIBShuffled:
        return QStringLiteral("zlib+sh");
    case CompressionTypeLZ4:
        return QStringLiteral("lz4");
    case CompressionTypeLZ4Shuffled:
        return QStringLiteral("lz4+sh");
    default:
        return std::nullopt;
    }
}

std::int64_t compressionTypeFromString(const QString& name) {
    static const struct {
        const char* name;
        std::int64_t type;
    } names[] = {
        {"lzfse", CompressionTypeLZFSE},
        {"LZFSE", CompressionTypeLZFSE},
        {"lzfse+sh", CompressionTypeLZFSEShuffled},
        {"zlib", CompressionTypeZLIB},
        {"zlib+sh", CompressionTypeZLIBShuffled},
        {"lz4", CompressionTypeLZ4},
        {"lz4+sh", CompressionTypeLZ4Shuffled},
        {"lz4hc", CompressionTypeLZ4},
        {"lz4hc+sh", CompressionTypeLZ4Shuffled},
    };
    // Aliases collapse onto one code: "lz4hc" gives 5, which stringFromCompressionType() turns
    // back into "lz4".
    for (const auto& entry : names)
        if (name == QLatin1String(entry.name))
            return entry.type;
    return CompressionTypeNone;
}

QString CompressionAttribute::toString() const {
    const QString name = stringFromCompressionType(type).value_or(QString());
    // Type 2 with 4000 bytes and item size 4 gives "lzfse+sh:4000:4"; with item size 1 the last
    // field is dropped, and fromString() restores it from the default.
    if (itemSize < 2)
        return QStringLiteral("%1:%2").arg(name, QString::number(uncompressedSize));
    return QStringLiteral("%1:%2:%3").arg(name, QString::number(uncompressedSize), QString::number(itemSize));
}

std::optional<CompressionAttribute> CompressionAttribute::fromString(const QString& text) {
    const QStringList fields = text.split(QLatin1Char(':'));
    if (fields.size() < 2 || fields.size() > 3)
        return std::nullopt;
    CompressionAttribute attribute;
    // An unknown name is no parse failure: "foo:100" gives type 0 with size 100.
    attribute.type = compressionTypeFromString(fields[0]);
    bool ok = false;
    attribute.uncompressedSize = fields[1].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    if (fields.size() == 3) {
        attribute.itemSize = fields[2].toULongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    return attribute;
}

} // namespace nl
