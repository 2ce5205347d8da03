#include "AdjustmentOwner.h"

#include "attributes/owners/AdjustmentOptions.h"

namespace nl::test {

AdjustmentOwner::AdjustmentOwner(std::shared_ptr<document::LibraryDocument> document,
                                 std::shared_ptr<VersionRenderer> engine)
    : m_document(document), m_engine(std::move(engine)) {}

AdjustmentOwner::~AdjustmentOwner() {
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
}

QVariantMap AdjustmentOwner::sharedOptions(const QVariantMap& options,
                                           const QList<BaseAdjustmentAttributesDataSource*>& sources) {
    return owners::sharedOptions(options, sources);
}

void AdjustmentOwner::connectSource(BaseAdjustmentAttributesDataSource* source) {
    m_connections[source] =
        connect(source, &AttributesDataSource::valueChanged, this,
                [this, source](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                    changed(source, key, oldValue, newValue);
                });
}

void AdjustmentOwner::setGroups(std::vector<Group> groups) {
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
    m_connections.clear();
    m_groups = std::move(groups);
    for (const Group& group : m_groups)
        for (auto* source : group.sources)
            connectSource(source);
    reload();
}

void AdjustmentOwner::reload() {
    m_multipleValues = false;
    std::vector<QVariantMap> shared;
    const owners::OptionsOf optionsOf = [this](const auto& version) {
        return m_engine->renderOptions(version);
    };
    for (const Group& group : m_groups) {
        const auto common = owners::commonOptions(group.versions, group.sources, optionsOf);
        m_multipleValues = m_multipleValues || !common;
        shared.push_back(common.value_or(QVariantMap{}));
    }
    if (m_multipleValues)
        return;
    for (std::size_t i = 0; i < m_groups.size(); ++i)
        for (auto* source : m_groups[i].sources) {
            QObject::disconnect(m_connections[source]);
            source->setDictionary(shared[i]);
            source->setNeedsDisplay(true);
            connectSource(source);
        }
}

void AdjustmentOwner::changed(BaseAdjustmentAttributesDataSource* source, const QString& key,
                              const QVariant& oldValue, const QVariant& newValue) {
    if (!source->observedKeys().contains(key))
        return;
    source->observeChange(key, oldValue, newValue);
    const auto document = m_document.lock();
    VersionSet touched;
    for (const Group& group : m_groups) {
        owners::writeOptions(*m_engine, group.versions, owners::mergedDictionary(group.sources), true);
        touched.insert(group.versions.begin(), group.versions.end());
    }
    if (document)
        document->post(document::events::WillUpdateImages{document::versionUUIDs(touched),
                                                          QStringList{QStringLiteral("renderOptions")}},
                       this);
}

} // namespace nl::test
