#pragma once

// The local plate-solver sheet: a window-modal dialog over a library window in which the user
// solves the chosen versions with the document's local solver. It shows the position hints of the
// versions (their stored positions and names, or those of their master versions), parses what the
// user types (on Return, and 300 ms after the last key) into more hints, looks names up in the name
// resolvers (NameResolver.h; a button per resolver, hidden when there is none), and offers two
// options, the pixel scale and the number of stars (user defaults "plateSolverPixelScale",
// "plateSolverAutoPixelScale", "plateSolverLimit", "plateSolverAutoLimit"). Match solves with the
// selected hints, Match All with every hint (LocalSolves.h); both, like Cancel, end the sheet.
//
// The versions are held as uuids and fetched again when Match starts the solves; only editable,
// unsolved versions count. Parsing runs on a queue of the sheet (the catalogs are searched there)
// and a parse or look-up whose text is no longer the field's is dropped. Main thread.

#include "astrometry/NameResolver.h"
#include "catalogs/CatalogContainer.h"
#include "solversheets/SheetEnvironment.h"
#include "solversheets/SolverHints.h"

#include <memory>
#include <vector>

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QToolButton;

namespace nl {
class NLASearchField;
}

namespace nl::dispatch {
class Queue;
}

namespace nl::solversheets {

class HintTableModel;

struct PlateSolverWindowOptions {
    const CatalogContainer::ContainerList* catalogs = nullptr; // null: the process-wide list
    // Makes the look-ups; null: NameResolverRegistry::make.
    std::function<std::shared_ptr<NameResolver>(NameResolverService)> makeResolver;
};

class PlateSolverWindowController final : public QDialog {
    Q_OBJECT
public:
    static inline const QString recentSearchesKey = QStringLiteral("plateSolverRecentSearches");

    using Options = PlateSolverWindowOptions;

    PlateSolverWindowController(SheetEnvironment environment, const QStringList& versionUUIDs,
                                bool useMasterVersion, Options options = {});
    ~PlateSolverWindowController() override;

    // The uuids of the versions the sheet solves (editable and unsolved when it opened).
    const QStringList& versionUUIDs() const { return m_versionUUIDs; }
    const std::vector<WCSHint>& hints() const;
    // A parse is under way.
    bool isParsing() const { return m_parsing > 0; }
    // A look-up is under way.
    bool isLookingUp() const { return m_lookups > 0; }

    // The actions.
    void findObject();
    void searchSIMBAD() { search(NameResolverService::Simbad); }
    void searchNED() { search(NameResolverService::Ned); }
    void cancel();
    void match();
    void matchAll();
    void toggleOptions();
    void reloadData();

    // The controls (tests).
    NLASearchField* searchField() const { return m_searchField; }
    QTableView* tableView() const { return m_tableView; }
    QPushButton* matchButton() const { return m_matchButton; }
    QPushButton* matchAllButton() const { return m_matchAllButton; }
    QPushButton* simbadButton() const { return m_simbadButton; }
    QPushButton* nedButton() const { return m_nedButton; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QToolButton* disclosureButton() const { return m_disclosure; }
    QGroupBox* optionsBox() const { return m_optionsBox; }
    QLineEdit* pixelScaleField() const { return m_pixelScaleField; }
    QCheckBox* autoPixelScaleButton() const { return m_autoPixelScale; }
    QLineEdit* limitField() const { return m_limitField; }
    QCheckBox* autoLimitButton() const { return m_autoLimit; }

private:
    void buildWindow();
    void initAccessoryView();
    LocalSolverSettings typedSettings() const;
    void saveDefaults();
    void parse(const std::optional<QString>& text);
    void parsed(std::uint64_t generation, std::vector<WCSHint> hints);
    void search(NameResolverService service);
    void lookedUp(const QString& text, Expected<std::vector<WCSHint>> hints);
    void showHints();
    void updateMatchButton();
    void matchVersions(std::vector<WCSHint> hints);
    QPushButton* buttonOf(NameResolverService service) const;

    SheetEnvironment m_environment;
    Options m_options;
    bool m_useMasterVersion = false;
    QStringList m_versionUUIDs;
    std::vector<SolveTarget> m_targets;
    std::vector<std::shared_ptr<const WCSHintVersion>> m_parserVersions;
    std::vector<WCSHint> m_parsedHints;
    std::vector<WCSHint> m_lookedUpHints;
    QString m_text; // the text of the last findObject
    std::uint64_t m_generation = 0;
    int m_parsing = 0;
    int m_lookups = 0;
    std::shared_ptr<dispatch::Queue> m_parseQueue;
    std::shared_ptr<NameResolver> m_simbad;
    std::shared_ptr<NameResolver> m_ned;
    QTimer m_typingTimer;

    HintTableModel* m_model = nullptr;
    NLASearchField* m_searchField = nullptr;
    QTableView* m_tableView = nullptr;
    QPushButton* m_matchButton = nullptr;
    QPushButton* m_matchAllButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_simbadButton = nullptr;
    QPushButton* m_nedButton = nullptr;
    QProgressBar* m_progress = nullptr;
    QToolButton* m_disclosure = nullptr;
    QGroupBox* m_optionsBox = nullptr;
    QLineEdit* m_pixelScaleField = nullptr;
    QCheckBox* m_autoPixelScale = nullptr;
    QLineEdit* m_limitField = nullptr;
    QCheckBox* m_autoLimit = nullptr;
};

} // namespace nl::solversheets
