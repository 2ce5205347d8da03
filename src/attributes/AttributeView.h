#pragma once

// AttributeView: one row of an attribute section. It shows the value of one key of its data
// source with a label on the left and a control of the row's kind on the right, edits it in the
// editing state and writes edits back with setValue; it follows the source's valueChanged for its
// key (updating number, text, token, point, size, rectangle, check box and list rows in place) and
// reloads when the source's needsDisplay becomes true: controls made for the same descriptor stay
// and show the new value, a changed descriptor rebuilds them all.
//
// Layout (points): every margin 2, gaps 4, label column 88 wide unless the row says otherwise (a
// rich-text row has none; a longer label wraps at its spaces, or is cut with an ellipsis when one
// word is too long), text fields show a long value from its beginning (a read-only text row that
// wraps shows it whole, on as many lines as it needs), number fields 64 wide, point and size separators 6,
// the second line of a rectangle 92 from the row's leading edge, the rich-text area at least 214 high.
//
// Editing: typing into a field marks it as the last edited control; at the end of its editing
// (Return, or focus leaving it) the row writes only that field, so tabbing through a field writes
// nothing. Text that does not read as a value of the row (a number outside the row's bounds, a
// date that does not parse) is refused: the field shows the source's value again and nothing is
// written. Empty or blank text writes no value. A size row also takes both sides at once in
// either field ("512 x 384", "800×600", with or without " px"). A refill that shows a field's text
// unchanged leaves the field alone, so text selected by tabbing in stays selected.
//
// A rebuild never deletes controls at once: the old ones are cut off from the row, hidden and
// deleted later, because the rebuild may run inside one of their own signals (a choice in a list
// whose write makes the owner reload). The control accessors always answer the current ones.
//
// Owned by its section (a QObject parent); holds its source by QPointer. Main thread only.

#include "attributes/AttributesDataSource.h"
#include "attributes/RatingControl.h"
#include "attributes/RowDescriptor.h"
#include "attributes/RowNumberFormatter.h"
#include "widgets/LabelIndicator.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QStringListModel>
#include <QTextEdit>
#include <QWidget>

class QVBoxLayout;

namespace nl {

class AttributeView : public QWidget {
    Q_OBJECT
public:
    enum ViewState : int { DisplayState = 0, EditableState = 1, EditingState = 2 };

    static constexpr int margin = 2;
    static constexpr int gap = 4;
    static constexpr int fieldWidth = 64;
    static constexpr int separatorWidth = 6;
    static constexpr int secondLineIndent = 92;
    static constexpr int richTextMinimumHeight = 214;
    static constexpr int sliderHeight = 13;
    static constexpr int colourWellWidth = 32;
    static constexpr int colourWellHeight = 19;
    static constexpr int colorLabelHeight = 18;
    // Slider positions between the bounds.
    static constexpr int sliderSteps = 10000;

    // Builds the row for the descriptor in a view state and starts following the source. The
    // slider of a number or text row shows only when the row is editable at a build.
    AttributeView(AttributesDataSource* source, const RowDescriptor& row, QWidget* parent = nullptr,
                  int viewState = DisplayState);
    ~AttributeView() override;

    AttributesDataSource* dataSource() const { return m_source; }
    const QString& key() const { return m_key; }
    RowKind kind() const { return m_kind; }
    bool isReadonly() const { return m_readonly; }
    // State 1 or 2 and not read-only; state 2 and not read-only.
    bool isEditable() const {
        return (m_viewState == EditableState || m_viewState == EditingState) && !m_readonly;
    }
    bool isEditing() const { return m_viewState == EditingState && !m_readonly; }

    int viewState() const { return m_viewState; }
    // Applies a state to the controls built; the slider's visibility stays as the build made it.
    void setViewState(int state);

    // Shows the source's value under a descriptor: controls built for an equal descriptor stay and
    // take the value quietly (a rich-text row, a list needing an item for a value outside its own
    // and a colour label without a number are built again); any other descriptor rebuilds every
    // control. reloadData() looks the row's descriptor up again in the source's attributes by key
    // (and does nothing when none has it).
    void reloadData(const RowDescriptor& row);
    void reloadData();
    // Stops following the source and drops the controls (the section's last word to the row).
    void reset();
    void deleteControls();

    // The first and last of the row's value controls in key-view order; none for rows without
    // one (label only, hyperlink, files). The slider is never one of them.
    QWidget* firstKeyView() const;
    QWidget* lastKeyView() const;

    // Shows or hides the separators of point, size and rectangle rows: hidden when the row is not
    // editing and both fields are empty.
    void updateSuffix();

    // The completions of a token row: the source's candidates for the key, in their order, that
    // begin with the substring and are not among the tokens, ignoring case.
    QStringList completionsForSubstring(const QString& substring, const QStringList& tokens) const;
    // Tokens are typed separated by commas.
    static QStringList tokensFromText(const QString& text);
    static QString textFromTokens(const QStringList& tokens);

    // The descriptor of the last build, and the number formatter made from it.
    const RowDescriptor& descriptor() const { return m_row; }
    const RowNumberFormatter& numberFormatter() const { return m_numberFormatter; }
    // The property formatter of a text row's key (none when the key has none).
    const Formatter* propertyFormatter() const { return m_propertyFormatter.get(); }

    QLabel* labelControl() const { return m_labelControl; }
    QLabel* sublabelControl() const { return m_sublabelControl; }
    QCheckBox* booleanControl() const { return m_booleanControl; }
    QLineEdit* numberControl() const { return m_numberControl; }
    QSlider* sliderControl() const { return m_sliderControl; }
    QLineEdit* textControl() const { return m_textControl; }
    // The label of a read-only text row that wraps (RowDescriptor::showsWrappedText), instead of
    // the text field.
    QLabel* wrappedTextControl() const { return m_wrappedTextControl; }
    QLabel* hyperlinkControl() const { return m_hyperlinkControl; }
    QLineEdit* tokenControl() const { return m_tokenControl; }
    QCompleter* tokenCompleter() const { return m_tokenCompleter; }
    QTextEdit* richtextControl() const { return m_richtextControl; }
    QPushButton* colorControl() const { return m_colorControl; }
    QLineEdit* xControl() const { return m_xControl; }
    QLineEdit* yControl() const { return m_yControl; }
    QLineEdit* wControl() const { return m_wControl; }
    QLineEdit* hControl() const { return m_hControl; }
    QLabel* xyLabelControl() const { return m_xyLabelControl; }
    QLabel* whLabelControl() const { return m_whLabelControl; }
    QComboBox* listControl() const { return m_listControl; }
    QWidget* filesControl() const { return m_filesControl; }
    RatingControl* ratingControl() const { return m_ratingControl; }
    LabelIndicator* colorLabelControl() const { return m_colorLabelControl; }
    QWidget* lastEditedControl() const { return m_lastEditedControl; }
    // The line under the row that says why a typed value was changed (a size beyond the row's
    // largest): shown until the user types again or the row shows another value; none before.
    QLabel* noteControl() const { return m_noteControl; }

    // The slider's position as a value between the bounds, and setting it without a write.
    double sliderValue() const;
    void setSliderValue(double value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observeValue(const QString& key, const QVariant& oldValue, const QVariant& newValue);
    void updateValue(const QVariant& value);
    void write(const QVariant& value);
    QVariant currentValue() const;

    // Builders: each makes one control inside the current controls widget.
    QLabel* addLabelControl(const QString& text);
    QLabel* addSublabelControl(const QString& text);
    QLabel* addSuffixLabelControl(const QString& text);
    QLineEdit* addTextControl(const QVariant& value, const Formatter* formatter);
    QLabel* addHyperlinkControl(const QVariant& url);
    QString hyperlinkText(const QVariant& url) const;
    QLineEdit* addTokenControl(const QVariant& value);
    QTextEdit* addRichTextControl(const QVariant& value);
    QCheckBox* addBooleanControl(const QVariant& value, const QString& title);
    QLineEdit* addNumberControl(const QVariant& value);
    QSlider* addSliderControl(const QVariant& value);
    QPushButton* addColorControl(const QColor& colour);
    QComboBox* addListControl(const QVariant& value, const std::optional<QVariantList>& values,
                              const QStringList& titles);
    QWidget* addFilesControl();
    RatingControl* addRatingControl(const QVariant& value);
    LabelIndicator* addColorLabelControl(const QVariant& value);
    void buildControls(const RowDescriptor& row, const QVariant& value);
    // Shows a value in the controls built as a new build for it would, without writing; false
    // when the controls cannot (the row must be built again).
    bool showValueInPlace(const QVariant& value);
    bool showListValueAsBuilt(const QVariant& value);
    void applyHiddenByDescriptor();

    void connectField(QLineEdit* field);
    void applyFieldState(QLineEdit* field) const;
    void applyViewState();
    void showNumber(QLineEdit* field, const QVariant& value) const;
    void showText(const QVariant& value);
    void showCompound(const QVariant& value);
    void showListValue(const QVariant& value);
    QString textForSlider(double value) const;

    // Edits coming back from the controls.
    void fieldEdited(QLineEdit* field);
    void fieldEditingFinished(QLineEdit* field);
    void commitField(QLineEdit* field);
    void revertField(QLineEdit* field);
    // Shows the value again and says why.
    void refuseField(QLineEdit* field);
    Size withinMaximumSize(Size size) const;
    QString sizeText(Size size) const;
    void showNote(const QString& text);
    void hideNote();
    void checkBoxChanged();
    void sliderChanged();
    void popupChanged(int index);
    void selectRating(int rating);
    void selectColorLabel();
    void richTextEditingFinished();
    void updateCompletions();
    void insertCompletion(const QString& completion);

    QPointer<AttributesDataSource> m_source;
    QString m_key;
    RowKind m_kind = RowDescriptor::labelOnly;
    int m_viewState = DisplayState;
    bool m_readonly = false;
    bool m_hiddenByDescriptor = false;
    RowDescriptor m_row;
    RowNumberFormatter m_numberFormatter;
    std::unique_ptr<Formatter> m_propertyFormatter;

    QVBoxLayout* m_outer = nullptr;
    QPointer<QWidget> m_controls;
    QPointer<QLabel> m_labelControl;
    QPointer<QLabel> m_sublabelControl;
    QPointer<QCheckBox> m_booleanControl;
    QPointer<QLineEdit> m_numberControl;
    QPointer<QSlider> m_sliderControl;
    QPointer<QLineEdit> m_textControl;
    QPointer<QLabel> m_wrappedTextControl;
    QPointer<QLabel> m_hyperlinkControl;
    QPointer<QLineEdit> m_tokenControl;
    QPointer<QCompleter> m_tokenCompleter;
    QPointer<QStringListModel> m_completionModel;
    QPointer<QTextEdit> m_richtextControl;
    QPointer<QPushButton> m_colorControl;
    QPointer<QLineEdit> m_xControl;
    QPointer<QLineEdit> m_yControl;
    QPointer<QLineEdit> m_wControl;
    QPointer<QLineEdit> m_hControl;
    QPointer<QLabel> m_xyLabelControl;
    QPointer<QLabel> m_whLabelControl;
    QPointer<QComboBox> m_listControl;
    QPointer<QWidget> m_filesControl;
    QPointer<RatingControl> m_ratingControl;
    QPointer<LabelIndicator> m_colorLabelControl;
    QPointer<QWidget> m_lastEditedControl;
    QPointer<QLabel> m_noteControl;
    // The value the controls show, and, while a refill brings that same value again, the field
    // whose typing it leaves alone.
    QVariant m_shownValue;
    QWidget* m_keptTyping = nullptr;
};

} // namespace nl
