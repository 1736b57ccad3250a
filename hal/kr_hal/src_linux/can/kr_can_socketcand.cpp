// socketcand back end: the channel name, the TCP connection and the raw-mode handshake.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kr_can_port.h"

namespace {

// Longest bus name a channel name may carry; the bus buffer and the open command in
// _kr_can_scd_connect are sized from it.
constexpr size_t bus_name_max = 32;

// Milliseconds on the monotonic clock, so deadlines do not move when the wall clock is set; for
// example 2 s and 500000000 ns give 2500.
uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Time left before deadline, clamped to 0 once it has passed, so callers can treat 0 as time up.
int left_ms(uint64_t deadline)
{
    uint64_t now = now_ms();
    return now >= deadline ? 0 : (int)(deadline - now);
}

// Only letters, digits, '_', '-' and '.' pass, so no space or '>' can reach the "< open BUS >"
// command.
bool bus_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// A null out means the caller does not want that part, and this counts as success; a part that
// would not fit with its terminator fails rather than being cut, so n of 5 needs out_size of at
// least 6.
bool copy_out(const char *s, size_t n, char *out, size_t out_size)
{
    if (!out) return true;
    if (n >= out_size) return false;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return true;
}

// Sends all of text on the non-blocking socket before deadline. Partial sends advance done, EINTR
// retries, and a full send buffer waits for POLLOUT with the time left. MSG_NOSIGNAL makes a
// closed peer an error here rather than a signal.
bool send_all(int fd, const char *text, uint64_t deadline, char *err, size_t err_len)
{
    size_t len = std::strlen(text), done = 0;
    while (done < len) {
        ssize_t n = send(fd, text + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (left_ms(deadline) == 0 || poll(&p, 1, left_ms(deadline)) <= 0) {
                std::snprintf(err, err_len, "time-out while sending to the server");
                return false;
            }
            continue;
        }
        std::snprintf(err, err_len, "sending to the server failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Reads elements until the wanted one ("hi" or "ok"); an "error" element fails with its text.
bool expect(int fd, kr_scd_reader_st *rd, kr_scd_element_e wanted, const char *step, uint64_t deadline, char *err,
            size_t err_len)
{
    // Room for the longest element plus its terminator.
    char element[KR_SCD_ELEMENT_MAX + 1];
    for (;;) {
        // Elements already buffered in rd are taken before any new read, so bytes left over from
        // an earlier step are used first.
        kr_scd_read_e r = kr_scd_reader_next(rd, element, sizeof element);
        if (r == SCD_READ_ELEMENT) {
            kr_scd_element_e kind = kr_scd_parse(element, nullptr, nullptr, nullptr);
            if (kind == wanted) return true;
            if (kind == SCD_EL_ERROR) {
                std::snprintf(err, err_len, "the server refused %s: < %.120s >", step, element);
                return false;
            }
            continue; // frames or chatter before the answer: not ours to keep yet
        }
        if (r == SCD_READ_JUNK) continue;
        // Nothing complete is buffered: wait for input with the time left, then receive straight
        // into the reader's free space and commit only the bytes that arrived.
        struct pollfd p = {fd, POLLIN, 0};
        int left = left_ms(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0) {
            std::snprintf(err, err_len, "no answer to %s", step);
            return false;
        }
        size_t room = 0;
        char *space = kr_scd_reader_space(rd, &room);
        ssize_t n = recv(fd, space, room, MSG_DONTWAIT);
        if (n > 0) {
            kr_scd_reader_commit(rd, (size_t)n);
        } else if (n == 0) {
            std::snprintf(err, err_len, "the server closed the connection during %s", step);
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::snprintf(err, err_len, "reading from the server failed: %s", std::strerror(errno));
            return false;
        }
    }
}

// Resolves host and tries each address in turn with a non-blocking connect bounded by the shared
// deadline. Returns the first connected socket, else -1 with err describing the last failure.
int tcp_connect(const char *host, uint16_t port, uint64_t deadline, char *err, size_t err_len)
{
    // Port as decimal text for getaddrinfo; five digits and a terminator fit.
    char service[8];
    std::snprintf(service, sizeof service, "%u", (unsigned)port);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        std::snprintf(err, err_len, "cannot resolve '%s': %s", host, gai_strerror(gai));
        return -1;
    }
    int fd = -1;
    // Kept only when the address list offers nothing to try; each failed attempt overwrites it.
    std::snprintf(err, err_len, "no address for '%s'", host);
    for (struct addrinfo *a = list; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            std::snprintf(err, err_len, "socket: %s", std::strerror(errno));
            continue;
        }
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        // EINPROGRESS means the connect goes on in the background: writability shows it ended and
        // SO_ERROR tells how; a lapsed deadline is reported as ETIMEDOUT.
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int left = left_ms(deadline);
            if (left > 0 && poll(&p, 1, left) > 0) {
                int so_error = 0;
                socklen_t len = sizeof so_error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
                rc = so_error == 0 ? 0 : -1;
                // errno carries the outcome to the messages below.
                errno = so_error;
            } else {
                errno = ETIMEDOUT;
            }
        }
        // On success the loop stops with fd open and the remaining addresses are not tried.
        if (rc == 0) break;
        if (errno == ECONNREFUSED)
            std::snprintf(err, err_len, "nothing listens on %s port %u (%s); no socketcand daemon serves it", host,
                          (unsigned)port, std::strerror(errno));
        else
            std::snprintf(err, err_len, "cannot connect to %s port %u: %s", host, (unsigned)port, std::strerror(errno));
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        int one = 1; // SDO transfers wait for each answer: no Nagle delay
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

} // namespace

// The prefix's size includes its terminator, hence the -1: only the start of name is compared. A
// null name gives false.
bool _kr_can_is_socketcand(const char *name)
{
    return name && std::strncmp(name, KR_CAN_SOCKETCAND_PREFIX, sizeof KR_CAN_SOCKETCAND_PREFIX - 1) == 0;
}

bool _kr_can_scd_parse_url(const char *url, char *host, size_t host_size, uint16_t *port, char *bus, size_t bus_size)
{
    if (!_kr_can_is_socketcand(url)) return false;
    const char *p = url + sizeof KR_CAN_SOCKETCAND_PREFIX - 1;
    // The first '/' after the prefix ends the host part, and everything after it is the bus.
    const char *slash = std::strchr(p, '/');
    if (!slash) return false;
    const char *b = slash + 1;
    size_t bus_len = std::strlen(b);
    if (bus_len == 0 || bus_len > bus_name_max) return false;
    for (size_t i = 0; i < bus_len; i++)
        if (!bus_char_ok(b[i])) return false;

    const char *host_start = p, *host_end = slash, *port_start = nullptr;
    // Bracketed IPv6: the brackets are stripped and only ':' may follow ']'. For example
    // "[::1]:4000/can0" gives host "::1", port 4000, bus "can0".
    if (*p == '[') { // [IPv6]
        const char *close_br = static_cast<const char *>(std::memchr(p, ']', (size_t)(slash - p)));
        if (!close_br) return false;
        host_start = p + 1;
        host_end = close_br;
        if (close_br + 1 != slash) {
            if (close_br[1] != ':') return false;
            port_start = close_br + 2;
        }
    } else {
        const char *colon = static_cast<const char *>(std::memchr(p, ':', (size_t)(slash - p)));
        if (colon) {
            host_end = colon;
            port_start = colon + 1;
        }
    }
    if (host_end == host_start) return false;
    for (const char *c = host_start; c < host_end; c++)
        if (*c <= ' ' || *c == '/' || *c == '@' || *c > '~') return false;
    unsigned long port_value = KR_CAN_SOCKETCAND_PORT;
    if (port_start) {
        // An empty port or more than five digits fails before the value is built, so it cannot
        // overflow; "70000" passes the length check but fails the 65535 limit, and "0" is refused.
        if (port_start == slash || slash - port_start > 5) return false;
        port_value = 0;
        for (const char *c = port_start; c < slash; c++) {
            if (*c < '0' || *c > '9') return false;
            port_value = port_value * 10 + (unsigned long)(*c - '0');
        }
        if (port_value == 0 || port_value > 65535) return false;
    }
    if (!copy_out(host_start, (size_t)(host_end - host_start), host, host_size)) return false;
    if (!copy_out(b, bus_len, bus, bus_size)) return false;
    if (port) *port = (uint16_t)port_value;
    return true;
}

// Every step shares one deadline counted from now: resolve and connect, wait for "hi", send open,
// wait for "ok", send rawmode, wait for "ok". A slow resolve leaves less time for the handshake.
int _kr_can_scd_connect(const char *url, kr_scd_reader_st *rd, uint32_t timeout_ms, char *err, size_t err_len)
{
    // A host longer than this buffer fails the parse instead of being cut.
    char host[KR_CAN_DEV_NAME_LEN], bus[bus_name_max + 1];
    uint16_t port = 0;
    if (!_kr_can_scd_parse_url(url, host, sizeof host, &port, bus, sizeof bus)) {
        std::snprintf(err, err_len, "'%s' is not of the form socketcand://HOST[:PORT]/BUS", url);
        return -1;
    }
    uint64_t deadline = now_ms() + timeout_ms;
    int fd = tcp_connect(host, port, deadline, err, err_len);
    if (fd < 0) return -1;
    // At most 32 bus characters plus "< open ", " >" and the terminator fit.
    char open_cmd[bus_name_max + 16];
    std::snprintf(open_cmd, sizeof open_cmd, "< open %s >", bus);
    if (!expect(fd, rd, SCD_EL_HI, "the greeting", deadline, err, err_len) ||
        !send_all(fd, open_cmd, deadline, err, err_len) ||
        !expect(fd, rd, SCD_EL_OK, "opening the bus", deadline, err, err_len) ||
        !send_all(fd, "< rawmode >", deadline, err, err_len) ||
        !expect(fd, rd, SCD_EL_OK, "raw mode", deadline, err, err_len)) {
        // err already holds the reason from the step that failed.
        close(fd);
        return -1;
    }
    return fd;
}
