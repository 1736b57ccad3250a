// The Settings main tab: account, software, CAN interface and the parameter-file batch.
#include "ui/settingstab.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "online/account.h"
#include "ui/devicetab.h"
#include "online/fleet.h"
#include "kr_bytes.h"
#include "kr_can.h"
#include "kr_rtos.h"
#include "ui/krui.h"
#include "params/loadparam.h"
#include "run/main.h"
#include "online/mqtt.h"
#include "online/remotefiles.h"
#include "online/selfupdate.h"
#include "settingstab_internal.h"
#include "ui/kr_uifiledialog.h"
#include "ui/kr_uitextedit.h"
#include "ui/kr_uiwidgets.h"

namespace {

constexpr uint32_t PARAMS_MAX = SETTINGSTAB_PARAMS_MAX;
constexpr uint32_t PATH_LEN = SETTINGSTAB_PARAM_PATH_LEN;
constexpr uint32_t CANBUS_MAX = SETTINGSTAB_CANBUS_MAX;
// Rows are 48 pixels apart and 44 high, a 4-pixel gap; a list of n rows is 48 * n less that last
// gap.
constexpr int16_t ROW_PITCH = 48;
constexpr int16_t ROW_H = 44;
// Interval between CAN interface rescans, measured on the RTOS tick count.
constexpr uint32_t RESCAN_MS = 2000;
// Size of the buffer that receives the file dialog's newline-separated answer.
constexpr size_t DIALOG_LEN = 8192;
constexpr size_t STATUS_LINE = 192; // 191 characters
constexpr color_t GREEN = 0xFF22B14C;
constexpr color_t RED = 0xFFE02020;

// Every widget of the tab lives in this one static object; settingstab_show builds them all again
// in place, and each children array is the storage its frame or window keeps child pointers in.
struct content_st {
    kr_uiframewindow_st account_frame;
    kr_uiobject_st *account_children[9];
    kr_uitextedit_st account_url, account_fleet_url, account_user, account_pass;
    kr_uibutton_st account_connect_btn;
    kr_uilabel_st account_status, account_status_fleet;
    char account_status_str[256], account_status_fleet_str[256];

    kr_uiframewindow_st software_frame;
    kr_uiobject_st *software_children[5];
    kr_uilabel_st version_label;
    char version_str[128];
    kr_uicheckbox_st updates_check;
    kr_uibutton_st notes_btn;

    kr_uiframewindow_st canbus_frame;
    kr_uiobject_st *canbus_children[4];
    kr_uilistbutton_st canbus_list, canbus_baud_list;
    kr_uibutton_st canbus_apply_btn;

    kr_uiframewindow_st params_frame;
    kr_uiobject_st *params_children[5];
    kr_uiwindow_st params_list;
    // Holds either the empty-list label alone or four widgets for each parameter row.
    kr_uiobject_st *params_list_children[130];
    kr_uilabel_st params_empty;
    // Per-row widgets, indexed like batch.files.
    kr_uilabel_st param_labels[PARAMS_MAX];
    kr_uibutton_st param_up_btns[PARAMS_MAX], param_down_btns[PARAMS_MAX], param_remove_btns[PARAMS_MAX];
    kr_uibutton_st params_add_btn, params_load_btn;
};

content_st content;
const kr_uistyle_st *style = &kr_uistyles[0];

// The parameter-file batch: its files and its job.
struct batch_st {
    // Copies of the chosen paths; file_count never passes PARAMS_MAX because params_add refuses
    // more.
    char files[PARAMS_MAX][PATH_LEN];
    uint8_t file_count = 0;
    // loading runs from a started async load until params_job_end; stopping is set once a cancel
    // was asked for and keeps Stop from acting twice.
    bool loading = false;
    bool stopping = false;
};
batch_st batch;
// True while the tab's widgets are built and on screen; code that runs in the background checks it
// before touching any widget.
bool shown = false;

// The CAN interface panel. Names of up to 63 characters: a socketcand channel in use is shown and
// applied whole.
struct canbus_panel_st {
    char names[CANBUS_MAX][KR_CAN_DEV_NAME_LEN];
    // Pointers into names for the list button; with no interface the first one points to "None".
    const char *content[CANBUS_MAX];
    uint8_t count = 0;
    uint32_t rescan_tick = 0;
};
canbus_panel_st canbus;
// Parallel arrays: entry i of the baud list stands for canbus_bauds[i].
const uint32_t canbus_bauds[4] = {125000, 250000, 500000, 1000000};
const char *const canbus_baud_content[4] = {"125k", "250k", "500k", "1M"};

// The account panel.
struct account_panel_st {
    char url_buf[CREDENTIALS_TEXT_LEN], fleet_url_buf[CREDENTIALS_TEXT_LEN];
    char user_buf[CREDENTIALS_TEXT_LEN], pass_buf[CREDENTIALS_TEXT_LEN];
    // Set once the edit buffers were filled from the stored credentials, so building the tab again
    // keeps text the user typed.
    bool seeded = false;
    bool edited[4]; // latched from the edits' changed flags during the step walk
    // Last login error, shown in red on the files line until a new login or an account change
    // clears it.
    char err[256];
    // Last MQTT state shown, so settingstab_step notices a change and redraws the status.
    mqtt_state_e last_mqtt = MQTT_STATE_DISCONNECTED;
    // The automatic login at start is tried only once.
    bool autoconnect_tried = false;
    // Whether the running login came from the Connect button rather than the automatic one.
    bool connect_by_user = false;
};
account_panel_st account;

// The account's login job: what it was given and what it found.
struct login_job_st {
    volatile bool connecting = false;
    volatile bool done = false;
    // Copies of the credentials taken when the login starts.
    char url[CREDENTIALS_TEXT_LEN], fleet_url[CREDENTIALS_TEXT_LEN];
    char user[CREDENTIALS_TEXT_LEN], pass[CREDENTIALS_TEXT_LEN];
    fleet_login_st result;
};
login_job_st login;

const kr_uifileedit_filter_st PARAM_FILE_FILTERS[2] = {{"Parameter files", "*.json *.yaml *.yml"}, {"All files", "*"}};

// Calls the UI only on an actual change of state.
void set_enabled(kr_uiobject_st *o, bool on)
{
    if (o->enabled != on) kr_ui_set_enabled(o, on);
}

// A click on a disabled button is ignored.
bool clicked(const kr_uibutton_st &b) { return b.super.enabled && b.state == UIBUTTON_CLICKED; }

// ---- Account ----

void account_refresh_status()
{
    // The labels may not exist while the tab is hidden.
    if (!shown) return;
    content_st &c = content;
    char line[STATUS_LINE];
    color_t files_c = style->text_color;
    // Connecting is tested first, so a login in progress never shows as connected.
    if (login.connecting) {
        std::snprintf(line, sizeof line, "Files: connecting to %.100s...", credentials_get_url());
    } else if (remotefiles_is_logged_in()) {
        // Precision limits keep the line within STATUS_LINE: 20 fixed characters, 100, 5, 60 and 1
        // make 186.
        std::snprintf(line, sizeof line, "Files: connected to %.100s as '%.60s'", credentials_get_url(),
                      credentials_get_username());
        files_c = GREEN;
    } else if (account.err[0]) {
        std::snprintf(line, sizeof line, "Files: %.180s", account.err);
        files_c = RED;
    } else {
        std::snprintf(line, sizeof line, "Files: not connected");
    }
    kr_copy_text(c.account_status_str, sizeof c.account_status_str, line);
    kr_uilabel_set_text(&c.account_status, c.account_status_str);
    kr_uilabel_set_color(&c.account_status, files_c);

    const mqtt_state_e st = mqtt_get_state();
    color_t fleet_c = style->text_color;
    // The fleet lines carry no precision limits; snprintf cuts them at the buffer's end.
    if (st == MQTT_STATE_CONNECTED)
        std::snprintf(line, sizeof line, "Fleet: connected to %s as '%s'", credentials_fleet_get_url(),
                      credentials_get_username());
    else if (login.connecting || st == MQTT_STATE_CONNECTING)
        std::snprintf(line, sizeof line, "Fleet: connecting to %s...", credentials_fleet_get_url());
    else if (st == MQTT_STATE_ERROR)
        std::snprintf(line, sizeof line, "Fleet: %s", mqtt_get_error());
    else
        std::snprintf(line, sizeof line, "Fleet: not connected");
    // Colour is chosen apart from the text: green whenever MQTT reports connected, red for an MQTT
    // error only while no login runs.
    if (mqtt_is_connected())
        fleet_c = GREEN;
    else if (st == MQTT_STATE_ERROR && !login.connecting)
        fleet_c = RED;
    kr_copy_text(c.account_status_fleet_str, sizeof c.account_status_fleet_str, line);
    kr_uilabel_set_text(&c.account_status_fleet, c.account_status_fleet_str);
    kr_uilabel_set_color(&c.account_status_fleet, fleet_c);
    kr_ui_refresh(&c.account_status.super);
    kr_ui_refresh(&c.account_status_fleet.super);

    // Connect stays enabled until both the file server and the fleet are connected; the four edits
    // are locked while a login runs.
    set_enabled(&c.account_connect_btn.super,
                !login.connecting && !(remotefiles_is_logged_in() && mqtt_is_connected()));
    for (kr_uitextedit_st *e : {&c.account_url, &c.account_fleet_url, &c.account_user, &c.account_pass})
        set_enabled(&e->super.super, !login.connecting);
}

// Works only on the copies in login; setting done last hands the result to settingstab_step, which
// finishes the login. The task then deletes itself.
void account_connect_task(void *)
{
    fleet_login(login.url, login.fleet_url, login.user, login.pass, &login.result);
    login.done = true;
    kr_rtos_task_delete(nullptr);
}

void account_connect(bool by_user)
{
    // A request during a running login is ignored.
    if (login.connecting) return;
    kr_copy_text(login.url, sizeof login.url, credentials_get_url());
    kr_copy_text(login.fleet_url, sizeof login.fleet_url, credentials_fleet_get_url());
    kr_copy_text(login.user, sizeof login.user, credentials_get_username());
    kr_copy_text(login.pass, sizeof login.pass, credentials_get_password());
    // Cleared so nothing from an earlier login is read back.
    std::memset(&login.result, 0, sizeof login.result);
    account.err[0] = 0;
    // The fleet connection is dropped before the new login starts.
    mqtt_disconnect();
    // done is cleared before connecting is set, so the step never sees a login in progress with a
    // stale done.
    login.done = false;
    login.connecting = true;
    account.connect_by_user = by_user;
    // When the task can't be created nothing runs, so connecting is cleared here and the error
    // goes to both the panel and the log.
    if (kr_rtos_task_create(account_connect_task, "account_connect", 51200, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        login.connecting = false;
        kr_copy_text(account.err, sizeof account.err, "the login could not be started");
        job_error("The login could not be started.\n");
    }
}

void account_connect_finish()
{
    login.connecting = false;
    // Called from settingstab_step after the task set done; the error the login left is kept for
    // the status line.
    fleet_login_finish(&login.result);
    kr_copy_text(account.err, sizeof account.err, login.result.err);
    // A login the user asked for that did not get through is a failed job; the log and the account
    // panel said why.
    if (account.connect_by_user && (account.err[0] || !login.result.files_ok)) job_failed();
}

// A setter that could not write the account file leaves the value for this run only: say so.
void stored(bool ok, const char *what)
{
    if (ok) return;
    job_error("Could not store the %s: %s\n", what, credentials_last_error());
}

// Step callback of the account frame; it latches each edit's changed flag into account.edited so
// account_step, run later from settingstab_step, can act on it.
kr_uiobject_ret_e account_frame_step(void *, uint16_t)
{
    // An edit's changed flag lasts until its own step, which follows this one.
    kr_uitextedit_st *edits[4] = {&content.account_url, &content.account_fleet_url, &content.account_user,
                                  &content.account_pass};
    for (int i = 0; i < 4; ++i)
        if (edits[i]->changed) account.edited[i] = true;
    return UIOBJECT_RETURN_ALIVE;
}

void account_step()
{
    bool edited[4];
    // The latched flags are taken and cleared on every step, even while a login runs.
    std::memcpy(edited, account.edited, sizeof edited);
    std::memset(account.edited, 0, sizeof account.edited);
    // While connecting, nothing is stored and the Connect button is not read.
    if (login.connecting) return;
    bool any = false;
    if (edited[0]) {
        stored(credentials_set_url(account.url_buf), "file server URL");
        any = true;
    }
    if (edited[1]) {
        stored(credentials_fleet_set_url(account.fleet_url_buf), "fleet URL");
        mqtt_disconnect();
        any = true;
    }
    if (edited[2]) {
        stored(credentials_set_username(account.user_buf), "user name");
        any = true;
    }
    if (edited[3]) {
        stored(credentials_set_password(account.pass_buf), "password");
        any = true;
    }
    // Any stored change ends both connections, which used the old values, and clears the last
    // error.
    if (any) {
        if (remotefiles_is_logged_in()) {
            std::printf("File server: disconnected (account settings changed)\n");
            std::fflush(stdout);
        }
        remotefiles_logout();
        mqtt_disconnect();
        account.err[0] = 0;
        account_refresh_status();
    }
    if (clicked(content.account_connect_btn)) {
        account_connect(true);
        account_refresh_status();
    }
}

// ---- CAN interface ----

bool busy_elsewhere() { return devicetab_is_busy() || batch.loading; }

// Lists the port's CAN interfaces, real ones first; true when the list changed.
bool canbus_scan()
{
    // Refreshing the port's list restores its channel and rate: not while a job uses the port.
    if (!busy_elsewhere()) kr_can_set_baudrate(kr_can_get_dev(), kr_can_get_baudrate(kr_can_get_dev()));
    // Built into a local list first, so the shown list changes only when the result differs.
    char names[CANBUS_MAX][KR_CAN_DEV_NAME_LEN];
    uint32_t n = 0;
    const int32_t total = kr_can_get_device_count();
    // Pass 0 takes real interfaces and pass 1 virtual ones; names that aren't CAN or don't fit
    // KR_CAN_DEV_NAME_LEN are skipped, and the list stops at CANBUS_MAX.
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t i = 0; i < total && n < CANBUS_MAX; ++i) {
            const char *name = kr_can_get_device_name(i);
            if (!name || !name[0] || std::strlen(name) >= KR_CAN_DEV_NAME_LEN) continue;
            if (!kr_can_device_is_can(name) || kr_can_device_is_virtual(name) != (pass == 1)) continue;
            kr_copy_text(names[n++], KR_CAN_DEV_NAME_LEN, name);
        }
    const char *in_use = kr_can_get_dev();
    // The interface in use is appended when no scan listed it and room is left, so the list can
    // show what is active.
    if (in_use && in_use[0] && std::strlen(in_use) < KR_CAN_DEV_NAME_LEN && n < CANBUS_MAX) {
        bool listed = false;
        for (uint32_t i = 0; i < n && !listed; ++i) listed = std::strcmp(names[i], in_use) == 0;
        if (!listed) kr_copy_text(names[n++], KR_CAN_DEV_NAME_LEN, in_use);
    }
    // The same names in another order count as a change; the same names in the same order return
    // false and leave the list button untouched.
    bool changed = n != canbus.count;
    for (uint32_t i = 0; i < n && !changed; ++i) changed = std::strcmp(names[i], canbus.names[i]) != 0;
    if (!changed) return false;
    std::memcpy(canbus.names, names, sizeof names);
    canbus.count = (uint8_t)n;
    // Every content slot points into names; with an empty list the first shows "None".
    for (uint32_t i = 0; i < CANBUS_MAX; ++i) canbus.content[i] = canbus.names[i];
    if (n == 0) canbus.content[0] = "None";
    return true;
}

int canbus_index_of(const char *name)
{
    for (uint32_t i = 0; i < canbus.count; ++i)
        if (std::strcmp(canbus.names[i], name) == 0) return (int)i;
    return -1;
}

void canbus_refresh_list(const char *before)
{
    // Keeps the entry shown before the rescan, found by name; if it is gone, the interface in use;
    // else the first entry.
    int idx = canbus_index_of(before);
    if (idx < 0) idx = canbus_index_of(kr_can_get_dev());
    if (idx < 0) idx = 0;
    kr_uilistbutton_st &l = content.canbus_list;
    l.content = canbus.content;
    // At least one entry: the "None" placeholder when nothing is listed.
    l.content_len = canbus.count ? canbus.count : 1;
    l.current_index = (uint8_t)idx;
    kr_ui_refresh(&l.super.super);
}

const char *canbus_shown()
{
    const uint8_t i = content.canbus_list.current_index;
    // Returns "" rather than "None" when nothing real is listed, which keeps Apply disabled.
    return i < canbus.count ? canbus.names[i] : "";
}

uint32_t canbus_baud_shown()
{
    const uint8_t i = content.canbus_baud_list.current_index;
    // An out-of-range index falls back to 250000, matching index 1 of canbus_baud_index_of.
    return i < 4 ? canbus_bauds[i] : 250000;
}

uint8_t canbus_baud_index_of(uint32_t baud)
{
    for (uint8_t i = 0; i < 4; ++i)
        if (canbus_bauds[i] == baud) return i;
    // An unknown rate shows as 250k.
    return 1;
}

// Apply is enabled only for a real interface whose name or rate differs from the one in use and
// only while no job uses the port; can0 in use at 500000 with can0 and 250k shown enables it.
void canbus_refresh_apply()
{
    const char *name = canbus_shown();
    const char *in_use = kr_can_get_dev();
    const bool differs = std::strcmp(name, in_use ? in_use : "") != 0 ||
                         canbus_baud_shown() != kr_can_get_baudrate(in_use);
    set_enabled(&content.canbus_apply_btn.super, name[0] && differs && !busy_elsewhere());
}

void canbus_apply(const char *name_in, uint32_t baud)
{
    char name[KR_CAN_DEV_NAME_LEN];
    kr_copy_text(name, sizeof name, name_in); // the list may change under a pointer into it
    const char *cur = kr_can_get_dev();
    std::printf("Changing the CAN interface from %s (%u) to %s (%u)...\n", cur, (unsigned)kr_can_get_baudrate(cur),
                name, (unsigned)baud);
    std::fflush(stdout);
    // The port is closed first; the new name and rate go into dev and from there to the driver.
    kr_can_close();
    kr_copy_text(dev.can_channel, sizeof dev.can_channel, name);
    dev.baudrate = baud;
    kr_can_set_dev(dev.can_channel);
    kr_can_set_baudrate(dev.can_channel, dev.baudrate);
    kr_can_set_baudrate_asked(true); // the rate chosen here is asked for
    kr_can_clear_rx_buffer(dev.can_channel);
    const uint32_t os_rate = kr_can_get_netdev_baudrate(dev.can_channel);
    // Passes whether the OS reports a nonzero rate other than the chosen one: OS at 500000 with
    // 250000 chosen gives true, an OS report of 0 gives false.
    const char *err = kr_can_set_up(os_rate != 0 && os_rate != baud);
    if (err) {
        job_error("%s: %s\n", dev.can_channel, err);
    } else {
        std::printf("Using the CAN interface %s at %u baud.\n", dev.can_channel, (unsigned)dev.baudrate);
    }
    std::fflush(stdout);
}

// ---- Parameter list ----

const char *path_basename(const char *p)
{
    // Both '/' and '\\' count as separators, so "C:\\p\\a.json" and "p/a.json" both give "a.json".
    const char *b = p;
    for (const char *s = p; *s; ++s)
        if (*s == '/' || *s == '\\') b = s + 1;
    return b;
}

// Orders by file name ignoring ASCII case, then by full path with strcmp, so equal names in
// different folders still get a fixed order; "a.json" sorts before "B.json".
int param_file_cmp(const char *a, const char *b)
{
    const char *x = path_basename(a), *y = path_basename(b);
    for (;; ++x, ++y) {
        const int cx = std::tolower((unsigned char)*x), cy = std::tolower((unsigned char)*y);
        if (cx != cy) return cx < cy ? -1 : 1;
        if (!cx) break;
    }
    return std::strcmp(a, b);
}

// list is newline-separated and cut in place by strtok_r; taken points into it and is used only
// before returning. New paths are checked against the list and each other, sorted among themselves
// and appended after the existing files, whose order stays.
void params_add(char *list)
{
    std::vector<const char *> taken;
    char *save = nullptr;
    for (char *p = strtok_r(list, "\n", &save); p; p = strtok_r(nullptr, "\n", &save)) {
        bool dup = false;
        for (uint32_t i = 0; i < batch.file_count && !dup; ++i) dup = std::strcmp(batch.files[i], p) == 0;
        for (const char *t : taken)
            if (!dup) dup = std::strcmp(t, p) == 0;
        if (dup) continue;
        // A path needs room for its terminator in a PATH_LEN slot.
        if (std::strlen(p) >= PATH_LEN) {
            job_warning("The path of the parameter file '%s' is too long to be loaded; it is not added.\n", p);
            continue;
        }
        // Counts files already accepted in this call too, so the list never passes PARAMS_MAX.
        if (batch.file_count + taken.size() >= PARAMS_MAX) {
            job_warning("The list holds at most %u parameter files; '%s' is not added.\n", (unsigned)PARAMS_MAX, p);
            continue;
        }
        taken.push_back(p);
    }
    // Stable: equal names keep the dialog's order.
    for (size_t i = 1; i < taken.size(); ++i)
        for (size_t j = i; j > 0 && param_file_cmp(taken[j - 1], taken[j]) > 0; --j) std::swap(taken[j - 1], taken[j]);
    for (const char *t : taken) kr_copy_text(batch.files[batch.file_count++], PATH_LEN, t);
    std::fflush(stdout);
}

// Draws a triangle centred in the button, sized from its smaller side m: the base is 2 * (m / 4)
// wide and the apex 2 * (m / 8) above it for up or below it for down. A 66 by 44 button gives a
// base from cx - 11 to cx + 11 at cy + 5 and the up apex at cy - 5.
void arrow_draw(kr_uiobject_st *o, bool up)
{
    kr_uibutton_st *b = (kr_uibutton_st *)o;
    const int32_t x = kr_ui_get_xglobal(o), y = kr_ui_get_yglobal(o), w = o->bb.w, h = o->bb.h;
    const color_t face = b->state != UIBUTTON_UP ? kr_uic_brighten(b->main_c, 20) : b->main_c;
    kr_uibutton_draw_face(o, b->main_c, b->state != UIBUTTON_UP, face);
    if (o->focused) kr_uiobject_draw_focus(x, y, w, h, kr_uic_brighten(face, 120));
    const int32_t m = w < h ? w : h, cx = x + w / 2, cy = y + h / 2;
    const int32_t base_y = up ? cy + m / 8 : cy - m / 8, apex_y = up ? cy - m / 8 : cy + m / 8;
    const kr_ui_linestrip_point_st pts[3] = {{(int16_t)(cx - m / 4), (int16_t)base_y},
                                             {(int16_t)(cx + m / 4), (int16_t)base_y},
                                             {(int16_t)cx, (int16_t)apex_y}};
    // A disabled arrow uses a brightened face colour instead of the text colour.
    kr_ui_draw_polygon(pts, 3, o->enabled ? b->text_c : kr_uic_brighten(b->main_c, 40));
}
void up_btn_draw(kr_uiobject_st *o, const kr_bounding_box_st *) { arrow_draw(o, true); }
void down_btn_draw(kr_uiobject_st *o, const kr_bounding_box_st *) { arrow_draw(o, false); }

void params_refresh_buttons()
{
    content_st &c = content;
    // The load button turns into Stop while a load runs.
    kr_uibutton_set_text(&c.params_load_btn, batch.loading ? "Stop" : "Load parameters");
    set_enabled(&c.params_add_btn.super, !batch.loading && batch.file_count < PARAMS_MAX);
    // Load is disabled when idle with no files, or during a load once a stop was asked for.
    set_enabled(&c.params_load_btn.super,
                !((!batch.loading && batch.file_count == 0) || (batch.loading && batch.stopping)));
}

// Clears the list window and creates every row widget again from batch.files; each change to the
// list goes through here.
void params_build_list()
{
    content_st &c = content;
    kr_uiwindow_st &l = c.params_list;
    kr_uiwindow_clear(&l);
    const int16_t lw = l.super.bb.w, lh = l.super.bb.h;
    if (batch.file_count == 0) {
        std::memset(&c.params_empty, 0, sizeof c.params_empty);
        kr_uilabel_init(&c.params_empty, style->font, ALIGN_CENTER, style->text_color,
                        "No parameter files. Add them with \"Add parameter files\".");
        kr_uiwindow_addxy(&l, &c.params_empty.super, 0, 0, lw, lh);
        kr_uiwindow_set_contentbb(&l, lw, lh);
        return;
    }
    // Three rows give 140 pixels; when the rows exceed the window's height they are built 10
    // pixels narrower.
    const int32_t rows_h = ROW_PITCH * batch.file_count - 4;
    const int16_t w = (int16_t)(rows_h > lh ? lw - 10 : lw);
    for (uint32_t i = 0; i < batch.file_count; ++i) {
        const int16_t y = (int16_t)(ROW_PITCH * i);
        kr_uilabel_st &lab = c.param_labels[i];
        std::memset(&lab, 0, sizeof lab);
        kr_uilabel_init(&lab, style->font, ALIGN_CENTER_LEFT, style->text_color, path_basename(batch.files[i]));
        // Row layout from the right edge w: Remove 100 wide at w - 100, down and up 66 wide at w -
        // 170 and w - 240, and the label from 10 to w - 244.
        kr_uiwindow_addxy(&l, &lab.super, 10, y, (int16_t)(w - 254), ROW_H);
        kr_uibutton_st &up = c.param_up_btns[i], &down = c.param_down_btns[i], &rm = c.param_remove_btns[i];
        std::memset(&up, 0, sizeof up);
        std::memset(&down, 0, sizeof down);
        std::memset(&rm, 0, sizeof rm);
        kr_uibutton_init(&up, nullptr, style);
        up.super.vrtl_draw = up_btn_draw;
        kr_uibutton_init(&down, nullptr, style);
        down.super.vrtl_draw = down_btn_draw;
        kr_uibutton_init(&rm, "Remove", style);
        kr_uiwindow_addxy(&l, &up.super, (int16_t)(w - 240), y, 66, ROW_H);
        kr_uiwindow_addxy(&l, &down.super, (int16_t)(w - 170), y, 66, ROW_H);
        kr_uiwindow_addxy(&l, &rm.super, (int16_t)(w - 100), y, 100, ROW_H);
        // Row buttons are disabled during a load; the first row can't move up and the last can't
        // move down.
        kr_ui_set_enabled(&up.super, !batch.loading && i > 0);
        kr_ui_set_enabled(&down.super, !batch.loading && i + 1 < batch.file_count);
        kr_ui_set_enabled(&rm.super, !batch.loading);
    }
    // The content height is never less than the window's.
    kr_uiwindow_set_contentbb(&l, lw, (int16_t)(rows_h > lh ? rows_h : lh));
}

void params_rebuild()
{
    params_build_list();
    params_refresh_buttons();
    kr_ui_refresh(&content.params_frame.super.super);
}

void params_list_wheel_step()
{
    // Nothing scrolls with an empty list or while the log is expanded.
    if (batch.file_count == 0 || krui_log_is_expanded()) return;
    const int16_t steps = kr_ui_get_scroll();
    if (steps == 0) return;
    int32_t px = 0, py = 0;
    kr_ui_get_touch(&px, &py);
    const kr_uiobject_st &o = content.params_list.super;
    const int32_t x = kr_ui_get_xglobal(&o), y = kr_ui_get_yglobal(&o);
    // The wheel acts only when the pointer lies over the list.
    if (px < x || px >= x + o.bb.w || py < y || py >= y + o.bb.h) return;
    // Each wheel step moves the content by one row pitch.
    kr_uiwindow_content_move(&content.params_list, 0, (int32_t)steps * ROW_PITCH);
    kr_ui_refresh(&content.params_list.super);
}

void params_step()
{
    content_st &c = content;
    // While a load runs only the Stop click is handled, so the files the loader was pointed at
    // stay as they were.
    if (batch.loading) {
        if (clicked(c.params_load_btn) && !batch.stopping) {
            loadparam_load_files_cancel();
            batch.stopping = true;
            params_refresh_buttons();
        }
        return;
    }
    if (clicked(c.params_add_btn)) {
        // Static keeps the 8 KB answer off the stack; it is emptied before each dialog.
        static char answer[DIALOG_LEN];
        answer[0] = 0;
        if (kr_uifiledialog_exec_multi("Add parameter files", PARAM_FILE_FILTERS, 2, answer, sizeof answer))
            params_add(answer);
        params_rebuild();
        return;
    }
    if (clicked(c.params_load_btn) && batch.file_count > 0) {
        const char *files[PARAMS_MAX];
        // The loader receives pointers into batch.files.
        for (uint32_t i = 0; i < batch.file_count; ++i) files[i] = batch.files[i];
        krui_set_log_title("Loading parameter files...");
        if (loadparam_load_files_async(files, batch.file_count)) {
            batch.loading = true;
            batch.stopping = false;
        } else {
            // The loader said why as an error: a batch that never ran is a failed job.
            krui_reset_log_title();
        }
        params_rebuild();
        return;
    }
    // Only the first clicked row acts per step; the list is then rebuilt, since a move or removal
    // changes which widgets belong to which file.
    for (uint32_t i = 0; i < batch.file_count; ++i) {
        if (clicked(c.param_up_btns[i]) && i > 0) {
            std::swap(batch.files[i], batch.files[i - 1]);
        } else if (clicked(c.param_down_btns[i]) && i + 1 < batch.file_count) {
            std::swap(batch.files[i], batch.files[i + 1]);
        } else if (clicked(c.param_remove_btns[i])) {
            // Removal shifts every later entry up by one slot.
            for (uint32_t j = i + 1; j < batch.file_count; ++j)
                std::memcpy(batch.files[j - 1], batch.files[j], PATH_LEN);
            batch.file_count--;
        } else {
            continue;
        }
        params_rebuild();
        return;
    }
}

// Called from settingstab_step once the loader finishes, whether the tab is shown or not.
void params_job_end()
{
    // The loader leaves its result in the run state: a stop or a skipped write is no success. The log
    // already holds why (the loader's error, or the stop).
    const bool ok = !batch.stopping && dev.loadparam.success && loadparam_skipped_count() == 0;
    batch.loading = false;
    batch.stopping = false;
    krui_reset_log_title();
    if (!ok) job_failed();
    if (shown) params_rebuild();
}

// ---- Building ----

void add_text_edit(kr_uitextedit_st &e, char *buf, uint8_t flags, const char *title, int16_t x, int16_t y, int16_t w,
                   int16_t h)
{
    std::memset(&e, 0, sizeof e);
    // Every account buffer is CREDENTIALS_TEXT_LEN long, the size given to the edit.
    kr_uitextedit_init(&e, buf, CREDENTIALS_TEXT_LEN, flags, style);
    e.title = title;
    e.super.align = ALIGN_CENTER_LEFT;
    kr_uiwindow_addxy(&content.account_frame.super, &e.super.super, x, y, w, h);
}

void init_frame(kr_uiframewindow_st &f, kr_uiobject_st **children, size_t n, const char *title)
{
    std::memset(&f, 0, sizeof f);
    std::memset(children, 0, n * sizeof *children);
    kr_uiframewindow_init(&f, children, style);
    kr_uiframewindow_set_title(&f, title);
}

kr_bounding_box_st frame_content(kr_uiframewindow_st &f) { return kr_uiframewindow_get_content_bb(&f); }

// Each frame's builder places its frame at y across the page, fw wide (ch: the font's line height),
// and returns where the next frame starts.
int16_t build_account_frame(kr_uitabwindow_st *tabwin, int16_t y, int16_t fw, int16_t ch)
{
    content_st &c = content;
    // Only the first build copies the stored credentials; later builds keep whatever is in the
    // buffers.
    if (!account.seeded) {
        kr_copy_text(account.url_buf, sizeof account.url_buf, credentials_get_url());
        kr_copy_text(account.fleet_url_buf, sizeof account.fleet_url_buf, credentials_fleet_get_url());
        kr_copy_text(account.user_buf, sizeof account.user_buf, credentials_get_username());
        kr_copy_text(account.pass_buf, sizeof account.pass_buf, credentials_get_password());
        account.seeded = true;
    }
    // Flags from the earlier widgets are dropped, since the edits are new.
    std::memset(account.edited, 0, sizeof account.edited);
    const int16_t h = (int16_t)(4 * ch + 80);
    init_frame(c.account_frame, c.account_children, 9, "Account");
    kr_uiwindow_addxy(&tabwin->super, &c.account_frame.super.super, 10, y, fw, h);
    kr_uiwindow_set_stepcallback(&c.account_frame.super, account_frame_step, nullptr);
    const kr_bounding_box_st cb = frame_content(c.account_frame);
    const int16_t cw = cb.w;
    // Two rows of height r with a 10-pixel gap; a is the URL column's width, b that of the user
    // and password columns. With cw 904, a is 300 and b 150, so user sits at 310, password at 470
    // and Connect at 630, 274 wide.
    const int16_t r = (int16_t)((cb.h - 10) / 2);
    const int16_t a = (int16_t)((cw - 304) / 2), b = (int16_t)(((cw - 304) - a) / 2);
    add_text_edit(c.account_url, account.url_buf, UITEXTEDIT_FLAG_ONELINE, "File server URL", 0, 0, a, r);
    add_text_edit(c.account_fleet_url, account.fleet_url_buf, UITEXTEDIT_FLAG_ONELINE, "Fleet URL", 0,
                  (int16_t)(r + 10), a, r);
    add_text_edit(c.account_user, account.user_buf, UITEXTEDIT_FLAG_ONELINE, "Username", (int16_t)(a + 10), 0, b, r);
    add_text_edit(c.account_pass, account.pass_buf, UITEXTEDIT_FLAG_ONELINE | UITEXTEDIT_FLAG_PASSWORD, "Password",
                  (int16_t)(a + 10 + b + 10), 0, b, r);
    std::memset(&c.account_connect_btn, 0, sizeof c.account_connect_btn);
    kr_uibutton_init(&c.account_connect_btn, "Connect", style);
    const int16_t cx = (int16_t)(a + 10 + 2 * (b + 10));
    kr_uiwindow_addxy(&c.account_frame.super, &c.account_connect_btn.super, cx, 0, (int16_t)(cw - cx), cb.h);
    std::memset(&c.account_status, 0, sizeof c.account_status);
    std::memset(&c.account_status_fleet, 0, sizeof c.account_status_fleet);
    c.account_status_str[0] = c.account_status_fleet_str[0] = 0;
    kr_uilabel_init(&c.account_status, style->font, ALIGN_CENTER, style->text_color, c.account_status_str);
    kr_uilabel_init(&c.account_status_fleet, style->font, ALIGN_CENTER, style->text_color, c.account_status_fleet_str);
    // The two status lines sit under user and password, each r / 2 high.
    kr_uiwindow_addxy(&c.account_frame.super, &c.account_status.super, (int16_t)(a + 10), (int16_t)(r + 10),
                      (int16_t)(2 * b + 10), (int16_t)(r / 2));
    kr_uiwindow_addxy(&c.account_frame.super, &c.account_status_fleet.super, (int16_t)(a + 10),
                      (int16_t)(r + r / 2 + 10), (int16_t)(2 * b + 10), (int16_t)(r / 2));
    return (int16_t)(y + h + 10);
}

int16_t build_software_frame(kr_uitabwindow_st *tabwin, int16_t y, int16_t fw, int16_t ch)
{
    content_st &c = content;
    const int16_t h = (int16_t)(2 * ch + 45);
    init_frame(c.software_frame, c.software_children, 5, "Software");
    kr_uiwindow_addxy(&tabwin->super, &c.software_frame.super.super, 10, y, fw, h);
    const int16_t cw = frame_content(c.software_frame).w;
    const int16_t row = (int16_t)(2 * ch + 5);
    // The version label and the checkbox share cw - 274; the notes button takes the last 264
    // pixels.
    const int16_t half = (int16_t)((cw - 274) / 2);
    std::snprintf(c.version_str, sizeof c.version_str, "krcan %s (build %u)", selfupdate_this_name(),
                  (unsigned)selfupdate_this_version());
    std::memset(&c.version_label, 0, sizeof c.version_label);
    kr_uilabel_init(&c.version_label, style->font, ALIGN_CENTER_LEFT, style->text_color, c.version_str);
    kr_uiwindow_addxy(&c.software_frame.super, &c.version_label.super, 10, 0, (int16_t)(half - 10), row);
    std::memset(&c.updates_check, 0, sizeof c.updates_check);
    kr_uicheckbox_init(&c.updates_check, credentials_get_check_updates(), "Check updates on start up", style);
    kr_uiwindow_addxy(&c.software_frame.super, &c.updates_check.super.super.super, half, 0,
                      (int16_t)((cw - 274) - half), row);
    std::memset(&c.notes_btn, 0, sizeof c.notes_btn);
    kr_uibutton_init(&c.notes_btn, "Version notes", style);
    kr_uiwindow_addxy(&c.software_frame.super, &c.notes_btn.super, (int16_t)(cw - 264), 0, 264, row);
    return (int16_t)(y + h + 10);
}

int16_t build_canbus_frame(kr_uitabwindow_st *tabwin, int16_t y, int16_t fw, int16_t ch)
{
    content_st &c = content;
    const int16_t h = (int16_t)(2 * ch + 61);
    init_frame(c.canbus_frame, c.canbus_children, 4, "CAN-bus");
    kr_uiwindow_addxy(&tabwin->super, &c.canbus_frame.super.super, 10, y, fw, h);
    const int16_t cw = frame_content(c.canbus_frame).w;
    const int16_t row = (int16_t)(2 * ch + 21);
    const int16_t cl = (int16_t)(((cw - 274) - 10) / 2);
    // Emptying the list first makes the scan treat every interface as new; with none found, "None"
    // is already in place because the scan reports no change.
    canbus.count = 0;
    canbus.names[0][0] = 0;
    canbus.content[0] = "None";
    canbus_scan();
    canbus.rescan_tick = kr_rtos_get_tick_count();
    // Selects the interface in use, or the first entry when it isn't listed.
    int sel = canbus_index_of(kr_can_get_dev());
    std::memset(&c.canbus_list, 0, sizeof c.canbus_list);
    kr_uilistbutton_init(&c.canbus_list, canbus.content, canbus.count ? canbus.count : 1, (uint8_t)(sel < 0 ? 0 : sel),
                         style);
    c.canbus_list.title = "CAN interface";
    kr_uiwindow_addxy(&c.canbus_frame.super, &c.canbus_list.super.super, 0, 0, cl, row);
    std::memset(&c.canbus_baud_list, 0, sizeof c.canbus_baud_list);
    kr_uilistbutton_init(&c.canbus_baud_list, canbus_baud_content, 4,
                         canbus_baud_index_of(kr_can_get_baudrate(kr_can_get_dev())), style);
    c.canbus_baud_list.title = "Baudrate";
    kr_uiwindow_addxy(&c.canbus_frame.super, &c.canbus_baud_list.super.super, (int16_t)(cl + 10), 0,
                      (int16_t)((cw - 274) - cl - 10), row);
    std::memset(&c.canbus_apply_btn, 0, sizeof c.canbus_apply_btn);
    kr_uibutton_init(&c.canbus_apply_btn, "Apply", style);
    kr_uiwindow_addxy(&c.canbus_frame.super, &c.canbus_apply_btn.super, (int16_t)(cw - 264), 0, 264, row);
    canbus_refresh_apply();
    return (int16_t)(y + h + 10);
}

// The last frame takes the rest of the page, down to its bottom margin.
void build_params_frame(kr_uitabwindow_st *tabwin, int16_t y, int16_t fw, int16_t page_h)
{
    content_st &c = content;
    init_frame(c.params_frame, c.params_children, 5, "Load parameters");
    // The frame runs from y to 10 pixels above the page's bottom.
    kr_uiwindow_addxy(&tabwin->super, &c.params_frame.super.super, 10, y, fw, (int16_t)(page_h - 10 - y));
    const kr_bounding_box_st cb = frame_content(c.params_frame);
    const int16_t cw = cb.w;
    std::memset(&c.params_list, 0, sizeof c.params_list);
    std::memset(c.params_list_children, 0, sizeof c.params_list_children);
    kr_uiwindow_init(&c.params_list, c.params_list_children, style);
    // The list takes the width left of the 264-wide buttons and their gap; Add sits at the top,
    // Load at the bottom.
    kr_uiwindow_addxy(&c.params_frame.super, &c.params_list.super, 0, 0, (int16_t)(cw - 274), cb.h);
    std::memset(&c.params_add_btn, 0, sizeof c.params_add_btn);
    kr_uibutton_init(&c.params_add_btn, "Add parameter files", style);
    kr_uiwindow_addxy(&c.params_frame.super, &c.params_add_btn.super, (int16_t)(cw - 264), 0, 264, 44);
    std::memset(&c.params_load_btn, 0, sizeof c.params_load_btn);
    kr_uibutton_init(&c.params_load_btn, "Load parameters", style);
    kr_uiwindow_addxy(&c.params_frame.super, &c.params_load_btn.super, (int16_t)(cw - 264), (int16_t)(cb.h - 44), 264,
                      44);
    params_build_list();
    params_refresh_buttons();
}

} // namespace

extern "C" {

// Builds the four frames top to bottom, each builder returning the next frame's y; without a font
// a line height of 16 is used.
void settingstab_show(kr_uitabwindow_st *tabwin)
{
    if (!tabwin) return;
    const kr_bounding_box_st tb = kr_uitabwindow_get_contentbb(tabwin);
    const int16_t ch = (int16_t)(style->font ? style->font->char_height : 16);
    const int16_t fw = (int16_t)(tb.w - 20);
    int16_t y = build_account_frame(tabwin, 10, fw, ch);
    y = build_software_frame(tabwin, y, fw, ch);
    y = build_canbus_frame(tabwin, y, fw, ch);
    build_params_frame(tabwin, y, fw, tb.h);

    // shown is set before the status refresh, which does nothing otherwise.
    shown = true;
    account.last_mqtt = mqtt_get_state();
    account_refresh_status();
    kr_ui_refresh(&tabwin->super.super);
}

void settingstab_set_shown(bool value) { shown = value; }

// The part before the shown check runs even with the tab hidden: the one automatic login,
// finishing a login, noticing a cancel and ending a load. The rest needs the widgets.
void settingstab_step(void)
{
    if (!account.autoconnect_tried) {
        account.autoconnect_tried = true;
        // The automatic login runs on the first step, and only with both a user name and a
        // password stored.
        if (credentials_get_username()[0] && credentials_get_password()[0]) account_connect(false);
    }
    if (login.connecting && login.done) {
        account_connect_finish();
        account_refresh_status();
    }
    // A cancel from elsewhere (the window's close request) counts as "Stop".
    if (batch.loading && !batch.stopping && loadparam_is_cancelled()) {
        batch.stopping = true;
        if (shown) params_refresh_buttons();
    }
    if (batch.loading && loadparam_load_files_is_finished()) params_job_end();
    if (!shown) return;

    params_list_wheel_step();
    params_step();
    // The unsigned difference stays right when the tick counter wraps; rescans come at least
    // RESCAN_MS ticks apart.
    if (kr_rtos_get_tick_count() - canbus.rescan_tick > RESCAN_MS - 1) {
        char before[KR_CAN_DEV_NAME_LEN];
        // Copied before the scan, which rewrites the names the list points into.
        kr_copy_text(before, sizeof before, canbus_shown());
        canbus.rescan_tick = kr_rtos_get_tick_count();
        if (canbus_scan()) canbus_refresh_list(before);
    }
    // The click is read before canbus_refresh_apply can disable Apply in this step.
    if (clicked(content.canbus_apply_btn)) canbus_apply(canbus_shown(), canbus_baud_shown());
    canbus_refresh_apply();
    if (clicked(content.notes_btn)) versionnotes_win_exec(style);
    // The checkbox is compared with the stored option each step and written only on a change.
    const bool want = content.updates_check.super.state;
    if (want != credentials_get_check_updates()) {
        stored(credentials_set_check_updates(want), "update option");
        std::printf("Checking for updates on start up %s.\n", want ? "turned on" : "turned off");
        std::fflush(stdout);
    }

    const mqtt_state_e st = mqtt_get_state();
    if (st != account.last_mqtt) {
        account.last_mqtt = st;
        account_refresh_status();
    }
    // Account edits and the Connect click are handled last.
    account_step();
}

bool settingstab_is_busy(void) { return batch.loading; }

bool settingstab_account_is_connecting(void) { return login.connecting; }

// ---- For tests ----

bool settingstab_widget(settingstab_widget_e which, uint32_t row, settingstab_widget_st *out)
{
    if (!shown || !out) return false;
    content_st &c = content;
    const kr_uiobject_st *o = nullptr;
    const char *text = "";
    // Relies on the row kinds being the last values of the enum; they need a row below file_count.
    const bool is_row = which >= SETTINGSTAB_W_ROW_UP;
    if (is_row && row >= batch.file_count) return false;
    switch (which) {
    case SETTINGSTAB_W_URL:
        o = &c.account_url.super.super;
        text = account.url_buf;
        break;
    case SETTINGSTAB_W_FLEET_URL:
        o = &c.account_fleet_url.super.super;
        text = account.fleet_url_buf;
        break;
    case SETTINGSTAB_W_USER:
        o = &c.account_user.super.super;
        text = account.user_buf;
        break;
    case SETTINGSTAB_W_PASS:
        o = &c.account_pass.super.super;
        text = account.pass_buf;
        break;
    case SETTINGSTAB_W_CONNECT:
        o = &c.account_connect_btn.super;
        text = c.account_connect_btn.text;
        break;
    case SETTINGSTAB_W_FILES_STATUS:
        o = &c.account_status.super;
        text = c.account_status_str;
        break;
    case SETTINGSTAB_W_FLEET_STATUS:
        o = &c.account_status_fleet.super;
        text = c.account_status_fleet_str;
        break;
    case SETTINGSTAB_W_UPDATES:
        o = &c.updates_check.super.super.super;
        text = c.updates_check.super.super.text;
        break;
    case SETTINGSTAB_W_NOTES:
        o = &c.notes_btn.super;
        text = c.notes_btn.text;
        break;
    case SETTINGSTAB_W_CANBUS:
        o = &c.canbus_list.super.super;
        text = kr_uilistbutton_entry(&c.canbus_list, c.canbus_list.current_index);
        break;
    case SETTINGSTAB_W_BAUD:
        o = &c.canbus_baud_list.super.super;
        text = kr_uilistbutton_entry(&c.canbus_baud_list, c.canbus_baud_list.current_index);
        break;
    case SETTINGSTAB_W_APPLY:
        o = &c.canbus_apply_btn.super;
        text = c.canbus_apply_btn.text;
        break;
    case SETTINGSTAB_W_ADD:
        o = &c.params_add_btn.super;
        text = c.params_add_btn.text;
        break;
    case SETTINGSTAB_W_LOAD:
        o = &c.params_load_btn.super;
        text = c.params_load_btn.text;
        break;
    // The arrow buttons have no text, so text stays "".
    case SETTINGSTAB_W_ROW_UP: o = &c.param_up_btns[row].super; break;
    case SETTINGSTAB_W_ROW_DOWN: o = &c.param_down_btns[row].super; break;
    case SETTINGSTAB_W_ROW_REMOVE:
        o = &c.param_remove_btns[row].super;
        text = "Remove";
        break;
    case SETTINGSTAB_W_ROW_LABEL:
        o = &c.param_labels[row].super;
        text = c.param_labels[row].str;
        break;
    }
    if (!o) return false;
    // Reports the widget's centre in global coordinates.
    out->x = kr_ui_get_xglobal(o) + o->bb.w / 2;
    out->y = kr_ui_get_yglobal(o) + o->bb.h / 2;
    out->enabled = o->enabled;
    out->visible = o->visible;
    out->text = text ? text : "";
    return true;
}

uint32_t settingstab_param_count(void) { return batch.file_count; }
const char *settingstab_param_path(uint32_t index) { return index < batch.file_count ? batch.files[index] : ""; }
uint32_t settingstab_canbus_count(void) { return canbus.count; }
const char *settingstab_canbus_name(uint32_t index) { return index < canbus.count ? canbus.names[index] : ""; }
// paths is cut in place, as with the dialog's answer.
void settingstab_params_add(char *paths)
{
    if (!paths) return;
    params_add(paths);
    if (shown) params_rebuild();
}

} // extern "C"
