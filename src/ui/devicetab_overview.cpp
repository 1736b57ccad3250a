// The Overview tab: the system configuration file, the joystick driver, and the jobs that save the
// system's parameters to a file or load them onto its devices.
#include "ui/devicetab.h"

#include <cstdio>
#include <cstring>

#include "bus/find.h"
#include "joystick/joystick.h"
#include "params/loadparam.h"
#include "report/outside_text.h"
#include "system/package.h"
#include "system/system.h"
#include "ui/devsel.h"
#include "ui/joystick_win.h"
#include "ui/krui.h"
#include "ui/terminaltab.h"
#include "devicetab_internal.h"

namespace dt {

// Set only by devicetab_show_system and cleared by devicetab_show_device, so it tells which kind
// of page the tab window holds, even when no Overview widgets could be built because the window or
// system was null.
bool showing_system = false;
// True only after build_overview has placed every widget. set_frames_enabled checks it before
// disabling the Overview's buttons, and both show functions clear it before the page is rebuilt,
// so stale buttons from an earlier page are never touched.
bool overview_built = false;

namespace {

// The first entry is what the dialog offers first. SYSTEM_FILTER_COUNT below must stay equal to
// the number of entries here.
const kr_uifileedit_filter_st SYSTEM_FILE_FILTERS[] = {{"System packages", "*.krsys"}, {"All files", "*"}};
constexpr uint8_t SYSTEM_FILTER_COUNT = 2;

// Lays out one frame that fills the page area less a 10 px margin on each side, with two 44 px
// rows of half-width buttons above a summary label. For example, a 760 px wide frame content gives
// bw = 375, so the second column starts at x = 385.
void build_overview(kr_uiwindow_st *page, system_st *s)
{
    content_st &c = content;
    const kr_bounding_box_st cb = page_area(page);
    // The frame is zeroed before init on every build, because the same content struct is reused
    // for each page shown.
    std::memset(&c.overview, 0, sizeof c.overview);
    kr_uiframewindow_init(&c.overview, c.overview_buf, style());
    kr_uiframewindow_set_title(&c.overview, "System configuration");
    kr_uiwindow_addxy(page, &c.overview.super.super, 10, 10, (int16_t)(cb.w - 20), (int16_t)(cb.h - 20));
    kr_uiwindow_st *O = &c.overview.super;
    const kr_bounding_box_st ob = kr_uiframewindow_get_content_bb(&c.overview);
    const int16_t bw = (int16_t)((ob.w - 10) / 2);
    // any_pkg means some device has a package file, and any_op means some device is OPERATIONAL.
    // Both gate the buttons below.
    bool any_pkg = false, any_op = false;
    for (uint8_t i = 0; i < s->dev_count; i++) {
        if (s->devs[i].filepath[0]) any_pkg = true;
        if (s->devs[i].state == DEV_STATE_OP) any_op = true;
    }
    // A system-wide job disables all four buttons. These are the same three jobs for which
    // set_frames_enabled disables them while the page stays built.
    const bool sys_job = busy && (busy_op == OP_SAVESYS || busy_op == OP_SYSLOAD || busy_op == OP_SIMPARAM);
    button(O, &c.open_sys_btn, "Open system configuration file", 0, 0, bw, 44, !sys_job);
    // The joystick driver needs a loaded system file and at least one device with a package.
    button(O, &c.joystick_btn, joystick_has_conf() ? "Edit joystick driver" : "Configure joystick driver",
           (int16_t)(bw + 10), 0, bw, 44, !sys_job && s->loaded && any_pkg);
    button(O, &c.savesys_btn, "Save system configuration to file", 0, 54, bw, 44, !sys_job && any_op);
    button(O, &c.loadsys_btn, "Load system configuration to devices", (int16_t)(bw + 10), 54, bw, 44,
           !sys_job && s->dev_count > 0 && any_op);
    // Each snprintf adds to n the length it would have written, so n can pass cap once the text is
    // cut off. The loop condition and the " none" check stop appending at that point.
    char *out = c.summary_str;
    const size_t cap = sizeof c.summary_str;
    if (s->loaded) {
        size_t n = (size_t)std::snprintf(out, cap,
                                         "System file: %s\nSaved: %s\nDevices:", outside_text_shown(s->name).c_str(),
                                         s->date[0] ? outside_text_shown(s->date).c_str() : "unknown");
        for (uint8_t i = 0; i < s->sysfile_dev_count && n < cap; i++) {
            const sysfile_dev_st &f = s->sysfile_devs[i];
            const bool named = f.devname[0] != 0;
            // One line per device listed in the system file. A device with a devname gets it in
            // parentheses. For example, node 0x20, package "pump.krdev" and no devname gives "
            // 0x20    pump.krdev    version …", with "unknown" when no version was saved.
            n += (size_t)std::snprintf(out + n, cap - n, "\n    0x%x    %s%s%s%s    version %s", f.nodeid,
                                       outside_text_shown(f.krdev).c_str(), named ? " (" : "",
                                       outside_text_shown(f.devname).c_str(), named ? ")" : "",
                                       f.version[0] ? outside_text_shown(f.version).c_str() : "unknown");
        }
        // Says " none" right after "Devices:" when the system file lists no devices.
        if (s->sysfile_dev_count == 0 && n < cap) std::snprintf(out + n, cap - n, " none");
    } else {
        std::snprintf(out, cap, "No system configuration file loaded.");
    }
    // The summary starts at y = 108, below the two button rows (0–44 and 54–98) plus a 10 px gap,
    // and takes the rest of the frame.
    label(O, &c.summary, c.summary_str, 0, 108, ob.w, (int16_t)(ob.h - 108));
    overview_built = true;
}

// A cancelled dialog changes nothing. A failed load is logged, but the steps below still run on
// whatever devices s now holds.
void open_system_file(system_st *s)
{
    char path[DEV_PATH_LEN] = "";
    if (!kr_uifiledialog_exec("Load system configuration from file", SYSTEM_FILE_FILTERS, SYSTEM_FILTER_COUNT, false,
                              path, sizeof path))
        return;
    if (!system_set_file(s, path)) job_error("ERROR: failed to load system package '%s': %s.\n", path, package_error());
    // Refreshing the device states first means the offline test below reflects the bus now, not
    // the state before the file was read.
    find_update_device_states(s);
    device_st *devs[SYSTEM_MAX_DEVICES];
    uint32_t count = 0;
    char q[1024];
    size_t n = (size_t)std::snprintf(q, sizeof q, "%s",
                                     "Some online devices in this system configuration have saved parameters. Load "
                                     "these parameters onto the devices?\n\n");
    // Collects every device that has a saved parameter file and is not offline, up to
    // SYSTEM_MAX_DEVICES, and names each in the question.
    for (uint8_t i = 0; i < s->dev_count && count < SYSTEM_MAX_DEVICES; i++) {
        device_st *d = &s->devs[i];
        if (!d->param_file[0] || d->state == DEV_STATE_OFFLINE) continue;
        devs[count++] = d;
        if (n < sizeof q)
            n += (size_t)std::snprintf(q + n, sizeof q - n, "  %s (node 0x%x)  <-  %s\n",
                                       outside_text_shown(d->devname[0] ? d->devname : d->name).c_str(), d->nodeid,
                                       outside_text_shown(base_name(d->param_file)).c_str());
    }
    if (count == 0 || !ask(q, "Yes", "No")) return;
    // The lambda captures devs and count by reference. This holds because start_job calls it
    // before returning, while these locals still exist.
    start_job(OP_SYSPARAM, nullptr, "Loading saved parameters to the system's devices...", "The parameter load",
              [&] { return loadparam_load_params_async(devs, count); });
}

// Offers only the devices that devicetab_sysload_reason accepts, lets the user choose among them,
// then warns about CAN interface version differences before starting the load.
void load_system_to_devices(system_st *s)
{
    bool any = false;
    for (uint8_t i = 0; i < s->dev_count; i++)
        if (!devicetab_sysload_reason(&s->devs[i])) any = true;
    if (!any) {
        tell("None of the online devices have saved parameters in this system configuration.");
        return;
    }
    device_st *chosen[SYSTEM_MAX_DEVICES];
    // The selector greys out devices by the same reason function. A count of 0 means nothing was
    // chosen, and no job starts.
    const uint8_t count = devsel_win_exec(s, "Load system configuration to devices", "Load", devicetab_sysload_reason,
                                          chosen, SYSTEM_MAX_DEVICES, style());
    if (count == 0) return;
    char text[1024];
    size_t n = (size_t)std::snprintf(text, sizeof text, "%s",
                                     "The CAN interface version of these devices differs from the one stored in the "
                                     "system configuration. The saved parameters might not load correctly:\n\n");
    bool mismatch = false;
    for (uint8_t i = 0; i < count; i++) {
        uint32_t fv = 0, dv = 0;
        // Only the chosen devices whose interface version differs from the file's are listed, each
        // with both numbers.
        if (!loadparam_can_if_mismatch(chosen[i], &fv, &dv)) continue;
        mismatch = true;
        if (n < sizeof text)
            n += (size_t)
                std::snprintf(text + n, sizeof text - n, "  %s (node 0x%x): file %u, device %u\n",
                              outside_text_shown(chosen[i]->devname[0] ? chosen[i]->devname : chosen[i]->name).c_str(),
                              chosen[i]->nodeid, (unsigned)fv, (unsigned)dv);
    }
    // Without any mismatch, the load starts with no further question.
    if (mismatch) {
        if (n < sizeof text) std::snprintf(text + n, sizeof text - n, "%s", "\nLoad the parameters anyway?");
        if (!ask(text, "Yes", "No")) return;
    }
    start_job(OP_SYSLOAD, nullptr, "Loading the system configuration to devices...", "The system load",
              [&] { return loadparam_load_system_async(chosen, count); });
}

} // namespace

// Handles at most one of the four buttons per frame, in this order. clicked consumes the click, so
// the dialog each button opens cannot see it again. Returns true only after the joystick window or
// the system file dialog.
bool overview_step(system_st *s)
{
    content_st &c = content;
    if (clicked(&c.joystick_btn)) {
        joystick_win_exec(s, style());
        return true;
    }
    if (clicked(&c.open_sys_btn)) {
        open_system_file(s);
        return true;
    }
    // The save writes no file, so the error comes before any file name is asked for.
    if (clicked(&c.savesys_btn)) {
        // Said before a file name is asked for: nothing could be written to it.
        job_error("ERROR: the system configuration cannot be saved: writing .krsys packages is not supported on "
                  "Linux.\n");
        tell("The system configuration cannot be saved: writing .krsys packages is not supported on Linux.");
        return false;
    }
    if (clicked(&c.loadsys_btn)) {
        load_system_to_devices(s);
        return false;
    }
    return false;
}

} // namespace dt

using namespace dt;

extern "C" {

// Null means the device can take the system load. Otherwise the text is the reason shown in the
// device selector. The tests run in order, so an offline device without saved parameters reports
// "No saved parameters".
const char *devicetab_sysload_reason(const device_st *d)
{
    if (!d->param_file[0]) return "No saved parameters";
    if (d->state == DEV_STATE_OFFLINE) return "Offline";
    if (d->state != DEV_STATE_OP) return "Not operational";
    return nullptr;
}

// Switches the tab to the Overview. The device page and terminal are torn down before the Overview
// is built, and nothing is built unless both the tab window and the system are non-null.
void devicetab_show_system(kr_uitabwindow_st *tabwindow, system_st *system)
{
    current_device = nullptr;
    // Null marks that no device took a removed device's page, so a following click cannot be
    // mistaken for the rest of a double click on another device.
    remove_guard_shown(nullptr);
    showing_system = true;
    shown_system = system;
    view_built = false;
    overview_built = false;
    terminaltab_unbuild();
    if (tabwindow && system) build_overview(&tabwindow->super, system);
}

} // extern "C"
