// The observation, organize and note sources: their keys, rows, round trips and derived values.

#include "attributes/AttributeView.h"
#include "attributes/MultiValue.h"
#include "attributes/sources/ObservationAttributesDataSources.h"
#include "attributes/sources/TagsAttributesDataSource.h"

#include <memory>

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Gives the keys in the order attributes() lists the rows, hidden rows included, so a comparison
// with a fixed list checks order as well as membership.
QStringList rowKeys(const AttributesDataSource& source) {
    QStringList keys;
    for (const RowDescriptor& row : source.attributes())
        keys << row.key;
    return keys;
}

// Returns a copy, so the result outlives the list it came from. An unknown key gives a
// default-constructed descriptor, not a failure; the caller's check on a field has to notice.
RowDescriptor rowFor(const AttributesDataSource& source, const QString& key) {
    for (const RowDescriptor& row : source.attributes())
        if (row.key == key)
            return row;
    return {};
}

// Rows and keys are checked apart, because a source can hold keys it shows no row for: the row
// count comes from attributes(), the round trip runs over keys().
TEST(ObservationSources, EachSourceTakesAndGivesBackExactlyItsListedKeys) {
    ImageAttributesDataSource observation;
    EquipmentAttributesDataSource instrument;
    ObservatoryAttributesDataSource location;
    AdvancedAttributesDataSource advanced;
    TagsAttributesDataSource organize(TagsAttributesDataSource::TagKind::Version);
    NotesAttributesDataSource note;
    struct Case {
        KeyedAttributesDataSource* source;
        QString title;
        int rows;
    };
    // Each entry pairs a source with the title it must report and the number of rows it must list.
    const Case cases[] = {{&observation, "Observation", 12}, {&instrument, "Instrument", 7},
                          {&location, "Location", 4},        {&advanced, "Advanced", 10},
                          {&organize, "Organize", 4},        {&note, "Note", 1}};
    // A fixed moment in UTC keeps the expected value independent of the clock and time zone of the
    // machine.
    const QDateTime date(QDate(2024, 3, 1), QTime(21, 0), QTimeZone::utc());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(c.source->displayName(), c.title);
        EXPECT_EQ(c.source->attributes().size(), c.rows);
        // Every listed key round-trips, whatever its value's type; foreign keys stay out.
        QVariantMap given{{"unlisted", 1}};
        // Counts the keys of this source and picks the value's type by n % 4. Key 0 gets 1.5, key
        // 1 "text 1", key 2 the date, key 3 its own mixed marker, and key 4 starts over with 5.5,
        // so numbers and texts also differ from key to key.
        int n = 0;
        for (const QString& key : c.source->keys()) {
            const QVariant values[] = {QVariant(1.5 + n), QVariant(QStringLiteral("text %1").arg(n)),
                                       QVariant(date), MultiValue::variant(key)};
            given.insert(key, values[n++ % 4]);
        }
        c.source->setDictionary(given);
        // Only the unlisted key may go missing; comparing whole maps also catches a key that the
        // source adds by itself.
        QVariantMap expected = given;
        expected.remove("unlisted");
        EXPECT_EQ(c.source->dictionary(), expected);
        // Keys the dictionary lacks are emptied.
        c.source->setDictionary({});
        EXPECT_TRUE(c.source->dictionary().isEmpty());
    }
    // The Instrument source carries six keys without a row.
    QStringList rowless = instrument.keys();
    // What is left keeps the order of keys(), so the list below fixes the order of the rowless
    // keys too.
    for (const QString& key : rowKeys(instrument))
        rowless.removeAll(key);
    EXPECT_EQ(rowless, (QStringList{"temperatureSetpoint", "subframe", "saturation", "responseFactorCCD",
                                    "exposureStateCCD", "readoutModeCCD"}));
}

TEST(ObservationSources, ObservationRowsInOrder) {
    ImageAttributesDataSource observation;
    // The row is keyed sourceIdDisplay, the derived name, and not sourceId, the number the
    // dictionary supplies.
    EXPECT_EQ(rowKeys(observation), (QStringList{"exposureDate", "objectName", "exposureDuration", "isoSpeed",
                                                 "pedestal", "gain", "binning", "filterName", "pixelSize",
                                                 "temperature", "sourceIdDisplay", "dataId"}));
    EXPECT_EQ(rowFor(observation, "pixelSize").suffix, QStringLiteral(" μm"));
    EXPECT_EQ(rowFor(observation, "pixelSize").kind, RowKind::Size);
    EXPECT_TRUE(rowFor(observation, "sourceIdDisplay").readonly);
    EXPECT_TRUE(rowFor(observation, "dataId").readonly);
    EXPECT_FALSE(rowFor(observation, "objectName").readonly);
}

// The source offers the name twice: sourceIdDisplay() works it out from the current sourceId at
// once, while value() holds what the row shows and waits for setNeedsDisplay(true).
TEST(ObservationSources, SourceNameFollowsTheArchiveTableOnNeedsDisplay) {
    struct Case {
        QVariant sourceId;
        QVariant shown;
    };
    // The cases fall into three groups: a known number gives a name, 0, 1 and a missing value give
    // nothing, and other numbers and the mixed marker come through unchanged. 15 and 16 stand on
    // either side of the upper edge.
    const Case cases[] = {
        {2, QStringLiteral("Digitized Sky Survey")},
        {4, QStringLiteral("ESO Archive")},
        {5, QStringLiteral("ESO Archive")},
        {15, QStringLiteral("Zwicky Transient Facility Archive")},
        {2.7, QStringLiteral("Digitized Sky Survey")}, // the integer part
        {0, QVariant()},
        {1, QVariant()}, // the library itself
        {16, 16},
        {-1, -1}, // negative numbers count as large
        {MultiValue::variant("sourceId"), MultiValue::variant("sourceId")},
        {QVariant(), QVariant()},
    };
    for (const Case& c : cases) {
        // A new source for each case, because the check before setNeedsDisplay expects no value
        // yet; a name left from the case before would break it.
        ImageAttributesDataSource observation;
        observation.setDictionary({{"sourceId", c.sourceId}});
        EXPECT_EQ(observation.sourceIdDisplay(), c.shown) << c.sourceId.toString().toStdString();
        // The row's value changes only when the owner signals needsDisplay.
        EXPECT_FALSE(observation.value(attribute_keys::sourceIdDisplay).isValid());
        observation.setNeedsDisplay(true);
        EXPECT_EQ(observation.value(attribute_keys::sourceIdDisplay), c.shown);
        // The derived name stays out of the dictionary, so an owner that writes the dictionary
        // back does not get it as data.
        EXPECT_FALSE(observation.dictionary().contains(attribute_keys::sourceIdDisplay));
    }
}

TEST(ObservationSources, SourceRowShowsTheNewNameAfterARefill) {
    ImageAttributesDataSource observation;
    observation.setDictionary({{"sourceId", 3}});
    observation.setNeedsDisplay(true);
    // One row view stays attached through all the refills. The source is declared before it and so
    // outlives it.
    AttributeView row(&observation, rowFor(observation, attribute_keys::sourceIdDisplay));
    EXPECT_EQ(row.textControl()->text(), QStringLiteral("Sloan Digital Sky Survey"));
    observation.setDictionary({{"sourceId", 9}});
    observation.setNeedsDisplay(true);
    EXPECT_EQ(row.textControl()->text(), QStringLiteral("Keck Observatory Archive"));
    // Mixed sources have no single name to write, so the row is expected to show the placeholder
    // instead.
    observation.setDictionary({{"sourceId", MultiValue::variant("sourceId")}});
    observation.setNeedsDisplay(true);
    EXPECT_EQ(row.textControl()->placeholderText(), multipleValuesPlaceholder());
}

TEST(ObservationSources, OverviewHidesRowsWithoutValuesAndAZeroHFD) {
    OverviewAttributesDataSource overview;
    overview.setDictionary({});
    const QList<RowDescriptor> empty = overview.attributes();
    // Hidden rows stay in the list with their flag set, so the count does not depend on the
    // values.
    ASSERT_EQ(empty.size(), 18);
    for (const RowDescriptor& row : empty) {
        EXPECT_TRUE(row.hidden) << row.key.toStdString();
        EXPECT_EQ(row.labelWidth, 90);
        EXPECT_FALSE(row.labelTooltip.isEmpty());
    }
    struct Case {
        QVariant hfd;
        bool hidden;
    };
    // Zero hides the row both as a double and as an integer. The mixed marker is no zero and must
    // show, and masterMedian goes along as a control that zero hides only where it should.
    for (const Case& c : {Case{0.0, true}, Case{0, true}, Case{2.4, false},
                          Case{MultiValue::variant("masterHFD"), false}, Case{QVariant(), true}}) {
        overview.setDictionary({{"masterHFD", c.hfd}, {"masterMedian", 0.0}});
        EXPECT_EQ(rowFor(overview, "masterHFD").hidden, c.hidden) << c.hfd.toString().toStdString();
        EXPECT_FALSE(rowFor(overview, "masterMedian").hidden); // a median of 0 still shows
    }
    EXPECT_EQ(rowFor(overview, "masterHFD").sublabel, QStringLiteral("(master)"));
    EXPECT_EQ(rowFor(overview, "masterHFD").suffix, QStringLiteral(" px"));
    EXPECT_TRUE(rowFor(overview, "size").readonly);
    // Display only: it hands nothing back.
    overview.setDictionary({{"objectName", "M 42"}});
    // The source did take the value, as the visible objectName row shows; only the way back is
    // closed.
    EXPECT_TRUE(overview.dictionary().isEmpty());
    EXPECT_FALSE(rowFor(overview, "objectName").hidden);
}

TEST(OrganizeSource, StartsWithAnEmptyStatusAndCompletesNothingWithoutALibrary) {
    TagsAttributesDataSource organize(TagsAttributesDataSource::TagKind::Folder);
    // Three of the four rows have a starting value; tags has none, so its key is absent.
    EXPECT_EQ(organize.dictionary(),
              (QVariantMap{{"colorLabel", 0}, {"rating", 0}, {"status", QString("")}}));
    EXPECT_TRUE(organize.tokenValues("tags").isEmpty());
    EXPECT_TRUE(organize.tokenValues(QString()).isEmpty());
    const QList<RowDescriptor> rows = organize.attributes();
    ASSERT_EQ(rows.size(), 4);
    // Matched to the rows by position, so this also fixes their order.
    const RowKind kinds[] = {RowKind::ColorLabel, RowKind::Rating, RowKind::Text, RowKind::Tokens};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i].kind, kinds[i]);
        EXPECT_EQ(rows[i].labelWidth, 40);
    }
}

TEST(NoteSource, IsARichTextAreaWithoutALabel) {
    NotesAttributesDataSource note;
    // Must stop the test on failure, since the next line takes element 0.
    ASSERT_EQ(note.attributes().size(), 1);
    AttributeView row(&note, note.attributes()[0], nullptr, AttributeView::EditingState);
    EXPECT_TRUE(row.richtextControl());
    // Either form is accepted: no label control at all, or one with no text.
    EXPECT_TRUE(!row.labelControl() || row.labelControl()->text().isEmpty());
    EXPECT_EQ(row.descriptor().effectiveLabelWidth(), 0);
}

} // namespace
} // namespace nl
