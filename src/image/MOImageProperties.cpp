// The metadata operations of MOImage: typed properties keyed by name.

#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"

#include <mutex>

namespace nl {

// A null property is ignored. The name is read before m_lock is taken, so no code of the property
// runs under the lock. An entry already stored under that name is replaced.
void MOImage::setProperty(const std::shared_ptr<VariantProperty>& property) {
    if (!property)
        return;
    const QString name = property->name();
    std::lock_guard guard(m_lock);
    m_properties.insert(name, property);
}

// Only the shared pointer is fetched under the lock; variant() runs after its release, on a
// property that the local pointer keeps alive. An unknown name gives null.
std::shared_ptr<Variant> MOImage::propertyVariant(const QString& name) const {
    std::shared_ptr<VariantProperty> property;
    {
        std::lock_guard guard(m_lock);
        property = m_properties.value(name);
    }
    return property ? property->variant() : nullptr;
}

bool MOImage::hasProperty(const QString& name) const {
    std::lock_guard guard(m_lock);
    return m_properties.contains(name);
}

void MOImage::removeProperty(const QString& name) {
    std::lock_guard guard(m_lock);
    m_properties.remove(name);
}

void MOImage::removeAllProperties() {
    std::lock_guard guard(m_lock);
    m_properties = PropertyMap();
}

MOImage::PropertyMap MOImage::properties() const {
    std::lock_guard guard(m_lock);
    return m_properties;
}

void MOImage::setProperties(const PropertyMap& properties) {
    std::lock_guard guard(m_lock);
    m_properties = properties;
}

void MOImage::enumerateProperties(
    const std::function<void(const QString& name, const std::shared_ptr<Variant>& variant, bool& stop)>&
        block) const {
    // The loop walks a copy and holds no lock, so block may call setProperty() or removeProperty()
    // on this image; the running loop doesn't see such changes.
    const PropertyMap snapshot = properties();
    bool stop = false;
    for (auto it = snapshot.cbegin(); it != snapshot.cend() && !stop; ++it)
        block(it.key(), it.value() ? it.value()->variant() : nullptr, stop);
}

// The first dot ends the key: path a.b.c is stored under a, and a path without a dot is its own
// key. mergeProperty() still gets the whole path.
void MOImage::mergePropertyWithStandardPath(const QString& path, const QVariant& value, const QString& unit) {
    const qsizetype dot = path.indexOf(QLatin1Char('.'));
    const QString key = dot < 0 ? path : path.left(dot);
    std::shared_ptr<VariantProperty> existing;
    {
        std::lock_guard guard(m_lock);
        existing = m_properties.value(key);
    }
    auto merged = VariantProperty::mergeProperty(existing, path, value, unit);
    if (!merged)
        return;
    std::lock_guard guard(m_lock);
    m_properties.insert(key, std::move(merged));
}

} // namespace nl
