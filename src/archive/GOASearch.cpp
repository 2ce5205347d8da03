#include "archive/GOASearch.h"

#include "foundation/text/DateExtensions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace nl::archive {

namespace {

std::optional<double> number(const QJsonValue& value) {
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

std::optional<QString> text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    return std::nullopt;
}

std::optional<QDateTime> date(const QJsonValue& value) {
    if (!value.isString())
        return std::nullopt;
    return astronomy::dateFromStringValue(value.toString());
}

class GOAReader final : public ReplyReader {
public:
    Expected<std::vector<ArchiveRow>> read(const QByteArray& body, const SearchArea&) const override {
        return GOAJSONParser::rowsFromData(body, ArchiveEndpoints::base(ArchiveService::GOA));
    }
};

} // namespace

Expected<std::vector<ArchiveRow>> GOAJSONParser::rowsFromData(const QByteArray& data,
                                                              const std::optional<QUrl>& base) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(Error::cocoa(3840, QStringLiteral("The archive's answer is not JSON (%1 at offset %2).")
                                           .arg(error.errorString())
                                           .arg(error.offset)));
    std::vector<ArchiveRow> rows;
    if (!document.isArray())
        return rows;
    const QJsonArray objects = document.array();
    if (objects.size() > ArchiveEndpoints::maximumRows())
        return fail(Error::url(
            -1103,
            QStringLiteral("The answer holds more than %1 rows.").arg(ArchiveEndpoints::maximumRows())));
    const FileFolder files(base, QStringLiteral("/file")), previews(base, QStringLiteral("/preview"));
    for (const QJsonValue& element : objects) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        ArchiveRow row;
        row.exposureDuration = number(object.value(u"exposure_time"));
        row.telescopeName = text(object.value(u"telescope"));
        row.exposureDate = date(object.value(u"ut_datetime"));
        row.dataId = text(object.value(u"data_label"));
        row.rightAscension = number(object.value(u"ra"));
        row.declination = number(object.value(u"dec"));
        row.cameraName = text(object.value(u"instrument"));
        row.airmass = number(object.value(u"airmass"));
        row.altitude = number(object.value(u"elevation"));
        row.azimuth = number(object.value(u"azimuth"));
        row.objectName = text(object.value(u"object"));
        row.filterName = text(object.value(u"filter_name"));
        if (const auto name = text(object.value(u"name")); name && !name->isEmpty()) {
            row.url = files.address({*name});
            row.previewURL = previews.address({*name});
        }
        row.releaseDate = date(object.value(u"release"));
        if (!row.isEmpty())
            rows.push_back(std::move(row));
    }
    return rows;
}

GOASearch::GOASearch()
    : ArchiveSource({.service = ArchiveService::GOA,
                     .imageSearchType = GOASearchType,
                     .pathAndQuery = QStringLiteral(
                         "/jsonsummary/canonical/imaging/science/ra={ra_deg}/dec={dec_deg}/sr={r_min}")},
                    std::make_shared<GOAReader>()) {}

} // namespace nl::archive
