/*
 * Builds the merged dictionary of a version selection and the plain one of a folder, and writes
 * edited tags back. Most keys go through CommonValues, while the rating, the colour label and the
 * total integration are worked out over the whole selection by rules of their own. Tag edits of
 * versions and folders share one template, which is told by its caller how to count the objects
 * that still carry a tag. The state of a version comes from a walk up its folders, weighed against
 * its own state at the end.
 */
#include "attributes/owners/OverviewAttributes.h"

#include "attributes/MultiValue.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/text/AttributedString.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOFolderTag.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/MOVersionTag.h"
#include "model/NoteManager.h"
#include "model/PictureExposure.h"
#include "platform/graph/Context.h"

#include <set>

namespace nl::owners {

namespace {

// Sorted, so that the order in which the tags come cannot make two versions with the same tags
// differ.
template <typename Tag>
QStringList sortedNames(const std::vector<std::shared_ptr<Tag>>& tags) {
    QStringList names;
    for (const auto& tag : tags)
        names << tag->name();
    names.sort();
    return names;
}

// No manager, no note and a read that yields nothing all give an invalid value, so callers treat
// the three alike.
QVariant noteOf(const NoteManager* notes, const QString& uuid) {
    if (!notes || !notes->hasNote(uuid))
        return {};
    const auto note = notes->readNote(uuid);
    return note ? QVariant::fromValue(*note) : QVariant();
}

// Each item loses the tags outside the new set and gains the new ones; a user tag one of the
// items carried before and nothing carries afterwards is deleted.
template <typename Tag, typename Item>
void applyTags(const QVariant& value, const std::vector<std::shared_ptr<Item>>& items,
               const std::shared_ptr<graph::Context>& context, std::size_t (*carriers)(const Tag&)) {
    // A cleared value gives no names, so the new set is empty and each item loses all its tags.
    const auto newTags = Tag::tagWithNames(tagNames(value), context, 0);
    const std::set<std::shared_ptr<Tag>> kept(newTags.begin(), newTags.end());
    std::set<std::shared_ptr<Tag>> dropped;
    for (const auto& item : items) {
        for (const auto& tag : item->tags())
            if (!kept.contains(tag)) {
                item->removeFromTags(tag);
                dropped.insert(tag);
            }
        // Read again after the removals, so that only tags the item still lacks are added.
        const auto current = item->tags();
        const std::set<std::shared_ptr<Tag>> has(current.begin(), current.end());
        for (const auto& tag : newTags)
            if (!has.contains(tag))
                item->addToTags(tag);
    }
    // Deletion waits until every item is done, because a tag dropped from the first item may still
    // sit on a later one. The set holds a tag once however many items dropped it, so it is deleted
    // once.
    for (const auto& tag : dropped)
        if (tag->type() != 2 && carriers(*tag) == 0)
            context->deleteObject(tag);
}

} // namespace

QStringList tagNames(const QVariant& value) {
    if (!value.isValid() || MultiValue::isMultiValue(value))
        return {};
    QStringList names;
    // A text such as "M31, ,galaxy " splits into three pieces; the blank one is skipped and the
    // others are trimmed, which leaves "M31" and "galaxy".
    const QStringList given = value.typeId() == QMetaType::QString ? value.toString().split(QLatin1Char(','))
                                                                   : value.toStringList();
    for (const QString& name : given)
        if (!name.trimmed().isEmpty())
            names << name.trimmed();
    return names;
}

void applyVersionTags(const QVariant& value, const Versions& versions,
                      const std::shared_ptr<graph::Context>& context) {
    // The unary + turns the lambda into the plain function pointer that applyTags takes. It counts
    // all versions of the tag, not just the selected ones, so a tag in use elsewhere survives.
    applyTags<MOVersionTag>(
        value, versions, context, +[](const MOVersionTag& tag) { return tag.versions().size(); });
}

void applyFolderTags(const QVariant& value, const std::shared_ptr<MOFolder>& folder,
                     const std::shared_ptr<graph::Context>& context) {
    if (folder)
        applyTags<MOFolderTag>(
            value, std::vector{folder}, context,
            +[](const MOFolderTag& tag) { return tag.folders().size(); });
}

std::optional<TotalExposure> totalExposure(const Versions& versions) {
    TotalExposure total;
    for (const auto& version : versions) {
        if (version->weight() == 0)
            continue;
        // Tested before the version's own exposure, so a stack version adds the frames behind it
        // and never counts as one frame. A stack of 10 frames and 3000 seconds beside a single
        // 300-second frame gives 11 frames and 3300 seconds.
        if (version->isStackMasterVersion()) {
            if (const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version)) {
                const MOStackVersion::Integration frames = stackVersion->integration();
                total.count += frames.count;
                total.seconds += frames.seconds;
            }
        } else if (version->exposureDuration() > 0) {
            ++total.count;
            total.seconds += version->exposureDuration();
        }
    }
    // Frames are counted here, not versions: one stack version alone passes if it stands for at
    // least two frames.
    if (total.count < 2)
        return std::nullopt;
    return total;
}

int effectiveState(const MOVersion& version) {
    int mark = 0;
    // The strongest mark on the way up wins, 16 before 8 before 4, however near the folder is. An
    // album in state 4 inside a folder in state 8 ends with a mark of 8; a 16 anywhere ends the
    // walk at once.
    for (std::shared_ptr<MOFolder> folder = version.album(); folder; folder = folder->parent()) {
        const int state = folder->folderState();
        if (state == 16)
            return 16;
        if (state == 8)
            mark = 8;
        else if (state == 4 && mark != 8)
            mark = 4;
    }
    const int own = version.versionState();
    // Without a mark the version's own state passes through unchanged, whatever its value. With a
    // mark of 4, an own 8 or 16 still wins, and any other own state shows as 4.
    if (mark == 0)
        return own;
    if (own == 16)
        return 16;
    if (mark == 8)
        return 8;
    return own == 8 ? 8 : 4;
}

int effectiveState(const Versions& versions) {
    if (versions.empty())
        return 0;
    const int first = effectiveState(*versions.front());
    for (const auto& version : versions)
        if (effectiveState(*version) != first)
            return 0;
    return first;
}

QVariant commonNote(const Versions& versions, const NoteManager* notes) {
    return commonValueOf("notes", versions, [notes](const MOVersion& v) { return noteOf(notes, v.uuid()); });
}

QVariantMap overviewDictionary(const Versions& versions, const NoteManager* notes) {
    QVariantMap d;
    const CommonValues common{versions, d};
    common.text("imageType", &MOVersion::imageType);
    // A QVariant holding an invalid QDateTime is itself valid, so a missing date has to be swapped
    // for an empty QVariant or it would be put in as a value.
    common.put("exposureDate", commonValueOf("exposureDate", versions, [](const MOVersion& v) {
                   return v.exposureDate().isValid() ? QVariant(v.exposureDate()) : QVariant();
               }));
    common.text("objectName", &MOVersion::objectName);
    common.text("filterName", &MOVersion::filterName);
    // The exposure the picture stands for, as its exported file and its printed page say it: a
    // sum stack's is its frames' total.
    std::vector<QVariant> durations;
    // Gathered by hand because commonValueOf hands its reader a reference, while pictureExposure
    // is given the shared pointer.
    for (const auto& version : versions)
        durations.push_back(numberOrNone(pictureExposure(version).duration));
    common.put("exposureDuration", commonValue("exposureDuration", durations));
    common.number("isoSpeed", &MOVersion::isoSpeed);
    common.number("pedestal", &MOVersion::pedestal);
    common.number("gain", &MOVersion::gain);
    common.number("temperature", &MOVersion::temperature);
    common.number("focalLength", &MOVersion::focalLength);
    common.put("size", commonValueOf("size", versions, [](const MOVersion& v) {
                   return DictionaryFromSize(Size{double(v.canvasWidth()), double(v.canvasHeight())});
               }));
    common.text("telescope", &MOVersion::telescopeName);
    common.text("camera", &MOVersion::cameraName);
    common.text("observatory", &MOVersion::observatoryName);
    // Both keys are set together or not at all, and they are sums, so they never hold a
    // MultiValue.
    if (const auto total = totalExposure(versions)) {
        d.insert("totalExposureCount", total->count);
        d.insert("totalExposureDuration", total->seconds);
    }
    // A stack version has no master image, so no master median either (its 0 is no measurement).
    common.put("masterMedian", commonValueOf("masterMedian", versions, [](const MOVersion& v) {
                   return v.isStackMasterVersion() ? QVariant() : numberOrNone(v.masterMedian());
               }));
    // Reads the merged "imageType", so it must run after that key has been put in. When no version
    // has a type the text is empty, matches nothing in the list, and "masterHFD" is offered.
    static const QStringList calibration{"MasterBias", "MasterDark", "MasterFlat", "Bias", "Dark", "Flat"};
    if (!calibration.contains(d.value("imageType").toString()))
        common.number("masterHFD", &MOVersion::masterHFD);

    // Organize: the mean of the positive ratings plus a half; the label walk; tags, status.
    int rated = 0;
    double ratings = 0;
    for (const auto& version : versions)
        if (version->rating() > 0) {
            ++rated;
            ratings += version->rating();
        }
    // Ratings of 3, 4 and 0 give 7 / 2 + 0.5 = 4.0: the unrated version does not pull the mean
    // down.
    d.insert("rating", rated ? ratings / rated + 0.5 : 0.0);
    int label = -1;
    bool first = true;
    // The walk stops at the first finding, so the order of the versions counts: labels 2, 3, 0
    // give -1 for the difference, while 2, 0, 3 give 0 for the unlabelled one.
    for (const auto& version : versions) {
        const int next = version->colorLabel();
        if (next <= 0) {
            label = 0;
            break;
        }
        if (!first && next != label) {
            label = -1;
            break;
        }
        label = next;
        first = false;
    }
    d.insert("colorLabel", label);
    common.put("tags", commonValueOf("tags", versions,
                                     [](const MOVersion& v) { return QVariant(sortedNames(v.tags())); }));
    common.text("status", &MOVersion::status);
    common.put("notes", commonNote(versions, notes));
    return d;
}

QVariantMap folderDictionary(const std::shared_ptr<MOFolder>& folder, const NoteManager* notes) {
    QVariantMap d;
    // A bit test, not a comparison: a state of 2 or 6 gives an empty dictionary, while 4, 8 and 16
    // pass.
    if (!folder || (folder->folderState() & 2))
        return d;
    // The folder's rating goes in as stored, without the half that is added to the mean for
    // versions.
    d.insert("rating", folder->rating());
    d.insert("colorLabel", folder->colorLabel());
    d.insert("tags", sortedNames(folder->tags()));
    // Only a null status is left out; an empty but non-null one keeps its key, unlike in the
    // version dictionary, where textOrNone drops it.
    if (!folder->status().isNull())
        d.insert("status", folder->status());
    if (const QVariant note = noteOf(notes, folder->uuid()); note.isValid())
        d.insert("notes", note);
    return d;
}

} // namespace nl::owners
