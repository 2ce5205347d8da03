#pragma once

// The remote (blind) plate-solver sheet: a window-modal dialog over a library window in which the
// user chooses what to upload for each version (the detected star positions or the whole image)
// and how long to wait for a solution (items tagged with the largest number of polls, 10 s each;
// the item tagged 30, five minutes, is chosen when the sheet opens). Match ends the sheet and
// starts the login, the preparation and the solves (RemoteSolves.h); Cancel ends it.
//
// The API key is held in memory for the run and handed to the remote client only; it is never
// shown, logged or stored. The versions are held as uuids and fetched again at Match. Main thread.

#include "solversheets/SheetEnvironment.h"

#include <functional>

#include <QDialog>

class QComboBox;
class QPushButton;
class QRadioButton;

namespace nl::solversheets {

class RemotePlateSolverWindowController final : public QDialog {
    Q_OBJECT
public:
    static constexpr int defaultTimeoutTag = 30;

    RemotePlateSolverWindowController(SheetEnvironment environment, const QStringList& versionUUIDs,
                                      QString apiKey, bool useMasterVersion);
    ~RemotePlateSolverWindowController() override;

    const QStringList& versionUUIDs() const { return m_versionUUIDs; }
    void match();
    void cancel() { reject(); }

    QRadioButton* uploadPositionsButton() const { return m_uploadPositions; }
    QRadioButton* uploadImageButton() const { return m_uploadImage; }
    QComboBox* timeoutPopUpButton() const { return m_timeout; }
    QPushButton* matchButton() const { return m_matchButton; }
    // Called on the run's queue before each version is prepared (tests).
    void setWillPrepareForTesting(std::function<void(std::size_t)> hook) { m_willPrepare = std::move(hook); }

private:
    SheetEnvironment m_environment;
    QStringList m_versionUUIDs;
    QString m_apiKey;
    bool m_useMasterVersion = false;
    std::function<void(std::size_t)> m_willPrepare;
    QRadioButton* m_uploadPositions = nullptr;
    QRadioButton* m_uploadImage = nullptr;
    QComboBox* m_timeout = nullptr;
    QPushButton* m_matchButton = nullptr;
};

} // namespace nl::solversheets
