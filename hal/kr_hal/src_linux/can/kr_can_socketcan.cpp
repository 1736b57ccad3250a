// SocketCAN back end: raw CAN sockets, interface bit rates (read with libsocketcan, set over
// rtnetlink, which reports its refusals to us instead of printing them), the interface list from
// /sys/class/net, and creating vcan interfaces over rtnetlink.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h> // before the kernel headers, which then leave out what libc defines
#include <libsocketcan.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <string>

#include "kr_bytes.h"
#include "kr_can_port.h"
#include "kr_utilities.h"

namespace {

// An interface name that is safe to put into a /sys path and fits IFNAMSIZ.
bool ifname_ok(const char *name)
{
    if (!name || !*name) return false;
    size_t n = std::strlen(name);
    if (n >= IFNAMSIZ) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] == '/' || name[i] <= ' ' || name[i] > '~') return false;
    return true;
}

bool read_sys(const char *name, const char *attr, char *out, size_t out_size)
{
    std::string path = std::string("/sys/class/net/") + name + "/" + attr;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, out_size - 1);
    close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

struct nl_request {
    struct nlmsghdr n;
    struct ifinfomsg i;
    char attrs[256];
};

struct rtattr *add_attr(nl_request *req, unsigned short type, const void *data, size_t len)
{
    size_t need = RTA_LENGTH(len);
    size_t at = NLMSG_ALIGN(req->n.nlmsg_len);
    if (at + RTA_ALIGN(need) > sizeof *req) return nullptr;
    struct rtattr *rta = reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(req) + at);
    rta->rta_type = type;
    rta->rta_len = (unsigned short)need;
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    req->n.nlmsg_len = (uint32_t)(at + RTA_ALIGN(need));
    return rta;
}

// Closes a nested attribute opened with add_attr(req, type, nullptr, 0): its length covers what was added since.
void end_nest(nl_request *req, struct rtattr *nest)
{
    nest->rta_len = (unsigned short)(req->n.nlmsg_len -
                                     (uint32_t)(reinterpret_cast<char *>(nest) - reinterpret_cast<char *>(req)));
}

// Sends a request that asks for an acknowledgement: 0 when the kernel did it, else its errno.
int nl_transact(nl_request *req)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    struct timeval patience = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    int result = EIO;
    if (sendto(fd, req, req->n.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) < 0) {
        result = errno;
    } else {
        alignas(struct nlmsghdr) char answer[1024];
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        if (n < 0) {
            result = errno;
        } else {
            struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer);
            if (NLMSG_OK(h, (unsigned)n) && h->nlmsg_type == NLMSG_ERROR) {
                const struct nlmsgerr *e = static_cast<const struct nlmsgerr *>(NLMSG_DATA(h));
                result = -e->error;
            }
        }
    }
    close(fd);
    return result;
}

void link_request(nl_request *req, int ifindex)
{
    std::memset(req, 0, sizeof *req);
    req->n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req->n.nlmsg_type = RTM_NEWLINK;
    req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req->n.nlmsg_seq = 1;
    req->i.ifi_family = AF_UNSPEC;
    req->i.ifi_index = ifindex;
}

int set_up_flag(int ifindex, bool up)
{
    nl_request req;
    link_request(&req, ifindex);
    req.i.ifi_change = IFF_UP;
    req.i.ifi_flags = up ? IFF_UP : 0;
    return nl_transact(&req);
}

int set_bitrate(int ifindex, uint32_t baud)
{
    nl_request req;
    link_request(&req, ifindex);
    struct can_bittiming bt;
    std::memset(&bt, 0, sizeof bt);
    bt.bitrate = baud;
    struct rtattr *linkinfo = add_attr(&req, IFLA_LINKINFO, nullptr, 0);
    if (!linkinfo || !add_attr(&req, IFLA_INFO_KIND, "can", 3)) return EINVAL;
    struct rtattr *data = add_attr(&req, IFLA_INFO_DATA, nullptr, 0);
    if (!data || !add_attr(&req, IFLA_CAN_BITTIMING, &bt, sizeof bt)) return EINVAL;
    end_nest(&req, data);
    end_nest(&req, linkinfo);
    return nl_transact(&req);
}

// A new bit rate takes a stop and a start of the interface. 0, or the errno of the step that failed;
// an interface stopped here is started again whatever came of the rate.
int change_bitrate(int ifindex, uint32_t baud)
{
    int e = set_up_flag(ifindex, false);
    if (e != 0) return e;
    e = set_bitrate(ifindex, baud);
    int up = set_up_flag(ifindex, true);
    return e != 0 ? e : up;
}

// The link kind the kernel gives the interface: "can" for adapters (slcan too), "vcan", "vxcan";
// empty when it has none or the question fails. Only kind "can" has a bit rate, and the
// bit-rate library prints to standard error when asked about any other.
std::string link_kind(const char *ifname)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return "";
    nl_request req;
    std::memset(&req, 0, sizeof req);
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req.n.nlmsg_type = RTM_GETLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST;
    req.n.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    add_attr(&req, IFLA_IFNAME, ifname, std::strlen(ifname) + 1);
    struct sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    struct timeval patience = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string kind;
    if (sendto(fd, &req, req.n.nlmsg_len, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel) >= 0) {
        alignas(struct nlmsghdr) char answer[16384];
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(answer);
        if (n > 0 && NLMSG_OK(h, (unsigned)n) && h->nlmsg_type == RTM_NEWLINK) {
            struct ifinfomsg *ifi = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
            int left = (int)IFLA_PAYLOAD(h);
            for (struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type != IFLA_LINKINFO) continue;
                int in_left = (int)RTA_PAYLOAD(a);
                for (struct rtattr *b = static_cast<struct rtattr *>(RTA_DATA(a)); RTA_OK(b, in_left);
                     b = RTA_NEXT(b, in_left))
                    if (b->rta_type == IFLA_INFO_KIND)
                        kind.assign(static_cast<const char *>(RTA_DATA(b)),
                                    strnlen(static_cast<const char *>(RTA_DATA(b)), RTA_PAYLOAD(b)));
            }
        }
    }
    close(fd);
    return kind;
}

bool has_bitrate(const char *ifname)
{
    return ifname_ok(ifname) && _kr_can_socketcan_is_can(ifname) && link_kind(ifname) == "can";
}

uint32_t bitrate_of(const char *ifname)
{
    struct can_bittiming bt;
    std::memset(&bt, 0, sizeof bt);
    if (can_get_bittiming(ifname, &bt) != 0) return 0;
    return bt.bitrate;
}

} // namespace

int _kr_can_socketcan_open(const char *ifname, uint32_t baud, char *err, size_t err_len, char *note, size_t note_len)
{
    note[0] = '\0';
    if (!ifname_ok(ifname)) {
        std::snprintf(err, err_len, "not a valid interface name (at most %d characters)", IFNAMSIZ - 1);
        return -1;
    }
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)
            std::snprintf(err, err_len,
                          "this kernel has no CAN support (%s); a bus served over the network is named "
                          "socketcand://HOST[:PORT]/BUS",
                          std::strerror(errno));
        else
            std::snprintf(err, err_len, "cannot create a CAN socket: %s", std::strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    kr_copy_text(ifr.ifr_name, sizeof ifr.ifr_name, ifname);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        std::snprintf(err, err_len, "no such interface");
        close(fd);
        return -1;
    }
    int ifindex = ifr.ifr_ifindex;
    bool adapter = has_bitrate(ifname);
    uint32_t current = adapter ? bitrate_of(ifname) : 0;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && !(ifr.ifr_flags & IFF_UP)) {
        // The rate asked for, else the one it was given before; without either, the bus's own.
        if (adapter && (baud != 0 || current == 0))
            std::snprintf(err, err_len,
                          "the interface is down; bring it up (as root) with 'ip link set %s type can bitrate %s "
                          "&& ip link set %s up'%s",
                          ifname, baud != 0 ? std::to_string(baud).c_str() : "RATE", ifname,
                          baud != 0 ? "" : ", RATE being the bus's bit rate");
        else
            std::snprintf(err, err_len, "the interface is down; bring it up (as root) with 'ip link set %s up'",
                          ifname);
        close(fd);
        return -1;
    }
    // A new bit rate takes a stop and a start of the interface, which a socket bound before it keeps as
    // "Network is down": so the rate is set first and the socket bound after. Without a rate asked for,
    // the interface is used as it is: other nodes on a running bus keep hearing what they expect.
    if (baud != 0 && current != 0 && current != baud) {
        // The bit rate can only change while the interface is down, and only with CAP_NET_ADMIN.
        int e = change_bitrate(ifindex, baud);
        uint32_t now = bitrate_of(ifname);
        if (e == EPERM || e == EACCES)
            std::snprintf(note, note_len,
                          "Couldn't set the bit rate of %s to %u (it stays at %u): this needs root rights "
                          "(CAP_NET_ADMIN), or set it as root with 'ip link set %s down && ip link set %s type can "
                          "bitrate %u && ip link set %s up'.",
                          ifname, (unsigned)baud, (unsigned)now, ifname, ifname, (unsigned)baud, ifname);
        else if (e != 0 || now != baud)
            std::snprintf(note, note_len, "Couldn't set the bit rate of %s to %u (it is at %u): %s.", ifname,
                          (unsigned)baud, (unsigned)now, std::strerror(e != 0 ? e : EINVAL));
    }
    can_err_mask_t mask = CAN_ERR_MASK;
    int on = 1;
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    struct sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        std::snprintf(err, err_len, "cannot bind to the interface: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int _kr_can_socketcan_read(int fd, kr_can_message_st *msg, struct timeval *tv, int *error)
{
    for (;;) {
        struct can_frame frame;
        char control[CMSG_SPACE(sizeof(struct timeval))];
        struct iovec iov = {&frame, sizeof frame};
        struct msghdr mh;
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            *error = errno;
            return -1;
        }
        if ((size_t)n < sizeof frame) continue; // not a classic CAN frame
        // A remote request carries no data: taken as a data frame, a node-guarding request on
        // 0x700 + node would read as that node's boot-up. The library knows no such frame.
        if ((frame.can_id & CAN_RTR_FLAG) && !(frame.can_id & CAN_ERR_FLAG)) continue;
        std::memset(msg, 0, sizeof *msg);
        if (frame.can_id & CAN_ERR_FLAG) {
            msg->type = CAN_ERR;
            msg->id = frame.can_id & CAN_ERR_MASK;
        } else if (frame.can_id & CAN_EFF_FLAG) {
            msg->type = CAN_EXT;
            msg->id = frame.can_id & CAN_EFF_MASK;
        } else {
            msg->type = CAN_STD;
            msg->id = frame.can_id & CAN_SFF_MASK;
        }
        uint8_t len = frame.can_dlc > 8 ? 8 : frame.can_dlc;
        msg->data_length = len;
        std::memcpy(msg->data, frame.data, len);
        bool stamped = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                std::memcpy(tv, CMSG_DATA(c), sizeof *tv);
                stamped = true;
            }
        }
        if (!stamped) gettimeofday(tv, nullptr);
        return 1;
    }
}

int _kr_can_socketcan_try_write(int fd, const kr_can_message_st *msg)
{
    struct can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = msg->type == CAN_EXT ? ((msg->id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (msg->id & CAN_SFF_MASK);
    frame.can_dlc = msg->data_length;
    std::memcpy(frame.data, msg->data, msg->data_length);
    ssize_t n = write(fd, &frame, sizeof frame);
    if (n == (ssize_t)sizeof frame) return 0;
    return n < 0 ? errno : EIO;
}

uint32_t _kr_can_socketcan_bitrate(const char *ifname) { return has_bitrate(ifname) ? bitrate_of(ifname) : 0; }

bool _kr_can_socketcan_is_can(const char *ifname)
{
    char type[16];
    if (!ifname_ok(ifname) || !read_sys(ifname, "type", type, sizeof type)) return false;
    return std::atoi(type) == ARPHRD_CAN;
}

bool _kr_can_socketcan_is_virtual(const char *ifname)
{
    if (!_kr_can_socketcan_is_can(ifname)) return false;
    // Hardware interfaces have a device link; vcan and vxcan have none.
    std::string path = std::string("/sys/class/net/") + ifname + "/device";
    struct stat st;
    return lstat(path.c_str(), &st) != 0;
}

int32_t _kr_can_socketcan_list(char names[][KR_CAN_DEVS_NAME_LEN], int32_t max)
{
    std::vector<std::string> found;
    DIR *d = opendir("/sys/class/net");
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (_kr_can_socketcan_is_can(e->d_name)) found.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    int32_t count = 0;
    for (const std::string &n : found) {
        if (count == max) break;
        kr_copy_text(names[count++], KR_CAN_DEVS_NAME_LEN, n.c_str());
    }
    return count;
}

bool _kr_can_socketcan_create_vcan(const char *ifname, char *err, size_t err_len)
{
    if (!ifname_ok(ifname)) {
        std::snprintf(err, err_len, "'%s' is not a valid interface name (1 to %d characters, no '/' or spaces)",
                      ifname ? ifname : "", IFNAMSIZ - 1);
        return false;
    }
    if (if_nametoindex(ifname) != 0) {
        std::snprintf(err, err_len, "an interface named '%s' already exists", ifname);
        return false;
    }
    nl_request req;
    std::memset(&req, 0, sizeof req);
    req.n.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    req.n.nlmsg_type = RTM_NEWLINK;
    req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    req.n.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_flags = IFF_UP;
    req.i.ifi_change = IFF_UP;
    add_attr(&req, IFLA_IFNAME, ifname, std::strlen(ifname) + 1);
    struct rtattr *linkinfo = add_attr(&req, IFLA_LINKINFO, nullptr, 0);
    if (!linkinfo || !add_attr(&req, IFLA_INFO_KIND, "vcan", 4)) {
        std::snprintf(err, err_len, "internal error building the request");
        return false;
    }
    end_nest(&req, linkinfo);
    int result = nl_transact(&req);
    if (result == 0) return true;
    if (result == EPERM || result == EACCES)
        std::snprintf(err, err_len, "creating a virtual CAN bus needs root rights (CAP_NET_ADMIN)");
    else if (result == EOPNOTSUPP || result == ENODEV || result == ENOENT)
        std::snprintf(err, err_len, "this kernel has no virtual CAN support (the vcan module is missing)");
    else if (result == EEXIST)
        std::snprintf(err, err_len, "an interface named '%s' already exists", ifname);
    else
        std::snprintf(err, err_len, "the kernel refused to create '%s': %s", ifname, std::strerror(result));
    return false;
}
