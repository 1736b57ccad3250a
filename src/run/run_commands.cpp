// The run model's own commands: the window, the simulators, the CAN channel and baud rate, the output
// folders, the node ids and the progress messages. Each reads or sets the tool's state.
#include "run/commands.h"

#include <cstdio>
#include <cstring>

#include "run/main.h"
#include "report/outside_text.h"
#include "system/simrun.h"
#include "system/system.h"
#include "ui/krui.h"
#include "ui/kr_uiconfwindow.h"
#include "kr_bytes.h"

bool can_given = false;
bool ui_given = false;
int32_t ui_task_index = -1;
int32_t sim_task_index = -1;
volatile bool sim_commands_follow = false;
volatile bool sim_ready = false;
volatile bool sim_started = false;
volatile bool sim_keeper_done = false;

// ---- Window ----

static void ui_task(void *)
{
    system_clear_forced_nodeid(&dev.system);
    // Without a chosen CAN device there is nothing for the main window to run on. The configuration
    // window fails only when it cannot open, and says so.
    if (!can_given && !kr_ui_confwindow_exec(nullptr)) {
        job_failed();
        return;
    }
    // The main window ends the process itself; coming back means it could not run, said as an error.
    krui_exec();
}

bool cmd_ui(const char *)
{
    ui_given = true;
    const int32_t index = (int32_t)dev.tasks.len;
    silent = false;
    kr_can_use_gui_password(true);
    if (!add_task(ui_task)) return false;
    ui_task_index = index; // from here on add_task refuses
    return true;
}

// ---- Simulators ----

static void sim_keeper_task(void *)
{
    const char *chn = kr_can_get_dev();
    if (!simrun_can_is_virtual(chn))
        PRINT("WARNING: running simulators on the real CAN device '%s'. At least one real device must be present on "
              "the CAN network to acknowledge the bus messages, otherwise the simulators cannot communicate and "
              "their parameters will not load. Use a virtual device (e.g. vcan0) to simulate a standalone system.\n",
              chn);
    uint32_t count = simrun_start_system(&dev.system, chn);
    if (count > 0) {
        sim_started = true;
        PRINT("Started %u simulator(s) on '%s'.\n", count, dev.can_channel);
        simrun_load_params_async(&dev.system, nullptr, 0);
        while (!simrun_load_params_is_finished()) {
            simrun_step();
            kr_rtos_task_delay(200);
        }
        if (sim_commands_follow) simrun_wait_online();
    } else {
        job_error_plain("No simulators were started: this build has no simulator runner.\n");
    }
    sim_ready = true;
    while (simrun_any_running()) {
        simrun_step();
        kr_rtos_task_delay(200);
    }
    if (sim_started) PRINT("All simulators have stopped.\n");
    sim_keeper_done = true;
    kr_rtos_task_delete(nullptr);
}

static void sim_task(void *)
{
    sim_commands_follow = (int32_t)dev.tasks.len > sim_task_index + 1;
    if (kr_rtos_task_create(sim_keeper_task, "simkeeper", 51200, nullptr, 2, nullptr) != KR_RTOS_PASS) {
        job_error("ERROR: the simulator keeper task could not be created.\n");
        sim_keeper_done = true;
        return;
    }
    while (!sim_ready) kr_rtos_task_delay(100);
}

bool cmd_sim(const char *)
{
    silent = false;
    sim_task_index = (int32_t)dev.tasks.len;
    return add_task(sim_task);
}

void sim_monitor(void)
{
    if (!sim_started) return;
    if (ui_given && ui_task_index > sim_task_index) return; // the window owns the run
    PRINT("The simulators are running. Press Ctrl-C to stop them.\n");
    std::fflush(stdout);
    while (!sim_keeper_done) kr_rtos_task_delay(200);
}

// ---- CAN channel and baud rate ----

static bool baud_given = false;

// A daemon's bus runs at the rate its own interface was set to: nothing here can change it. Said
// whichever of --baud and --can comes last.
static void warn_baud_unreached(void)
{
    if (baud_given &&
        std::strncmp(dev.can_channel, KR_CAN_SOCKETCAND_PREFIX, std::strlen(KR_CAN_SOCKETCAND_PREFIX)) == 0)
        job_warning("WARNING: --baud does not reach '%s': a socketcand bus keeps the bit rate its daemon's "
                    "interface was set to.\n",
                    dev.can_channel);
}

bool cmd_can(const char *arg)
{
    if (!arg || arg[0] == '\0') {
        job_error("ERROR: give the CAN interface name, e.g. --can can0.\n");
        return false;
    }
    if (std::strlen(arg) >= sizeof dev.can_channel) {
        job_error("ERROR: the CAN interface name '%s' is too long; at most %u characters.\n", arg,
                  (unsigned)(sizeof dev.can_channel - 1));
        return false;
    }
    can_given = true;
    PRINT("selecting '%s' as CAN dev\n", arg);
    kr_copy_text(dev.can_channel, sizeof dev.can_channel, arg);
    // Without -b the rate is only a number: the interface keeps the one it has.
    if (kr_can_baudrate_asked())
        PRINT("Setting CAN dev name and baudrate: %u (given with -b)\n", dev.baudrate);
    else
        PRINT("Setting CAN dev name; the interface keeps its bit rate (-b sets one)\n");
    kr_can_set_baudrate(dev.can_channel, dev.baudrate);
    warn_baud_unreached();
    // An adapter opened by an earlier command switches to the new interface.
    if (kr_can_is_connected()) kr_can_set_up(true);
    return true;
}

bool cmd_baud(const char *arg)
{
    int64_t baud = 0;
    if (!arg) {
        PRINT("Bad baudrate\n");
        return false;
    }
    if (!cmdline_option_number("baud", arg, &baud)) return false;
    if (!kr_can_baud_supported((uint32_t)baud)) {
        job_error("ERROR: the baud rate %s is not supported; give 100000, 125000, 250000, 500000 or "
                  "1000000.\n",
                  arg);
        return false;
    }
    PRINT("Setting CAN baudrate: %u\n", (unsigned)baud);
    dev.baudrate = (uint32_t)baud;
    kr_can_set_baudrate(dev.can_channel, dev.baudrate);
    kr_can_set_baudrate_asked(true); // without -b the interface keeps the rate it has
    baud_given = true;
    warn_baud_unreached();
    kr_can_set_up(true); // a failure is reported by the port and does not stop the run
    return true;
}

// ---- Output folders ----

static bool set_dest(char *dest, size_t size, const char *arg, const char *what)
{
    if (!arg || std::strlen(arg) >= size) {
        job_error("ERROR: the %s path '%s' is too long; at most %u characters.\n", what, arg ? arg : "",
                  (unsigned)(size - 1));
        return false;
    }
    kr_copy_text(dest, size, arg);
    return true;
}

bool cmd_srcdest(const char *arg)
{
    if (!set_dest(dev.srcdest, sizeof dev.srcdest, arg, "source destination")) return false;
    PRINT("Source destination file path set to '%s'\n", dev.srcdest);
    return true;
}

bool cmd_incdest(const char *arg)
{
    if (!set_dest(dev.incdest, sizeof dev.incdest, arg, "include destination")) return false;
    PRINT("Include destination file path set to '%s'\n", dev.incdest);
    return true;
}

// ---- Node ids ----

void select_cmdline_device(uint8_t nodeid)
{
    device_st *d = system_set_cmdline_dev_nodeid(&dev.system, nodeid);
    if (d) PRINT("Node ID 0x%x assigned to device '%s'\n", nodeid, outside_text(stderr, d->name).c_str());
}

static bool parse_nodeid(const char *option, const char *arg, uint8_t *id)
{
    int64_t v = 0;
    if (!arg) {
        PRINT("Give Node ID.\n");
        return false;
    }
    if (!cmdline_option_number(option, arg, &v)) return false;
    *id = (uint8_t)v;
    return true;
}

bool cmd_node(const char *arg)
{
    uint8_t id = 0;
    if (!parse_nodeid("nodeid", arg, &id)) return false;
    PRINT("Selected Node ID 0x%x\n", id);
    commands_select_nodeid(id, false);
    select_cmdline_device(id);
    return true;
}

bool cmd_forcenode(const char *arg)
{
    uint8_t id = 0;
    if (!parse_nodeid("forcenodeid", arg, &id)) return false;
    PRINT("Selected Node ID 0x%x. The node id from the parameter file will be assigned to this device.\n", id);
    commands_select_nodeid(id, true);
    select_cmdline_device(id);
    return true;
}

bool cmd_silent(const char *)
{
    silent = false; // turns the progress messages on
    return true;
}
