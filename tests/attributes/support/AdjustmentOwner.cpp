#include "AdjustmentOwner.h"

#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

namespace nl::test {

namespace {

// The stack source has no prefix of its own in the inspector's eyes; its keys begin with "Stack.".
QString prefixOf(const BaseAdjustmentAttributesDataSource& source) {
    return source.renderOptionsKeyPrefix();
}

} // namespace

AdjustmentOwner::AdjustmentOwner(std::shared_ptr<document::LibraryDocument> document,
                                 std::shared_ptr<VersionRenderer> engine)
    : m_document(document), m_engine(std::move(engine)) {}

AdjustmentOwner::~AdjustmentOwner() {
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
}

QVariantMap AdjustmentOwner::sharedOptions(const QVariantMap& options,
                                           const QList<BaseAdjustmentAttributesDataSource*>& sources) {
    QVariantMap shared;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        if (!renderoptions::isSettingsKey(it.key()))
            continue; // per-layer values never reach a source
        for (const BaseAdjustmentAttributesDataSource* source : sources) {
            const QString prefix = prefixOf(*source);
            if (it.key().startsWith(prefix) && options.value(source->enableKey()).toBool()) {
                shared.insert(it.key(), it.value());
                break;
            }
        }
    }
    return shared;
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
    for (const Group& group : m_groups) {
        QVariantMap first;
        bool firstSeen = false;
        for (const auto& version : group.versions) {
            const QVariantMap options = sharedOptions(m_engine->renderOptions(version), group.sources);
            if (!firstSeen) {
                first = options;
                firstSeen = true;
            } else if (options != first) {
                m_multipleValues = true;
            }
        }
        shared.push_back(first);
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
        QVariantMap merged;
        for (auto* member : group.sources)
            merged.insert(member->dictionary());
        for (const auto& version : group.versions) {
            QVariantMap options = m_engine->renderOptions(version);
            options.insert(merged);
            m_engine->sync(version, options);
            if (document)
                contextops::disableUndoRegistrationUsingBlockAndWait(document->managedObjectContext(), [&] {
                    version->setHasAdjustments(renderoptions::hasAdjustments(options));
                });
            touched.insert(version);
        }
    }
    if (document)
        document->postWillUpdateImagesNotification(this, touched,
                                                   QStringList{QStringLiteral("renderOptions")});
}

} // namespace nl::test
