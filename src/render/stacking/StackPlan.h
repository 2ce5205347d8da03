#pragma once

// The arithmetic of stacking, kept apart from the tasks and the GPU so that it can be checked
// on its own: the member limits of each stack type, the weights of the members and the plan of
// horizontal bands in which a stack is combined.
//
// A band stacks rows y0 … y0 + rows − 1 of every member at once: the band texture holds one
// strip of `rows` rows per member, one above the other, so it is n × rows high. The plan keeps
// that texture at most 16384 rows high and at most 2^24 samples, whatever the member count and
// the canvas, and cuts the canvas into as few bands as that allows.
//
// Plain functions; any thread.

#include "platform/Error.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl::render::stackplan {

enum StackType : std::int64_t {
    Pick = 0,
    Sum = 1,
    Mean = 2,
    Median = 3,
    SigmaClip = 4,
};

inline constexpr std::uint64_t kMaxBandRows = 16384;
inline constexpr std::uint64_t kMaxBandSamples = std::uint64_t(1) << 24;
inline constexpr std::uint64_t kMaxMembers = 16384;
inline constexpr std::uint64_t kMaxSortingMembers = 256;

// The first limit a stack of `members` members of the type breaks (101 "Insufficient images to
// stack.", "Too many images for this stack type.", "Too many images to stack."), or nothing. A
// type outside 0 … 4 breaks none here; it has no kernel (see unknownTypeError).
std::optional<Error> limitError(std::int64_t type, std::uint64_t members);
// 101 "Unknown stack type." for a type without a kernel.
Error unknownTypeError();
// 101 "Insufficient images to stack.".
Error insufficientImagesError();

struct BandPlan {
    std::uint64_t bands = 0;
    std::uint64_t rowsPerBand = 0;
    std::uint64_t height = 0;

    std::uint64_t firstRow(std::uint64_t band) const { return band * rowsPerBand; }
    // min(rowsPerBand, height − firstRow), 0 past the end.
    std::uint64_t rows(std::uint64_t band) const;
};

// The fewest bands B whose rows R = ⌈H / B⌉ keep n × R ≤ 16384 and W × n × R ≤ 2^24; when even
// one row per band breaks a bound (very many members, a very wide canvas), one row per band.
// No bands for an empty canvas or no members. A smaller sample bound may be given (tests, memory).
BandPlan planBands(std::uint64_t width, std::uint64_t height, std::uint64_t members,
                   std::uint64_t maxSamples = kMaxBandSamples);

// The memory a stacking holds beside its members' rendered images, in bytes: one band texture
// (members × rows × width samples of the plan's full band), the kernel's output for one band
// (rows × width) and the result's planes (width × height per channel; a colour layer goes
// through the band one plane at a time). Bands are made one after another and each is let go
// before the next is made, so only one counts.
struct StackMemory {
    std::uint64_t band = 0;
    std::uint64_t bandOutput = 0;
    std::uint64_t result = 0;

    std::uint64_t total() const { return band + bandOutput + result; }
};
StackMemory stackMemory(const BandPlan& plan, std::uint64_t width, std::uint64_t members,
                        std::uint64_t channels);

// What a member's task says about its frame.
struct MemberFacts {
    double weight = 1;       // the version's own weight; 0 leaves the member out
    double masterMedian = 0; // the master's median, for weighting by background
    double masterHFD = 0;    // the master's half-flux diameter, for weighting by sharpness
};

enum WeightingType : std::int64_t {
    ManualWeighting = 0,
    BackgroundWeighting = 1,
    SharpnessWeighting = 2,
};

// One weight per member, in the order given. Without weighting every member weighs 1; with it,
// manual weighting takes the member's weight, background weighting the smallest median over the
// member's median and sharpness weighting the smallest HFD over the member's HFD (ratios in
// double precision, stored as floats); other types weigh 1. Whatever the weighting, a member
// whose own weight is 0 weighs 0, and so does a weight that is not a finite number. Fails with
// 101 "Unable to compute image weight." when background or sharpness weighting finds a
// smallest median or HFD that is not positive.
[[nodiscard]] Expected<std::vector<float>> memberWeights(const std::vector<MemberFacts>& members,
                                                         bool weighting, std::int64_t weightingType);

// ---- What a member gives its stack ----
//
// A member aligned to its stack's pick (its Align on, the pick another version) gives the stack
// its picture on the pick's frame. The steps after Align that move a picture (resize, mirror,
// flip, rotate) shape the member as it is shown alone; in the stack they would put a turned or
// mirrored copy of the field over the aligned ones, so the stack takes the member without them.
// What comes before Align (binning, crop, a frame turned in its data) the alignment takes up
// where its model can (a fit type without scale cannot take a binning, translation alone no
// turn); where it cannot, the member fails to align. The pick and unaligned members give their
// pictures as they are rendered: the pick's own geometry is the frame the others are aligned to.

// The titles of the steps by which the options give a picture a geometry of its own (binning,
// crop, pixel aspect ratio, resize, mirror, flip, rotate, those switched on that change
// something), in the chain's order: what a member aligned to a pick with these options must take
// up.
QStringList pictureGeometry(const QVariantMap& options);
// The note a member's failure to align gets when the pick has a geometry of its own (its name and
// `pictureGeometry`): the member's alignment must take it. Empty for none.
QString pickGeometryNote(const QString& pickName, const QStringList& geometry);

// The fit types of Align ("Align.fitType"), each model taking more than the one before.
enum FitType : std::int64_t {
    TranslateFit = 0,
    RotateTranslateFit = 1,
    ScaleRotateTranslateFit = 2,
    AffineFit = 3,
};
// The title the settings give a fit type ("Affine"); empty for another number.
QString fitTypeTitle(std::int64_t fitType);
// The first fit type whose model takes the map from the pick's picture as the pick renders it
// (`pickOptions`) to a member's picture as it reaches Align (`memberOptions`: its binning and
// pixel aspect ratio; a crop moves no more than a translation), both made from masters that share
// a scale and orientation: a translation, a turn (a mirror and a flip together), a scale, or
// anything else (a mirror or a flip alone, different scales across and down) for Affine.
std::int64_t leastFitType(const QVariantMap& pickOptions, const QVariantMap& memberOptions);
// The note of a member's failure to align to the pick named `pickName`: the pick's geometry it
// must take (pickGeometryNote) and, where its own fit type is not one that takes what it must
// (leastFitType), the one that does; a member whose own binning or pixel aspect ratio needs
// another fit type than its own is told so even when the pick has no geometry. Empty otherwise.
QString alignmentNote(const QString& pickName, const QVariantMap& pickOptions,
                      const QVariantMap& memberOptions);

// Whether the member (its UUID and options) is aligned to the stack's pick.
bool alignedToPick(const QString& member, const QVariantMap& options, const QString& pick);
// Whether the options switch on a step after Align that moves the picture.
bool movesAfterAlign(const QVariantMap& options);
// The options a member aligned to the pick is stacked with: its own without the steps after
// Align that move its picture.
QVariantMap stackedMemberOptions(const QVariantMap& options);

} // namespace nl::render::stackplan
