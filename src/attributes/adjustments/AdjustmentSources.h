#pragma once

// The settings sources of the render chain's steps, in the section order of their inspectors:
// - adjustments: cosmetic correction, binning, debayer, background neutralization, flatten
//   background, pixel aspect ratio, chromatic align, grayscale, RGB, colour balance;
// - crop: crop, resize, mirror, flip, rotate;
// - stack: stack, weight, align, normalize (stack and weight edit the stack version's options,
//   align and normalize every member's).
//
// One source, StepAdjustmentAttributesDataSource, serves every step: its title and prefix are the
// step's row in renderoptions/RenderSteps.h, each setting's key, default, range and label the key's
// row in renderoptions/OptionKeys.h, and which keys a step shows, as which kind of row (with a
// list's titles), is the step's entry in the fields table (AdjustmentSources.cpp). Background
// neutralization, chromatic align, grayscale, RGB, mirror and flip are switches without rows. The
// names the inspectors use (DebayerAdjustmentAttributesDataSource and so on) are that one source
// for their step. Five steps keep an exception to the common load and write, as subclasses:
// - cosmetic correction and binning write their "isCFA" key as NO while enabled, and never read it;
// - binning reads "Binning.x" and "Binning.y" as whole numbers (2 when absent) into one size and
//   writes them back as reals;
// - colour balance keeps its three factors in one array, "ColorBalance.factors"; a missing or
//   non-numeric entry reads as 1.0, and an empty factor is written as 1.0;
// - crop keeps its size as text "{width, height}" (stringFromSize and sizeFromString of the image
//   library, the form the render chain reads); no size, or one with a negative side, writes no
//   "Crop.size", and a size with one side 0 is written as it is (the chain crops nothing then);
//   its owner tells it the size of the picture the crop is cut from, the largest its row takes;
// - stack has no enable switch and always writes "Stack.enable" YES, "Stack.type" and
//   "Stack.threshold"; a missing type takes the user's default stack type, handed in by the owner;
//   its threshold row shows only for type 4 (sigma clipping), which its list has no title for.
// Main thread only.

#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

namespace nl {

// The settings source of one step, made from the step's fields.
class StepAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit StepAdjustmentAttributesDataSource(renderoptions::Step step, QObject* parent = nullptr);

    renderoptions::Step step() const { return m_step; }

private:
    renderoptions::Step m_step;
};

// The source of step S under the name an inspector knows it by; nothing of its own. A source is
// told apart by its step(), never by its class: the lists below make the common one.
template <renderoptions::Step S>
class StepSettingsSource : public StepAdjustmentAttributesDataSource {
public:
    explicit StepSettingsSource(QObject* parent = nullptr) : StepAdjustmentAttributesDataSource(S, parent) {}
};

using DebayerAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Debayer>;
using BackgroundNeutralizationAdjustmentAttributesDataSource =
    StepSettingsSource<renderoptions::Step::BackgroundNeutralization>;
using FlattenBackgroundAdjustmentAttributesDataSource =
    StepSettingsSource<renderoptions::Step::FlattenBackground>;
using PixelAspectRatioAdjustmentAttributesDataSource =
    StepSettingsSource<renderoptions::Step::PixelAspectRatio>;
using ChromaticAlignAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::ChromaticAlign>;
using GrayAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Grayscale>;
using RGBAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Color>;
using ResizeAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Resize>;
using MirrorAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Mirror>;
using FlipAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Flip>;
using RotateAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Rotate>;
using WeightAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Weight>;
using AlignAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Align>;
using NormalizeAdjustmentAttributesDataSource = StepSettingsSource<renderoptions::Step::Normalize>;

class CosmeticCorrectionAdjustmentAttributesDataSource : public StepAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit CosmeticCorrectionAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void writeSettings(QVariantMap& options) const override;
};

class BinningAdjustmentAttributesDataSource : public StepAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit BinningAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;
};

class ColorBalanceAdjustmentAttributesDataSource : public StepAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit ColorBalanceAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;
};

class CropAdjustmentAttributesDataSource : public StepAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit CropAdjustmentAttributesDataSource(QObject* parent = nullptr);

    // The largest picture the crop is cut from, over the versions edited (none when one's size is
    // not known): the size row's largest size, so that a side typed beyond it is cut to it and
    // the row says why.
    void setPictureSize(std::optional<Size> size) { m_pictureSize = size; }
    QList<RowDescriptor> attributes() const override;

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;

private:
    std::optional<Size> m_pictureSize;
};

class StackAdjustmentAttributesDataSource : public StepAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    // The stack type a stack version without one gets (the user's "StackType" preference).
    explicit StackAdjustmentAttributesDataSource(int defaultStackType = int(renderoptions::defaultStackType),
                                                 QObject* parent = nullptr);

    int defaultStackType() const { return m_defaultStackType; }
    void setDefaultStackType(int type) { m_defaultStackType = type; }

    bool showEnableButton() const override { return false; }
    QList<RowDescriptor> attributes() const override;
    QVariantMap dictionary() const override;
    void observeChange(const QString& key, const QVariant& oldValue, const QVariant& newValue) override;

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;

private:
    int m_defaultStackType;
};

// The source of a step, of its exception's class where it has one (made anew, owned by the
// caller); Calibrate has its own (CalibrateAdjustmentAttributesDataSource.h) and Pick none: null.
StepAdjustmentAttributesDataSource*
makeStepAdjustmentSource(renderoptions::Step step, QObject* parent,
                         int defaultStackType = int(renderoptions::defaultStackType));

// The sources of one inspector, in section order (made anew, owned by the caller).
QList<BaseAdjustmentAttributesDataSource*> makeImageAdjustmentSources(QObject* parent);
QList<BaseAdjustmentAttributesDataSource*> makeCropAdjustmentSources(QObject* parent);
QList<BaseAdjustmentAttributesDataSource*> makeStackAdjustmentSources(int defaultStackType, QObject* parent);

} // namespace nl
