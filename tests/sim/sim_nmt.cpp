// The simulated device's NMT slave and heartbeat producer: commands, reset and power-on, boot-up,
// and the heartbeat 0x1017 sets.
#include "sim_device_internal.h"

int64_t sim_hb_period_ns(const sim_dev_st &d)
{
    auto it = d.od.find(sim_key(0x1017, 0));
    if (it == d.od.end() || it->second.value.size() < 2)
        return 0;
    // 0x1017 holds milliseconds as u16 little-endian, so E8 03 is 1000 ms, which gives 1000000000
    // ns.
    return (int64_t)(it->second.value[0] | it->second.value[1] << 8) * 1000000;
}

void sim_nmt_bootup(sim_dev_st &d, bool frame)
{
    if (frame) {
        // The boot-up frame is 0x700 + node id with one zero byte; bootups counts only frames
        // actually sent.
        sim_dev_send_frame(d, sim_frame_std(0x700u + d.cfg.node_id, {0x00}));
        d.bootups++;
    }
    // State 5 is OPERATIONAL and 127 is PRE-OPERATIONAL. A device in its bootloader never starts
    // itself.
    d.state = d.cfg.auto_start && !sim_prog_in_boot(d.prog) ? 5 : 127;
    int64_t p = sim_hb_period_ns(d);
    // A period of 0 sets next_hb_ns to 0, which stops the heartbeat.
    d.next_hb_ns = p ? sim_mono_ns() + p : 0;
}

void sim_nmt_command(sim_dev_st &d, const sim_frame_st &f)
{
    // Byte 1 is the node id, and 0 means every node. Unknown commands are dropped before they are
    // logged.
    if (f.len < 2 || (f.data[1] != 0 && f.data[1] != d.cfg.node_id))
        return;
    uint8_t cmd = f.data[0];
    if (cmd != 0x01 && cmd != 0x02 && cmd != 0x80 && cmd != 0x81 && cmd != 0x82)
        return;
    // Logging happens before the checks below, so a command that is ignored during a reset or in
    // the bootloader still appears in nmt_log.
    d.nmt_log.push_back(cmd);
    if (d.state == 0 && !sim_prog_in_boot(d.prog)) // resetting: nothing else until boot-up
        return;
    if (cmd == 0x81 && sim_fault_take(d, SIM_FAULT_NORESET, 0))
        return;
    // The reset that would start a new image (the maker's leaves its bootloader, a CiA 302 one has one pending).
    const bool starts_image = d.prog.has_pending && (d.prog.cfg.flavour == SIM_BOOT_CIA302 || sim_prog_in_boot(d.prog));
    if (cmd == 0x81 && starts_image) {
        if (sim_fault_st *f = sim_fault_take(d, SIM_FAULT_CUTRESET, 0)) {
            sim_nmt_power(d, f->ms);
            return;
        }
    }
    if (sim_prog_in_boot(d.prog) && cmd != 0x81 && cmd != 0x82) // a bootloader only resets
        return;
    switch (cmd) {
    case 0x01:
        d.state = 5;
        break;
    case 0x02:
        d.state = 4;
        d.x.state = SIM_XFER_IDLE;
        break;
    case 0x80:
        d.state = 127;
        break;
    default:
        d.state = 0;
        d.x.state = SIM_XFER_IDLE;
        d.reset_cmd = cmd;
        // The reset itself runs in sim_nmt_timers once reset_delay_ms has passed. Until then state
        // 0 makes the device ignore commands.
        d.reset_at_ns = sim_mono_ns() + (int64_t)d.cfg.reset_delay_ms * 1000000;
        break;
    }
}

void sim_nmt_power(sim_dev_st &d, uint32_t ms)
{
    d.reset_at_ns = 0;
    d.x.state = SIM_XFER_IDLE;
    sim_prog_power(d.prog, ms);
    // With no delay the power-on runs at once at its own time, so its boot-up frame goes out
    // before any other frame.
    if (ms == 0)
        sim_nmt_timers(d, d.prog.power_on_ns);
}

void sim_nmt_timers(sim_dev_st &d, int64_t now)
{
    if (d.prog.mode == SIM_MODE_OFF && now >= d.prog.power_on_ns) {
        // reset_cmd 0 restores every object, unlike a communication reset.
        d.reset_at_ns = now; // power on: a reset into the bootloader
        d.reset_cmd = 0;
        sim_media_power_on(d.media);
    }
    if (d.reset_at_ns != 0 && now >= d.reset_at_ns) {
        d.reset_at_ns = 0;
        for (auto &[key, o] : d.od) {
            // The bits above the low eight of a key are the index. A communication reset (0x82)
            // restores only 0x1000-0x1FFF.
            uint16_t idx = (uint16_t)(key >> 8);
            if (d.reset_cmd != 0x82 || (idx >= 0x1000 && idx <= 0x1FFF))
                o.value = o.stored;
        }
        sim_ext_reset(d.ext.get(), d.od, d.cfg.node_id);
        // Both fault kinds are checked at every reset, and each is used up when armed, whether or
        // not the other applies.
        bool dead = sim_fault_take(d, SIM_FAULT_DEAD, 0) != nullptr;
        bool quiet = sim_fault_take(d, SIM_FAULT_QUIETBOOT, 0) != nullptr;
        sim_prog_boot(d.prog, d.od, d.reset_cmd, dead);
        if (!dead)
            sim_nmt_bootup(d, !quiet);
        // In the bootloader the state is set back to 0 after boot-up, and sim_hb_timer still beats
        // in that case.
        if (sim_prog_in_boot(d.prog))
            d.state = 0;
    }
}

int sim_hb_owed(int64_t &next, int64_t period, int64_t now)
{
    int owed = 0;
    // At most three missed beats are owed; beyond that, next jumps to the first period step after
    // now. Example: with next 1000, period 100 and now 1550, three beats are owed, next reaches
    // 1300 and then jumps to 1600.
    for (; now >= next && owed < 3; owed++)
        next += period;
    if (now >= next)
        next += ((now - next) / period + 1) * period;
    return owed;
}

void sim_hb_timer(sim_dev_st &d, int64_t now)
{
    if ((d.state != 0 || sim_prog_in_boot(d.prog)) && d.next_hb_ns != 0 && now >= d.next_hb_ns) {
        const int64_t p = sim_hb_period_ns(d);
        // If 0x1017 was set to 0 since the last beat, one last beat goes out and the heartbeat
        // stops.
        int owed = p == 0 ? 1 : sim_hb_owed(d.next_hb_ns, p, now);
        if (p == 0)
            d.next_hb_ns = 0;
        for (; owed > 0; owed--)
            sim_dev_send_frame(d, sim_frame_std(0x700u + d.cfg.node_id, {d.state}));
    }
}
