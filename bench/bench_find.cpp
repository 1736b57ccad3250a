// Bus jobs whose time is their answers' time. The search (--find) of 20 devices on an unpaced hub and
// of 16 on a hub paced at 250 kbit/s, ten runs each: devices found of devices there. Then --sdoread
// and a 200-byte --sdoreadstr at 250 kbit/s, ten runs each: the time from the read's last answer on
// the bus (the hub's stamp) to the process's end, as its waitpid saw it (goal: at most 10 ms). With
// krcan binaries as arguments (another build's, say), each is run in turn, interleaved.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "sim_setup.h"

namespace {

constexpr int RUNS = 10;

int64_t wall_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

std::vector<sim_device_config_st> devices(unsigned n)
{
    std::vector<sim_device_config_st> devs;
    for (unsigned i = 0; i < n; i++) {
        sim_device_config_st c;
        c.node_id = (uint8_t)(0x10 + i);
        c.product = 0x100 + i;
        c.heartbeat_ms = 100;
        devs.push_back(c);
    }
    return devs;
}

unsigned found(const std::string &out)
{
    unsigned n = 0;
    size_t at = out.find("Device search finished: ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Device search finished: %u", &n);
    return n;
}

void search(const std::vector<std::string> &bins, unsigned count, uint32_t bitrate)
{
    std::string err;
    sim_setup_st bench;
    if (!sim_setup_start(bench, devices(count), bitrate, err)) {
        fprintf(stderr, "bench_find: %s\n", err.c_str());
        return;
    }
    e2e::sandbox box;
    std::vector<std::vector<unsigned>> got(bins.size());
    for (int k = 0; k < RUNS; k++)
        for (size_t b = 0; b < bins.size(); b++)
            got[b].push_back(found(box.run(bins[b], {"--can", bench.channel, "--find"}).out));
    sim_setup_stop(bench);
    for (size_t b = 0; b < bins.size(); b++) {
        printf("%s: --find of %u devices, %s: found", bins[b].c_str(), count,
               bitrate ? "paced at 250 kbit/s" : "unpaced");
        unsigned all = 0;
        for (unsigned n : got[b]) {
            printf(" %u", n);
            all += n == count;
        }
        printf(" (all of them in %u of %d runs)\n", all, RUNS);
    }
}

void read_end(const std::vector<std::string> &bins)
{
    std::string err;
    sim_setup_st bench;
    std::vector<sim_device_config_st> devs = devices(1);
    devs[0].heartbeat_ms = 0;
    if (!sim_setup_start(bench, devs, 250000, err, true)) {
        fprintf(stderr, "bench_find: %s\n", err.c_str());
        return;
    }
    sim_object_st text;
    text.type = SIM_STR;
    text.access = SIM_RW;
    text.value = text.stored = text.def = std::vector<uint8_t>(200, 'k');
    text.max_size = 256;
    sim_dev_add_object(bench.devs, 0x10, 0x2002, 0, text);
    e2e::sandbox box;
    struct job_st {
        const char *name;
        std::vector<std::string> args;
    };
    const std::vector<job_st> jobs = {
        {"--sdoread 0x1018:2",
         {"--can", bench.channel, "-n", "0x10", "--mindex", "0x1018", "--sindex", "2", "--sdoread"}},
        {"--sdoreadstr of 200 bytes", {"--can", bench.channel, "-n", "0x10", "--mindex", "0x2002", "--sdoreadstr"}}};
    for (const job_st &job : jobs) {
        std::vector<std::vector<double>> ms(bins.size());
        std::vector<std::vector<double>> wall(bins.size());
        for (int k = 0; k < RUNS; k++)
            for (size_t b = 0; b < bins.size(); b++) {
                sim_setup_settle(bench);
                sim_tap_clear(bench.tap);
                e2e::result r = box.run(bins[b], job.args);
                int64_t end = wall_us();
                sim_setup_settle(bench);
                int64_t last = -1;
                for (const sim_frame_st &f : sim_tap_frames(bench.tap))
                    if (f.id == 0x590) last = f.stamp_us;
                if (!r.exited(0) || last < 0) {
                    fprintf(stderr, "bench_find: %s by %s failed: %s\n", job.name, bins[b].c_str(), r.err.c_str());
                    continue;
                }
                ms[b].push_back((double)(end - last) / 1000.0);
                wall[b].push_back(r.wall_ms);
            }
        for (size_t b = 0; b < bins.size(); b++) {
            std::vector<double> v = ms[b];
            if (v.empty()) continue;
            std::sort(v.begin(), v.end());
            double run = 0;
            for (double w : wall[b]) run += w / (double)wall[b].size();
            printf("%s: %s at 250 kbit/s: last answer to process end median %.1f ms, max %.1f ms (goal at most "
                   "10 ms); whole run %.1f ms\n",
                   bins[b].c_str(), job.name, v[v.size() / 2], v.back(), run);
        }
    }
    sim_setup_stop(bench);
}

} // namespace

int main(int argc, char **argv)
{
    e2e::remove_sandboxes_at_signal(); // a benchmark stopped with Ctrl-C leaves no sandbox behind
    std::vector<std::string> bins = {KRCAN_BIN};
    for (int i = 1; i < argc; i++) bins.push_back(argv[i]);
    search(bins, 20, 0);
    search(bins, 16, 250000);
    read_end(bins);
    return 0;
}
