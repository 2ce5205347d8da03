#pragma once

// The keys that tell whether a computed result still describes its inputs.
//
// A task's render key digests its source (the master file's stored SHA-1, size and modification
// time; for a stack's own version the keys of its members), every setting of its options, its
// canvas size and the render keys of the tasks it depends on (calibration masters, the pick).
// Two renders with equal keys give the same pixels, so a result measured on a dependency and
// stamped with its key stays valid exactly as long as the dependency renders the same.
//
// Values are digested in a canonical text form in which numbers compare by value (1, 1.0 and YES
// are equal), as the options file compares them. Computed results and layer options never count.
// Plain functions; any thread.

#include "renderoptions/OptionValues.h"

#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace nl::render {

class RenderTask;

namespace preprocesskeys {

// Adds a text with its length, so that consecutive texts cannot run into each other.
void addText(QCryptographicHash& hash, const QString& text);
// The canonical text of an options value (renderoptions/OptionValues.h).
using renderoptions::canonicalText;
// Whether a key is a setting that changes pixels: not a computed result (trailing dot, or a
// layer suffix) and not a layer option.
bool isPixelSetting(const QString& key);
// Adds the settings under each prefix, in the order given, keys sorted within a prefix.
void addSettings(QCryptographicHash& hash, const QVariantMap& options, const QStringList& prefixes);

using TaskLookup = std::function<std::shared_ptr<RenderTask>(const QString& uuid)>;

// The digest of the task's own source.
QString sourceDigest(const RenderTask& task, const TaskLookup& lookup);
// The render key of the task with these options (its own when none are given). The tasks it
// depends on are found through `lookup`; a cycle or a missing task counts as a fixed marker.
QString renderKey(const RenderTask& task, const TaskLookup& lookup);
QString renderKey(const RenderTask& task, const QVariantMap& options, const TaskLookup& lookup);

} // namespace preprocesskeys
} // namespace nl::render
