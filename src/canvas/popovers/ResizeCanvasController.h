#pragma once

// The resize-canvas sheet: the canvas width and height of a set of versions, the pixel size of
// the canvas on which the render pipeline places a version's layers. A stack version stands for
// itself: its members keep their canvases, on which the stack is made (its canvas holds what the
// stack's own steps make of that, a binned stack half its members' size).
//
// It proposes the versions' common size, leaving a field empty with the placeholder "Multiple
// Values…" in each dimension where they differ, or, with "Fit all layers" on, the size that holds
// every layer: the largest optimal width and height the preprocessing chain found for any layer
// (render options "Preprocessor.optimalWidth.L<n>" and "Preprocessor.optimalHeight.L<n>", the
// size after the version's steps before it is placed on its canvas), or for a version without
// them the frame of its rendered image's layers. Those images are asked for with requests of
// their own behind a progress sheet with Stop over this sheet (OK waits for them; Stop turns
// auto fit off again), since the render engine keeps the pixels of the shown version only. A
// field left empty or 0 keeps each version's own value. The fields take only whole numbers from 0
// to 2^31 − 1; anything else (typed or set) is no size, and OK stays disabled while a field holds
// one.
//
// It is a window-modal dialog opened with open(); the browser's resize command drives it through
// browser::ResizeSheet and does the undo and notification bookkeeping around apply(). apply()
// writes the sizes and hands each changed version to the render engine (syncAttributes), whose
// live render takes the new size.
//
// Main thread only.

#include "browser/ResizeSheet.h"
#include "foundation/math/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace nl {
class MOVersion;
class VersionRenderer;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

class ResizeCanvasController : public QDialog, public browser::ResizeSheet {
    Q_OBJECT
public:
    ResizeCanvasController(const std::shared_ptr<document::LibraryDocument>& document,
                           const std::vector<std::shared_ptr<MOVersion>>& versions,
                           QWidget* parent = nullptr);
    ~ResizeCanvasController() override;

    // The versions to resize: those given, each once.
    const std::vector<std::shared_ptr<MOVersion>>& versions() const { return m_versions; }

    // ---- browser::ResizeSheet ----
    void open(std::function<void(bool accepted)> ended) override;
    bool hasChanges() const override;
    void apply() override;

    // Fills both fields from the versions (or the fitting size with auto fit on).
    void updateTextFields();
    // A field's size: 0 for an empty field, none for anything but a whole number in 0 … 2^31 − 1.
    static std::optional<std::int32_t> sizeValue(const QString& text);

    // ---- Views (for tests) ----
    QLineEdit* widthTextField() const { return m_width; }
    QLineEdit* heightTextField() const { return m_height; }
    QCheckBox* autoFitLayers() const { return m_autoFit; }
    QPushButton* okButton() const { return m_ok; }

private:
    std::shared_ptr<VersionRenderer> renderEngine() const;
    void updateOkButton();
    // The largest optimal frame the versions' options record (its origin is not used); the
    // versions that record none are added to `unfitted`.
    Rect optimalFrame(std::vector<std::shared_ptr<MOVersion>>* unfitted) const;
    // Shows the size that holds every layer, once the rendered images it needs are in.
    void fitAllLayers();

    std::weak_ptr<document::LibraryDocument> m_document;
    std::vector<std::shared_ptr<MOVersion>> m_versions;
    QLineEdit* m_width = nullptr;
    QLineEdit* m_height = nullptr;
    QCheckBox* m_autoFit = nullptr;
    QPushButton* m_ok = nullptr;
    std::function<void(bool)> m_ended;
    int m_fitting = 0; // counts the fits begun; an older one's answer is dropped
};

} // namespace nl::canvas
