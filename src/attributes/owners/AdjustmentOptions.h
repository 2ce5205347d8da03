#pragma once

// What the adjustment, crop and stack inspectors do with their adjustment sources: which render
// options the sources show for a selection, how an edit goes back into each version's options,
// and which sections apply to a selection.
//
// - Loading a source (loadCommonState): each version's own options of the source's step are
//   loaded into it in turn, its switch and its settings (never a per-layer key), and what it
//   shows is kept where every version agrees; a setting on which two differ holds a MultiValue, a
//   switch on in some versions and off in others shows off. A switched-off step is loaded with
//   its stored settings (its rows are hidden while it is off), so switching it on again keeps
//   them; the defaults stand only for what is not stored.
// - Writing a source's edit (writeChanges): only what changed since the source was loaded goes
//   out, laid over each version's own state, so a setting that is still mixed keeps each
//   version's own value and an edit reaches exactly the versions it was loaded from. A step
//   switched off writes only its enable key; its settings stay stored.
// - Writing: the dictionaries of every source, shown or hidden, merged in section order, laid
//   over a copy of each version's own options (per-layer values and results the engine stored
//   stay), handed to the render engine; the version's hasAdjustments follows without undo when
//   asked for.
// - Applicability (sectionApplies): calibration not for calibration frames; grayscale only for
//   colour data and never for stacks; RGB conversion and debayering only for single-channel
//   masters and never for stacks; chromatic alignment and background neutralization only for
//   colour data and not while the RGB conversion is on; colour balance only for colour data.
//   Stack versions (no master) are judged by their rendered image, which is asked for without
//   waiting.
//
// Main thread (the versions are read and written in the main context).

#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"
#include "attributes/owners/CommonValue.h"

#include <functional>
#include <optional>

#include <QList>
#include <QVariantMap>

namespace nl {
class MOImage;
class VersionRenderer;
} // namespace nl

namespace nl::owners {

using AdjustmentSources = QList<BaseAdjustmentAttributesDataSource*>;
using OptionsOf = std::function<QVariantMap(const std::shared_ptr<MOVersion>&)>;
// The version's rendered image; null while there is none yet.
using ImageOf = std::function<std::shared_ptr<MOImage>(const std::shared_ptr<MOVersion>&)>;

// The part of one version's options that says whether two versions agree: the settings of the
// steps these options switch on (never a per-layer key), their enable keys included.
QVariantMap sharedOptions(const QVariantMap& options, const AdjustmentSources& sources);
// The part every version shares; none when their sharedOptions differ, empty without versions.
// It adds the stored settings of a step switched off in every version where each stores the same.
std::optional<QVariantMap> commonOptions(const Versions& versions, const AdjustmentSources& sources,
                                         const OptionsOf& optionsOf);
// Every source's dictionary in order (a later key replaces an earlier one).
QVariantMap mergedDictionary(const AdjustmentSources& sources);
// Lays `merged` over each version's current options and syncs them; with `setHasAdjustments`,
// sets each version's hasAdjustments in the versions' context without undo registration.
void writeOptions(VersionRenderer& engine, const Versions& versions, const QVariantMap& merged,
                  bool setHasAdjustments);

using SourceState = BaseAdjustmentAttributesDataSource::State;
// What the source shows for the versions (a MultiValue where they differ); the source is left
// holding it, loaded quietly. Without versions, the source's defaults.
SourceState loadCommonState(BaseAdjustmentAttributesDataSource& source, const Versions& versions,
                            const OptionsOf& optionsOf);
// Writes what changed in the source since it held `loaded` into each version's options (see
// above) and syncs them; the source is left as it was. Answers whether anything changed.
bool writeChanges(VersionRenderer& engine, BaseAdjustmentAttributesDataSource& source,
                  const SourceState& loaded, const Versions& versions, const OptionsOf& optionsOf,
                  bool setHasAdjustments);

enum class SectionApplies {
    Yes,
    No,
    // A version's options are not known yet: hidden for now, to be asked again shortly.
    NotYet,
};

SectionApplies sectionApplies(const BaseAdjustmentAttributesDataSource& source, const Versions& versions,
                              const OptionsOf& optionsOf, const ImageOf& imageOf);

} // namespace nl::owners
