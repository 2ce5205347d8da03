/*
 * Keeps one note sheet factory and one attachment runner in function-local statics, created on
 * first use. Both are empty until installed, a later install replaces the earlier one, and the
 * getters return references to the live slots.
 */
#include "browser/EditSheets.h"

namespace nl::browser {

namespace {

NoteSheetFactory& notes() {
    static NoteSheetFactory factory;
    return factory;
}

AttachmentSheetRunner& attachments() {
    static AttachmentSheetRunner runner;
    return runner;
}

} // namespace

void installNoteSheetFactory(NoteSheetFactory factory) {
    notes() = std::move(factory);
}

const NoteSheetFactory& noteSheetFactory() {
    return notes();
}

void installAttachmentSheetRunner(AttachmentSheetRunner runner) {
    attachments() = std::move(runner);
}

const AttachmentSheetRunner& attachmentSheetRunner() {
    return attachments();
}

} // namespace nl::browser
