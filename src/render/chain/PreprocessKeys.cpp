/*
 * Builds hex SHA-1 keys by walking a task and the tasks it depends on. key() digests the source,
 * canvas, pixel settings and dependencies of one task; source() and key() reach other tasks
 * through keyOf(), which calls key() again. One visiting set travels down the whole recursion and
 * holds the tasks on the current path, which is what ends a cycle. The order in which texts are
 * added is part of the result, so changing it changes every key.
 */
#include "render/chain/PreprocessKeys.h"

#include "render/engine/RenderTask.h"
#include "render/options/RenderOptionKeys.h"
#include "render/options/RenderOptions.h"

#include <algorithm>

namespace nl::render::preprocesskeys {

namespace {

const QString kLayerPrefix = renderoptions::toQString(renderoptions::layerPrefix);

QString key(const RenderTask& task, const QVariantMap& options, const TaskLookup& lookup,
            QSet<QString>& visiting);

QString keyOf(const QString& uuid, const TaskLookup& lookup, QSet<QString>& visiting) {
    if (visiting.contains(uuid))
        return QStringLiteral("cycle");
    const auto task = lookup ? lookup(uuid) : nullptr;
    if (!task)
        return QStringLiteral("missing:") + uuid;
    // A dependency is keyed with its own stored options, even when the caller passed other options
    // for the first task.
    return key(*task, task->options(), lookup, visiting);
}

QString source(const RenderTask& task, const TaskLookup& lookup, QSet<QString>& visiting) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (task.isStackMasterVersion()) {
        addText(hash, QStringLiteral("stack"));
        // Members are digested in list order, so reordering a stack's children changes its key.
        for (const QString& child : task.children())
            addText(hash, keyOf(child, lookup, visiting));
    } else {
        addText(hash, QStringLiteral("master"));
        addText(hash, task.masterURL().toLocalFile());
        addText(hash, task.masterDigest());
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString key(const RenderTask& task, const QVariantMap& options, const TaskLookup& lookup,
            QSet<QString>& visiting) {
    // Must come before source(), which may already lead back to this task through a stack's
    // members.
    visiting.insert(task.uuid());
    QCryptographicHash hash(QCryptographicHash::Sha1);
    addText(hash, source(task, lookup, visiting));
    addText(hash,
            QString::number(task.canvasWidth()) + QLatin1Char('x') + QString::number(task.canvasHeight()));
    QStringList keys;
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        if (isPixelSetting(it.key()))
            keys << it.key();
    keys.sort();
    for (const QString& k : keys) {
        addText(hash, k);
        addText(hash, canonicalText(options.value(k)));
    }
    if (renderoptions::key::calibrateEnable.read(options))
        for (const QString& master : renderoptions::calibrationDependencies(options))
            addText(hash, keyOf(master, lookup, visiting));
    if (renderoptions::key::alignEnable.read(options) || renderoptions::key::normalizeEnable.read(options)) {
        const QString pick = task.attributes().pick;
        // A task that is its own pick adds nothing here, rather than the cycle marker.
        if (!pick.isEmpty() && pick != task.uuid())
            addText(hash, keyOf(pick, lookup, visiting));
    }
    // Leaving the path lets a task reached twice, such as a dark shared by two members, be keyed
    // in full both times.
    visiting.remove(task.uuid());
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// The length counts UTF-8 bytes, not characters: "ab", "c" is added with lengths 2 and 1, "a",
// "bc" with 1 and 2, so the digests differ.
void addText(QCryptographicHash& hash, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const qint64 length = bytes.size();
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(&length), sizeof length));
    hash.addData(bytes);
}

bool isPixelSetting(const QString& key) {
    return !key.endsWith(QLatin1Char('.')) && !renderoptions::isComputedKey(key) &&
           !key.startsWith(kLayerPrefix);
}

void addSettings(QCryptographicHash& hash, const QVariantMap& options, const QStringList& prefixes) {
    for (const QString& prefix : prefixes) {
        QStringList keys;
        // Keys sharing a prefix are adjacent in the sorted map, so the scan starts at the first
        // and stops at the first mismatch.
        for (auto it = options.lowerBound(prefix); it != options.cend() && it.key().startsWith(prefix); ++it)
            if (isPixelSetting(it.key()))
                keys << it.key();
        // QVariantMap iterates in key order already; the sort keeps that promise explicit.
        std::sort(keys.begin(), keys.end());
        for (const QString& k : keys) {
            addText(hash, k);
            addText(hash, canonicalText(options.value(k)));
        }
    }
}

QString sourceDigest(const RenderTask& task, const TaskLookup& lookup) {
    // source() does not enter the task itself, so it is put on the path here; key() does this on
    // its own.
    QSet<QString> visiting{task.uuid()};
    return source(task, lookup, visiting);
}

QString renderKey(const RenderTask& task, const TaskLookup& lookup) {
    return renderKey(task, task.options(), lookup);
}

QString renderKey(const RenderTask& task, const QVariantMap& options, const TaskLookup& lookup) {
    QSet<QString> visiting;
    return key(task, options, lookup, visiting);
}

} // namespace nl::render::preprocesskeys
