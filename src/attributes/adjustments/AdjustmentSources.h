#pragma once

// The settings sources of the render chain's steps, in the section order of their inspectors:
// - adjustments: cosmetic correction, binning, debayer, background neutralization, flatten
//   background, pixel aspect ratio, chromatic align, grayscale, RGB, colour balance;
// - crop: crop, resize, mirror, flip, rotate;
// - stack: stack, weight, align, normalize (stack and weight edit the stack version's options,
//   align and normalize every member's).
// Background neutralization, chromatic align, grayscale, RGB, mirror and flip are switches
// without rows. Keys, defaults and rows are each source's table (AdjustmentSources.cpp); the keys
// are those of renderoptions/OptionKeys.h. The exceptions to the common load and write:
// - cosmetic correction and binning write their "isCFA" key as NO while enabled, and never read it;
// - binning reads "Binning.x" and "Binning.y" as whole numbers (2 when absent) into one size and
//   writes them back as reals;
// - colour balance keeps its three factors in one array, "ColorBalance.factors"; a missing or
//   non-numeric entry reads as 1.0, and an empty factor is written as 1.0;
// - crop keeps its size as text "{width, height}" (stringFromSize and sizeFromString of the image
//   library, the form the render chain reads); no size, or one without a positive width and
//   height, writes no "Crop.size";
// - stack has no enable switch and always writes "Stack.enable" YES, "Stack.type" and
//   "Stack.threshold"; a missing type takes the user's default stack type, handed in by the owner;
//   its threshold row shows only for type 4 (sigma clipping), which its list has no title for.
// Main thread only.

#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"

namespace nl {

#define NL_ADJUSTMENT_SOURCE(Name)                                                                           \
    class Name : public BaseAdjustmentAttributesDataSource {                                                 \
        Q_OBJECT                                                                                             \
    public:                                                                                                  \
        explicit Name(QObject* parent = nullptr);                                                            \
    };

NL_ADJUSTMENT_SOURCE(DebayerAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(BackgroundNeutralizationAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(FlattenBackgroundAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(PixelAspectRatioAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(ChromaticAlignAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(GrayAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(RGBAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(ResizeAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(MirrorAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(FlipAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(RotateAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(WeightAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(AlignAdjustmentAttributesDataSource)
NL_ADJUSTMENT_SOURCE(NormalizeAdjustmentAttributesDataSource)

#undef NL_ADJUSTMENT_SOURCE

class CosmeticCorrectionAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit CosmeticCorrectionAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void writeSettings(QVariantMap& options) const override;
};

class BinningAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit BinningAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;
};

class ColorBalanceAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit ColorBalanceAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;
};

class CropAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    explicit CropAdjustmentAttributesDataSource(QObject* parent = nullptr);

protected:
    void loadSettings(const QVariantMap& options, QVariantMap& values) const override;
    void writeSettings(QVariantMap& options) const override;
};

class StackAdjustmentAttributesDataSource : public BaseAdjustmentAttributesDataSource {
    Q_OBJECT
public:
    // The stack type a stack version without one gets (the user's "StackType" preference).
    explicit StackAdjustmentAttributesDataSource(int defaultStackType = 2, QObject* parent = nullptr);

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

// The sources of one inspector, in section order (made anew, owned by the caller).
QList<BaseAdjustmentAttributesDataSource*> makeImageAdjustmentSources(QObject* parent);
QList<BaseAdjustmentAttributesDataSource*> makeCropAdjustmentSources(QObject* parent);
QList<BaseAdjustmentAttributesDataSource*> makeStackAdjustmentSources(int defaultStackType, QObject* parent);

} // namespace nl
