#include "attributes/sources/TagsAttributesDataSource.h"

#include "model/MOFolderTag.h"
#include "model/MOVersionTag.h"

namespace nl {

TagsAttributesDataSource::TagsAttributesDataSource(TagKind tagKind, QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Organize"), {"colorLabel", "rating", "status", "tags"},
                                parent),
      m_tagKind(tagKind) {
    adoptValues({{"colorLabel", 0}, {"rating", 0}, {"status", QString(QLatin1String(""))}});
}

QList<RowDescriptor> TagsAttributesDataSource::attributes() const {
    QList<RowDescriptor> rows{row(QStringLiteral("colorLabel"), RowKind::ColorLabel, tr("Label")),
                              row(QStringLiteral("rating"), RowKind::Rating, tr("Rating")),
                              row(QStringLiteral("status"), RowKind::Text, tr("Status")),
                              row(QStringLiteral("tags"), RowKind::Tokens, tr("Tags"))};
    for (RowDescriptor& descriptor : rows)
        descriptor.labelWidth = 40;
    return rows;
}

QStringList TagsAttributesDataSource::tokenValues(const QString&) const {
    if (!m_context)
        return {};
    return m_tagKind == TagKind::Version ? MOVersionTag::allNames(m_context)
                                         : MOFolderTag::allNames(m_context);
}

bool TagsAttributesDataSource::valueIsMean(const QString& key) const {
    return key == QLatin1String("rating") && m_ratingsDiffer && m_ratingsDiffer();
}

NotesAttributesDataSource::NotesAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Note"), {"notes"}, parent) {}

QList<RowDescriptor> NotesAttributesDataSource::attributes() const {
    return {row(QStringLiteral("notes"), RowKind::RichText, QString(QLatin1String("")))};
}

} // namespace nl
