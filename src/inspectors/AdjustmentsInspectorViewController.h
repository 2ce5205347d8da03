#pragma once

// The three inspectors of the render chain's settings, over BaseAdjustmentsInspectorViewController:
//
// - AdjustmentsInspectorViewController (tag 3): calibration, cosmetic correction, binning,
//   debayering, background neutralization, flattening, pixel aspect ratio, chromatic alignment,
//   grayscale, RGB conversion, colour balance. A section shows only where it applies to every
//   selected version (owners::sectionApplies). While a version's options are not known yet the
//   sections stay hidden and the inspector reloads 0.1 s later on its clock, once: each reload
//   replaces the pending one, and a reload that finds every option stops it.
//   Calibration works on the raw samples of frames: on a stack version the Calibrate section
//   stands for the members of its stack (what they share, the masters that fit them, and an edit
//   sets their calibration, as the Stack inspector sets their alignment), never for the stacked
//   picture, whose own calibration an edit switches off. Calibrating the combined picture of
//   aligned members would take each master off at the pick's pixels rather than each frame's.
// - CropInspectorViewController (tag 4): crop, resize, mirror, flip, rotate; always shown. A
//   crop side typed beyond the largest picture of the selection is cut to it, and its row says so.
// - StackInspectorViewController (tag 7): for stack versions only ("No Stack Selection"
//   otherwise): stack and weight edit the stack versions' own options, alignment and
//   normalization those of every member of their stacks. A stack focused in the browser
//   (DidFocusStackNotification, an empty one when the browser leaves it) is edited whatever else
//   is selected. No usage event, no
//   hasAdjustments and no change count: the members' and stack versions' renders carry it.
//
// Main thread only.

#include "inspectors/BaseAdjustmentsInspectorViewController.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace nl {
class MOMaster;
}

namespace nl::document {
class DocumentClock;
class ScheduledBlock;
} // namespace nl::document

namespace nl::inspectors {

class AdjustmentsInspectorViewController : public BaseAdjustmentsInspectorViewController {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRetryDelay{100};

    // Delays run on the clock handed in (the document's when null).
    explicit AdjustmentsInspectorViewController(const app::PaneContext& context,
                                                std::shared_ptr<document::DocumentClock> clock = {},
                                                QObject* parent = nullptr);
    ~AdjustmentsInspectorViewController() override;

    owners::SectionApplies validateDataSource(const BaseAdjustmentAttributesDataSource& source,
                                              const owners::Versions& versions) override;
    // The calibrate source edits the selected versions, a stack version's members for it.
    owners::Versions versionsFor(const BaseAdjustmentAttributesDataSource& source) const override;
    bool isRetryPending() const { return m_retry != nullptr; }

protected:
    void reload() override;
    void didWrite(const BaseAdjustmentAttributesDataSource& source) override;

private:
    bool isCalibrate(const BaseAdjustmentAttributesDataSource& source) const;
    // The selected versions, each stack version replaced by the members of its stack.
    owners::Versions calibratedVersions() const;

    void scheduleRetry();
    void cancelRetry();

    std::shared_ptr<document::DocumentClock> m_clock;
    std::shared_ptr<document::ScheduledBlock> m_retry;
    bool m_optionsMissing = false;
    // The selection's masters, held during one reload: several sections ask each version for its
    // master, which is then read once per reload rather than once per section.
    std::optional<std::vector<std::shared_ptr<MOMaster>>> m_masters;
};

class CropInspectorViewController : public BaseAdjustmentsInspectorViewController {
    Q_OBJECT
public:
    explicit CropInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

protected:
    // The crop source learns the size of the largest picture it is cut from: each version's
    // canvas, binned as its options bin it.
    void sourcesWillLoad(const owners::Versions& versions) override;
};

class StackInspectorViewController : public BaseAdjustmentsInspectorViewController {
    Q_OBJECT
public:
    explicit StackInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

    // The focused stack's version when the browser shows one, else the selected versions.
    VersionSet selectedVersions() const override;
    // The stack and weight sources edit the stack versions, alignment and normalization every
    // member of their stacks.
    owners::Versions versionsFor(const BaseAdjustmentAttributesDataSource& source) const override;

protected:
    void reload() override;
    bool writesDocumentState() const override { return false; }

private:
    owners::Versions members() const;

    QString m_focusedStack;
};

} // namespace nl::inspectors
