#pragma once

// The small monochrome symbols that mark the state of a version or file in the browser's grid,
// list and strip and in the attachment list. Each badge is made once, on first use from any
// thread, and shared for the rest of the process; it has no size or colour of its own: whoever
// draws it gives both.

#include <memory>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

namespace nl {

class BadgeImage {
public:
    BadgeImage(QString name, QString accessibleDescription, QByteArray svg);

    // The symbol's resource name ("lock") and its description for assistive technology, translated
    // where a translation exists.
    const QString& name() const { return m_name; }
    const QString& accessibleDescription() const { return m_description; }
    // The symbol drawn in one colour into a transparent image of the given size in pixels. Each
    // size and colour is drawn once and kept (cells draw the same few badges many times).
    QImage image(QSize size, const QColor& color) const;
    bool isValid() const { return !m_svg.isEmpty(); }

private:
    struct Drawn;
    QString m_name;
    QString m_description;
    QByteArray m_svg;
    std::shared_ptr<Drawn> m_drawn;
};

namespace badges {
const BadgeImage& lockBadgeImage();
const BadgeImage& adjustmentBadgeImage();
const BadgeImage& pickBadgeImage();
const BadgeImage& stackBadgeImage();
const BadgeImage& managedMasterBadgeImage();
const BadgeImage& calibrationBadgeImage();
const BadgeImage& aliasBadgeImage();
const BadgeImage& missingMasterBadgeImage();
const BadgeImage& modifiedMasterBadgeImage();
const BadgeImage& weightBadgeImage();
const BadgeImage& rejectBadgeImage();
const BadgeImage& noteBadgeImage();
const BadgeImage& attachmentBadgeImage();
const BadgeImage& matchBadgeImage();
const BadgeImage& favoriteBadgeImage();
} // namespace badges

// A new image of the same size with every colour inverted (alpha kept).
QImage invertedImage(const QImage& image);

} // namespace nl
