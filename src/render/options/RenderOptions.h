#pragma once

// What a render task does with its render options, as plain functions over the options
// dictionary: comparing and taking over new settings with the invalidation of computed results
// they make stale, converting the legacy per-version file of older libraries, carrying the layer
// options between options and an image, and reading and writing the options file.
//
// Contract with whoever hands in new options (the settings sources, the browser's stack commands,
// the import service): every setting is written with an explicit value. A key missing from new
// options is not a change and leaves the task's value as it was; switching a step off is
// "….enable" = NO, never the key's absence.
//
// Any thread; no state of their own.

#include "platform/Error.h"
#include "renderoptions/OptionValues.h"

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl {
class LibraryOwner;
class NLFConsole;
class MOImage;
} // namespace nl

namespace nl::renderoptions {

// Equality of option values: valuesEqual (renderoptions/OptionValues.h).

// Whether the new options hold a settings key under the prefix that the current options lack or
// hold with another value. Keys only the current options hold do not count.
bool didChangeOptions(const QVariantMap& current, const QVariantMap& incoming, const QString& prefix);
// Removes the computed results under the prefix; whether any was removed.
bool removeComputedOptions(QVariantMap& options, const QString& prefix);
// Copies the settings under the prefix from the new options; whether any was copied.
bool copyOptions(QVariantMap& options, const QVariantMap& incoming, const QString& prefix);

// The computed results that a settings change under each prefix makes stale: the first row of
// the invalidation table that has a changed prefix; empty when none has.
QStringList invalidatedPrefixes(const QVariantMap& current, const QVariantMap& incoming);

struct SyncOutcome {
    bool changed = false;            // some setting was taken over
    bool calibrationChanged = false; // among them a "Calibrate." setting (the masters may differ)
};
// Takes new options over: first removes what they make stale, then copies the changed settings
// step by step. A "Calibrate." change also removes the "Calibrate." results (the masters'
// statistics), which describe the masters chosen before.
SyncOutcome synchronize(QVariantMap& options, const QVariantMap& incoming);

// The calibration masters the options name (bias, dark, flat, dark flat), non-empty ones only.
QStringList calibrationDependencies(const QVariantMap& options);

// Render options from the adjustments of a legacy per-version image ("kxih"): the 19 switches
// off, then each known adjustment's settings.
QVariantMap convertAdjustments(const QVariantMap& adjustments, double pedestal, double exposureDuration);

// Replaces the layer options by those of the image's layers; whether the options changed.
bool copyLayerOptionsFromImage(QVariantMap& options, const MOImage& image);
// Resets the image's layers ("New Layer", visible, unlocked, only layer 0 active, blend mode 0,
// opacity 1) and applies the layer options; options for layers the image lacks are ignored.
void copyLayerOptionsToImage(const QVariantMap& options, MOImage& image);

struct ReadOutcome {
    QVariantMap options;
    std::optional<Error> error; // only an unreadable legacy file is reported
    QString setAside;           // where a damaged options file was moved, if one was
};
// The options of a version: its options file; else its legacy file converted; else the defaults.
// An options file that exists but cannot be read is renamed aside ("<uuid>.unreadable-N.plist",
// with a warning on `console` when there is one) so that the next save cannot overwrite what the
// user may want back.
ReadOutcome readOptionsFile(const QString& optionsPath, const QString& legacyPath, double pedestal,
                            double exposureDuration, const std::shared_ptr<NLFConsole>& console = {});

// Writes the options as a binary property list under a coordinated write of the document: the
// version's folder is made first, the bytes go to a temporary file renamed over the old one, and
// the legacy file is removed afterwards. A locked library writes nothing and succeeds (the caller
// keeps the options dirty): `written` tells the two apart.
[[nodiscard]] Expected<void> writeOptionsFile(LibraryOwner* document, const QVariantMap& options,
                                              const QString& optionsPath, const QString& legacyPath,
                                              bool* written = nullptr);

} // namespace nl::renderoptions
