#include "widgets/Badges.h"

#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace nl {

// The images drawn so far, by size and colour; any thread may ask.
struct BadgeImage::Drawn {
    // Beyond this many (sizes times colours) the kept images start over.
    static constexpr qsizetype Limit = 64;
    std::mutex mutex;
    QHash<std::pair<quint32, QRgb>, QImage> images; // (width << 16 | height, colour)
};

BadgeImage::BadgeImage(QString name, QString accessibleDescription, QByteArray svg)
    : m_name(std::move(name)), m_description(std::move(accessibleDescription)), m_svg(std::move(svg)),
      m_drawn(std::make_shared<Drawn>()) {}

QImage BadgeImage::image(QSize size, const QColor& color) const {
    const std::pair<quint32, QRgb> key(quint32(size.width()) << 16 | (quint32(size.height()) & 0xffff),
                                       color.rgba());
    {
        const std::lock_guard lock(m_drawn->mutex);
        if (const auto found = m_drawn->images.constFind(key); found != m_drawn->images.cend())
            return *found;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (size.isEmpty() || m_svg.isEmpty()) {
        return image;
    }
    {
        QSvgRenderer renderer(m_svg);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
        // Tint: keep the symbol's coverage, take the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    const std::lock_guard lock(m_drawn->mutex);
    if (m_drawn->images.size() >= Drawn::Limit)
        m_drawn->images.clear();
    m_drawn->images.insert(key, image);
    return image;
}

namespace badges {

namespace {
struct BadgeDefinition {
    const char* resource;
    const char* description;
};

// The order of the accessors below.
constexpr BadgeDefinition definitions[] = {
    {"lock", QT_TRANSLATE_NOOP("Badges", "Lock")},
    {"adjustment", QT_TRANSLATE_NOOP("Badges", "Adjustments")},
    {"pick", QT_TRANSLATE_NOOP("Badges", "Pick")},
    {"stack", QT_TRANSLATE_NOOP("Badges", "Stack")},
    {"managedmaster", QT_TRANSLATE_NOOP("Badges", "Managed Master")},
    {"calibration", QT_TRANSLATE_NOOP("Badges", "Calibration")},
    {"alias", QT_TRANSLATE_NOOP("Badges", "Alias")},
    {"missingmaster", QT_TRANSLATE_NOOP("Badges", "Missing Master")},
    {"modifiedmaster", QT_TRANSLATE_NOOP("Badges", "Modified Master")},
    {"weight", QT_TRANSLATE_NOOP("Badges", "Weight")},
    {"reject", QT_TRANSLATE_NOOP("Badges", "Reject")},
    {"note", QT_TRANSLATE_NOOP("Badges", "Note")},
    {"attachment", QT_TRANSLATE_NOOP("Badges", "Attachment")},
    {"match", QT_TRANSLATE_NOOP("Badges", "Match")},
    {"favorite", QT_TRANSLATE_NOOP("Badges", "Favorite")},
};
constexpr std::size_t badgeCount = std::size(definitions);

const BadgeImage& badge(std::size_t index) {
    // Every badge is made exactly once, even when several threads ask at the same time.
    static std::once_flag once[badgeCount];
    alignas(BadgeImage) static unsigned char storage[badgeCount][sizeof(BadgeImage)];
    std::call_once(once[index], [index] {
        const BadgeDefinition& definition = definitions[index];
        QFile file(QStringLiteral(":/widgets/badges/%1.svg").arg(QLatin1String(definition.resource)));
        QByteArray svg;
        if (file.open(QIODevice::ReadOnly)) {
            svg = file.readAll();
        }
        new (storage[index]) BadgeImage(QLatin1String(definition.resource),
                                        QCoreApplication::translate("Badges", definition.description), svg);
    });
    return *std::launder(reinterpret_cast<const BadgeImage*>(storage[index]));
}
} // namespace

const BadgeImage& lockBadgeImage() { return badge(0); }
const BadgeImage& adjustmentBadgeImage() { return badge(1); }
const BadgeImage& pickBadgeImage() { return badge(2); }
const BadgeImage& stackBadgeImage() { return badge(3); }
const BadgeImage& managedMasterBadgeImage() { return badge(4); }
const BadgeImage& calibrationBadgeImage() { return badge(5); }
const BadgeImage& aliasBadgeImage() { return badge(6); }
const BadgeImage& missingMasterBadgeImage() { return badge(7); }
const BadgeImage& modifiedMasterBadgeImage() { return badge(8); }
const BadgeImage& weightBadgeImage() { return badge(9); }
const BadgeImage& rejectBadgeImage() { return badge(10); }
const BadgeImage& noteBadgeImage() { return badge(11); }
const BadgeImage& attachmentBadgeImage() { return badge(12); }
const BadgeImage& matchBadgeImage() { return badge(13); }
const BadgeImage& favoriteBadgeImage() { return badge(14); }

} // namespace badges

QImage invertedImage(const QImage& image) {
    if (image.isNull()) {
        return {};
    }
    QImage inverted =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    inverted.invertPixels(QImage::InvertRgb);
    return inverted;
}

} // namespace nl
