// The archive image inspector of the image-search tab: the title rule over the rows in table
// order and the merged section (the merge's own cases are the attributes tests').

#include "ArchiveUITestSupport.h"
#include "attributes/MultiValue.h"
#include "inspectors/VOInspectorViewController.h"

#include <gtest/gtest.h>

namespace nl::archive::test {
namespace {

TEST_F(ArchiveSearchFixture, InspectorTitlesAndMergesTheSelectedRows) {
    auto* column = qobject_cast<inspectors::InspectorsViewController*>(window->inspectorsViewController());
    ASSERT_TRUE(column);
    auto* inspector = qobject_cast<inspectors::VOInspectorViewController*>(
        column->viewControllerWithTag(app::inspector_tags::ArchiveImage));
    ASSERT_TRUE(inspector);
    EXPECT_EQ(inspector->viewState(), 0);

    auto row = [](std::initializer_list<std::pair<const char*, QVariant>> values) {
        QVariantMap map;
        for (const auto& [key, value] : values)
            map.insert(QString::fromLatin1(key), value);
        return QVariant(map);
    };
    const QString multiple = multipleValuesPlaceholder();
    const struct {
        const char* what;
        QVariantList rows;
        QString title, placeholder;
        std::vector<std::pair<const char*, QVariant>> merged; // invalid: a MultiValue; null: absent
    } cases[] = {
        {"no rows", {}, {}, QStringLiteral("No Selection"), {}},
        // A selected row without a name: the title stays empty, it never says "No Selection".
        {"one unnamed row", {row({{"sourceId", 6}})}, {}, {}, {}},
        {"same name, other exposure",
         {row({{"name", "M 31"}, {"exposureDuration", 60.0}}),
          row({{"name", "M 31"}, {"exposureDuration", 120.0}})},
         QStringLiteral("M 31"),
         {},
         {{"exposureDuration", QVariant()}}},
        {"filter in one row",
         {row({{"name", "a"}, {"filterName", "Ha"}}), row({{"name", "a"}})},
         QStringLiteral("a"),
         {},
         {{"filterName", QStringLiteral("Ha")}}},
        {"names differ", {row({{"name", "a"}}), row({{"name", "b"}})}, {}, multiple, {}},
        {"unnamed rows first, then one name", {row({{"sourceId", 6}}), row({{"name", "a"}})}, "a", {}, {}},
        {"a later unnamed row differs", {row({{"name", "a"}}), row({{"sourceId", 6}})}, {}, multiple, {}},
        {"DSS identifier hidden",
         {row({{"name", "p"}, {"sourceId", 2}, {"dataId", "abc"}})},
         "p",
         {},
         {{"dataId", QVariant(QMetaType::fromType<std::nullptr_t>())}, {"sourceId", 2}}},
    };
    for (const auto& c : cases) {
        document->post(document::events::DidSelectImageSearchItems{c.rows}, pane);
        drain();
        EXPECT_EQ(inspector->titleField()->text(), c.title) << c.what;
        EXPECT_EQ(inspector->titleField()->placeholderText(), c.placeholder) << c.what;
        EXPECT_EQ(inspector->noSelection()->isVisibleTo(inspector->view()), c.rows.isEmpty()) << c.what;
        const QVariantMap shown = inspector->dictionary();
        for (const auto& [key, expected] : c.merged) {
            const QVariant value = shown.value(QString::fromLatin1(key));
            if (!expected.isValid())
                EXPECT_TRUE(MultiValue::isMultiValue(value)) << c.what << " " << key;
            else if (expected.metaType() == QMetaType::fromType<std::nullptr_t>())
                EXPECT_FALSE(value.isValid()) << c.what << " " << key;
            else
                EXPECT_EQ(value, expected) << c.what << " " << key;
        }
    }
    EXPECT_EQ(inspector->viewState(), 0);

    // Why a row cannot be imported shows before anyone presses Import, once for equal reasons.
    const QString problem =
        QStringLiteral("The archive gives no file address for this image, so it cannot be imported.");
    document->post(document::events::DidSelectImageSearchItems{QVariantList{
                       row({{"name", "a"}, {"importProblem", problem}}),
                       row({{"name", "b"}, {"importProblem", problem}})}},
                   pane);
    drain();
    EXPECT_TRUE(inspector->importProblemLabel()->isVisibleTo(inspector->view()));
    EXPECT_EQ(inspector->importProblemLabel()->text(), problem);
    document->post(document::events::DidSelectImageSearchItems{QVariantList{row({{"name", "a"}})}}, pane);
    drain();
    EXPECT_FALSE(inspector->importProblemLabel()->isVisibleTo(inspector->view()));
}

// The rows reach the inspector in the table's order, so the title does not depend on a set's.
TEST_F(ArchiveSearchFixture, InspectorGetsTheSelectedRowsInTableOrder) {
    auto* column = qobject_cast<inspectors::InspectorsViewController*>(window->inspectorsViewController());
    auto* inspector = qobject_cast<inspectors::VOInspectorViewController*>(
        column->viewControllerWithTag(app::inspector_tags::ArchiveImage));
    ArchiveRow unnamed = ArchiveRow::stamped(HSTSearchType);
    unnamed.dataId = QStringLiteral("u");
    unnamed.exposureDate = utc(2023);
    searchWith({{HSTSearchType, {unnamed, resultRow(HSTSearchType, "Orion", "o", utc(2020))}},
                {LocalSearchType, {}},
                {DSSSearchType, {}}});
    selectRows({0, 1});
    EXPECT_EQ(inspector->titleField()->text(), QStringLiteral("Orion"));
    ASSERT_EQ(inspector->imageSearchItems().size(), 2);
    EXPECT_EQ(inspector->imageSearchItems()[0].toMap().value("uuid"), unnamed.uuid);
}

} // namespace
} // namespace nl::archive::test
