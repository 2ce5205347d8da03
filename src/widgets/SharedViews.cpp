/*
 * Small widgets and helpers shared by windows and file dialogs: placeholder and gradient painting,
 * table and list views with small additions, a delegate that draws a colour dot on a row, and
 * functions that extend a file dialog or close a window from the keyboard. The pieces are mostly
 * independent. The file dialog helpers do work together: they find the dialog's name field by its
 * object name, put extra widgets in its grid layout, and treat a double quote as a character that
 * cannot be part of a single name. Folder creation leaves the main thread and returns to it before
 * touching a widget.
 */
#include "widgets/SharedViews.h"

#include "foundation/text/StringExtensions.h"
#include "platform/Dispatch.h"
#include "widgets/LabelIndicator.h"

#include <cmath>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QtMath>

namespace nl {

// Strong focus lets the placeholder take the keyboard by Tab or by click, although it has nothing
// to edit.
NoSelection::NoSelection(QWidget* parent) : QWidget(parent), m_title(tr("No Selection")) {
    setFocusPolicy(Qt::StrongFocus);
}

void NoSelection::setTitle(const QString& title) {
    m_title = title;
    update();
}

void NoSelection::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The background is filled only where a repaint was asked for, while the title is laid out in
    // the whole widget so that its place does not depend on the exposed part.
    painter.fillRect(event->rect().intersected(rect()), palette().color(QPalette::Window));
    QFont font = this->font();
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, m_title);
}

void NoSelection::contextMenuEvent(QContextMenuEvent* event) {
    event->accept(); // right clicks do nothing here
}

GradientLine::GradientLine(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
}

void GradientLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds = rect();
    if (bounds.width() > bounds.height()) {
        // Along the bottom edge, left to right.
        const QRectF line(0, bounds.height() - 3, bounds.width(), 3);
        QLinearGradient gradient(line.topLeft(), line.topRight());
        gradient.setColorAt(0, startingColor);
        gradient.setColorAt(1, endingColor);
        painter.fillRect(line, gradient);
    } else {
        // Along the left edge, bottom to top.
        const QRectF line(0, 0, 3, bounds.height());
        QLinearGradient gradient(line.bottomLeft(), line.topLeft());
        gradient.setColorAt(0, startingColor);
        gradient.setColorAt(1, endingColor);
        painter.fillRect(line, gradient);
    }
}

GradientBox::GradientBox(QWidget* parent) : QFrame(parent) {}

void GradientBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRectF bounds = rect();
    // Angles count counter-clockwise from the positive x axis with y up, as on the desktop of old.
    const double radians = qDegreesToRadians(angle);
    const QPointF centre = bounds.center();
    // Half the length of the box's projection on the gradient's direction, so that the end colours
    // fall on the outermost corners or edges. For a box of 100 by 40, angle 0 gives 50 and angle
    // 90 gives 20.
    const double half =
        (std::abs(std::cos(radians)) * bounds.width() + std::abs(std::sin(radians)) * bounds.height()) / 2;
    // The sine is negated because widget y grows downwards. At 90 degrees the direction is (0,
    // -1), so the starting colour lies at the bottom and the ending colour at the top.
    const QPointF direction(std::cos(radians), -std::sin(radians));
    QLinearGradient gradient(centre - direction * half, centre + direction * half);
    gradient.setColorAt(0, startingColor);
    gradient.setColorAt(1, endingColor);
    painter.fillRect(bounds, gradient);
}

TableView::TableView(QWidget* parent) : QTableView(parent) {}

void TableView::setModel(QAbstractItemModel* model) {
    // The old model is disconnected before the base call, after which model() would answer the new
    // one. Otherwise a reset of the old model could still change m_reloading.
    if (this->model()) {
        disconnect(this->model(), nullptr, this, nullptr);
    }
    QTableView::setModel(model);
    if (model) {
        // m_reloading spans the whole reset of the model. These connections are made after the
        // base class has made its own, and slots run in connection order, so the flag is still set
        // while the view handles modelReset.
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_reloading = true; });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { m_reloading = false; });
    }
}

// Sets the same flag as a model reset does, so code called from within reset() can tell a reload
// from a change made by the user.
void TableView::reloadData() {
    m_reloading = true;
    reset();
    viewport()->update();
    m_reloading = false;
}

ColorLabelRowDelegate::ColorLabelRowDelegate(int colorLabelRole, QObject* parent)
    : QStyledItemDelegate(parent), m_role(colorLabelRole) {}

// Places a 9 by 9 dot near the right end of the row, centred vertically and on whole pixels
// relative to the row. A row 200 wide and 20 high gives x = 200 - 16 - 13 = 171 and y = trunc(11 /
// 2) = 5.
QRectF ColorLabelRowDelegate::dotRect(const QRect& row) {
    const double x = std::trunc(static_cast<double>(row.width()) - 16) - 13;
    const double y = std::trunc((std::trunc(static_cast<double>(row.height())) - 9) / 2);
    return {row.x() + x, row.y() + y, 9, 9};
}

void ColorLabelRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    // The dot belongs to the row: measure from the row's full width.
    QRect row = option.rect;
    // Without an item view in the option, the cell's own rectangle is used as the row.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        row.setLeft(0);
        row.setWidth(view->viewport()->width());
    }
    // The dot may straddle cells, and each cell paints its background (the selection's colour on
    // a selected row) over what the cells before it drew: each draws its own part of the dot.
    const QRectF dot = dotRect(row);
    // Cells further than 3 pixels from the dot are left here, before the model is asked for a
    // label.
    if (!dot.adjusted(-3, -3, 3, 3).intersects(QRectF(option.rect)))
        return;
    // The row's label, whichever of its cells is painted: the first column answers for the row.
    int label = index.data(m_role).toInt();
    // A missing label converts to 0 just as an explicit 0 does, and both send the question to
    // column 0.
    if (label == 0 && index.column() != 0)
        label = index.siblingAtColumn(0).data(m_role).toInt();
    const auto color = colorlabels::colorOfLabel(label);
    if (!color)
        return;
    const bool selected = option.state & QStyle::State_Selected;
    // The painter is shared with the cells painted next, so the clip set here must be undone by
    // the restore. Intersecting keeps the clip that the view may have set already.
    painter->save();
    painter->setClipRect(option.rect, Qt::IntersectClip);
    colorlabels::drawLabelDot(*painter, dot, *color, !selected, selected);
    painter->restore();
}

NLACollectionView::NLACollectionView(QWidget* parent) : QListView(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
}

// Space with exactly one selected item asks for a quick look and does not reach the base class,
// which has its own use for the key. With none or several selected, the key is handled as in any
// list.
void NLACollectionView::keyPressEvent(QKeyEvent* event) {
    if (event->text() == QStringLiteral(" ") && selectionModel() &&
        selectionModel()->selectedIndexes().size() == 1) {
        emit quickLook(this);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

NLAPredicateEditorRowTemplate::NLAPredicateEditorRowTemplate(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

// Replaces the shown views and takes over the new ones, as the layout reparents them to this
// widget. The old views are deleted once control returns to the event loop, so a view shown now
// must not be passed in again.
void NLAPredicateEditorRowTemplate::setTemplateViews(const QList<QWidget*>& views) {
    for (QWidget* old : m_views)
        old->deleteLater();
    m_views = views;
    for (QWidget* view : views) {
        // findChildren looks only below the view, so a view that is itself a line edit is added by
        // hand.
        QList<QLineEdit*> fields = view->findChildren<QLineEdit*>();
        if (auto* field = qobject_cast<QLineEdit*>(view))
            fields.prepend(field);
        // Fields are widened to at least 80 pixels; a larger minimum is kept.
        for (QLineEdit* field : fields)
            field->setMinimumWidth(std::max(80, field->minimumWidth()));
        layout()->addWidget(view);
    }
}

// Each axis is handled by itself: where the document is no larger than the visible area, the
// origin moves to zero or below so that the document sits in the middle, and otherwise the
// proposed origin stands. A document 100 wide in an area 301 wide gives floor(-100.5) = -101.
QPointF centeredBoundsOrigin(const QRectF& proposed, const QSizeF& documentSize) {
    QPointF origin = proposed.topLeft();
    if (proposed.width() >= documentSize.width()) {
        origin.setX(std::floor((documentSize.width() - proposed.width()) / 2));
    }
    if (proposed.height() >= documentSize.height()) {
        origin.setY(std::floor((documentSize.height() - proposed.height()) / 2));
    }
    return origin;
}

QCheckBox* checkBoxAccessoryView(const QString& title, QWidget* parent) {
    auto* box = new QCheckBox(title, parent);
    const QSize fitted = box->sizeHint();
    // The box keeps its natural width but is three times as tall, which leaves space around it in
    // the dialog.
    box->setFixedSize(fitted.width(), 3 * fitted.height());
    return box;
}

// Adds the accessory as a new last row across the full width of the dialog. Without a grid layout
// nothing is added, and the accessory stays where its parent put it.
void addFileDialogAccessory(QFileDialog* panel, QWidget* accessory) {
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
}

// Answers the absolute, cleaned path of the typed name when nothing exists there, else an empty
// string. With "/data" shown, "a/../b" gives "/data/b" if that is not there. An existing file
// counts as present too, so no folder is offered in its place.
QString missingTypedFolder(const QString& shownFolder, const QString& typed) {
    QString text = typed.trimmed();
    if (text.isEmpty() || text.contains(u'"'))
        return {};
    // mid(1) drops the tilde and keeps the slash, so "~/a" becomes the home path followed by "/a".
    // A form such as "~name" is left as an ordinary relative name.
    if (text == u'~' || text.startsWith(QStringLiteral("~/")))
        text = QDir::homePath() + text.mid(1);
    const QFileInfo info(QDir::isAbsolutePath(text) ? text : QDir(shownFolder).absoluteFilePath(text));
    return info.exists() ? QString() : QDir::cleanPath(info.absoluteFilePath());
}

// Needs the dialog's own name field; where that is not found, the panel is left as it was. The
// hint is a child of the panel and is deleted with it.
void addMissingFolderHint(QFileDialog* panel) {
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!field)
        return;
    auto* hint = new QWidget(panel);
    hint->setObjectName(QStringLiteral("missingFolderHint"));
    auto* row = new QHBoxLayout(hint);
    row->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(hint);
    text->setObjectName(QStringLiteral("missingFolderText"));
    text->setWordWrap(true);
    auto* create = new QPushButton(QCoreApplication::translate("nl::SharedViews", "Create Folder"), hint);
    create->setObjectName(QStringLiteral("createFolder"));
    row->addWidget(text, 1);
    row->addWidget(create);
    hint->hide();
    addFileDialogAccessory(panel, hint);
    // Reads the field and folder afresh at each call, so the button acts on what is typed at the
    // click and not on what the hint last showed.
    const auto missing = [panel, field] {
        return missingTypedFolder(panel->directory().absolutePath(), field->text());
    };
    const auto update = [hint, text, create, missing] {
        const QString folder = missing();
        text->setText(folder.isEmpty()
                          ? QString()
                          : QCoreApplication::translate("nl::SharedViews",
                                                        "There is no folder \u201C%1\u201D. Create it, or "
                                                        "choose a folder that is there.")
                                .arg(QDir::toNativeSeparators(folder)));
        create->setEnabled(true);
        hint->setVisible(!folder.isEmpty());
    };
    // The hint is the context of these connections, so they end with it and the captured widgets
    // are not used after it is gone.
    QObject::connect(field, &QLineEdit::textChanged, hint, update);
    QObject::connect(panel, &QFileDialog::directoryEntered, hint, update);
    QObject::connect(create, &QPushButton::clicked, hint, [panel, text, create, missing, update] {
        const QString folder = missing();
        // The folder may have appeared since the hint was last updated, and then there is nothing
        // to make.
        if (folder.isEmpty())
            return;
        // Keeps a second click from starting the same work again while the first is still running.
        create->setEnabled(false);
        // Made off the main thread; the panel then chooses it, and its accept button takes it.
        dispatch::Queue::global()->async([guard = QPointer<QFileDialog>(panel), text, create, folder,
                                          update] {
            // mkpath also makes missing parent folders, and succeeds if the folder is there by
            // now.
            const bool made = QDir().mkpath(folder);
            dispatch::Queue::main()->async([guard, text, create, folder, made, update] {
                // The panel may have been destroyed while the folder was made. The label and
                // button belong to it, so this check must come before they are touched.
                if (!guard)
                    return;
                // On failure the hint stays open with the new message and the button can be tried
                // again.
                if (!made) {
                    text->setText(QCoreApplication::translate(
                                      "nl::SharedViews", "The folder \u201C%1\u201D could not be created.")
                                      .arg(QDir::toNativeSeparators(folder)));
                    create->setEnabled(true);
                    return;
                }
                // The new folder chosen in the folder that holds it, as a click on it would.
                guard->setDirectory(QFileInfo(folder).absolutePath());
                guard->selectFile(folder);
                // The field now names a folder that exists, so the hint hides itself.
                update();
            });
        });
    });
}

// The name field of the dialog reads double quotes as marks around several names, so a quote left
// by safeFileName becomes an underscore.
QString savePanelFileName(const QString& name) {
    return foundation::safeFileName(name).replace(u'"', u'_');
}

void suggestSaveName(QFileDialog* panel, const QString& name) {
    // The validator refuses a typed quote, and the suggested name passes it because
    // savePanelFileName has replaced its quotes. The field owns the validator. Without such a
    // field the name is still suggested.
    if (auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        field->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^\"]*")), field));
    panel->selectFile(savePanelFileName(name));
}

// Showing comes first, since a hidden window cannot be activated; a window already open is brought
// to the front.
void showActive(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

namespace {

// Escape that reaches the window closes it: a key its focused widget leaves alone comes up to it,
// while a drop-down or menu open over it takes the key in its own window and closes alone. (As a
// shortcut of the window, Escape would close both: the drop-down closes as the shortcut is looked
// up, and the window is then the active one.)
class CloseOnEscape : public QObject {
public:
    // The window is the parent, so the filter is deleted with it and m_window stays valid for the
    // filter's life.
    explicit CloseOnEscape(QWidget* window) : QObject(window), m_window(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
            m_window->close();
            // The key is consumed, so the window's own key handling does not see it after the
            // close.
            return true;
        }
        return false;
    }

private:
    QWidget* m_window;
};

} // namespace

// The filter and shortcuts are children of the window and need no clean-up. They go through
// QWidget::close, so a closeEvent can still refuse. A sequence in further must not repeat a
// binding of Close: two shortcuts on the same keys are ambiguous to Qt, and neither would emit
// activated.
void closeOnWindowKeys(QWidget* window, std::initializer_list<QKeySequence> further) {
    window->installEventFilter(new CloseOnEscape(window));
    // Every binding of Close (Ctrl+W and Ctrl+F4), not only the platform's first.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    keys.append(QList<QKeySequence>(further));
    for (const QKeySequence& sequence : keys) {
        auto* shortcut = new QShortcut(sequence, window);
        // The shortcut works wherever the focus is within the window, as long as that window is
        // active.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
}

} // namespace nl
