// Toolbar validation as one table over a fake window state.

#include "app/ToolbarItems.h"

#include <gtest/gtest.h>

namespace nl::app {
namespace {

using S = ToolbarWindowState;
using I = ToolbarItem;

// Each call starts from a fresh default state, so a row names just the fields its case depends on;
// a changed default in ToolbarWindowState therefore shifts the meaning of the rows that leave that
// field out.
S with(std::function<void(S&)> change) {
    S s;
    change(s);
    return s;
}

TEST(ToolbarItems, ValidationTable) {
    // The base of the canvas rows: a version is on show and there is input for the stf item. A row
    // copies it whole and then changes a field or two, so an unexpected result points at those
    // fields.
    const S canvasShowing = with([](S& s) {
        s.persona = Persona::Canvas;
        s.hasCanvas = true;
        s.canvasShowsVersion = true;
        s.stfHasInput = true;
    });
    struct Case {
        const char* what;
        I item;
        S state;
        // Compared in every row, even when empty: std::nullopt expects the validation to give no
        // verdict, which is different from false.
        std::optional<bool> enabled;
        // An empty entry is not compared, so a row with {} says nothing about its segments.
        std::array<std::optional<bool>, 3> segments = {};
        // Left at std::nullopt the label goes unchecked, while QString() is a value and demands an
        // empty label.
        std::optional<QString> label = std::nullopt;
        std::optional<bool> on = std::nullopt;
    };
    const Case cases[] = {
        {"import in the library", I::Import, S{}, true},
        {"import, locked", I::Import, with([](S& s) { s.locked = true; }), false},
        {"import, canvas persona", I::Import, with([](S& s) { s.persona = Persona::Canvas; }), true},
        {"import, image search", I::Import, with([](S& s) { s.persona = Persona::ImageSearch; }), true},
        {"import, canvas persona, locked", I::Import, with([](S& s) {
             // The canvas persona alone leaves import enabled, as an earlier row shows, so the
             // lock must be what disables it here.
             s.persona = Persona::Canvas;
             s.locked = true;
         }),
         false},
        {"folder, canvas persona", I::Folder, with([](S& s) { s.persona = Persona::Canvas; }), false},
        {"export without selection", I::Export, S{}, false},
        {"export with selection", I::Export, with([](S& s) { s.hasSelection = true; }), true},
        {"export in image search", I::Export, with([](S& s) {
             // The selection is there so that the persona is the sole reason for the refusal.
             s.persona = Persona::ImageSearch;
             s.hasSelection = true;
         }),
         false},
        {"persona, nothing selected", I::Persona, S{}, true, {false, true, true}},
        {"persona, canvas window open",
         I::Persona,
         with([](S& s) {
             // A selection alone would enable the first segment, as the next row shows; the open
             // canvas window has to override it.
             s.hasSelection = true;
             s.canvasWindowOpen = true;
         }),
         true,
         {false, true, true}},
        {"persona, selection",
         I::Persona,
         with([](S& s) { s.hasSelection = true; }),
         true,
         {true, true, true}},
        {"view outside the library",
         I::View,
         with([](S& s) { s.persona = Persona::ImageSearch; }),
         false,
         {true, true, true}},
        {"view, canvas window open",
         I::View,
         with([](S& s) { s.canvasWindowOpen = true; }),
         true,
         {true, true, false}},
        {"zoom 0.125",
         I::Zoom,
         with([&](S& s) {
             // The copy must come first, because it replaces the whole state and would wipe out a
             // magnification set before it.
             s = canvasShowing;
             // 0.125 is 12.5 percent and the label expects 13, so halves round up; cutting off the
             // fraction would give 12.
             s.magnification = 0.125f;
         }),
         true,
         {true, true, true},
         QStringLiteral("13%")},
        {"zoom 20",
         I::Zoom,
         with([&](S& s) {
             s = canvasShowing;
             // At 20 the last segment goes off while the first stays on; the 0.01 row is the
             // mirror image at the small end.
             s.magnification = 20.0f;
         }),
         true,
         {true, true, false},
         QStringLiteral("2000%")},
        {"zoom 0.01",
         I::Zoom,
         with([&](S& s) {
             s = canvasShowing;
             s.magnification = 0.01f;
         }),
         true,
         {false, true, true},
         QStringLiteral("1%")},
        {"zoom, no version",
         I::Zoom,
         with([](S& s) {
             // With a canvas but no version the item is disabled and its label emptied; without a
             // canvas, two rows on, it gets no verdict at all.
             s.hasCanvas = true;
             s.persona = Persona::Canvas;
         }),
         false,
         {},
         QString()},
        {"zoom, canvas hidden in the library",
         I::Zoom,
         with([&](S& s) {
             s = canvasShowing;
             s.persona = Persona::Library;
         }),
         false,
         {},
         QString()},
        {"zoom without a canvas: untouched", I::Zoom, S{}, std::nullopt},
        {"stf", I::STF, canvasShowing, true},
        {"stf without input", I::STF, with([&](S& s) {
             s = canvasShowing;
             s.stfHasInput = false;
         }),
         false},
        {"stf detached", I::STF, with([&](S& s) {
             s = canvasShowing;
             s.detachedSTF = true;
         }),
         false},
        {"overlay detached", I::Overlay, with([&](S& s) {
             s = canvasShowing;
             s.detachedOverlay = true;
         }),
         false},
        {"inverse on",
         I::Inverse,
         with([&](S& s) {
             s = canvasShowing;
             s.inverted = true;
         }),
         true,
         {},
         std::nullopt,
         true},
        {"canvas window open",
         I::CanvasWindow,
         with([](S& s) {
             s.hasCanvas = true;
             s.canvasWindowOpen = true;
         }),
         true,
         {},
         std::nullopt,
         true},
        {"navigate, middle of the selection",
         I::Navigate,
         with([&](S& s) {
             s = canvasShowing;
             // canFocusBack governs the first segment and canFocusForward the second. The third is
             // on when either holds, and with neither, as in the one version row, all three are
             // off.
             s.canFocusBack = s.canFocusForward = true;
         }),
         true,
         {true, true, true}},
        {"navigate, first of the selection",
         I::Navigate,
         with([&](S& s) {
             s = canvasShowing;
             s.canFocusForward = true;
         }),
         true,
         {false, true, true}},
        {"navigate, last of the selection",
         I::Navigate,
         with([&](S& s) {
             s = canvasShowing;
             s.canFocusBack = true;
         }),
         true,
         {true, false, true}},
        {"navigate, one version", I::Navigate, canvasShowing, true, {false, false, false}},
        {"navigate, canvas hidden in the library",
         I::Navigate,
         with([&](S& s) {
             s = canvasShowing;
             s.persona = Persona::Library;
             // The hidden canvas disables the item as a whole, yet its segments still follow the
             // focus flags.
             s.canFocusForward = true;
         }),
         false,
         {false, true, true}},
        {"navigate, canvas shown in the library",
         I::Navigate,
         with([&](S& s) {
             s = canvasShowing;
             s.persona = Persona::Library;
             // The one difference from the row above, and enough to enable the item in the
             // library.
             s.hiddenCanvas = false;
             s.canFocusForward = true;
         }),
         true,
         {false, true, true}},
        {"navigate, nothing shown", I::Navigate, with([](S& s) {
             s.hasCanvas = true;
             s.persona = Persona::Canvas;
         }),
         false},
        {"navigate without a canvas: untouched", I::Navigate, S{}, std::nullopt},
        {"stop while loading", I::StopTasks, with([](S& s) { s.documentLoading = true; }), true},
        {"stop, idle", I::StopTasks, S{}, false},
        {"activity detached", I::Activity, with([](S& s) { s.detachedActivity = true; }), false},
        {"search in image search", I::Search, with([](S& s) { s.persona = Persona::ImageSearch; }), false},
    };
    // The checks do not stop the loop, so one run reports each failing row by its title.
    for (const Case& c : cases) {
        const ToolbarValidation v = validateToolbarItem(c.item, c.state);
        EXPECT_EQ(v.enabled, c.enabled) << c.what;
        for (int i = 0; i < 3; ++i)
            if (c.segments[size_t(i)]) {
                EXPECT_EQ(v.segmentEnabled[size_t(i)], c.segments[size_t(i)]) << c.what << " segment " << i;
            }
        if (c.label) {
            EXPECT_EQ(v.label, c.label) << c.what;
        }
        if (c.on) {
            EXPECT_EQ(v.on, c.on) << c.what;
        }
    }
    // The navigate item's last segment pauses while the canvas blinks; in image search, without a
    // version, or without a canvas its segments keep their last state.
    const S blinking = with([&](S& s) {
        s = canvasShowing;
        s.canFocusBack = s.canFocusForward = s.animating = true;
    });
    EXPECT_EQ(validateToolbarItem(I::Navigate, blinking).showsPause, true);
    EXPECT_EQ(validateToolbarItem(I::Navigate, canvasShowing).showsPause, false);
    const S searching = with([&](S& s) {
        // Both focus flags and the animation stay set in this state and the next, so segments left
        // unset cannot be put down to having nowhere to go.
        s = blinking;
        s.persona = Persona::ImageSearch;
    });
    const S nothingShown = with([&](S& s) {
        s = blinking;
        s.canvasShowsVersion = false;
    });
    for (const S& untouched : {searching, nothingShown, S{}}) {
        const ToolbarValidation v = validateToolbarItem(I::Navigate, untouched);
        // Accepts false as well as no verdict: a canvas without a version gives false, no canvas
        // gives std::nullopt.
        EXPECT_NE(v.enabled, true);
        // Three empty optionals, not three times false, which would switch the segments off
        // instead of leaving them alone.
        EXPECT_EQ(v.segmentEnabled, (std::array<std::optional<bool>, 3>{}));
        EXPECT_EQ(v.showsPause, std::nullopt);
    }

    // The loading document enables the stop item but does not turn the activity item to progress.
    const S loading = with([](S& s) { s.documentLoading = true; });
    EXPECT_EQ(validateToolbarItem(I::Activity, loading).showsProgress, false);
    EXPECT_EQ(validateToolbarItem(I::Activity, with([](S& s) { s.serviceBusy = true; })).showsProgress, true);

    // Zero goes with an empty name here, so this pair does not tell which of the two arguments
    // selects the plain text.
    EXPECT_EQ(searchPlaceholder(0, QString()), QStringLiteral("Search"));
    EXPECT_EQ(searchPlaceholder(2, QStringLiteral("Name")), QStringLiteral("Search by Name"));
}

} // namespace
} // namespace nl::app
