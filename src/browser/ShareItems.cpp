/*
 * Turns versions into plain text and file names for sharing. text() joins the blocks of each
 * version with single newlines and the versions with a blank line, taking the block contents from
 * the document library's attributed strings and dropping their formatting. Nothing is kept between
 * calls.
 */
#include "browser/ShareItems.h"

#include "document/VersionTextBlocks.h"
#include "foundation/text/StringExtensions.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"

#include <QStringList>

namespace nl::browser::share {

namespace {

// A block's plain text without the newline that ends its last line.
QString plain(const AttributedString& block) {
    QString text = block.string();
    // Only one newline goes: "a\n\n" becomes "a\n".
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

} // namespace

QString nameText(const MOVersion& version) {
    return plain(document::nameAttributedString(version));
}

QString metadataText(const std::shared_ptr<MOVersion>& version) {
    return plain(document::metaAttributedString(version));
}

QString astrometryText(const std::shared_ptr<MOVersion>& version) {
    const auto block = document::wcsAttributedString(version);
    // Without a WCS block the result is an empty string, which text() skips.
    return block ? plain(*block) : QString();
}

QString text(const std::vector<std::shared_ptr<MOVersion>>& versions, const NoteManager* notes) {
    QStringList blocks;
    for (const auto& version : versions) {
        QStringList parts;
        for (const QString& part : {nameText(*version), metadataText(version), astrometryText(version)})
            if (!part.isEmpty())
                parts << part;
        if (const auto note = document::noteAttributedString(*version, notes);
            note && !note->string().isEmpty())
            parts << note->string();
        // A version without any text adds no block, so it leaves no extra blank lines.
        if (!parts.isEmpty())
            blocks << parts.join(QLatin1Char('\n'));
    }
    return blocks.join(QStringLiteral("\n\n"));
}

QString imageFileName(const MOVersion& version) {
    // Trimming first makes a name of spaces alone count as empty, so the UUID steps in.
    QString name = version.name().trimmed();
    if (name.isEmpty())
        name = version.uuid();
    return foundation::safeFileName(name) + QStringLiteral(".png");
}

} // namespace nl::browser::share
