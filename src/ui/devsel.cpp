// The device-selection dialog: the system's devices with a check box each, several at once or
// exactly one (with an optional extra row); a reason callback greys out what cannot be chosen.
#include "ui/devsel.h"

#include <cstdio>
#include <cstring>

#include "report/outside_text.h"
#include "ui/kr_uicontainers.h"
#include "ui/kr_uidisplay.h"
#include "ui/kr_uiwidgets.h"
#include "kr_bytes.h"
#include "kr_ui.h"

namespace {

// Runs a modal dialog that lists up to 21 of a system's devices as check-box rows and returns the
// devices left ticked. devsel_exec zeroes the file-scope state s, lays out title, info text, a
// scrolling list and buttons, asks the reason callback about each device and fills rows through
// add_row, then runs the dialog, whose step callback dsw_step ends it on Accept or Cancel. In
// several-at-once mode each row gets a reason column, and unselectable rows stay unticked and
// disabled. In single mode devices with a reason are left out and ticks act as radio buttons. Rows
// are read back in list order once the dialog has closed.
constexpr int16_t DSW_MARGIN = 10;
constexpr int16_t DSW_TITLE_H = 30;
constexpr int16_t DSW_INFO_H = 26;
constexpr int16_t DSW_BTN_H = 44;
constexpr int16_t DSW_BTN_W = 150;
constexpr int16_t DSW_ROW_H = 44;
// Also sizes rows and half of list_buffer: each row adds at most two children to the list, its
// check box and, in several-at-once mode, its reason label.
constexpr int DSW_ROW_MAX = 21;
constexpr color_t DSW_DIM_COLOR = 0xFF909090;
const char *const DSW_MULTI_INFO = "Select the devices to include. Devices that cannot take part are greyed out.";

// One list row. text and reason_text are the storage the check box and label point at, so they
// must live as long as the row. device is null only for the extra row; selectable is false when
// the reason callback returned text, and only selectable ticked rows are returned.
struct row_st {
    kr_uicheckbox_st box;
    char text[160];
    kr_uilabel_st reason;
    char reason_text[96];
    device_st *device;
    bool selectable;
};

struct devsel_st {
    kr_uidialog_st dialog;
    // Children of the dialog: title, info, list and at most four buttons, seven in all.
    kr_uiobject_st *buffer[8];
    kr_uilabel_st title;
    char title_text[160];
    kr_uilabel_st info;
    char info_text[256];
    kr_uibutton_st all_btn, none_btn, cancel_btn, accept_btn;
    char accept_text[64];
    kr_uiwindow_st list;
    kr_uiobject_st *list_buffer[2 * DSW_ROW_MAX];
    row_st rows[DSW_ROW_MAX];
    // Rows filled so far; add_row takes the next index from it, so callers check it against
    // DSW_ROW_MAX first.
    uint8_t listed_count;
    bool single_mode;
    bool accepted;
    int16_t box_w, reason_w;
};

devsel_st s;

void set_ticked(row_st &r, bool on)
{
    if (r.box.super.state == on) return;
    r.box.super.state = on;
    kr_ui_refresh(&r.box.super.super.super);
}

// Appends the row at index listed_count, 44 px per row: the third row (i = 2) sits at y = 88. A
// non-null reason disables the box and, when the reason column exists, is shown to its right.
void add_row(device_st *device, const char *extra, const char *reason, bool ticked, const kr_uistyle_st *style)
{
    const uint8_t i = s.listed_count++;
    row_st &r = s.rows[i];
    r.device = device;
    r.selectable = reason == nullptr;
    if (device) {
        // A name from the device or its package: shown, never obeyed.
        char name[128] = "Unnamed device"; // what the row has room for
        if (device->devname[0] || device->name[0])
            outside_text_shown(device->devname[0] ? device->devname : device->name, name, sizeof name);
        // For example a device named Pump at node 5 reads "Pump  (node 0x5)".
        std::snprintf(r.text, sizeof r.text, "%s  (node 0x%x)", name, (unsigned)device->nodeid);
    } else {
        kr_copy_text(r.text, sizeof r.text, extra);
    }
    kr_uicheckbox_init(&r.box, ticked, r.text, style);
    kr_uiwindow_addxy(&s.list, &r.box.super.super.super, 0, (int16_t)(DSW_ROW_H * i), s.box_w, DSW_ROW_H);
    if (!r.selectable) kr_ui_set_enabled(&r.box.super.super.super, false);
    // reason_w is 0 in single mode, where rows with a reason are never added, so no reason label
    // is made there.
    if (s.reason_w > 0) {
        kr_copy_text(r.reason_text, sizeof r.reason_text, reason);
        kr_uilabel_init(&r.reason, style->font, ALIGN_CENTER_RIGHT, DSW_DIM_COLOR, r.reason_text);
        kr_uiwindow_addxy(&s.list, &r.reason.super, (int16_t)(s.box_w + 10), (int16_t)(DSW_ROW_H * i), s.reason_w,
                          DSW_ROW_H);
    }
}

// The wheel over the list scrolls it a row a notch.
void list_wheel()
{
    const int16_t notches = kr_ui_get_scroll();
    if (!notches) return;
    int32_t x = 0, y = 0;
    kr_ui_get_touch(&x, &y);
    const kr_uiobject_st &o = s.list.super;
    const int32_t lx = kr_ui_get_xglobal(&o), ly = kr_ui_get_yglobal(&o);
    // Only a touch point inside the list's on-screen box scrolls it, one 44 px row per notch, so
    // the wheel over the buttons does nothing.
    if (x >= lx && x < lx + o.bb.w && y >= ly && y < ly + o.bb.h)
        kr_uiwindow_content_move(&s.list, 0, (int32_t)notches * DSW_ROW_H);
}

// The first ticked row is in sight when the dialog opens: accepting never chooses a row the user did
// not see (with 20 devices the extra row lies below the list's fold).
void show_first_ticked()
{
    // Stops at the first ticked row. Example with a 500 px list: the row at i = 20 ends at 924, so
    // the content moves by 424 and that row's bottom meets the list's bottom; a row above the fold
    // leaves the scroll at zero.
    for (uint8_t i = 0; i < s.listed_count; ++i) {
        if (!s.rows[i].box.super.state) continue;
        const int32_t bottom = (int32_t)DSW_ROW_H * (i + 1);
        if (bottom > s.list.super.bb.h) kr_uiwindow_content_move_to(&s.list, 0, bottom - s.list.super.bb.h);
        return;
    }
}

// Accept is checked before Cancel; only Accept sets accepted, which devsel_exec reads once the
// dialog has closed.
kr_uiobject_ret_e dsw_step(void *, uint16_t)
{
    list_wheel();
    if (s.accept_btn.state == UIBUTTON_CLICKED) {
        s.accepted = true;
        return UIOBJECT_RETURN_KILLED;
    }
    if (s.cancel_btn.state == UIBUTTON_CLICKED) return UIOBJECT_RETURN_KILLED;
    if (!s.single_mode) {
        const bool all = s.all_btn.state == UIBUTTON_CLICKED, none = s.none_btn.state == UIBUTTON_CLICKED;
        // Select all and Select none touch only selectable rows, so greyed rows stay unticked;
        // clicks on single rows are not handled here in this mode.
        if (all || none)
            for (uint8_t i = 0; i < s.listed_count; ++i)
                if (s.rows[i].selectable) set_ticked(s.rows[i], all);
        return UIOBJECT_RETURN_ALIVE;
    }
    for (uint8_t i = 0; i < s.listed_count; ++i) {
        if (!s.rows[i].box.super.clicked) continue;
        // Radio buttons: the clicked row is the only one ticked, also when it was ticked before.
        for (uint8_t j = 0; j < s.listed_count; ++j) set_ticked(s.rows[j], j == i);
        break;
    }
    return UIOBJECT_RETURN_ALIVE;
}

} // namespace

extern "C" {

uint8_t devsel_exec(system_st *system, const char *title, const char *info, const char *accept_text,
                    devsel_reason_t reason_callb, const char *extra_text, device_st **targets, uint8_t max_count,
                    bool single, const kr_uistyle_st *style)
{
    if (!style) style = &kr_uistyles[0];
    // Clears rows, buttons and the accepted flag left by an earlier call.
    std::memset((void *)&s, 0, sizeof s);
    s.single_mode = single;
    kr_uidialog_init(&s.dialog, s.buffer, style);
    kr_uiwindow_set_stepcallback(&s.dialog.super.super, dsw_step, nullptr);
    const int16_t w = s.dialog.super.super.super.bb.w, h = s.dialog.super.super.super.bb.h;

    kr_copy_text(s.title_text, sizeof s.title_text, title);
    kr_uilabel_init(&s.title, &font25, ALIGN_CENTER_LEFT, style->text_color, s.title_text);
    kr_uiwindow_addxy(&s.dialog.super.super, &s.title.super, DSW_MARGIN, DSW_MARGIN, (int16_t)(w - 20), DSW_TITLE_H);
    kr_copy_text(s.info_text, sizeof s.info_text, info);
    kr_uilabel_init(&s.info, style->font, ALIGN_CENTER_LEFT, style->text_color, s.info_text);
    kr_uiwindow_addxy(&s.dialog.super.super, &s.info.super, DSW_MARGIN, 40, (int16_t)(w - 20), DSW_INFO_H);

    kr_uiwindow_init(&s.list, s.list_buffer, style);
    kr_uiwindow_set_transparent(&s.list, true);
    kr_uiwindow_addxy(&s.dialog.super.super, &s.list.super, DSW_MARGIN, 76, (int16_t)(w - 20), (int16_t)(h - 140));
    const int16_t inner = (int16_t)(w - 26);
    // Several-at-once mode splits the inner width: with w = 800, inner is 774, the reason column
    // 258 and the check boxes 506, with a 10 px gap between.
    s.reason_w = single ? 0 : (int16_t)(inner / 3);
    s.box_w = single ? inner : (int16_t)(inner - s.reason_w - 10);

    // The device count is capped at SYSTEM_MAX_DEVICES and the rows at DSW_ROW_MAX, so devices
    // past the 21st row are not listed; a null system gives an empty list.
    const uint8_t count = system ? (system->dev_count < SYSTEM_MAX_DEVICES ? system->dev_count : SYSTEM_MAX_DEVICES)
                                 : 0;
    for (uint8_t i = 0; i < count && s.listed_count < DSW_ROW_MAX; ++i) {
        device_st *d = &system->devs[i];
        const char *reason = reason_callb ? reason_callb(d) : nullptr;
        // In single mode a device that cannot be chosen is left out rather than greyed, so every
        // listed row is selectable.
        if (single && reason) continue;
        // With an extra row (the device the caller stands for) no other device is chosen unasked.
        add_row(d, nullptr, reason, single ? s.listed_count == 0 && !extra_text : reason == nullptr, style);
    }
    // The extra row is appended last and ticked, so it is the default choice; it carries no
    // device, so choosing it returns a null device.
    if (single && extra_text && s.listed_count < DSW_ROW_MAX) add_row(nullptr, extra_text, nullptr, true, style);
    const int32_t rows_h = s.listed_count * DSW_ROW_H;
    // The content is at least as tall as the list, so a short list does not scroll.
    kr_uiwindow_set_contentbb(&s.list, inner, (int16_t)(rows_h > h - 140 ? rows_h : h - 140));

    const int16_t by = (int16_t)(h - 54);
    if (!single) {
        kr_uibutton_init(&s.all_btn, "Select all", style);
        kr_uiwindow_addxy(&s.dialog.super.super, &s.all_btn.super, 10, by, DSW_BTN_W, DSW_BTN_H);
        kr_uibutton_init(&s.none_btn, "Select none", style);
        kr_uiwindow_addxy(&s.dialog.super.super, &s.none_btn.super, 170, by, DSW_BTN_W, DSW_BTN_H);
    }
    kr_uibutton_init(&s.cancel_btn, "Cancel", style);
    kr_uiwindow_addxy(&s.dialog.super.super, &s.cancel_btn.super, (int16_t)(w - 320), by, DSW_BTN_W, DSW_BTN_H);
    kr_copy_text(s.accept_text, sizeof s.accept_text, accept_text);
    kr_uibutton_init(&s.accept_btn, s.accept_text, style);
    kr_uiwindow_addxy(&s.dialog.super.super, &s.accept_btn.super, (int16_t)(w - 160), by, DSW_BTN_W, DSW_BTN_H);

    show_first_ticked();
    kr_uidialog_exec(&s.dialog);
    // Cancel returns 0, the same as accepting with nothing ticked.
    if (!s.accepted) return 0;
    uint8_t n = 0;
    // Collects in row order and stops at max_count; with targets null only the count is returned.
    for (uint8_t i = 0; i < s.listed_count && n < max_count; ++i) {
        const row_st &r = s.rows[i];
        if (r.selectable && r.box.super.state) {
            if (targets) targets[n] = r.device;
            n++;
        }
    }
    return n;
}

uint8_t devsel_win_exec(system_st *system, const char *title, const char *accept_text, devsel_reason_t reason_callb,
                        device_st **targets, uint8_t max_count, const kr_uistyle_st *style)
{
    return devsel_exec(system, title, DSW_MULTI_INFO, accept_text, reason_callb, nullptr, targets, max_count, false,
                       style);
}

// Returns true also when the extra row was chosen; *target is then null, which is how the caller
// tells it from a device.
bool devsel_win_exec_single(system_st *system, const char *title, const char *info, const char *accept_text,
                            devsel_reason_t reason_callb, const char *extra_text, device_st **target,
                            const kr_uistyle_st *style)
{
    device_st *chosen = nullptr;
    if (devsel_exec(system, title, info, accept_text, reason_callb, extra_text, &chosen, 1, true, style) == 0)
        return false;
    if (target) *target = chosen;
    return true;
}

} // extern "C"
