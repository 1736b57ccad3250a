// kr_hub: the virtual CAN bus as a program. Prints the port it listens on as the first line of
// standard output, then serves until SIGINT or SIGTERM.
#include "sim_can_relay.h"
#include "sim_hub.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Prints the option summary to `to`: stdout when help is asked for, stderr after an unknown
// option.
static void usage(FILE *to)
{
    fprintf(to, "usage: kr_hub [--port N] [--bitrate BPS] [--can IFACE] [--quiet]\n"
                "  --port N       TCP port on 127.0.0.1 (default 0: a free one; printed on stdout)\n"
                "  --bitrate BPS  deliver frames no faster than a CAN bus at BPS carries them (default 0: unpaced)\n"
                "  --can IFACE    relay bus IFACE both ways to the SocketCAN interface IFACE (which must be up)\n"
                "  --quiet        no messages about clients and dropped input\n");
}

// Parses decimal only, with base 10. It rejects an empty string, any trailing character, overflow
// (errno), a value above `max`, and a leading minus, which strtoul would otherwise turn into a
// huge value. For example, "8080" gives v = 8080, and "70000" against max 65535 fails.
static bool parse_num(const char *s, unsigned long max, unsigned long &v)
{
    char *end = nullptr;
    errno = 0;
    v = strtoul(s, &end, 10);
    return s[0] != '\0' && *end == '\0' && errno == 0 && v <= max && s[0] != '-';
}

int main(int argc, char **argv)
{
    sim_hub_config_st cfg;
    std::string can_if;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        unsigned long v;
        // A value-taking option with nothing after it does not match here and ends in the
        // unknown-option branch with status 2.
        if ((a == "--port" || a == "--bitrate") && i + 1 < argc) {
            if (!parse_num(argv[++i], a == "--port" ? 65535 : 10000000, v)) {
                fprintf(stderr, "kr_hub: bad value '%s' for %s\n", argv[i], a.c_str());
                return 2;
            }
            if (a == "--port")
                cfg.port = (uint16_t)v;
            else
                cfg.bitrate = (uint32_t)v;
        } else if (a == "--can" && i + 1 < argc) {
            can_if = argv[++i];
        } else if (a == "--quiet") {
            cfg.quiet = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "kr_hub: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The hub thread inherits the mask, so only sigwait below sees these.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a peer that closed its socket then returns an error instead of killing the hub.
    signal(SIGPIPE, SIG_IGN);

    std::string err;
    sim_hub_st *hub = sim_hub_start(cfg, err);
    if (hub == nullptr) {
        fprintf(stderr, "kr_hub: %s\n", err.c_str());
        return 1;
    }
    // Devices join bus IFACE as a socketcand client opens an interface by its name.
    sim_can_relay_st *relay = nullptr;
    // The relay is started only when --can was given. If it fails, the already running hub is
    // stopped before the process exits with status 1.
    if (!can_if.empty() && !(relay = sim_can_relay_start(sim_hub_port(hub), can_if, can_if, err))) {
        fprintf(stderr, "kr_hub: --can %s: %s\n", can_if.c_str(), err.c_str());
        sim_hub_stop(hub);
        return 1;
    }
    // The port is printed only once the hub and any relay are up, so a reader of the first stdout
    // line can connect at once. The flush matters because stdout is usually a pipe here and would
    // otherwise stay buffered.
    printf("%u\n", sim_hub_port(hub));
    fflush(stdout);
    if (!cfg.quiet)
        fprintf(stderr, "kr_hub: listening on 127.0.0.1:%u, %s\n", sim_hub_port(hub),
                cfg.bitrate ? (std::to_string(cfg.bitrate) + " bit/s").c_str() : "unpaced");
    int sig = 0;
    // The signal is blocked, so it does not end the process. The statistics and the orderly
    // shutdown below still run.
    sigwait(&set, &sig);
    if (relay) {
        sim_can_relay_stats_st st = sim_can_relay_stats(relay);
        // With --quiet, the statistics are printed only when some frame was not taken.
        if (!cfg.quiet || st.dropped)
            fprintf(stderr, "kr_hub: %s: %llu frames out, %llu in, %llu not taken\n", can_if.c_str(),
                    (unsigned long long)st.to_can, (unsigned long long)st.from_can, (unsigned long long)st.dropped);
        // The relay, a client of the hub, is stopped while the hub still runs. Only then is the
        // hub stopped.
        sim_can_relay_stop(relay);
    }
    sim_hub_stop(hub);
    return 0;
}
