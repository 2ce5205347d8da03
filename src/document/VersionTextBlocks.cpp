/*
 * Builds the styled text that describes a version: its name, metadata, sky summary and note. A
 * label and its value become one tab-separated line with two font runs; LineBlock joins such lines
 * and colours the result as a whole. Values that are not set add no line, so a metadata block can
 * come out empty. The sky summary and the note answer nullopt instead when the version has no
 * plate solution or no readable note. Nothing is kept between calls.
 */
#include "document/VersionTextBlocks.h"

#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "foundation/text/DateExtensions.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "model/VersionSolution.h"

namespace nl::document {

namespace {

// Marks a number the model does not have. It is compared exactly, so a temperature of 0 is a real
// value and still printed.
constexpr double kUnsetValue = -999.0;

// Label/value lines gathered into one block.
class LineBlock {
public:
    void add(const QString& label, const QString& value) {
        const AttributedString line = pairAttributedString(label, value);
        // A line's runs count from its own start, so they move by the text already gathered. After
        // "object\tM31\n" (11 characters) the label run of the next line starts at 11 instead of
        // 0. The text must therefore grow only after this loop.
        for (AttributeRun run : line.runs()) {
            run.start += m_text.size();
            m_runs << run;
        }
        m_text += line.string();
    }
    AttributedString finish() const {
        QList<AttributeRun> runs = m_runs;
        // The colour is one extra run over the whole text, next to the font runs. An empty block
        // gets none, so it has no run of length 0.
        if (!m_text.isEmpty())
            runs << AttributeRun{
                0, m_text.size(), {{AttributedString::foregroundColorAttribute, textBlockColor}}};
        return AttributedString(m_text, runs);
    }

private:
    QString m_text;
    QList<AttributeRun> m_runs;
};

QVariantMap helvetica(double size) {
    return {{AttributedString::fontFamilyAttribute, QStringLiteral("Helvetica")},
            {AttributedString::fontSizeAttribute, size}};
}

} // namespace

AttributedString pairAttributedString(const QString& label, const QString& value) {
    const QString labelText = label + u'\t';
    QVariantMap light = helvetica(10);
    light.insert(fontWeightAttribute, lightFontWeight);
    // The tab belongs to the light label run and the newline to the value run, hence size() + 1.
    // For "object" and "M31" the runs are 0 to 6 and 7 to 10, which leaves no character without a
    // font.
    return AttributedString(labelText + value + u'\n',
                            {AttributeRun{0, labelText.size(), light},
                             AttributeRun{labelText.size(), value.size() + 1, helvetica(10)}});
}

AttributedString nameAttributedString(const MOVersion& version) {
    const QString name = version.name();
    QVariantMap attributes = helvetica(16);
    attributes.insert(AttributedString::boldAttribute, true);
    attributes.insert(AttributedString::foregroundColorAttribute, QStringLiteral("black"));
    return AttributedString(name, {AttributeRun{0, name.size(), attributes}});
}

AttributedString metaAttributedString(const std::shared_ptr<MOVersion>& version) {
    return version ? metaAttributedString(*version, pictureExposure(version)) : AttributedString();
}

AttributedString metaAttributedString(const MOVersion& v, const PictureExposure& exposure) {
    LineBlock block;
    if (const QDateTime date = v.exposureDate(); date.isValid())
        block.add(QStringLiteral("date/time"), astronomy::stringFromDateValue(date) + QStringLiteral(" UTC"));
    // Tests for null, not for empty: a name stored as an empty string still gets its line, with
    // nothing after the tab.
    if (!v.objectName().isNull())
        block.add(QStringLiteral("object"), v.objectName());
    if (exposure.duration > 0)
        block.add(QStringLiteral("duration"), DurationFormatter().stringForObjectValue(exposure.duration));
    if (exposure.count > 0) {
        block.add(QStringLiteral("subframes"), QString::number(exposure.count));
        block.add(QStringLiteral("total"), DurationFormatter().stringForObjectValue(exposure.total));
    }
    if (!v.filterName().isNull())
        block.add(QStringLiteral("filter"), v.filterName());
    if (!v.telescopeName().isNull())
        block.add(QStringLiteral("telescope"), v.telescopeName());
    // Name and temperature share one line, and either is enough for it. With both, a space
    // separates them from the "@"; with the temperature alone the value starts at "@".
    if (!v.cameraName().isNull() || v.temperature() != kUnsetValue) {
        QString camera = v.cameraName();
        if (v.temperature() != kUnsetValue) {
            if (!camera.isEmpty())
                camera += u' ';
            camera += u'@' + TemperatureFormatter().stringForObjectValue(v.temperature());
        }
        block.add(QStringLiteral("camera"), camera);
    }
    if (!v.observatoryName().isNull())
        block.add(QStringLiteral("observatory"), v.observatoryName());
    if (!v.observerName().isNull())
        block.add(QStringLiteral("observer"), v.observerName());
    return block.finish();
}

std::optional<AttributedString> wcsAttributedString(const std::shared_ptr<MOVersion>& version) {
    if (!version || !version->isMatch())
        return std::nullopt;
    const MOVersion& v = *version;
    // A solved version without a sky view or an air mass answers an empty block, not nullopt.
    LineBlock block;
    // The sky of the canvas as it is rendered now; nothing of it where the solution cannot be
    // carried there.
    if (const std::optional<SkyView> sky = versionSkyView(version)) {
        // Degrees per pixel times pixels times 60 gives arc minutes: 0.0005 over 4000 pixels is
        // 120.0′.
        block.add(QStringLiteral("center"), RightAscensionFormatter().stringForObjectValue(sky->centre.x) +
                                                u' ' +
                                                DeclinationFormatter().stringForObjectValue(sky->centre.y));
        // Pixel scales in degrees per pixel; a field only from two positive scales.
        if (sky->pixelScale.width > 0 && sky->pixelScale.height > 0)
            block.add(QStringLiteral("FOV"),
                      QString::asprintf("%.1f′ x %.1f′", sky->pixelScale.width * sky->size.width() * 60,
                                        sky->pixelScale.height * sky->size.height() * 60));
        // Tests whether an angle is present, not its value, so an angle of 0 is printed.
        if (sky->positionAngle)
            block.add(QStringLiteral("PA"), AngleFormatter().stringForObjectValue(*sky->positionAngle));
    }
    if (v.airmass() != kUnsetValue)
        block.add(QStringLiteral("air mass"), QString::asprintf("%.2f", v.airmass()));
    return block.finish();
}

std::optional<AttributedString> noteAttributedString(const MOVersion& version, const NoteManager* notes) {
    if (!notes || !notes->hasNote(version.uuid()))
        return std::nullopt;
    Expected<AttributedString> note = notes->readNote(version.uuid());
    if (!note)
        return std::nullopt;
    return std::move(*note);
}

} // namespace nl::document
