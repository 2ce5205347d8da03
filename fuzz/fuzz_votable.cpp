// Feeds arbitrary bytes to the VOTable reader, as an archive's reply, and walks what it reads. It
// must read the bytes or refuse them with one of its own errors (no data, not XML, not a VOTable
// or too deeply nested, too many rows); anything else aborts, and so does a crash or a
// sanitizer's report in the reading, the walks or the destruction of the tree.

#include "Fuzzing.h"
#include "archive/VOTable.h"
#include "platform/Error.h"

#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QtGlobal>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nl::archive::VOTable;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    auto table = VOTable::read(bytes, {.maximumRows = 1000});
    if (!table) {
        const nl::Error& error = table.error();
        if (error.domain() != VOTable::xmlParserDomain &&
            !error.is(nl::Error::cocoaDomain, VOTable::noDataCode) &&
            !error.is(nl::Error::cocoaDomain, nl::Error::fileReadCorruptFile) &&
            !error.is(nl::Error::urlDomain, -1103))
            std::abort();
        return 0;
    }
    qsizetype seen = 0;
    table->enumerateInfo([&](const nl::archive::VOTableInfo& info) {
        seen += info.nameAttribute.size();
        return true;
    });
    table->enumerateParams([&](const nl::archive::VOTableParam& param) {
        seen += param.valueAttribute.size();
        return true;
    });
    table->enumerateDataCells([&](const nl::archive::VOTableField*, const nl::archive::VOTableDataCell& cell,
                                  const nl::archive::VOTableDataRow&) {
        if (cell.text && cell.text->isEmpty())
            std::abort(); // a cell without text has none, not an empty one
        seen += cell.text ? cell.text->size() : 0;
        return true;
    });
    (void)nl::archive::votableStatus(*table);
    return seen < 0 ? 1 : 0;
}
