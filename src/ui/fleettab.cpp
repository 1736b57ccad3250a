// The Fleet tab of the main window: one tab per fleet with a device online, one tab per device in it,
// the device's details and its remote UI, remote CAN and remove controls.
#include "ui/fleettab.h"

#include <cstdio>
#include <cstring>

#include "online/fleet.h"
#include "ui/krui.h"
#include "online/mqtt.h"
#include "online/remotecan.h"
#include "report/outside_text.h"
#include "ui/kr_uiwidgets.h"
#include "kr_bytes.h"

namespace {

// Builds and keeps current a two-level tab view of the MQTT fleets inside the tab window handed to
// fleettab_show: a tab per fleet with a device online, inside it a tab per device, and a page with
// that device's details and controls. fleettab_show picks a placeholder text or calls show_fleets,
// which calls show_devices, which calls show_device_page; each level clears and refills the one
// below. sel_fleet and sel_dev are the shared selection these builders clamp and fleettab_step
// reads. fleettab_step turns tab changes, clicks and toggles into fleet and remote CAN calls,
// updates texts in place and reports when a rebuild is needed.
constexpr int16_t MARGIN = 10, BUTTON_H = 44;
constexpr int FLEET_TABS_MAX = 16, DEV_TABS_MAX = 64;

// Set by fleettab_show and by fleettab_set_shown; while false, fleettab_step only runs fleet_step
// and mqtt_poll_changed.
bool shown = false;
kr_uitabwindow_st *main_tab = nullptr;

// The fleets' tab row.
struct fleet_row_st {
    kr_uitabwindow_st tabs;
    kr_uiobject_st *tab_children[2];
    char labels[FLEET_TABS_MAX][72];
    const char *label_ptrs[FLEET_TABS_MAX];
    // Maps a tab index to the broker's fleet index; list_fleets output is compared against it to
    // spot a changed fleet list. labels and label_ptrs are the storage the tab window reads its
    // titles from.
    int fleet_of_tab[FLEET_TABS_MAX];
    uint16_t tab_count = 0;
    bool tabs_built = false;
};
fleet_row_st fleets;

// The devices' tab row of the selected fleet.
struct dev_row_st {
    kr_uitabwindow_st tabs;
    // Children of the device tab window; show_device_page adds seven: detail label, two buttons,
    // toggle and three check boxes.
    kr_uiobject_st *tab_children[10];
    char labels[DEV_TABS_MAX][64];
    const char *label_ptrs[DEV_TABS_MAX];
    uint16_t tab_count = 0;
};
dev_row_st devs;

// -1 means nothing selected; show_devices clamps sel_dev into the device count and sets it to -1
// when the fleet has no devices.
int16_t sel_fleet = -1, sel_dev = -1;

// The selected device's panel.
struct device_panel_st {
    kr_uilabel_st detail_label;
    char detail_text[1024];
    kr_uibutton_st ui_btn;
    char ui_btn_text[32];
    kr_uimediabutton_st remove_btn;
    kr_uitogglebutton_st can_toggle;
    kr_uicheckbox_st std_box, ext_box, sdo_box;
    kr_uilabel_st no_dev_label;
    kr_uilabel_st placeholder;
    char placeholder_text[320];
};
device_panel_st panel;

const kr_uistyle_st *style(void) { return &kr_uistyles[0]; }

// The widget records are reused on every rebuild, so each is zeroed before its init call.
template <typename T> void zero(T &record) { std::memset((void *)&record, 0, sizeof record); }

void add_placeholder(const char *text, int16_t w, int16_t h)
{
    kr_copy_text(panel.placeholder_text, sizeof panel.placeholder_text, text);
    zero(panel.placeholder);
    kr_uilabel_init(&panel.placeholder, style()->font, ALIGN_TOP_LEFT, style()->text_color, panel.placeholder_text);
    kr_uiwindow_addxy(&main_tab->super, &panel.placeholder.super, MARGIN, MARGIN, (int16_t)(w - 20), (int16_t)(h - 20));
}

// Fleets with a device online: "main" first, then the others in the broker's order.
int list_fleets(int *out)
{
    // Pass 0 takes only the fleet named FLEET_MAIN_NAME, pass 1 the rest. Example: broker order
    // alpha, main, beta with beta offline gives out = {1, 0}. Fleets with no device online are
    // skipped, and at most 16 are listed.
    int n = 0;
    uint32_t count = mqtt_get_fleet_count();
    if (count > MQTT_MAX_FLEETS) count = MQTT_MAX_FLEETS;
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t f = 0; f < count && n < FLEET_TABS_MAX; ++f) {
            const bool is_main = std::strcmp(mqtt_get_fleet_name((uint8_t)f), FLEET_MAIN_NAME) == 0;
            if (is_main != (pass == 0) || mqtt_get_online_count((uint8_t)f) == 0) continue;
            out[n++] = (int)f;
        }
    return n;
}

void fleet_label(int f, char *buf, size_t len)
{
    // For example a fleet with three devices online reads "alpha (3)"; fleettab_step compares this
    // text to catch changed counts.
    std::snprintf(buf, len, "%s (%u)", outside_text_shown(mqtt_get_fleet_name((uint8_t)f)).c_str(),
                  mqtt_get_online_count((uint8_t)f));
}

// devs.tab_count is 0 after fleettab_show and until show_devices fills the device tabs, so this
// also tells whether the device page exists.
bool have_device(void) { return devs.tab_count > 0 && sel_fleet >= 0 && sel_dev >= 0; }

void refresh_controls(void)
{
    if (!have_device()) return;
    const uint8_t f = (uint8_t)sel_fleet, d = (uint8_t)sel_dev;
    const bool connected = mqtt_is_connected();
    const bool heard = mqtt_get_dev_msg_count(f, d) > 0;
    const bool mirrors = fleet_ui_shows(f, d);
    kr_copy_text(panel.ui_btn_text, sizeof panel.ui_btn_text, mirrors ? "Kill remote UI" : "Open remote UI");
    kr_uibutton_set_text(&panel.ui_btn, panel.ui_btn_text);
    // The remote UI button stays usable while it mirrors this device, so a running session can be
    // stopped even after the broker link drops or before the device is heard from.
    kr_ui_set_enabled(&panel.ui_btn.super, (connected && heard) || mirrors);
    // The toggle and the three check boxes are reloaded from the remotecan module each time;
    // fleettab_step compares the widgets against the same getters to see what the user changed.
    panel.can_toggle.state = remotecan_shows(f, d);
    kr_ui_set_enabled(&panel.can_toggle.super.super, (connected && heard) || remotecan_is_active());
    panel.std_box.super.state = remotecan_get_allow_std();
    panel.ext_box.super.state = remotecan_get_allow_ext();
    panel.sdo_box.super.state = remotecan_get_sdo_only();
    kr_ui_refresh(&panel.can_toggle.super.super);
    kr_ui_refresh(&panel.std_box.super.super.super);
    kr_ui_refresh(&panel.ext_box.super.super.super);
    kr_ui_refresh(&panel.sdo_box.super.super.super);
}

void show_device_page(void)
{
    kr_uitabwindow_clear(&devs.tabs);
    const kr_bounding_box_st page = kr_uitabwindow_get_contentbb(&devs.tabs);
    const uint8_t f = (uint8_t)sel_fleet, d = (uint8_t)sel_dev;
    // The details get the page height less 74 for the control row, but never under 44. Example: a
    // 600 px page gives a 526 px label and controls at y = 546.
    int16_t h = (int16_t)(page.h - 74);
    if (h < 44) h = 44;
    fleet_dev_info(f, d, panel.detail_text, sizeof panel.detail_text);
    zero(panel.detail_label);
    kr_uilabel_init(&panel.detail_label, &mono_font16, ALIGN_TOP_LEFT, style()->text_color, panel.detail_text);
    kr_uiwindow_addxy(&devs.tabs.super, &panel.detail_label.super, MARGIN, MARGIN, (int16_t)(page.w - 20), h);
    const int16_t y = (int16_t)(h + 20);
    zero(panel.ui_btn);
    std::snprintf(panel.ui_btn_text, sizeof panel.ui_btn_text, "Open remote UI");
    kr_uibutton_init(&panel.ui_btn, panel.ui_btn_text, style());
    kr_uiwindow_addxy(&devs.tabs.super, &panel.ui_btn.super, 10, y, 220, BUTTON_H);
    zero(panel.remove_btn);
    kr_uimediabutton_init(&panel.remove_btn, "Remove Device", krui_get_remove_media(), style());
    kr_uiwindow_addxy(&devs.tabs.super, &panel.remove_btn.super.super.super, 240, y, 220, BUTTON_H);
    zero(panel.can_toggle);
    kr_uitogglebutton_init(&panel.can_toggle, false, "Remote CAN", style());
    kr_uiwindow_addxy(&devs.tabs.super, &panel.can_toggle.super.super, 470, y, 220, BUTTON_H);
    zero(panel.std_box);
    zero(panel.ext_box);
    zero(panel.sdo_box);
    kr_uicheckbox_init(&panel.std_box, false, "STD", style());
    kr_uicheckbox_init(&panel.ext_box, false, "EXT", style());
    kr_uicheckbox_init(&panel.sdo_box, false, "SDO only", style());
    kr_uiwindow_addxy(&devs.tabs.super, &panel.std_box.super.super.super, 700, y, 132, BUTTON_H);
    kr_uiwindow_addxy(&devs.tabs.super, &panel.ext_box.super.super.super, 842, y, 132, BUTTON_H);
    kr_uiwindow_addxy(&devs.tabs.super, &panel.sdo_box.super.super.super, 984, y, 132, BUTTON_H);
    // refresh_controls overwrites the button text and the toggle and check states passed to the
    // init calls above.
    refresh_controls();
    kr_ui_refresh(&devs.tabs.super.super);
}

// The selected fleet's page: a tab per device, or the text that there is none.
void show_devices(void)
{
    kr_uitabwindow_clear(&fleets.tabs);
    const kr_bounding_box_st page = kr_uitabwindow_get_contentbb(&fleets.tabs);
    // Rebuilds the fleet page from scratch; a fleet with more than 64 devices shows only the first
    // 64.
    uint32_t n = mqtt_get_dev_count((uint8_t)sel_fleet);
    if (n > DEV_TABS_MAX) n = DEV_TABS_MAX;
    devs.tab_count = (uint16_t)n;
    // With no devices sel_dev becomes -1, which makes have_device false and keeps fleettab_step
    // away from the device controls.
    if (n == 0) {
        sel_dev = -1;
        zero(panel.no_dev_label);
        kr_uilabel_init(&panel.no_dev_label, style()->font, ALIGN_TOP_LEFT, style()->text_color,
                        "No devices seen in this fleet yet.");
        kr_uiwindow_addxy(&fleets.tabs.super, &panel.no_dev_label.super, MARGIN, MARGIN, (int16_t)(page.w - 20),
                          (int16_t)(page.h - 20));
        kr_ui_refresh(&fleets.tabs.super.super);
        return;
    }
    for (uint32_t d = 0; d < n; ++d) {
        const char *ident = mqtt_get_dev_ident((uint8_t)sel_fleet, (uint8_t)d);
        kr_copy_text(devs.labels[d], sizeof devs.labels[d],
                     outside_text_shown(ident[0] ? ident : mqtt_get_dev_name((uint8_t)sel_fleet, (uint8_t)d)).c_str());
        devs.label_ptrs[d] = devs.labels[d];
    }
    // Keeps the selection valid after a removal or a shorter list: sel_dev 5 with 3 devices
    // becomes 2, and -1 becomes 0.
    if (sel_dev >= (int16_t)n) sel_dev = (int16_t)(n - 1);
    if (sel_dev < 0) sel_dev = 0;
    zero(devs.tabs);
    std::memset(devs.tab_children, 0, sizeof devs.tab_children);
    kr_uitabwindow_init(&devs.tabs, (uint16_t)n, style(), devs.tab_children, devs.label_ptrs);
    kr_uiwindow_set_transparent(&devs.tabs.super, true);
    devs.tabs.active_tab = (uint16_t)sel_dev;
    kr_uiwindow_addxy(&fleets.tabs.super, &devs.tabs.super.super, 0, 0, page.w, page.h);
    show_device_page();
    kr_ui_refresh(&fleets.tabs.super.super);
}

// Precondition: count is at least 1, since listed[0] is read when the selected fleet is gone.
void show_fleets(const int *listed, int count, int16_t w, int16_t h)
{
    fleets.tab_count = (uint16_t)count;
    bool still = false;
    for (int i = 0; i < count; ++i) {
        fleets.fleet_of_tab[i] = listed[i];
        fleet_label(listed[i], fleets.labels[i], sizeof fleets.labels[i]);
        fleets.label_ptrs[i] = fleets.labels[i];
        still |= listed[i] == sel_fleet;
    }
    // When the selected fleet is no longer listed, the first listed one (main when it is online)
    // is selected with its first device.
    if (!still) {
        sel_fleet = (int16_t)listed[0];
        sel_dev = 0;
    }
    zero(fleets.tabs);
    std::memset(fleets.tab_children, 0, sizeof fleets.tab_children);
    kr_uitabwindow_init(&fleets.tabs, (uint16_t)count, style(), fleets.tab_children, fleets.label_ptrs);
    kr_uiwindow_set_transparent(&fleets.tabs.super, true);
    for (int i = 0; i < count; ++i)
        if (fleets.fleet_of_tab[i] == sel_fleet) fleets.tabs.active_tab = (uint16_t)i;
    kr_uiwindow_addxy(&main_tab->super, &fleets.tabs.super.super, MARGIN, MARGIN, (int16_t)(w - 20), (int16_t)(h - 20));
    // tabs_built lets fleettab_step read fleet_of_tab and labels only after they are filled.
    fleets.tabs_built = true;
    show_devices();
}

bool take_click(kr_uibutton_st *b)
{
    if (b->state != UIBUTTON_CLICKED) return false;
    b->state = UIBUTTON_UP; // handled once, however often the loop passes before the next touch
    return true;
}

} // namespace

void fleettab_show(kr_uitabwindow_st *tabwin)
{
    main_tab = tabwin;
    // Resetting these counts makes have_device false, so fleettab_step does not use the old tab
    // windows before new ones are built.
    fleets.tabs_built = false;
    devs.tab_count = 0;
    fleets.tab_count = 0;
    if (!tabwin) return;
    const kr_bounding_box_st content = kr_uitabwindow_get_contentbb(tabwin);
    const int16_t w = content.w, h = (int16_t)(content.h - 20);
    int listed[FLEET_TABS_MAX];
    int count = 0;
    // The first matching case wins: no MQTT support, no connection, no fleet seen, then no fleet
    // with a device online; only the case with fleets to show builds tab windows.
    if (!mqtt_is_supported())
        add_placeholder("The fleet view needs an MQTT connection, which is not available in the Linux build.", w, h);
    else if (!mqtt_is_connected())
        add_placeholder("Not connected to the fleet broker. Enter your account on the Settings tab, in its Account "
                        "panel, and connect there.",
                        w, h);
    else if (mqtt_get_fleet_count() == 0)
        add_placeholder("Connected to broker. No fleets seen yet - a fleet appears once one of its devices publishes "
                        "something.",
                        w, h);
    else if ((count = list_fleets(listed)) > 0)
        show_fleets(listed, count, w, h);
    else
        add_placeholder("Connected to broker. None of the fleets has a device online - a fleet is shown while at "
                        "least one of its devices is online.",
                        w, h);
    shown = true;
}

void fleettab_set_shown(bool value) { shown = value; }

bool fleettab_step(void)
{
    bool rebuild = false;
    // fleet_step runs on every call, also while hidden; its true result only repaints the controls
    // when a device page exists.
    if (fleet_step() && shown && devs.tab_count > 0) refresh_controls();

    // The user picked another fleet tab: the device selection restarts at 0 and the fleet's page
    // is rebuilt.
    if (shown && fleets.tabs_built && fleets.tabs.active_tab < fleets.tab_count &&
        fleets.fleet_of_tab[fleets.tabs.active_tab] != sel_fleet) {
        sel_fleet = (int16_t)fleets.fleet_of_tab[fleets.tabs.active_tab];
        sel_dev = 0;
        show_devices();
    }
    // The chain below takes at most one user action per call, in this order: device tab change,
    // remote UI button, remote CAN toggle, filter check boxes, remove.
    if (shown && have_device()) {
        const uint8_t f = (uint8_t)sel_fleet, d = (uint8_t)sel_dev;
        if (devs.tabs.active_tab < devs.tab_count && devs.tabs.active_tab != (uint16_t)sel_dev) {
            sel_dev = (int16_t)devs.tabs.active_tab;
            show_device_page();
        } else if (take_click(&panel.ui_btn)) {
            if (fleet_ui_shows(f, d))
                fleet_ui_stop();
            else
                fleet_ui_start(f, d);
            refresh_controls();
        } else if (panel.can_toggle.state != remotecan_shows(f, d)) {
            if (panel.can_toggle.state)
                remotecan_start(f, d);
            else
                remotecan_stop();
            refresh_controls();
            rebuild = true;
        } else if (panel.std_box.super.state != remotecan_get_allow_std() ||
                   panel.ext_box.super.state != remotecan_get_allow_ext() ||
                   panel.sdo_box.super.state != remotecan_get_sdo_only()) {
            // All three settings are written even when only one changed.
            remotecan_set_allow_std(panel.std_box.super.state);
            remotecan_set_allow_ext(panel.ext_box.super.state);
            remotecan_set_sdo_only(panel.sdo_box.super.state);
            refresh_controls();
            rebuild = true;
        } else if (take_click(&panel.remove_btn.super.super)) {
            // After a removal the selection moves one device back, so removing device 2 of 3
            // selects device 1; removing device 0 keeps 0.
            if (fleet_remove_dev(f, d)) {
                if (sel_dev > 0) --sel_dev;
                rebuild = true;
            }
        }
        // The label repaints only when fleet_dev_info gives different text; skipped when a rebuild
        // was requested.
        if (have_device() && !rebuild) {
            char text[sizeof panel.detail_text];
            fleet_dev_info((uint8_t)sel_fleet, (uint8_t)sel_dev, text, sizeof text);
            if (std::strcmp(text, panel.detail_text) != 0) {
                std::memcpy(panel.detail_text, text, sizeof panel.detail_text);
                kr_uilabel_set_text(&panel.detail_label, panel.detail_text);
                kr_ui_refresh(&panel.detail_label.super);
            }
        }
    }
    if (shown && mqtt_is_connected()) {
        int listed[FLEET_TABS_MAX];
        const int count = list_fleets(listed);
        if (!fleets.tabs_built && count > 0) rebuild = true;
        // A different fleet count or order from the tabs' mapping asks for a rebuild; memcmp is
        // reached only when the counts match, so it stays within both lists.
        if (fleets.tabs_built &&
            (count != fleets.tab_count || std::memcmp(listed, fleets.fleet_of_tab, sizeof(int) * (size_t)count) != 0))
            rebuild = true;
    }
    // Without a rebuild, only the online counts in the fleet titles are updated in place.
    if (shown && fleets.tabs_built && !rebuild) {
        bool changed = false;
        for (uint16_t i = 0; i < fleets.tab_count; ++i) {
            char label[sizeof fleets.labels[0]];
            fleet_label(fleets.fleet_of_tab[i], label, sizeof label);
            if (std::strcmp(label, fleets.labels[i]) != 0) {
                std::memcpy(fleets.labels[i], label, sizeof label);
                changed = true;
            }
        }
        if (changed) kr_ui_refresh(&fleets.tabs.super.super);
    }
    // mqtt_poll_changed is the left operand, so it is called on every step whatever rebuild holds;
    // nothing is rebuilt here, the true result is left to the caller.
    return mqtt_poll_changed() || rebuild;
}

fleettab_parts fleettab_test_parts(void)
{
    fleettab_parts p;
    std::memset(&p, 0, sizeof p);
    // The placeholder text is reported only when fleettab_show built a placeholder rather than the
    // fleet tabs.
    p.placeholder = shown && !fleets.tabs_built ? panel.placeholder_text : nullptr;
    p.fleet_tabs = fleets.tabs_built ? &fleets.tabs : nullptr;
    p.fleet_tab_count = fleets.tabs_built ? fleets.tab_count : 0;
    p.dev_tabs = have_device() ? &devs.tabs : nullptr;
    p.detail = have_device() ? panel.detail_text : nullptr;
    p.ui_btn = &panel.ui_btn;
    p.remove_btn = &panel.remove_btn.super.super;
    p.can_toggle = &panel.can_toggle;
    p.std_box = &panel.std_box;
    p.ext_box = &panel.ext_box;
    p.sdo_box = &panel.sdo_box;
    p.fleet = sel_fleet;
    p.device = sel_dev;
    return p;
}
