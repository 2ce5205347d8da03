#include "archive/VOTable.h"

#include "platform/DeveloperLog.h"
#include "platform/XMLText.h"

#include <type_traits>
#include <variant>

#include <QFile>
#include <QXmlStreamReader>

namespace nl::archive {

namespace {

// One open element while reading: its name as written and the object it becomes.
using Object = std::variant<VOTable*, VOTableDescription, VOTableDefinitions, VOTableCoosys, VOTableInfo,
                            VOTableResource, VOTableTable, VOTableField, VOTableParam, VOTableLink,
                            VOTableGroup, VOTableData, VOTableTableData, VOTableDataRow, VOTableDataCell,
                            VOTableValues, VOTableOption>;

struct Open {
    QString name;
    Object object;
    bool encoded = false; // a TD whose text is not its value (base64, gzip)
};

// The element names read, each one shared text (no copy per element).
template <typename T>
Object make(VOTable*) {
    return T{};
}

Object makeDocument(VOTable* document) {
    return document;
}

const std::pair<QString, Object (*)(VOTable*)>* findElement(QStringView name) {
    // Exact, case-sensitive names: a prefixed name ("vot:TABLE") is some other element.
    static const std::pair<QString, Object (*)(VOTable*)> known[] = {
        {QStringLiteral("TD"), &make<VOTableDataCell>},
        {QStringLiteral("TR"), &make<VOTableDataRow>},
        {QStringLiteral("FIELD"), &make<VOTableField>},
        {QStringLiteral("INFO"), &make<VOTableInfo>},
        {QStringLiteral("PARAM"), &make<VOTableParam>},
        {QStringLiteral("TABLE"), &make<VOTableTable>},
        {QStringLiteral("DATA"), &make<VOTableData>},
        {QStringLiteral("TABLEDATA"), &make<VOTableTableData>},
        {QStringLiteral("RESOURCE"), &make<VOTableResource>},
        {QStringLiteral("DESCRIPTION"), &make<VOTableDescription>},
        {QStringLiteral("DEFINITIONS"), &make<VOTableDefinitions>},
        {QStringLiteral("COOSYS"), &make<VOTableCoosys>},
        {QStringLiteral("LINK"), &make<VOTableLink>},
        {QStringLiteral("GROUP"), &make<VOTableGroup>},
        {QStringLiteral("VALUES"), &make<VOTableValues>},
        {QStringLiteral("OPTION"), &make<VOTableOption>},
        {QStringLiteral("VOTABLE"), &makeDocument},
    };
    for (const auto& entry : known)
        if (name == entry.first)
            return &entry;
    return nullptr;
}

// The fixed attribute table of each element: the attribute's name in lower case and its member.
// Names from the reply are only ever compared with these.
template <typename T>
struct AttributeTable;

#define NL_ATTRIBUTES(Type, ...)                                                                             \
    template <>                                                                                              \
    struct AttributeTable<Type> {                                                                            \
        static constexpr std::pair<std::u16string_view, QString Type::*> entries[] = {__VA_ARGS__};          \
    };

NL_ATTRIBUTES(VOTableDescription, {u"name", &VOTableDescription::nameAttribute})
NL_ATTRIBUTES(VOTableCoosys, {u"id", &VOTableCoosys::idAttribute},
              {u"system", &VOTableCoosys::systemAttribute}, {u"equinox", &VOTableCoosys::equinoxAttribute},
              {u"epoch", &VOTableCoosys::epochAttribute})
NL_ATTRIBUTES(VOTableInfo, {u"name", &VOTableInfo::nameAttribute}, {u"value", &VOTableInfo::valueAttribute})
NL_ATTRIBUTES(VOTableResource, {u"id", &VOTableResource::idAttribute},
              {u"name", &VOTableResource::nameAttribute}, {u"type", &VOTableResource::typeAttribute})
NL_ATTRIBUTES(VOTableTable, {u"id", &VOTableTable::idAttribute}, {u"name", &VOTableTable::nameAttribute},
              {u"ref", &VOTableTable::refAttribute})
NL_ATTRIBUTES(VOTableField, {u"id", &VOTableField::idAttribute}, {u"unit", &VOTableField::unitAttribute},
              {u"datatype", &VOTableField::datatypeAttribute},
              {u"precision", &VOTableField::precisionAttribute}, {u"width", &VOTableField::widthAttribute},
              {u"ref", &VOTableField::refAttribute}, {u"name", &VOTableField::nameAttribute},
              {u"ucd", &VOTableField::ucdAttribute}, {u"arraysize", &VOTableField::arraysizeAttribute},
              {u"type", &VOTableField::typeAttribute})
NL_ATTRIBUTES(VOTableParam, {u"id", &VOTableParam::idAttribute}, {u"name", &VOTableParam::nameAttribute},
              {u"datatype", &VOTableParam::datatypeAttribute}, {u"value", &VOTableParam::valueAttribute},
              {u"unit", &VOTableParam::unitAttribute}, {u"arraysize", &VOTableParam::arraysizeAttribute},
              {u"nrows", &VOTableParam::nrowsAttribute})
NL_ATTRIBUTES(VOTableLink, {u"id", &VOTableLink::idAttribute}, {u"value", &VOTableLink::valueAttribute},
              {u"href", &VOTableLink::hrefAttribute})
NL_ATTRIBUTES(VOTableDataCell, {u"value", &VOTableDataCell::valueAttribute},
              {u"ref", &VOTableDataCell::refAttribute})
NL_ATTRIBUTES(VOTableOption, {u"value", &VOTableOption::valueAttribute})
NL_ATTRIBUTES(VOTable, {u"version", &VOTable::versionAttribute})

#undef NL_ATTRIBUTES

template <typename T>
concept HasAttributes = requires {
    AttributeTable<T>::entries;
};

template <typename T>
void setAttributes(T& object, const QXmlStreamAttributes& attributes) {
    if constexpr (HasAttributes<T>) {
        for (const QXmlStreamAttribute& attribute : attributes) {
            const QStringView name = attribute.qualifiedName();
            for (const auto& [known, member] : AttributeTable<T>::entries)
                if (name.compare(QStringView(known.data(), qsizetype(known.size())), Qt::CaseInsensitive) ==
                    0) {
                    object.*member = attribute.value().toString();
                    break;
                }
        }
    }
}

template <typename T>
concept HasText = requires(T t) {
    t.text = QString();
};

// Where a finished child goes: the parent's array for that child, when the parent has one.
#define NL_CHILD(Parent, Child, array)                                                                       \
    void attach(Parent& parent, Child&& child) {                                                             \
        parent.array.push_back(std::move(child));                                                            \
    }

NL_CHILD(VOTable, VOTableDescription, descriptionArray)
NL_CHILD(VOTable, VOTableDefinitions, definitionsArray)
NL_CHILD(VOTable, VOTableCoosys, coosysArray)
NL_CHILD(VOTable, VOTableInfo, infoArray)
NL_CHILD(VOTable, VOTableParam, paramArray)
NL_CHILD(VOTable, VOTableGroup, groupArray)
NL_CHILD(VOTable, VOTableResource, resourceArray)
NL_CHILD(VOTableDescription, VOTableInfo, infoArray)
NL_CHILD(VOTableDescription, VOTableParam, paramArray)
NL_CHILD(VOTableDescription, VOTableTable, tableArray)
NL_CHILD(VOTableDescription, VOTableResource, resourceArray)
NL_CHILD(VOTableDefinitions, VOTableCoosys, coosysArray)
NL_CHILD(VOTableDefinitions, VOTableGroup, groupArray)
NL_CHILD(VOTableDefinitions, VOTableParam, paramArray)
NL_CHILD(VOTableDefinitions, VOTableInfo, infoArray)
NL_CHILD(VOTableResource, VOTableDescription, descriptionArray)
NL_CHILD(VOTableResource, VOTableCoosys, coosysArray)
NL_CHILD(VOTableResource, VOTableInfo, infoArray)
NL_CHILD(VOTableResource, VOTableParam, paramArray)
NL_CHILD(VOTableResource, VOTableLink, linkArray)
NL_CHILD(VOTableResource, VOTableTable, tableArray)
NL_CHILD(VOTableResource, VOTableResource, resourceArray)
NL_CHILD(VOTableTable, VOTableDescription, descriptionArray)
NL_CHILD(VOTableTable, VOTableGroup, groupArray)
NL_CHILD(VOTableTable, VOTableLink, linkArray)
NL_CHILD(VOTableTable, VOTableField, fieldArray)
NL_CHILD(VOTableTable, VOTableData, dataArray)
NL_CHILD(VOTableField, VOTableDescription, descriptionArray)
NL_CHILD(VOTableField, VOTableLink, linkArray)
NL_CHILD(VOTableParam, VOTableDescription, descriptionArray)
NL_CHILD(VOTableParam, VOTableValues, valuesArray)
NL_CHILD(VOTableParam, VOTableLink, linkArray)
NL_CHILD(VOTableGroup, VOTableParam, paramArray)
NL_CHILD(VOTableGroup, VOTableField, fieldArray)
NL_CHILD(VOTableData, VOTableTableData, tabledataArray)
NL_CHILD(VOTableTableData, VOTableDataRow, trArray)
NL_CHILD(VOTableDataRow, VOTableDataCell, tdArray)
NL_CHILD(VOTableValues, VOTableOption, optionArray)

#undef NL_CHILD

// Any other pairing: the child is read and dropped.
template <typename P, typename C>
void attach(P&, C&&) {}

template <typename T>
T& target(T& object) {
    return object;
}
VOTable& target(VOTable* document) {
    return *document;
}

const char* className(const Object& object) {
    static constexpr const char* names[] = {
        "VOTable",         "VOTableDescription", "VOTableDefinitions", "VOTableCoosys",  "VOTableInfo",
        "VOTableResource", "VOTableTable",       "VOTableField",       "VOTableParam",   "VOTableLink",
        "VOTableGroup",    "VOTableData",        "VOTableTableData",   "VOTableDataRow", "VOTableDataCell",
        "VOTableValues",   "VOTableOption"};
    return names[object.index()];
}

// Texts from the reply are cut before they reach the developer log.
QString logged(const QString& text) {
    constexpr qsizetype longest = 80;
    return text.size() > longest ? text.left(longest) + u'…' : text;
}

// A TD's encoding other than none: its text is not the cell's value.
bool isEncodedCell(const QXmlStreamAttributes& attributes) {
    for (const QXmlStreamAttribute& attribute : attributes)
        if (attribute.qualifiedName().compare(u"encoding", Qt::CaseInsensitive) == 0) {
            const QStringView value = attribute.value().trimmed();
            return !value.isEmpty() && value.compare(u"none", Qt::CaseInsensitive) != 0;
        }
    return false;
}

class Reader {
public:
    Reader(VOTable& document, VOTable::Options options) : m_document(document), m_options(options) {}

    Expected<void> read(const QByteArray& data) {
        const std::optional<QString> text = xml_text::decoded(data);
        if (!text)
            return fail(Error(VOTable::xmlParserDomain, long(QXmlStreamReader::NotWellFormedError),
                              QStringLiteral("The reply is not well-formed XML: its text is not in the "
                                             "encoding it declares.")));
        // No entity resolver: references to external entities stay unresolved, and no DTD is
        // ever fetched. Internal entities would be expanded without bound (one long entity
        // referenced again and again), so a document type with declarations of its own is
        // refused before anything is read; archives never send one.
        const auto refused = [] {
            return fail(
                Error::cocoa(Error::fileReadCorruptFile,
                             QStringLiteral("The reply declares entities of its own, which are not read.")));
        };
        if (xml_text::declaresInternalSubset(*text))
            return refused();
        QXmlStreamReader xml(*text);
        xml.setNamespaceProcessing(false);
        bool sawRoot = false;
        while (!xml.atEnd()) {
            switch (xml.readNext()) {
            case QXmlStreamReader::DTD:
                if (!xml.entityDeclarations().isEmpty()) // none can be without a subset
                    return refused();
                break;
            case QXmlStreamReader::StartElement:
                if (!sawRoot) {
                    sawRoot = true;
                    if (xml.qualifiedName() != u"VOTABLE")
                        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                                 QStringLiteral("The reply is not a VOTable document.")));
                }
                if (auto failed = start(xml); !failed)
                    return failed;
                break;
            case QXmlStreamReader::EndElement:
                end(xml.qualifiedName());
                break;
            case QXmlStreamReader::Characters:
                if (!xml.isCDATA())
                    m_pending.append(xml.text());
                break;
            default:
                break;
            }
        }
        if (xml.hasError()) {
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && !sawRoot &&
                data.trimmed().isEmpty())
                return fail(Error::cocoa(VOTable::noDataCode, QStringLiteral("The reply is empty.")));
            return fail(Error(VOTable::xmlParserDomain, long(xml.error()),
                              QStringLiteral("The reply is not well-formed XML (line %1, column %2): %3")
                                  .arg(xml.lineNumber())
                                  .arg(xml.columnNumber())
                                  .arg(xml.errorString())));
        }
        if (!sawRoot)
            return fail(Error::cocoa(VOTable::noDataCode, QStringLiteral("The reply is empty.")));
        return {};
    }

private:
    Expected<void> start(QXmlStreamReader& xml) {
        const QStringView name = xml.qualifiedName();
        const auto* element = findElement(name);
        if (!element) {
            devlog::error(
                QStringLiteral("VOTable does not support '%1' element").arg(logged(name.toString())));
            return {};
        }
        // The tree's elements hold their children, so its depth is the depth of the calls that
        // destroy (and copy) it: a limit far above any table's keeps that bounded.
        if (qsizetype(m_stack.size()) >= VOTable::maximumDepth)
            return fail(Error::cocoa(Error::fileReadCorruptFile,
                                     QStringLiteral("The reply nests elements deeper than %1 levels.")
                                         .arg(VOTable::maximumDepth)));
        Object object = element->second(&m_document);
        if (std::holds_alternative<VOTableDataRow>(object) && ++m_rows > m_options.maximumRows)
            return fail(Error::url(
                -1103, QStringLiteral("The reply holds more than %1 rows.").arg(m_options.maximumRows)));
        bool encoded = false;
        if (const QXmlStreamAttributes attributes = xml.attributes(); !attributes.isEmpty()) {
            std::visit([&](auto& o) { setAttributes(target(o), attributes); }, object);
            encoded = std::holds_alternative<VOTableDataCell>(object) && isEncodedCell(attributes);
        }
        m_stack.push_back({element->first, std::move(object), encoded});
        return {};
    }

    void end(QStringView name) {
        if (m_stack.empty() || m_stack.back().name != name)
            return;
        Open& top = m_stack.back();
        const QString text = QStringView(m_pending).trimmed().toString();
        m_pending.resize(0); // keeps its room for the next element
        if (top.encoded) {
            // The encoded bytes are the value in the binary serialization of the field's type; the
            // text is none of the cell's values, so the cell is left without one.
            if (!text.isEmpty())
                devlog::error(QStringLiteral("VOTable does not read encoded cell '%1'").arg(logged(text)));
        } else if (!text.isEmpty()) {
            std::visit(
                [&](auto& o) {
                    using T = std::remove_cvref_t<decltype(target(o))>;
                    if constexpr (HasText<T>)
                        target(o).text = text;
                    else
                        devlog::error(QStringLiteral("%1 does not support text property '%2'")
                                          .arg(QLatin1StringView(className(top.object)), logged(text)));
                },
                top.object);
        }
        Object child = std::move(top.object);
        m_stack.pop_back();
        if (m_stack.empty())
            return;
        std::visit([](auto& parent, auto& c) { attach(target(parent), std::move(target(c))); },
                   m_stack.back().object, child);
    }

    VOTable& m_document;
    VOTable::Options m_options;
    std::vector<Open> m_stack;
    QString m_pending;
    qsizetype m_rows = 0;
};

} // namespace

Expected<VOTable> VOTable::read(const QByteArray& data, Options options) {
    if (data.isEmpty())
        return fail(Error::cocoa(noDataCode, QStringLiteral("The reply is empty.")));
    VOTable document;
    Reader reader(document, options);
    if (auto read = reader.read(data); !read)
        return fail(read.error());
    return document;
}

Expected<VOTable> VOTable::readFile(const QString& path, Options options) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(Error::cocoa(Error::fileReadNoSuchFile, QStringLiteral("The file could not be opened.")));
    return read(file.readAll(), options);
}

void VOTable::enumerateInfo(const std::function<bool(const VOTableInfo&)>& visit) const {
    auto all = [&](const std::vector<VOTableInfo>& infos) {
        for (const VOTableInfo& info : infos)
            if (!visit(info))
                return false;
        return true;
    };
    if (!all(infoArray))
        return;
    for (const auto& d : descriptionArray)
        if (!all(d.infoArray))
            return;
    for (const auto& d : definitionsArray)
        if (!all(d.infoArray))
            return;
    for (const auto& r : resourceArray)
        if (!all(r.infoArray))
            return;
}

void VOTable::enumerateParams(const std::function<bool(const VOTableParam&)>& visit) const {
    auto all = [&](const std::vector<VOTableParam>& params) {
        for (const VOTableParam& param : params)
            if (!visit(param))
                return false;
        return true;
    };
    if (!all(paramArray))
        return;
    for (const auto& d : descriptionArray)
        if (!all(d.paramArray))
            return;
    for (const auto& d : definitionsArray)
        if (!all(d.paramArray))
            return;
    for (const auto& r : resourceArray)
        if (!all(r.paramArray))
            return;
    for (const auto& g : groupArray)
        if (!all(g.paramArray))
            return;
    for (const auto& d : definitionsArray)
        for (const auto& g : d.groupArray)
            if (!all(g.paramArray))
                return;
}

void VOTable::enumerateDataCells(const CellVisitor& visit) const {
    for (const VOTableResource& resource : resourceArray)
        for (const VOTableTable& table : resource.tableArray)
            for (const VOTableData& data : table.dataArray)
                for (const VOTableTableData& tabledata : data.tabledataArray)
                    for (const VOTableDataRow& row : tabledata.trArray) {
                        const bool matched =
                            !table.fieldArray.empty() && table.fieldArray.size() == row.tdArray.size();
                        for (std::size_t i = 0; i < row.tdArray.size(); ++i)
                            if (!visit(matched ? &table.fieldArray[i] : nullptr, row.tdArray[i], row))
                                return;
                    }
}

Expected<void> votableStatus(const VOTable& table, bool warningsFail) {
    std::optional<Error> error;
    table.enumerateInfo([&](const VOTableInfo& info) {
        const bool namedError = info.nameAttribute.compare(u"ERROR", Qt::CaseInsensitive) == 0;
        const bool failed = (info.nameAttribute == u"QUERY_STATUS" && info.valueAttribute != u"OK") ||
                            (warningsFail && info.nameAttribute == u"WARNING") || namedError;
        if (!failed)
            return true;
        // An INFO named ERROR may say what went wrong in its value alone.
        QString message = info.text.value_or(QString());
        if (message.isEmpty() && namedError)
            message = info.valueAttribute.trimmed();
        if (message.isEmpty())
            message = QStringLiteral("The archive reported a failed query.");
        error = Error::cocoa(Error::badServerResponse, message);
        return true;
    });
    if (error)
        return fail(*error);
    return {};
}

} // namespace nl::archive
