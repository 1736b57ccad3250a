// The fleet layer over the broker client, the file-server client and the remote CAN bridge.
#include "online/fleet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kr_rtos.h"
#include "online/mqtt.h"
#include "report/outside_text.h"
#include "report/report.h"
#include "online/remotecan.h"
#include "online/remotefiles.h"

namespace {

// Seconds between repeated feature requests while the selected device still reports no features;
// used by fleet_step.
constexpr uint32_t UI_REASSERT_S = 2;
// Sleep per poll in fleet_wait_connected. The timeout there is counted in these sleeps, not in
// wall-clock time.
constexpr uint32_t STEP_MS = 20;

// The device chosen for mirroring. -1 in both means none. They are always set and cleared
// together, so the code tests only ui_fleet before casting both.
int16_t ui_fleet = -1, ui_dev = -1;
// Time of the last feature request, or of the last step that saw the selected device report
// non-zero features.
time_t last_feature_request = 0;
// Set whenever the selection, the window or the CAN bridge changes; fleet_step returns it and
// clears it.
bool view_changed = false;
// The close callback is registered on the first fleet_step rather than at start-up.
bool close_registered = false;

// Formats into the caller's buffer, truncating to length; with a null buffer or zero length it
// writes nothing.
void put(char *dest, uint32_t length, const char *format, ...) __attribute__((format(printf, 3, 4)));
void put(char *dest, uint32_t length, const char *format, ...)
{
    if (!dest || length == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(dest, length, format, ap);
    va_end(ap);
}

// Compares two strings folding only ASCII A-Z. The loop stops at the first differing byte or at
// the shared terminator, so neither pointer may be null.
bool same_nocase(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z') ca = (char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (char)(cb - 'A' + 'a');
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

// Null or empty becomes "-", so a table column never collapses.
const char *or_dash(const char *s) { return s && *s ? s : "-"; }
const char *on_off(bool on) { return on ? "on" : "off"; }

// Window implementation given through fleet_set_mirror. While it is null, every window helper
// below reports false and nothing is drawn.
const fleet_mirror_st *mirror = nullptr;

bool win_is_open() { return mirror && mirror->is_open(); }
bool win_open(const char *title, uint16_t width, uint16_t height)
{
    return mirror && mirror->open(title, width, height);
}

// The casts make -1 match no device, since a uint8_t index is always 0..255.
bool is_selected(uint8_t f, uint8_t d) { return ui_fleet == (int16_t)f && ui_dev == (int16_t)d; }

// Does nothing if a window is already open or no device is selected. The title prefers the ident,
// then the device name, then "remote device", followed by the client id. If the window cannot
// open, mirroring stops and the selection is cleared.
void open_window(uint16_t width, uint16_t height)
{
    if (win_is_open() || ui_fleet < 0) return;
    const uint8_t f = (uint8_t)ui_fleet, d = (uint8_t)ui_dev;
    const char *ident = mqtt_get_dev_ident(f, d);
    const char *devname = mqtt_get_dev_devname(f, d);
    const char *name = ident && *ident ? ident : devname && *devname ? devname : "remote device";
    char title[160];
    std::snprintf(title, sizeof title, "%s - %s", name, mqtt_get_dev_name(f, d));
    if (!win_open(title, width, height)) fleet_ui_stop();
    view_changed = true;
}

// Frames from any device other than the selected one are ignored. A frame arriving before the
// device has reported its UI size is dropped, because the window needs that size to open.
void on_frame(uint8_t f, uint8_t d, const uint8_t *cmds, uint32_t length, void *)
{
    if (!is_selected(f, d)) return;
    uint16_t w = 0, h = 0;
    if (!win_is_open() && mqtt_get_dev_ui_size(f, d, &w, &h)) open_window(w, h);
    if (win_is_open()) mirror->draw_frame(cmds, length);
}

// Assets reach the window only while it is open for the selected device.
void on_asset(uint8_t f, uint8_t d, uint8_t kind, uint32_t id, const uint8_t *data, uint32_t length, void *)
{
    if (win_is_open() && is_selected(f, d)) mirror->asset_received(kind, id, data, length);
}

// This and on_input pass the window's requests on to the selected device; with nothing selected
// they are dropped.
void on_asset_request(uint8_t kind, uint32_t id, void *)
{
    if (ui_fleet >= 0) mqtt_dev_request_asset((uint8_t)ui_fleet, (uint8_t)ui_dev, kind, id);
}

void on_input(uint8_t action, int16_t x, int16_t y, int16_t scroll, char key, void *)
{
    if (ui_fleet >= 0) mqtt_dev_send_input((uint8_t)ui_fleet, (uint8_t)ui_dev, action, x, y, scroll, key);
}

// One close request from a device can end both the CAN bridge and the UI mirror for it; each is
// checked on its own.
void on_close(uint8_t f, uint8_t d, void *)
{
    if (remotecan_shows(f, d)) {
        std::printf("remote CAN: closing the bridge - the device sent a close request\n");
        std::fflush(stdout);
        remotecan_stop();
        view_changed = true;
    }
    if (is_selected(f, d)) {
        std::printf("remote UI: closing the mirrored view - the device sent a close request\n");
        std::fflush(stdout);
        fleet_ui_stop();
    }
}

} // namespace

// Logs in to the file server first, then starts the broker connection; null strings become empty.
// files_ok and broker_ok are independent, and err holds only the file-server error.
// fleet_login_finish is meant to follow with the same result.
void fleet_login(const char *files_url, const char *broker_url, const char *username, const char *password,
                 fleet_login_st *out)
{
    if (!out) return;
    files_url = files_url ? files_url : "";
    username = username ? username : "";
    std::printf("File server: connecting to '%s' as '%s'...\n", files_url, username);
    std::fflush(stdout);
    out->err[0] = '\0';
    out->files_ok = remotefiles_login(files_url, username, password ? password : "", out->err, sizeof out->err);
    if (out->files_ok) {
        const uint32_t n = remotefiles_get_fleet_count();
        std::printf("File server: connected to '%s' as '%s', %u fleet(s):", files_url, username, n);
        for (uint32_t i = 0; i < n; ++i) std::printf(" %s", outside_text(stdout, remotefiles_get_fleet(i)).c_str());
        std::printf("\n");
    } else {
        job_warning("File server: connecting to '%s' failed: %s\n", files_url, out->err);
    }
    std::fflush(stdout);
    out->broker_ok = mqtt_connect(broker_url ? broker_url : "", username, password ? password : "");
}

// Example: the file server succeeds but the broker fails, so err is still empty and receives the
// broker's error. If both fail, err keeps the file-server message.
void fleet_login_finish(fleet_login_st *result)
{
    if (!result) return;
    if (result->broker_ok) {
        // The file server knows which fleets the account may see; the broker learns them from us.
        const uint32_t n = remotefiles_get_fleet_count();
        for (uint32_t i = 0; i < n; ++i) mqtt_add_fleet(remotefiles_get_fleet(i));
    } else if (!result->err[0]) {
        put(result->err, sizeof result->err, "%s", mqtt_get_error());
    }
}

// Any state other than connected or connecting fails at once with the broker's own error. The
// state is checked before the timeout, so a connection reached on the last step still counts. With
// a 15000 ms timeout that gives up to 750 sleeps.
bool fleet_wait_connected(uint32_t timeout_ms, char *err, uint32_t err_length)
{
    uint32_t waited = 0;
    for (;;) {
        switch (mqtt_get_state()) {
        case MQTT_STATE_CONNECTED: return true;
        case MQTT_STATE_CONNECTING: break;
        default: {
            const char *e = mqtt_get_error();
            put(err, err_length, "%s", e && *e ? e : "Not connected to the broker.");
            return false;
        }
        }
        if (waited >= timeout_ms) {
            put(err, err_length, "Timed out connecting to %s.", mqtt_get_host());
            return false;
        }
        kr_rtos_task_delay(STEP_MS);
        waited += STEP_MS;
    }
}

// "fleet/client id" needs an exact fleet name and an exact client id. A bare text matches,
// ignoring case, a client id, a device name or a non-empty ident across all fleets. The outputs
// get the first hit, and are written even when a second hit then makes the result ambiguous.
bool fleet_find_dev(const char *text, uint8_t *fleet, uint8_t *device, char *err, uint32_t err_length)
{
    if (!text) text = "";
    // An empty text names nothing, not every device whose name is still empty.
    const char *slash = std::strchr(text, '/');
    // Names of all hits, each as " fleet/client id". Once the buffer is full nothing more is
    // appended, though hits are still counted.
    char list[256] = "";
    size_t list_len = 0;
    uint32_t matches = 0;
    const uint32_t fleets = mqtt_get_fleet_count();
    for (uint32_t f = 0; f < fleets && f < MQTT_MAX_FLEETS; ++f) {
        const char *fname = mqtt_get_fleet_name((uint8_t)f);
        const uint32_t devs = mqtt_get_dev_count((uint8_t)f);
        for (uint32_t d = 0; d < devs && d < MQTT_MAX_DEVS; ++d) {
            const char *cid = mqtt_get_dev_name((uint8_t)f, (uint8_t)d);
            bool hit;
            if (!text[0]) {
                hit = false;
            } else if (slash) {
                const size_t flen = (size_t)(slash - text);
                hit = std::strlen(fname) == flen && std::strncmp(fname, text, flen) == 0 &&
                      std::strcmp(cid, slash + 1) == 0;
            } else {
                const char *ident = mqtt_get_dev_ident((uint8_t)f, (uint8_t)d);
                hit = same_nocase(cid, text) || same_nocase(mqtt_get_dev_devname((uint8_t)f, (uint8_t)d), text) ||
                      (ident[0] && same_nocase(ident, text));
            }
            if (!hit) continue;
            // Only the first hit fills the outputs; later hits just raise the count and extend the
            // list.
            if (matches++ == 0) {
                if (fleet) *fleet = (uint8_t)f;
                if (device) *device = (uint8_t)d;
            }
            if (list_len < sizeof list - 1) {
                std::snprintf(list + list_len, sizeof list - list_len, " %s/%s", fname, cid);
                list_len = std::strlen(list);
            }
        }
    }
    if (matches == 0) {
        put(err, err_length, "No device '%s' in the fleet view.", text);
        return false;
    }
    if (matches > 1) {
        put(err, err_length, "'%s' names %u devices:%s. Give it as <fleet>/<client id>.", text, matches, list);
        return false;
    }
    return true;
}

// Column widths match the field widths used in fleet_dev_summary: 36, 16, 21, 9, 3 and 4.
const char *fleet_dev_summary_header(void)
{
    return "FLEET/CLIENT ID                      NAME             DEVICE                UPTIME    UI  CAN  SEEN";
}

// One table row per device. Uptime is shown in hours and minutes: 3725 s gives "1h02m". Feature
// bit 0 shows as UI and bit 1 as CAN.
void fleet_dev_summary(uint8_t f, uint8_t d, char *buf, uint32_t length)
{
    char who[130];
    std::snprintf(who, sizeof who, "%s/%s", mqtt_get_fleet_name(f), mqtt_get_dev_name(f, d));
    const uint32_t up = mqtt_get_dev_uptime_s(f, d);
    char uptime[24];
    std::snprintf(uptime, sizeof uptime, "%uh%02um", up / 3600, (up / 60) % 60);
    const uint8_t feat = mqtt_get_dev_features(f, d);
    put(buf, length, "%-36s %-16s %-21s %-9s %-3s %-4s %us ago", who, or_dash(mqtt_get_dev_ident(f, d)),
        or_dash(mqtt_get_dev_devname(f, d)), uptime, on_off(feat & 1), on_off(feat & 2), mqtt_get_dev_age_s(f, d));
}

// Multi-line detail view. An empty ident shows "(not named yet)" when the ident is known, else
// "-". The CAN section appears only while the bridge carries this device. Feature bit 2 adds "(SDO
// only)".
void fleet_dev_info(uint8_t f, uint8_t d, char *buf, uint32_t length)
{
    const char *ident = mqtt_get_dev_ident(f, d);
    const char *name = ident[0] ? ident : mqtt_get_dev_ident_known(f, d) ? "(not named yet)" : "-";
    const char *devname = mqtt_get_dev_devname(f, d);
    const uint32_t up = mqtt_get_dev_uptime_s(f, d);
    const uint8_t feat = mqtt_get_dev_features(f, d);
    char display[40] = "unknown until mirrored";
    uint16_t w = 0, h = 0;
    if (mqtt_get_dev_ui_size(f, d, &w, &h)) std::snprintf(display, sizeof display, "%u x %u", w, h);

    char can[700] = "";
    if (remotecan_shows(f, d)) {
        char stats[320] = "";
        remote_can_stats_st s;
        std::memset(&s, 0, sizeof s);
        if (mqtt_get_dev_can_stats(f, d, &s)) {
            static const char *const cls[REMOTE_CAN_CLASS_COUNT] = {"ctrl", "sdo", "bulk"};
            size_t n = 0;
            // Per-class lines stop once the 320-byte buffer is full, so a long report is cut
            // rather than overflowing.
            for (int c = 0; c < REMOTE_CAN_CLASS_COUNT && n < sizeof stats - 1; ++c) {
                std::snprintf(stats + n, sizeof stats - n, "  %-5s %8u fwd %8u drop  q %u\n", cls[c], s.forwarded[c],
                              s.dropped[c], s.queued[c]);
                n = std::strlen(stats);
            }
            if (n < sizeof stats - 1)
                std::snprintf(stats + n, sizeof stats - n, "  injected %u   filters %u%s\n", s.injected, s.rxconf_count,
                              (s.flags & 1) ? " (whole bus)" : "");
        } else {
            std::snprintf(stats, sizeof stats, "  (waiting for the device's first report)\n");
        }
        // Allowed frame kinds print as "STD and EXT", "STD", "EXT" or "no".
        const bool sd = remotecan_get_allow_std(), ex = remotecan_get_allow_ext();
        std::snprintf(can, sizeof can,
                      "\nRemote CAN: netdev %s, %s messages%s%s\n%s  to netdev %u   from netdev %u   filtered %u   "
                      "failed %u\n",
                      remotecan_get_ifname(),
                      sd && ex ? "STD and EXT"
                      : sd     ? "STD"
                      : ex     ? "EXT"
                               : "no",
                      remotecan_get_sdo_only() ? ", SDO only" : "",
                      mqtt_dev_get_can_active(f, d) ? "" : "   (device reports CAN off)", stats,
                      remotecan_get_rx_count(), remotecan_get_tx_count(), remotecan_get_filtered_count(),
                      remotecan_get_error_count());
    }
    put(buf, length,
        "Name:       %s\nDevice:     %s\nFleet:      %s\nClient id:  %s\nState:      %u\nUptime:     %u h %02u min\n"
        "Remote:     UI %s, CAN %s%s\nDisplay:    %s\nMessages:   %u\nLast seen:  %u s ago\n%s",
        name, devname[0] ? devname : "(not heard from yet)", mqtt_get_fleet_name(f), mqtt_get_dev_name(f, d),
        mqtt_get_dev_state(f, d), up / 3600, (up / 60) % 60, on_off(feat & 1), on_off(feat & 2),
        (feat & 4) ? " (SDO only)" : "", display, mqtt_get_dev_msg_count(f, d), mqtt_get_dev_age_s(f, d), can);
}

// The bridge and the mirror are stopped before removal, so nothing keeps using the old index.
bool fleet_remove_dev(uint8_t f, uint8_t d)
{
    if (remotecan_shows(f, d)) remotecan_stop();
    if (is_selected(f, d)) fleet_ui_stop();
    const bool removed = mqtt_remove_dev(f, d);
    // Later devices move down one place, but only when one was really taken out.
    if (removed && ui_fleet == (int16_t)f && ui_dev > (int16_t)d) --ui_dev;
    return removed;
}

// Any earlier mirror is stopped first, so only one device is mirrored at a time. If the device
// cannot be asked to start, the selection is cleared again; view_changed is set either way.
bool fleet_ui_start(uint8_t f, uint8_t d)
{
    fleet_ui_stop();
    ui_fleet = f;
    ui_dev = d;
    mqtt_set_ui_frame_callb(on_frame, nullptr);
    mqtt_set_asset_callb(on_asset, nullptr);
    if (mirror) {
        mirror->set_asset_request_callb(on_asset_request, nullptr);
        mirror->set_input_callb(on_input, nullptr);
    }
    const bool ok = mqtt_dev_set_ui_active(f, d, true);
    if (!ok) ui_fleet = ui_dev = -1;
    view_changed = true;
    return ok;
}

// The device is told to stop before the selection is cleared. With nothing selected, this only
// closes the window.
void fleet_ui_stop(void)
{
    if (ui_fleet >= 0) {
        mqtt_dev_set_ui_active((uint8_t)ui_fleet, (uint8_t)ui_dev, false);
        view_changed = true;
    }
    ui_fleet = ui_dev = -1;
    if (mirror) mirror->close();
}

// Only the pointer is stored, so the caller keeps the object alive while the fleet layer uses it.
void fleet_set_mirror(const fleet_mirror_st *m) { mirror = m; }

void fleet_mirror_poll_events(void)
{
    if (mirror) mirror->poll_events();
}

// Active means a device is selected, even before its window has opened.
bool fleet_ui_is_active(void) { return ui_fleet >= 0; }

// True only once the window is open for this device, i.e. after the device has reported its UI
// size.
bool fleet_ui_shows(uint8_t f, uint8_t d) { return win_is_open() && is_selected(f, d); }

void fleet_ui_selected(int16_t *fleet, int16_t *device)
{
    if (fleet) *fleet = ui_fleet;
    if (device) *device = ui_dev;
}

// One pump step. It runs the broker's UI step and drops the CAN bridge if the broker is gone. It
// re-requests remote UI, then opens, updates and steps the window. Finally it ends mirroring if
// the window has closed, and returns whether the view changed since the last call.
bool fleet_step(void)
{
    if (!close_registered) {
        mqtt_set_close_callb(on_close, nullptr);
        close_registered = true;
    }
    mqtt_ui_step();
    const bool connected = mqtt_is_connected();
    if (remotecan_is_active() && !connected) {
        std::printf("remote CAN: closing the bridge - the broker connection is gone\n");
        std::fflush(stdout);
        remotecan_stop();
        view_changed = true;
    }
    if (ui_fleet >= 0 && connected) {
        const time_t now = std::time(nullptr);
        // Non-zero features mean the device has taken the request. Otherwise feature 1 is sent
        // again every UI_REASSERT_S: e.g. features still 0 at t=10 after a request at t=8 triggers
        // a resend.
        if (mqtt_get_dev_features((uint8_t)ui_fleet, (uint8_t)ui_dev) != 0) {
            last_feature_request = now;
        } else if (now - last_feature_request >= (time_t)UI_REASSERT_S) {
            last_feature_request = now;
            mqtt_dev_set_features((uint8_t)ui_fleet, (uint8_t)ui_dev, 1);
        }
    }
    uint16_t w = 0, h = 0;
    // Reads the size afresh on each call. Both uses are guarded by ui_fleet >= 0, so the casts
    // never see -1.
    const auto size_known = [&] { return mqtt_get_dev_ui_size((uint8_t)ui_fleet, (uint8_t)ui_dev, &w, &h); };
    if (ui_fleet >= 0 && !win_is_open() && size_known()) open_window(w, h);
    if (win_is_open() && ui_fleet >= 0) mirror->set_link_age(mqtt_get_dev_age_s((uint8_t)ui_fleet, (uint8_t)ui_dev));
    if (mirror) mirror->step();
    // Closed by the user, or it could not open: the mirroring ends with it.
    if (ui_fleet >= 0 && !win_is_open() && size_known()) fleet_ui_stop();
    const bool changed = view_changed;
    view_changed = false;
    return changed;
}
