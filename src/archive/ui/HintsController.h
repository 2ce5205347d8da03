#pragma once

// HintsController: the archive search pane's hints under its search field and the SIMBAD and NED
// look-ups. The typed text is parsed by `WCSHintParser` on a serial queue; a look-up's answer is
// joined with the parsed hints by `WCSHintParser::unionOfHints`; the list shows the union sorted,
// its first row selected. Up and Down in the field move within the list, Return chooses the
// selected hint.
//
// - Its widgets (the look-up buttons, the look-ups' progress, the hints view) are made without a
//   parent for the pane to place; those never placed go with the controller.
// - A look-up button is on while its look-up exists and the field holds text; pressed, it stays on
//   (checked, disabled) until the text changes. Without a look-up its tooltip names the setting
//   that turns it on.
// - Threads: parsing runs on the serial queue, the look-ups answer on their network threads; every
//   answer hops to the main queue. An answer for an earlier text, or after end(), is dropped.
//
// Main thread only.

#include "archive/ui/SearchField.h"
#include "astrometry/NameResolver.h"
#include "astrometry/WCSHintParser.h"
#include "platform/Dispatch.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

namespace nl::archive {

class HintsController final : public QObject {
    Q_OBJECT
public:
    // A null look-up is one that is off. `catalogs` null: the program's catalogs.
    HintsController(SearchField* field, std::shared_ptr<NameResolver> simbad,
                    std::shared_ptr<NameResolver> ned, const CatalogContainer::ContainerList* catalogs,
                    QObject* parent = nullptr);
    ~HintsController() override;

    // The field's text changed: the look-ups' answers so far go, the text is parsed anew (an empty
    // text empties and hides the list) and the look-up buttons follow it.
    void textChanged();
    // Looks the field's text up in the service (the button stays pressed until the text changes).
    void lookUp(NameResolverService service);
    // Shows or hides the hints view.
    void showHints(bool shown);
    // The hint of the selected row, if any.
    std::optional<WCSHint> selectedHint() const;
    const std::vector<WCSHint>& hints() const { return m_hints; }
    // Ends the look-ups for good (teardown): every later answer is dropped; each look-up is reset
    // once.
    void end();

    QPushButton* simbadButton() const { return m_simbadButton; }
    QPushButton* nedButton() const { return m_nedButton; }
    QProgressBar* progressIndicator() const { return m_progress; }
    HintsView* hintsView() const { return m_hintsView; }
    QTableWidget* hintsTable() const { return m_hintsTable; }

signals:
    // The list was reloaded with the current hints.
    void hintsChanged();
    // Return in the field with a hint selected.
    void hintChosen(const nl::WCSHint& hint);
    // A double click on a hint.
    void hintActivated();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void parsed(std::uint64_t generation, std::vector<WCSHint> hints);
    void updateLookUpButtons(bool hasText);
    void reloadHintsData();
    bool moveHintSelection(int step);

    SearchField* m_searchField;
    std::shared_ptr<NameResolver> m_simbad, m_ned;
    const CatalogContainer::ContainerList* m_catalogs;
    std::shared_ptr<dispatch::Queue> m_parseQueue;
    std::vector<WCSHint> m_hints; // the union of the two below, sorted
    std::vector<WCSHint> m_parsedHints, m_lookedUpHints;
    std::uint64_t m_hintGeneration = 0;
    std::uint64_t m_lookupGeneration = 0;
    std::uint64_t m_lookupTokens = 0;
    std::array<std::uint64_t, 2> m_pendingLookups{}; // SIMBAD, NED: the awaited look-up's token
    bool m_ended = false;
    QPointer<QPushButton> m_simbadButton;
    QPointer<QPushButton> m_nedButton;
    QPointer<QProgressBar> m_progress;
    QPointer<HintsView> m_hintsView;
    QTableWidget* m_hintsTable = nullptr;
};

} // namespace nl::archive
