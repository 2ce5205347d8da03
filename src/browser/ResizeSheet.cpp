/*
 * Keeps one factory for the whole process in a function-local static: installing replaces it, the
 * getter returns a reference to that same object, empty until the first install.
 */
#include "browser/ResizeSheet.h"

namespace nl::browser {

namespace {

ResizeSheetFactory& installed() {
    static ResizeSheetFactory factory;
    return factory;
}

} // namespace

void installResizeSheetFactory(ResizeSheetFactory factory) {
    installed() = std::move(factory);
}

const ResizeSheetFactory& resizeSheetFactory() {
    return installed();
}

} // namespace nl::browser
