// The independent SDO client (test code from CiA 301).
#include "sim_sdo_client.h"

#include <cstring>

namespace {

// Runs one SDO transfer per call from the client side. sim_sdo_download and sim_sdo_upload build
// an xfer_st holding the bus client, node, object address, time-out and result, then pass it to
// one mode function. Each mode function sends requests through send_addr or send and waits for
// each answer through reply, which turns a time-out or a server abort into a recorded failure. The
// fault settings make the block functions send wrong sequence numbers, a wrong CRC or a client
// abort, so the server's reactions can be checked. fail records the client's own reason.
struct xfer_st {
    sim_client_st &c;
    uint8_t node;
    uint16_t index;
    uint8_t sub;
    int timeout_ms;
    sim_sdo_result_st res;

    // Callers pass at most 8 bytes; the rest of the frame stays zero.
    void send(std::initializer_list<uint8_t> b)
    {
        uint8_t d[8] = {};
        size_t i = 0;
        for (uint8_t x : b)
            d[i++] = x;
        send_raw(d);
    }
    // Every request goes to 0x600 + node as a full 8-byte frame.
    void send_raw(const uint8_t d[8]) { sim_client_send(c, sim_frame_make(0x600u + node, d, 8)); }
    // Byte 0 is the command, bytes 1-2 the index little-endian, byte 3 the sub-index and bytes 4-7
    // the tail.
    void send_addr(uint8_t cmd, const uint8_t tail[4])
    {
        uint8_t d[8] = {cmd, (uint8_t)index, (uint8_t)(index >> 8), sub, tail[0], tail[1], tail[2], tail[3]};
        send_raw(d);
    }
    // The abort names this transfer's own index and sub-index, with the code little-endian in
    // bytes 4-7.
    void abort(uint32_t code)
    {
        uint8_t t[4] = {(uint8_t)code, (uint8_t)(code >> 8), (uint8_t)(code >> 16), (uint8_t)(code >> 24)};
        send_addr(0x80, t);
    }
    // The next answer; false (with the reason recorded) on an abort or a time-out.
    bool reply(sim_frame_st &f)
    {
        if (!sim_sdo_wait_reply(c, node, f, timeout_ms)) {
            res.error = "no answer";
            return false;
        }
        // In a block upload byte 0 is a sequence number; 0x80 alone is still an abort.
        if (f.data[0] == 0x80) {
            res.abort_code = (uint32_t)f.data[4] | ((uint32_t)f.data[5] << 8) | ((uint32_t)f.data[6] << 16) |
                             ((uint32_t)f.data[7] << 24);
            res.error = "aborted";
            return false;
        }
        return true;
    }
    // Always false, so it can close an expression such as `ok || x.fail(...)` with the reason
    // recorded.
    bool fail(const std::string &why)
    {
        res.error = why;
        return false;
    }
};

// Writes n little-endian into the 4 tail bytes of an initiate request.
void size_tail(uint32_t n, uint8_t *t)
{
    t[0] = (uint8_t)n, t[1] = (uint8_t)(n >> 8), t[2] = (uint8_t)(n >> 16), t[3] = (uint8_t)(n >> 24);
}

// The caller has checked for 1 to 4 bytes. The command 0x23 | ((4 - n) << 2) means expedited with
// size, so 2 bytes give 0x23 | 8 = 0x2B. With no_size it is 0x22, and the server takes the length
// from the object.
bool expedited_download(xfer_st &x, const std::vector<uint8_t> &data, const sim_sdo_fault_st &fault)
{
    uint8_t t[4] = {};
    std::memcpy(t, data.data(), data.size());
    x.send_addr(fault.no_size ? 0x22 : (uint8_t)(0x23 | ((4 - data.size()) << 2)), t);
    sim_frame_st f;
    if (!x.reply(f))
        return false;
    return f.data[0] == 0x60 || x.fail("unexpected answer");
}

// With no_size the initiate is 0x20 with a zero tail instead of 0x21 with the length.
bool segmented_download(xfer_st &x, const std::vector<uint8_t> &data, const sim_sdo_fault_st &fault)
{
    uint8_t t[4];
    size_tail(fault.no_size ? 0 : (uint32_t)data.size(), t);
    x.send_addr(fault.no_size ? 0x20 : 0x21, t);
    sim_frame_st f;
    if (!x.reply(f))
        return false;
    if (f.data[0] != 0x60)
        return x.fail("unexpected initiate answer");
    uint8_t toggle = 0;
    size_t at = 0;
    // Being a do-while, empty data still sends one last segment, 0x0F, carrying no bytes.
    do {
        // Byte 0 holds the toggle in bit 4, the unused count in bits 1-3 and the last flag in bit
        // 0. For 10 bytes the first segment is 0x00 with 7 bytes, then 0x10 | (4 << 1) | 1 = 0x19
        // with 3 bytes.
        size_t n = data.size() - at < 7 ? data.size() - at : 7;
        bool last = at + n == data.size();
        uint8_t d[8] = {(uint8_t)((toggle << 4) | ((7 - n) << 1) | (last ? 1 : 0))};
        std::memcpy(d + 1, data.data() + at, n);
        // Only the first segment is changed, after its real bytes were copied.
        if (at == 0 && fault.segment_override)
            std::memcpy(d + 1, fault.segment_override, 3);
        x.send_raw(d);
        if (!x.reply(f))
            return false;
        // The server must echo the toggle, so the answers alternate 0x20, 0x30, 0x20 and so on.
        if (f.data[0] != (0x20 | (toggle << 4)))
            return x.fail("unexpected segment answer");
        toggle ^= 1;
        at += n;
    } while (at < data.size());
    return true;
}

// 0xC6 announces the size and asks for a CRC; 0xC4 keeps the CRC bit but announces no size.
bool block_download(xfer_st &x, const std::vector<uint8_t> &data, const sim_sdo_fault_st &fault)
{
    uint8_t t[4];
    size_tail(fault.no_size ? 0 : (uint32_t)data.size(), t);
    x.send_addr(fault.no_size ? 0xC4 : 0xC6, t);
    sim_frame_st f;
    if (!x.reply(f))
        return false;
    // Under mask 0xE3 the answer must be 0xA0. Byte 4 is the server's block size, and it is kept
    // in the result even when it falls outside 1..127.
    if ((f.data[0] & 0xE3) != 0xA0)
        return x.fail("unexpected initiate answer");
    uint8_t blksize = f.data[4];
    x.res.server_blksize = blksize;
    if (blksize < 1 || blksize > 127)
        return x.fail("bad block size from the server");
    size_t at = 0;
    int sent = 0;
    bool done = false;
    while (!done) {
        uint8_t seq = 0;
        // seq restarts at 1 in each block, while sent counts over the whole transfer, so fault
        // positions count from the transfer's first segment.
        for (uint8_t i = 0; i < blksize && !done; i++) {
            size_t n = data.size() - at < 7 ? data.size() - at : 7;
            done = at + n == data.size();
            seq++;
            sent++;
            uint8_t d[8] = {(uint8_t)(seq | (done ? 0x80 : 0))};
            std::memcpy(d + 1, data.data() + at, n);
            at += n;
            // The segment goes out with its number one too high and the transfer stops there. The
            // server's abort makes reply false, which is the expected outcome; any other answer is
            // recorded as a failure. ok ends false either way.
            if (sent == fault.skip_seq_at) {
                d[0] = (uint8_t)(d[0] + 1);
                x.send_raw(d);
                return x.reply(f) && x.fail("no abort after a skipped sequence number");
            }
            x.send_raw(d);
            if (sent == fault.repeat_seq_at) {
                x.send_raw(d);
                return x.reply(f) && x.fail("no abort after a repeated sequence number");
            }
            // The client aborts with the general code 0x08000000 and stops without waiting for an
            // answer.
            if (sent == fault.abort_after) {
                x.abort(0x08000000);
                return x.fail("aborted by the client");
            }
        }
        if (!x.reply(f))
            return false;
        // There is no resending here, so an acknowledgement naming fewer segments than were sent
        // ends the transfer. Byte 2 sets the size of the next block.
        if (f.data[0] != 0xA2 || f.data[1] != seq)
            return x.fail("unexpected block acknowledgement");
        x.res.blocks++;
        blksize = f.data[2];
        if (blksize < 1 || blksize > 127)
            return x.fail("bad block size from the server");
    }
    // Unused bytes in the last segment: 15 bytes give 15 % 7 = 1, so 6 unused, sent as 0xC1 | 6 <<
    // 2 = 0xD9. A multiple of 7 gives 0. Empty data sent one segment with no bytes, so 7 are
    // unused.
    uint8_t unused = data.empty() ? 7 : (uint8_t)((7 - data.size() % 7) % 7);
    uint16_t crc = sim_crc16_xmodem(data.data(), data.size());
    // Flipping bits guarantees a mismatch.
    if (fault.bad_crc)
        crc ^= 0x5A5A;
    x.send({(uint8_t)(0xC1 | (unused << 2)), (uint8_t)crc, (uint8_t)(crc >> 8)});
    if (!x.reply(f))
        return false;
    return f.data[0] == 0xA1 || x.fail("unexpected end answer");
}

// The initiate 0x40 carries a zero tail; the server chooses between an expedited and a segmented
// answer.
bool segmented_upload(xfer_st &x)
{
    uint8_t z[4] = {};
    x.send_addr(0x40, z);
    sim_frame_st f;
    if (!x.reply(f))
        return false;
    uint8_t b = f.data[0];
    if ((b & 0xE0) != 0x40)
        return x.fail("unexpected initiate answer");
    // Bit 0x02 marks an expedited answer. With the size bit 0x01 set, bits 2-3 count unused bytes,
    // so 0x4F carries 4 - 3 = 1 byte; without it all 4 bytes are taken.
    if (b & 0x02) {
        size_t n = (b & 0x01) ? 4 - ((b >> 2) & 3) : 4;
        x.res.data.assign(f.data + 4, f.data + 4 + n);
        return true;
    }
    // 0xFFFFFFFF marks that no size was announced and skips the final comparison.
    uint32_t size = (b & 0x01) ? ((uint32_t)f.data[4] | ((uint32_t)f.data[5] << 8) | ((uint32_t)f.data[6] << 16) |
                                  ((uint32_t)f.data[7] << 24))
                               : 0xFFFFFFFFu;
    uint8_t toggle = 0;
    for (;;) {
        x.send({(uint8_t)(0x60 | (toggle << 4))});
        if (!x.reply(f))
            return false;
        b = f.data[0];
        // The top 3 bits must be zero and bit 4 must echo the request's toggle.
        if ((b & 0xE0) != 0x00 || ((b >> 4) & 1) != toggle)
            return x.fail("unexpected segment");
        // 0x1B, for example, has toggle 1, carries 7 - 5 = 2 bytes and is the last segment.
        size_t n = 7 - ((b >> 1) & 7);
        x.res.data.insert(x.res.data.end(), f.data + 1, f.data + 1 + n);
        toggle ^= 1;
        if (b & 0x01)
            break;
    }
    return size == 0xFFFFFFFFu || x.res.data.size() == size || x.fail("size differs from the announced one");
}

// The client's block size goes in byte 4. The answer must be 0xC0 under mask 0xE1, bit 0x04 says
// the server sends a CRC, and bytes 4-7 are read as the size.
bool block_upload(xfer_st &x, uint8_t blksize, const sim_sdo_fault_st &fault)
{
    uint8_t t[4] = {blksize, 0, 0, 0};
    x.send_addr(0xA4, t);
    sim_frame_st f;
    if (!x.reply(f))
        return false;
    if ((f.data[0] & 0xE1) != 0xC0)
        return x.fail("unexpected initiate answer");
    bool crc = (f.data[0] & 0x04) != 0;
    uint32_t size = (uint32_t)f.data[4] | ((uint32_t)f.data[5] << 8) | ((uint32_t)f.data[6] << 16) |
                    ((uint32_t)f.data[7] << 24);
    // 0xA3 asks the server to start sending segments.
    x.send({0xA3});
    uint8_t ack_size = fault.ack_blksize >= 0 ? (uint8_t)fault.ack_blksize : blksize;
    int received = 0;
    bool last = false;
    // Each block numbers its segments from 1 with no gap. All 7 bytes of every segment are
    // appended; the padding is trimmed later from the end frame's unused count.
    while (!last) {
        uint8_t seq = 0;
        for (;;) {
            if (!x.reply(f))
                return false;
            uint8_t s = f.data[0] & 0x7F;
            if (s != seq + 1)
                return x.fail("sequence gap");
            seq = s;
            x.res.data.insert(x.res.data.end(), f.data + 1, f.data + 8);
            received++;
            if (received == fault.abort_after) {
                x.abort(0x08000000);
                return x.fail("aborted by the client");
            }
            last = (f.data[0] & 0x80) != 0;
            // A block ends at the last flag or after blksize segments. From the second block on,
            // blksize is ack_size, the size this client asked for.
            if (last || seq == blksize)
                break;
        }
        // ack_seq_delta shifts the acknowledged number away from the true last sequence number.
        x.send({0xA2, (uint8_t)(seq + fault.ack_seq_delta), ack_size});
        x.res.blocks++;
        blksize = ack_size;
    }
    // The end frame must be 0xC1 under mask 0xE3; bits 2-4 count the unused bytes in the last
    // segment.
    if (!x.reply(f))
        return false;
    if ((f.data[0] & 0xE3) != 0xC1)
        return x.fail("unexpected end");
    size_t unused = (f.data[0] >> 2) & 7;
    if (unused > x.res.data.size())
        return x.fail("more unused bytes than data");
    x.res.data.resize(x.res.data.size() - unused);
    // The CRC covers the trimmed data; a mismatch sends an abort before failing.
    if (crc && (uint16_t)(f.data[1] | (f.data[2] << 8)) != sim_crc16_xmodem(x.res.data.data(), x.res.data.size())) {
        x.abort(0x05030004);
        return x.fail("CRC differs");
    }
    // 0xA1 is sent before the size comparison, so a size mismatch is reported only locally.
    x.send({0xA1});
    return x.res.data.size() == size || x.fail("size differs from the announced one");
}

} // namespace

// CRC-16/XMODEM: polynomial 0x1021, initial 0, most significant bit first, no final xor.
uint16_t sim_crc16_xmodem(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// The remaining time is recomputed on each loop, so frames from other nodes do not extend the
// wait. Whole milliseconds are truncated, so less than 1 ms left counts as expired. Only standard
// 8-byte frames on 0x580 + node are accepted.
bool sim_sdo_wait_reply(sim_client_st &c, uint8_t node, sim_frame_st &f, int timeout_ms)
{
    int64_t end = sim_mono_ns() + (int64_t)timeout_ms * 1000000;
    for (;;) {
        int64_t left = (end - sim_mono_ns()) / 1000000;
        if (left <= 0 || !sim_client_recv(c, f, (int)left))
            return false;
        if (f.kind == SIM_FRAME_STD && f.id == 0x580u + node && f.len == 8)
            return true;
    }
}

// Received frames are discarded; this returns once a receive has waited quiet_ms with nothing
// arriving.
void sim_sdo_drain(sim_client_st &c, int quiet_ms)
{
    sim_frame_st f;
    while (sim_client_recv(c, f, quiet_ms)) {
    }
}

sim_sdo_result_st sim_sdo_download(sim_client_st &c, uint8_t node, uint16_t index, uint8_t sub,
                                   const std::vector<uint8_t> &data, sim_sdo_mode_e mode, const sim_sdo_fault_st &fault,
                                   int timeout_ms)
{
    xfer_st x{c, node, index, sub, timeout_ms, {}};
    // The size is rejected before any frame is sent, so only error is set and abort_code stays 0.
    if (mode == sim_sdo_mode_e::expedited && (data.empty() || data.size() > 4)) {
        x.res.error = "expedited takes 1 to 4 bytes";
        return x.res;
    }
    if (mode == sim_sdo_mode_e::expedited)
        x.res.ok = expedited_download(x, data, fault);
    else if (mode == sim_sdo_mode_e::segmented)
        x.res.ok = segmented_download(x, data, fault);
    else
        x.res.ok = block_download(x, data, fault);
    return x.res;
}

sim_sdo_result_st sim_sdo_upload(sim_client_st &c, uint8_t node, uint16_t index, uint8_t sub, sim_sdo_mode_e mode,
                                 uint8_t blksize, const sim_sdo_fault_st &fault, int timeout_ms)
{
    xfer_st x{c, node, index, sub, timeout_ms, {}};
    // Every non-block mode uses segmented_upload, which also accepts an expedited answer; blksize
    // and fault matter only to block_upload.
    x.res.ok = mode == sim_sdo_mode_e::block ? block_upload(x, blksize, fault) : segmented_upload(x);
    return x.res;
}
