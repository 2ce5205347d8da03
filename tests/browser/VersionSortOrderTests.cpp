// The browser's order: a column, then newest exposure, name and version number.

#include "BrowserTestSupport.h"
#include "browser/ColumnTable.h"
#include "browser/VersionSortOrder.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "platform/graph/Predicate.h"

#include <algorithm>

namespace nl::browser::test {
namespace {

class VersionSortOrderTest : public BrowserFixture {
protected:
    std::vector<std::shared_ptr<MOVersion>> sorted(const VersionSortOrder& order) {
        auto versions = all;
        order.sort(versions, QLocale(QLocale::English, QLocale::UnitedStates));
        return versions;
    }
    std::shared_ptr<MOVersion> add(const QString& name, int minutes, int number = 1) {
        auto version = named(name, nullptr, QStringLiteral("Light"), minutes);
        version->setVersionNumber(number);
        all.push_back(version);
        return version;
    }
    std::vector<std::shared_ptr<MOVersion>> all;
};

TEST_F(VersionSortOrderTest, TiesGoToNewestExposureThenNameThenNumber) {
    // All rated alike: the rating column decides nothing.
    add(QStringLiteral("b"), 1);
    add(QStringLiteral("a"), 1, 2);
    add(QStringLiteral("a"), 1, 1)->setObjectName(QStringLiteral("first of the a's"));
    add(QStringLiteral("old"), 0);
    add(QStringLiteral("new"), 5);
    const auto order = sorted(VersionSortOrder(3, true));
    EXPECT_EQ(namesOf(order), (QStringList{"new", "a", "a", "b", "old"}));
    EXPECT_EQ(order[1]->versionNumber(), 1);
    EXPECT_EQ(order[2]->versionNumber(), 2);
    // Descending reverses only the column, never the tie-breaks.
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(3, false))), (QStringList{"new", "a", "a", "b", "old"}));

    // A missing exposure date comes after every date; a missing name before every name.
    add(QStringLiteral("undated"), 0)->setExposureDate(QDateTime());
    add(QString(), 1)->setValue(QStringLiteral("name"), QVariant());
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(3, true))),
              (QStringList{"new", "", "a", "a", "b", "old", "undated"}));
}

TEST_F(VersionSortOrderTest, TheNameColumnIgnoresCaseAndTheTieBreakDoesNot) {
    for (const char* name : {"beta", "Alpha", "alpha2", "Beta0"})
        add(QString::fromLatin1(name), 0);
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(NameColumn, true))),
              (QStringList{"Alpha", "alpha2", "beta", "Beta0"}));
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(NameColumn, true).withDirection(false))),
              (QStringList{"Beta0", "beta", "alpha2", "Alpha"}));
    // By a column where all are equal the plain name decides: upper case first.
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(3, true))), (QStringList{"Alpha", "Beta0", "alpha2", "beta"}));
}

// Keys kept from one sort to the next follow renamed versions and a change of locale.
TEST_F(VersionSortOrderTest, KeptNameKeysFollowRenamesAndTheLocale) {
    auto beta = add(QStringLiteral("beta"), 0);
    add(QStringLiteral("Alpha"), 0);
    add(QStringLiteral("gamma"), 0);
    NameCollationKeys keys;
    const VersionSortOrder byName(NameColumn, true);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    auto order = all;
    byName.sort(order, keys, english);
    EXPECT_EQ(namesOf(order), (QStringList{"Alpha", "beta", "gamma"}));
    beta->setName(QStringLiteral("Zeta"));
    byName.sort(order, keys, english);
    EXPECT_EQ(namesOf(order), (QStringList{"Alpha", "gamma", "Zeta"}));
    // Swedish puts "ä" after "z"; English next to "a".
    beta->setName(QStringLiteral("ärm"));
    byName.sort(order, keys, QLocale(QLocale::Swedish, QLocale::Sweden));
    EXPECT_EQ(namesOf(order), (QStringList{"Alpha", "gamma", "ärm"}));
    byName.sort(order, keys, english);
    EXPECT_EQ(namesOf(order), (QStringList{"Alpha", "ärm", "gamma"}));
}

// The name column's order written out plainly: folded names by the locale's collation, then
// newest exposure, name by code point (missing first), version number and UUID.
std::vector<std::shared_ptr<MOVersion>> referenceByName(std::vector<std::shared_ptr<MOVersion>> versions,
                                                        const QLocale& locale, bool ascending) {
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::ranges::sort(versions, [&](const auto& a, const auto& b) {
        const QVariant an = a->value(QStringLiteral("name")), bn = b->value(QStringLiteral("name"));
        const bool aNamed = !an.isNull(), bNamed = !bn.isNull();
        int c = aNamed != bNamed ? (aNamed ? 1 : -1)
                : aNamed ? collator.compare(an.toString().toCaseFolded(), bn.toString().toCaseFolded())
                         : 0;
        if (c)
            return ascending ? c < 0 : c > 0;
        const QDateTime ad = a->exposureDate(), bd = b->exposureDate();
        if (ad.isValid() != bd.isValid())
            return ad.isValid();
        if (ad != bd)
            return ad > bd;
        if (aNamed != bNamed)
            return !aNamed;
        if (int n = graph::compareCodePoints(an.toString(), bn.toString()))
            return n < 0;
        if (a->versionNumber() != b->versionNumber())
            return a->versionNumber() < b->versionNumber();
        return graph::compareCodePoints(a->uuid(), b->uuid()) < 0;
    });
    return versions;
}

// Keys kept per version across sorts give the plain order however the names change: equal names,
// empty and missing names, accents and case variants, renames to another version's name and back,
// versions gone and new ones made.
TEST_F(VersionSortOrderTest, KeptKeysGiveThePlainOrderAsNamesChange) {
    const QStringList names{"M31", "m31", "M31", "",    "Éta",  "eta",
                            "Eta", "éta", "ärm", "Arm", "zeta", "Zeta"};
    for (int i = 0; i < names.size(); ++i)
        add(names[i], i % 3, i % 2 + 1);
    add(QString(), 1)->setValue(QStringLiteral("name"), QVariant());
    add(QStringLiteral("m31"), 1); // the same name, date and number as another: the UUID decides
    add(QStringLiteral("m31"), 1);
    NameCollationKeys keys;
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    auto check = [&](const char* step) {
        for (bool ascending : {true, false}) {
            auto order = all;
            std::ranges::reverse(order); // the order they come in does not matter
            VersionSortOrder(NameColumn, ascending).sort(order, keys, english);
            EXPECT_EQ(order, referenceByName(all, english, ascending)) << step << " " << ascending;
            EXPECT_EQ(order, [&] {
                auto fresh = all;
                VersionSortOrder(NameColumn, ascending).sort(fresh, english);
                return fresh;
            }()) << step;
        }
    };
    check("first");
    check("again");
    // Swapped names, a name given twice, an empty one, one taken away, the same text made anew.
    all[0]->setName(names[4]);
    all[4]->setName(names[0]);
    all[1]->setName(QStringLiteral("zeta"));
    all[2]->setName(QString());
    all[5]->setValue(QStringLiteral("name"), QVariant());
    all[6]->setName(QString::fromLatin1("Eta"));
    check("renamed");
    all[12]->setName(QStringLiteral("M31"));
    check("named again");
    // Versions gone and others made (perhaps where they were) with other names.
    for (auto it = all.begin() + 7; it != all.begin() + 10; ++it)
        context->deleteObject(*it);
    all.erase(all.begin() + 7, all.begin() + 10);
    context->processPendingChanges();
    for (const char* name : {"arm", "Ärm", "beta"})
        add(QString::fromUtf8(name), 2);
    check("replaced");
}

// Number columns (dates among them) sort by one integer key per version: the same order as the
// versions' keys compared one by one (keyOf/before, which the merge uses), nil, signs, zeros and
// ties included.
TEST_F(VersionSortOrderTest, NumberColumnsOrderAsTheirKeysCompare) {
    const QVariant weights[] = {QVariant(), -2.5, -0.0,       0.0, 0.0,  1e300, -1e300, 3.0,
                                3.0,        0.25, QVariant(), 3.0, -0.0, 7.5,   -2.5};
    int i = 0;
    for (const QVariant& weight : weights) {
        // Pairs share a date, and some a name, so that the tie-breaks decide as well.
        auto version = add(QStringLiteral("v%1").arg(i % 4), i / 2, i % 3);
        version->setValue(QStringLiteral("weight"), weight);
        if (i % 5 == 0)
            version->setExposureDate(QDateTime());
        ++i;
    }
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const int column : {int(WeightColumn), int(ExposureDateColumn)})
        for (const bool ascending : {true, false}) {
            const VersionSortOrder order(column, ascending);
            NameCollationKeys keys;
            auto reference = all;
            std::stable_sort(reference.begin(), reference.end(), [&](const auto& a, const auto& b) {
                return order.before(order.keyOf(a, keys, english), order.keyOf(b, keys, english));
            });
            auto reversed = all;
            std::reverse(reversed.begin(), reversed.end());
            for (auto versions : {all, reversed}) {
                order.sort(versions, english);
                EXPECT_EQ(versions, reference) << column << " " << ascending;
            }
        }
}

// Keys kept beside the versions' stored rows follow every change: a date or a name changed (the
// version's own values then), saved (a new stored row), taken back (the old row again), versions
// gone and new ones. By name and by date, both ways: the order of the keys compared one by one
// (keyOf/before with fresh keys), whatever order the versions come in.
TEST_F(VersionSortOrderTest, KeysKeptByStoredRowFollowChanges) {
    const QStringList names{"M31", "m31", "b", "", "Éta", "eta", "a", "a", "zeta", "Zeta"};
    for (int i = 0; i < names.size(); ++i)
        add(names[i], i % 3, i % 2 + 1); // dates and names tie
    all[3]->setExposureDate(QDateTime());
    add(QString(), 1)->setValue(QStringLiteral("name"), QVariant());
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    auto saveAndRefresh = [&] {
        ASSERT_TRUE(context->save());
        for (const auto& version : all)
            context->refreshObject(version, false);
    };
    NameCollationKeys keys;
    auto check = [&](const char* step, std::size_t expectedStored) {
        for (const int column : {int(NameColumn), int(ExposureDateColumn)})
            for (const bool ascending : {true, false}) {
                const VersionSortOrder order(column, ascending);
                NameCollationKeys fresh;
                auto reference = all;
                std::stable_sort(reference.begin(), reference.end(), [&](const auto& a, const auto& b) {
                    return order.before(order.keyOf(a, fresh, english), order.keyOf(b, fresh, english));
                });
                auto versions = all;
                if (ascending)
                    std::ranges::reverse(versions);
                order.sort(versions, keys, english);
                EXPECT_EQ(namesOf(versions), namesOf(reference)) << step << " " << column << " " << ascending;
                EXPECT_TRUE(versions == reference) << step << " " << column << " " << ascending;
            }
        // The versions read from stored rows are the ones the kept keys are for.
        EXPECT_EQ(std::ranges::count_if(all, [](const auto& v) { return v->storedRow() != nullptr; }),
                  qsizetype(expectedStored))
            << step;
    };
    check("new", 0);
    saveAndRefresh();
    check("stored", all.size());
    check("again", all.size());
    all[0]->setExposureDate(at(7));
    all[1]->setName(QStringLiteral("aaa"));
    all[2]->setExposureDate(QDateTime());
    all[4]->setExposureDate(at(-1));
    check("changed", all.size() - 4);
    saveAndRefresh();
    check("saved", all.size());
    all[5]->setName(QStringLiteral("zzz"));
    all[6]->setExposureDate(at(9));
    check("changed again", all.size() - 2);
    context->refreshObject(all[5], false);
    context->refreshObject(all[6], false);
    check("taken back", all.size());
    context->deleteObject(all[7]);
    all.erase(all.begin() + 7);
    add(QStringLiteral("Eta"), 2);
    add(QStringLiteral("new"), 0)->setExposureDate(QDateTime());
    saveAndRefresh();
    check("replaced", all.size());
}

TEST_F(VersionSortOrderTest, MissingValuesComeFirstGoingUp) {
    add(QStringLiteral("m31"), 0)->setObjectName(QStringLiteral("M31"));
    add(QStringLiteral("none"), 0);
    add(QStringLiteral("m1"), 0)->setObjectName(QStringLiteral("M1"));
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(36, true))), (QStringList{"none", "m1", "m31"}));
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(36, false))), (QStringList{"m31", "m1", "none"}));
}

TEST_F(VersionSortOrderTest, KeyPathColumnsReadThroughRelationships) {
    auto b = build();
    auto zeta = b.album(QStringLiteral("Zeta"));
    auto alpha = b.album(QStringLiteral("alpha"));
    auto inZeta = add(QStringLiteral("inZeta"), 0);
    inZeta->setStack(zeta->implicitStack());
    auto inAlpha = add(QStringLiteral("inAlpha"), 0);
    inAlpha->setStack(alpha->implicitStack());
    // Album names compare by code point: "Zeta" before "alpha".
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(AlbumColumn, true))), (QStringList{"inZeta", "inAlpha"}));

    auto early = b.make<MOMasterFile>();
    early->setCreatedDate(at(-10));
    auto late = b.make<MOMasterFile>();
    late->setCreatedDate(at(10));
    inZeta->master()->setFile(late);
    inAlpha->master()->setFile(early);
    EXPECT_EQ(namesOf(sorted(VersionSortOrder(CreatedDateColumn, true))), (QStringList{"inAlpha", "inZeta"}));

    // Not sortable, or outside the table: by ISO speed.
    inZeta->setIsoSpeed(100);
    inAlpha->setIsoSpeed(800);
    for (int type : {1, 9, 31, 37, -1})
        EXPECT_EQ(namesOf(sorted(VersionSortOrder(type, true))), (QStringList{"inZeta", "inAlpha"})) << type;
}

TEST_F(VersionSortOrderTest, HandsTheWindowKeyPathsAndTieBreaks) {
    const auto descriptors = VersionSortOrder(SourceFolderColumn, true).sortDescriptors();
    ASSERT_EQ(descriptors.size(), 4u);
    EXPECT_EQ(descriptors[0].key, QStringLiteral("master.sourceFolder.path"));
    EXPECT_TRUE(descriptors[0].ascending);
    EXPECT_EQ(descriptors[1].key, QStringLiteral("exposureDate"));
    EXPECT_FALSE(descriptors[1].ascending);
    EXPECT_EQ(descriptors[2].key, QStringLiteral("name"));
    EXPECT_EQ(descriptors[3].key, QStringLiteral("versionNumber"));
}

} // namespace
} // namespace nl::browser::test
