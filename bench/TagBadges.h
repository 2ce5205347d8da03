#pragma once

// Every badge of the version tag tree from one SQL aggregate over the store (the tags at the
// bottom of each tag's subtree that label a shown version, by tag name), read straight from the
// store file: what a tag tree's counts cost without any object of the model.

#include <cstdint>
#include <map>
#include <sqlite3.h>

#include <QFile>
#include <QString>

namespace nl::bench {

// The leaves with a shown version, added up along their ancestors. Tags without such a leaf below
// are left out (their badge is 0).
inline const char* const tagBadgeAggregateSql = R"(
WITH RECURSIVE
shown(leaf) AS (
    SELECT DISTINCT m."target" FROM "nl_join_MOVersion_tags" m
    JOIN "MOVersion" v ON v."pk" = m."source"
    LEFT JOIN "MOStack" s ON s."pk" = COALESCE(v."stack", v."versionStack")
    LEFT JOIN "MOFolder" a ON a."pk" = s."album"
    WHERE v."versionNumber" > 0 AND v."versionState" IN (1, 4) AND COALESCE(a."folderState", 1) IN (1, 4)
      AND NOT EXISTS (SELECT 1 FROM "MOTag" c WHERE c."parent" = m."target")),
up(tag) AS (
    SELECT t."parent" FROM shown JOIN "MOTag" t ON t."pk" = shown.leaf
    UNION ALL
    SELECT t."parent" FROM up JOIN "MOTag" t ON t."pk" = up.tag WHERE t."parent" IS NOT NULL)
SELECT t."name", COUNT(*) FROM up JOIN "MOTag" t ON t."pk" = up.tag GROUP BY up.tag
)";

inline std::map<QString, std::uint64_t> aggregateTagBadges(sqlite3* db) {
    std::map<QString, std::uint64_t> badges;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, tagBadgeAggregateSql, -1, &stmt, nullptr) != SQLITE_OK)
        return badges;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        badges[QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))] =
            static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
    sqlite3_finalize(stmt);
    return badges;
}

// The store file opened read-only beside whoever else has it open; closed with sqlite3_close_v2.
inline sqlite3* openStoreReadOnly(const QString& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    return db;
}

} // namespace nl::bench
