// The relay between a bus of the hub and a SocketCAN interface, on its own thread.
#include "sim_can_relay.h"

#include "sim_client.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Shared by the caller and the relay thread. The thread uses the hub client and can_fd. wake_fd is
// only written by sim_can_relay_stop to end the thread.
struct sim_can_relay_st {
    sim_client_st hub;
    int can_fd = -1;
    int wake_fd = -1;
    std::string ifname;
    std::thread thread;
    // Atomic because the relay thread counts while the main thread reads through
    // sim_can_relay_stats.
    std::atomic<uint64_t> to_can{0}, from_can{0}, dropped{0};
};

namespace {

// A full transmit queue (ENOBUFS) empties as the controller sends; the kernel gives no wake-up for
// it, so the relay retries after a short pause, for at most a second of a stuck bus.
bool write_frame(sim_can_relay_st *r, const sim_frame_st &f)
{
    struct can_frame cf;
    std::memset(&cf, 0, sizeof cf);
    // Extended frames get the 29-bit mask plus the EFF flag. Standard frames keep only the low 11
    // bits.
    cf.can_id = f.kind == SIM_FRAME_EXT ? (f.id & CAN_EFF_MASK) | CAN_EFF_FLAG : f.id & CAN_SFF_MASK;
    cf.can_dlc = f.len;
    std::memcpy(cf.data, f.data, f.len);
    // One second from the first attempt. Each retry below waits 0.5 ms.
    int64_t deadline = sim_mono_ns() + 1000000000LL;
    for (;;) {
        // A whole frame must be taken. A short write counts as a failure.
        ssize_t n = write(r->can_fd, &cf, sizeof cf);
        if (n == (ssize_t)sizeof cf)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN) && sim_mono_ns() < deadline) {
            struct timespec pause = {0, 500000};
            nanosleep(&pause, nullptr);
            continue;
        }
        fprintf(stderr, "kr_hub: %s would not take %s: %s\n", r->ifname.c_str(), sim_frame_str(f).c_str(),
                n < 0 ? strerror(errno) : "short write");
        return false;
    }
}

// Waits on the hub connection, the CAN socket and the wake eventfd. It forwards frames both ways
// until stopped, the hub connection fails, or the CAN socket errors.
void relay_loop(sim_can_relay_st *r)
{
    for (;;) {
        pollfd p[3] = {{r->hub.fd, POLLIN, 0}, {r->can_fd, POLLIN, 0}, {r->wake_fd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "kr_hub: relay: poll: %s\n", strerror(errno));
            return;
        }
        // A stop request ends the loop before any pending frames are handled.
        if (p[2].revents)
            return;
        if (p[0].revents) {
            sim_frame_st f;
            // Drains every frame the hub has queued. A frame the interface would not take is
            // counted as dropped instead of ending the relay.
            while (sim_client_recv(r->hub, f, 0)) {
                if (f.kind == SIM_FRAME_ERR)
                    continue; // error frames belong to the bus they happened on
                if (write_frame(r, f))
                    r->to_can++;
                else
                    r->dropped++;
            }
            // An empty last_error means recv ran out of frames. Anything else means the hub
            // connection broke.
            if (!r->hub.last_error.empty()) {
                fprintf(stderr, "kr_hub: relay to %s ends: %s\n", r->ifname.c_str(), r->hub.last_error.c_str());
                return;
            }
        }
        if (p[1].revents) {
            struct can_frame cf;
            ssize_t n = read(r->can_fd, &cf, sizeof cf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n < 0) {
                fprintf(stderr, "kr_hub: relay: %s: %s\n", r->ifname.c_str(), strerror(errno));
                return;
            }
            // Remote-request and error frames, and any read shorter than a whole frame, are not
            // passed to the hub.
            if (n != (ssize_t)sizeof cf || (cf.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)))
                continue;
            // The id is taken under the 29-bit mask. The kind, read from the EFF flag, tells the
            // hub whether it is standard or extended.
            sim_frame_st f = sim_frame_make(cf.can_id & CAN_EFF_MASK, cf.data, cf.can_dlc);
            f.kind = (cf.can_id & CAN_EFF_FLAG) ? SIM_FRAME_EXT : SIM_FRAME_STD;
            if (!sim_client_send(r->hub, f)) {
                fprintf(stderr, "kr_hub: relay from %s ends: the hub took no more frames\n", r->ifname.c_str());
                return;
            }
            r->from_can++;
        }
    }
}

} // namespace

sim_can_relay_st *sim_can_relay_start(uint16_t port, const std::string &bus, const std::string &ifname,
                                      std::string &err)
{
    // IFNAMSIZ counts the terminating zero, so a name must be at most IFNAMSIZ - 1 characters. The
    // zeroed ifr then supplies the terminator after the memcpy.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        err = "'" + ifname + "' is not an interface name";
        return nullptr;
    }
    auto *r = new sim_can_relay_st;
    r->ifname = ifname;
    r->can_fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    // The setup steps run in order, and the first that fails sets err. Everything opened so far is
    // released below.
    if (r->can_fd < 0) {
        err = std::string("no CAN socket: ") + strerror(errno);
    } else if (ioctl(r->can_fd, SIOCGIFINDEX, &ifr) < 0) {
        err = "no interface " + ifname;
    } else if ((addr.can_ifindex = ifr.ifr_ifindex),
               bind(r->can_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        err = "cannot bind to " + ifname + ": " + strerror(errno);
    } else if (!sim_client_connect(r->hub, "127.0.0.1", port, bus)) {
        err = "cannot join the hub: " + r->hub.last_error;
    } else if ((r->wake_fd = eventfd(0, EFD_CLOEXEC)) < 0) {
        err = std::string("eventfd: ") + strerror(errno);
    } else {
        // The thread starts only after every descriptor and the hub connection exist.
        r->thread = std::thread(relay_loop, r);
        return r;
    }
    // wake_fd needs no close here: reaching this point means eventfd either failed or never ran.
    if (r->can_fd >= 0)
        close(r->can_fd);
    sim_client_close(r->hub);
    delete r;
    return nullptr;
}

sim_can_relay_stats_st sim_can_relay_stats(sim_can_relay_st *r)
{
    // Each counter is read on its own, so the three values are not one consistent snapshot while
    // the relay runs.
    sim_can_relay_stats_st s;
    s.to_can = r->to_can;
    s.from_can = r->from_can;
    s.dropped = r->dropped;
    return s;
}

void sim_can_relay_stop(sim_can_relay_st *r)
{
    if (!r)
        return;
    uint64_t one = 1;
    // The eventfd write wakes the relay's poll. The join waits for the loop to return, so no
    // descriptor is closed while the thread still uses it.
    if (write(r->wake_fd, &one, sizeof one) < 0)
        perror("kr_hub: relay stop");
    r->thread.join();
    close(r->wake_fd);
    close(r->can_fd);
    sim_client_close(r->hub);
    delete r;
}
