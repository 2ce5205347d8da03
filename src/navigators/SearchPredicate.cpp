#include "navigators/SearchPredicate.h"

#include "catalogs/CatalogObjectIdentifier.h"
#include "platform/DeveloperLog.h"

namespace nl::navigators {

NameNormalizer catalogNameNormalizer() {
    return [](const QString& text) { return CatalogObjectIdentifier::normalizeName(text); };
}

QString trimmedSearchText(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

graph::PredicatePtr searchPredicate(const QString& text, int kind, const NameNormalizer& normalize) {
    const QString t = trimmedSearchText(text);
    if (t.isEmpty())
        return nullptr;
    const QString n = normalize ? normalize(t) : t;
    QString format;
    QVariantList arguments;
    switch (kind) {
    case 1:
        format = QStringLiteral(R"("x.tags" ==[c] %@ OR "x.tags" ==[c] %@)");
        arguments = {t, n};
        break;
    case 2:
        format = QStringLiteral("name contains[cd] %@");
        arguments = {t};
        break;
    case 3:
        format = QStringLiteral("filterName contains[cd] %@");
        arguments = {t};
        break;
    case 4:
        format = QStringLiteral("objectName ==[c] %@ OR objectName ==[c] %@");
        arguments = {t, n};
        break;
    case 5:
        format = QStringLiteral("status contains[cd] %@");
        arguments = {t};
        break;
    default:
        format =
            QStringLiteral(R"(("x.tags" ==[c] %@ OR "x.tags" ==[c] %@) OR (name contains[cd] %@) OR )"
                           R"((filterName contains[cd] %@) OR (objectName ==[c] %@ OR objectName ==[c] %@) )"
                           R"(OR (status contains[cd] %@))");
        arguments = {t, n, t, t, t, n, t};
        break;
    }
    auto parsed = graph::Predicate::parse(format, arguments);
    if (!parsed) {
        // The formats are constant: this is a programming error, never the user's text.
        devlog::error(devlog::Subsystem::Nightloom, "navigators",
                      QStringLiteral("Cannot make the search predicate: %1")
                          .arg(parsed.error().localizedDescription()));
        return nullptr;
    }
    return *parsed;
}

} // namespace nl::navigators
