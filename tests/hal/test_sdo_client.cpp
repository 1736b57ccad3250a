// The SDO client against scripted servers on the virtual bus: the frames it puts on the wire (seen
// by a bus tap), what lands in the caller's buffer, and the retry rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "canopen/kr_canopen_private.h"
#include "hal/canopen_harness.h"

namespace {

constexpr uint8_t NODE = 5;
constexpr uint32_t REQ = 0x600 + NODE;
constexpr uint32_t RSP = 0x580 + NODE;

class SdoClient : public co::bus_test {
protected:
    co::responder_st dev;

    void TearDown() override
    {
        co::responder_stop(dev);
        co::bus_test::TearDown();
    }
    void serve(std::function<void(co::responder_st &, const sim_frame_st &)> fn)
    {
        ASSERT_TRUE(co::responder_start(dev, port, std::move(fn)));
    }
    std::vector<sim_frame_st> requests() { return co::with_id(sim_tap_frames(tap), REQ); }
};

bool is_req(const sim_frame_st &f) { return f.kind == SIM_FRAME_STD && f.id == REQ && f.len == 8; }

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

} // namespace

// Expedited answers: with the size indicated only that many bytes land; without it, four; and a
// buffer smaller than the answer is never overrun (the announced size is still reported).
TEST_F(SdoClient, ExpeditedUploadCopiesWhatTheAnswerAndTheBufferAllow)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f) || f.data[0] != 0x40) return;
        uint8_t sub = f.data[3];
        if (sub == 1) r.send(RSP, {0x4B, f.data[1], f.data[2], sub, 0x34, 0x12, 0xAA, 0xBB}); // 2 bytes, sized
        if (sub == 2) r.send(RSP, {0x42, f.data[1], f.data[2], sub, 1, 2, 3, 4});             // no size
    });
    co::result_st res = co::run(port, [] {
        uint8_t a[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2100, 1, sizeof a, a);
        co::report("sized=%u:%s:%u", e, hex(a, 4).c_str(), _kr_canopen_sdo_client_get_obj_size());
        uint8_t b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        e = _kr_canopen_sdo_client_read(NODE, 0x2100, 2, sizeof b, b);
        co::report("unsized=%u:%s:%u", e, hex(b, 4).c_str(), _kr_canopen_sdo_client_get_obj_size());
        uint8_t c[3] = {0xEE, 0xEE, 0xEE};
        e = _kr_canopen_sdo_client_read(NODE, 0x2100, 2, 1, c);
        co::report("short=%u:%s:%u", e, hex(c, 3).c_str(), _kr_canopen_sdo_client_get_obj_size());
        co::report("read8=%u", kr_canopen_sdo_read8(NODE, 0x2100, 2));
        co::report("read16=0x%x", kr_canopen_sdo_read16(NODE, 0x2100, 1));
        co::report("read32=0x%x", kr_canopen_sdo_read32(NODE, 0x2100, 2));
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("sized"), "0:3412eeee:2");
    EXPECT_EQ(res.get("unsized"), "0:01020304:4");
    EXPECT_EQ(res.get("short"), "0:01eeee:4");
    EXPECT_EQ(res.get("read8"), "1");
    EXPECT_EQ(res.get("read16"), "0x1234");
    EXPECT_EQ(res.get("read32"), "0x4030201");
    auto req = requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(hex(req[0].data, 8), "4000210100000000");
}

// Segmented uploads: an announced size below the buffer stops there; an answer longer than the
// buffer fills it, tells the server 0x05030005 once and succeeds without a retry.
TEST_F(SdoClient, SegmentedUploadStopsAtTheSizeOrTheBuffer)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static uint8_t next = 0, sub = 0;
        if (!is_req(f)) return;
        if (f.data[0] == 0x40) {
            next = 0;
            sub = f.data[3];
            r.send(RSP, {0x41, f.data[1], f.data[2], sub, (uint8_t)(sub == 1 ? 10 : 20), 0, 0, 0});
            return;
        }
        if ((f.data[0] & 0xEF) == 0x60) {
            uint8_t t = f.data[0] & 0x10;
            uint8_t b = (uint8_t)(next * 7 + 1);
            if (sub == 1 && next == 1) // size 10: the second segment is the last, 3 bytes
                r.send(RSP, {(uint8_t)(t | (4 << 1) | 1), b, (uint8_t)(b + 1), (uint8_t)(b + 2), 0, 0, 0, 0});
            else // size 20: full segments, more than the 10-byte buffer holds
                r.send(RSP, {t, b, (uint8_t)(b + 1), (uint8_t)(b + 2), (uint8_t)(b + 3), (uint8_t)(b + 4),
                             (uint8_t)(b + 5), (uint8_t)(b + 6)});
            next++;
        }
    });
    co::result_st res = co::run(port, [] {
        uint8_t a[32];
        memset(a, 0xEE, sizeof a);
        kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2200, 1, sizeof a, a);
        co::report("sized=%u:%s:%u", e, hex(a, 12).c_str(), _kr_canopen_sdo_client_get_obj_size());
        uint8_t b[12];
        memset(b, 0xEE, sizeof b);
        e = _kr_canopen_sdo_client_read(NODE, 0x2200, 2, 10, b);
        co::report("long=%u:%s", e, hex(b, 12).c_str());
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("sized"), "0:0102030405060708090aeeee:10");
    EXPECT_EQ(res.get("long"), "0:0102030405060708090aeeee");
    auto req = requests();
    // sub 1: initiate, two segment requests (toggle 0, 1); sub 2: initiate, two requests, the abort.
    ASSERT_EQ(req.size(), 7u);
    EXPECT_EQ(req[1].data[0], 0x60);
    EXPECT_EQ(req[2].data[0], 0x70);
    EXPECT_EQ(req[5].data[0], 0x70);
    EXPECT_EQ(hex(req[6].data, 8), "8000220205000305");
    int initiates = 0;
    for (auto &f : req) initiates += f.data[0] == 0x40;
    EXPECT_EQ(initiates, 2);
}

// A second initiate answer in the middle of an upload (announcing a smaller size) is not taken up:
// the segment after it must not land past the caller's buffer. The segment that follows carries the
// wrong toggle, so the attempt aborts and the retry reads the object cleanly.
TEST_F(SdoClient, LateInitiateAnswerCannotPushAnUploadPastTheBuffer)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static bool rogue_sent = false;
        if (!is_req(f)) return;
        if (f.data[0] == 0x40) r.send(RSP, {0x41, f.data[1], f.data[2], f.data[3], 10, 0, 0, 0});
        if (f.data[0] == 0x60) r.send(RSP, {0x00, 1, 2, 3, 4, 5, 6, 7});
        if (f.data[0] == 0x70 && !rogue_sent) {
            rogue_sent = true;
            r.send(RSP, {0x41, 0x00, 0x23, 0x01, 3, 0, 0, 0});
            r.send(RSP, {0x00, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99});
        } else if (f.data[0] == 0x70) {
            r.send(RSP, {(uint8_t)(0x10 | (4 << 1) | 1), 8, 9, 10, 0, 0, 0, 0});
        }
    });
    co::result_st res = co::run(port, [] {
        uint8_t a[16];
        memset(a, 0xEE, sizeof a);
        kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2300, 1, 10, a);
        co::report("read=%u:%s", e, hex(a, sizeof a).c_str());
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("read"), "0:0102030405060708090aeeeeeeeeeeee");
    bool toggle_abort = false;
    for (auto &f : requests()) toggle_abort |= hex(f.data, 8) == "8000230100000305";
    EXPECT_TRUE(toggle_abort);
}

// Segmented downloads: the command bytes of the segments and the data they carry.
TEST_F(SdoClient, SegmentedDownloadFrames)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f)) return;
        if (f.data[0] == 0x21)
            r.send(RSP, {0x60, f.data[1], f.data[2], f.data[3], 0, 0, 0, 0});
        else if ((f.data[0] & 0xE0) == 0x00)
            r.send(RSP, {(uint8_t)(0x20 | (f.data[0] & 0x10)), 0, 0, 0, 0, 0, 0, 0});
        else if ((f.data[0] & 0xE0) == 0x20)
            r.send(RSP, {0x60, f.data[1], f.data[2], f.data[3], 0, 0, 0, 0});
    });
    co::result_st res = co::run(port, [] {
        const uint8_t d[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        co::report("seven=%u", _kr_canopen_sdo_client_write(NODE, 0x2300, 1, 7, d));
        co::report("eight=%u", _kr_canopen_sdo_client_write(NODE, 0x2300, 2, 8, d));
        co::report("two=%u", kr_canopen_sdo_write16(NODE, 0x2300, 3, 0xBEEF));
        int32_t v = 5;
        co::report("nosize=%u", _kr_canopen_sdo_client_write(NODE, 0x2300, 4, 0, &v));
        co::report("store=%u", kr_canopen_sdo_store_params(NODE, MEMORY_APP_PARAMS));
        co::report("strays=%u", kr_canopen_sdo_client_stray_answers(NODE));
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    for (const char *k : {"seven", "eight", "two", "nosize", "store", "strays"}) EXPECT_EQ(res.get(k), "0") << k;
    auto req = requests();
    ASSERT_EQ(req.size(), 8u);
    EXPECT_EQ(hex(req[0].data, 8), "2100230107000000");
    EXPECT_EQ(hex(req[1].data, 8), "0101020304050607");
    EXPECT_EQ(hex(req[2].data, 8), "2100230208000000");
    EXPECT_EQ(hex(req[3].data, 8), "0001020304050607");
    EXPECT_EQ(hex(req[4].data, 8), "1d08000000000000");
    EXPECT_EQ(hex(req[5].data, 8), "2b002303efbe0000");
    EXPECT_EQ(hex(req[6].data, 8), "2200230405000000");
    EXPECT_EQ(hex(req[7].data, 8), "2310100373617665");
}

// Block download: segments numbered from 1, the last flagged, and the end frame's unused-byte
// count and CRC. 14 bytes end with 0xC1, 15 with 0xD9. A server that asks for a smaller next
// block gets no more segments than it asked for.
TEST_F(SdoClient, BlockDownloadFrames)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static unsigned segs = 0;
        if (!is_req(f)) return;
        if (f.data[0] == 0xC6) {
            segs = 0;
            r.send(RSP, {0xA4, f.data[1], f.data[2], f.data[3], 3, 0, 0, 0}); // block size 3
        } else if ((f.data[0] & 0xE1) == 0xC1) {
            r.send(RSP, {0xA1, 0, 0, 0, 0, 0, 0, 0});
        } else {
            segs++;
            uint8_t seq = f.data[0] & 0x7F;
            if ((f.data[0] & 0x80) || seq == 3 || (segs >= 3 && seq == 2))
                r.send(RSP, {0xA2, seq, 2, 0, 0, 0, 0, 0}); // then blocks of 2
        }
    });
    co::result_st res = co::run(port, [] {
        uint8_t d[40];
        for (int i = 0; i < 40; i++) d[i] = (uint8_t)(0xA0 + i);
        co::report("b14=%u", _kr_canopen_sdo_client_block_write(NODE, 0x2400, 1, 14, d));
        co::report("b15=%u", _kr_canopen_sdo_client_block_write(NODE, 0x2400, 2, 15, d));
        co::report("b40=%u", _kr_canopen_sdo_client_block_write(NODE, 0x2400, 3, 40, d));
        co::report("b0=%u", _kr_canopen_sdo_client_block_write(NODE, 0x2400, 4, 0, d));
        co::report("strays=%u", kr_canopen_sdo_client_stray_answers(NODE));
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("strays"), "0") << "one acknowledgement per sub-block is owed";
    EXPECT_EQ(res.get("b14"), "0");
    EXPECT_EQ(res.get("b15"), "0");
    EXPECT_EQ(res.get("b40"), "0");
    uint8_t d[40];
    for (int i = 0; i < 40; i++) d[i] = (uint8_t)(0xA0 + i);
    auto req = requests();
    // 14 bytes: initiate, segments 1 and 0x82, end.
    ASSERT_GE(req.size(), 4u);
    EXPECT_EQ(hex(req[0].data, 8), "c60024010e000000");
    EXPECT_EQ(hex(req[1].data, 8), "01a0a1a2a3a4a5a6");
    EXPECT_EQ(hex(req[2].data, 8), "82a7a8a9aaabacad");
    uint16_t crc14 = co::crc16_xmodem(d, 14);
    EXPECT_EQ(req[3].data[0], 0xC1);
    EXPECT_EQ(req[3].data[1] | (req[3].data[2] << 8), crc14);
    // 15 bytes: initiate, 1, 2, 0x83 (one byte), end 0xD9.
    ASSERT_GE(req.size(), 9u);
    EXPECT_EQ(req[5].data[0], 0x01);
    EXPECT_EQ(req[7].data[0], 0x83);
    EXPECT_EQ(req[7].data[1], 0xAE);
    EXPECT_EQ(req[8].data[0], 0xD9);
    EXPECT_EQ(req[8].data[1] | (req[8].data[2] << 8), co::crc16_xmodem(d, 15));
    // 40 bytes = 6 segments: a block of 3, then blocks of at most 2 as the server asked.
    std::vector<uint8_t> seqs;
    for (size_t i = 10; i < 17 && i < req.size(); i++) seqs.push_back(req[i].data[0]);
    ASSERT_EQ(seqs.size(), 7u);
    EXPECT_EQ(seqs, (std::vector<uint8_t>{1, 2, 3, 1, 2, 0x81, 0xC1 | (2 << 2)}));
    // 0 bytes: one empty last segment, and an end that says none of its 7 bytes is data.
    EXPECT_EQ(res.get("b0"), "0");
    ASSERT_EQ(req.size(), 20u);
    EXPECT_EQ(hex(req[17].data, 8), "c600240400000000");
    EXPECT_EQ(req[18].data[0], 0x81);
    EXPECT_EQ(hex(req[19].data, 8), "dd00000000000000");
}

// Busy answers (0x05040001) are retried with the back-off; an abort before initiation is not; an
// abort after the server accepted the initiation is.
TEST_F(SdoClient, RetryRuleAndBackOff)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static int busy = 0, late = 0;
        if (!is_req(f)) return;
        uint8_t sub = f.data[3];
        if (f.data[0] == 0x40 && sub == 1) {
            if (busy++ < 3)
                r.send(RSP, {0x80, f.data[1], f.data[2], sub, 0x01, 0x00, 0x04, 0x05});
            else
                r.send(RSP, {0x4F, f.data[1], f.data[2], sub, 0x77, 0, 0, 0});
        } else if (f.data[0] == 0x40 && sub == 2) {
            r.send(RSP, {0x80, f.data[1], f.data[2], sub, 0x00, 0x00, 0x02, 0x06});
        } else if (f.data[0] == 0x21) {
            r.send(RSP, {0x60, f.data[1], f.data[2], sub, 0, 0, 0, 0});
        } else if ((f.data[0] & 0xE0) == 0x00) {
            if (late++ < 2)
                r.send(RSP, {0x80, 0x00, 0x25, 0x03, 0x00, 0x00, 0x01, 0x06});
            else
                r.send(RSP, {(uint8_t)(0x20 | (f.data[0] & 0x10)), 0, 0, 0, 0, 0, 0, 0});
        }
    });
    co::result_st res = co::run(port, [] {
        uint8_t buf[4];
        kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2500, 1, 4, buf);
        co::report("busy=%u", e);
        co::report("value=%u", kr_canopen_sdo_read8(NODE, 0x2500, 1));
        e = _kr_canopen_sdo_client_read(NODE, 0x2500, 2, 4, buf);
        co::report("missing=%u:0x%08x", e, _kr_canopen_sdo_get_error_code());
        const uint8_t d[6] = {1, 2, 3, 4, 5, 6};
        e = _kr_canopen_sdo_client_write(NODE, 0x2500, 3, 6, d);
        co::report("late=%u", e);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("busy"), "0");
    EXPECT_EQ(res.get("value"), "119");
    EXPECT_EQ(res.get("missing"), "44:0x06020000");
    EXPECT_EQ(res.get("late"), "0");

    std::vector<sim_frame_st> sub1, sub2, init3;
    for (auto &f : requests()) {
        if (f.data[0] == 0x40 && f.data[3] == 1) sub1.push_back(f);
        if (f.data[0] == 0x40 && f.data[3] == 2) sub2.push_back(f);
        if (f.data[0] == 0x21) init3.push_back(f);
    }
    ASSERT_EQ(sub1.size(), 5u); // 3 busy + success, then the read8
    EXPECT_EQ(sub2.size(), 1u);
    EXPECT_EQ(init3.size(), 3u);
    // Before retry n the client waits (n + 1) x 100 ms plus up to 100 ms.
    for (int n = 0; n < 3; n++) {
        double gap_ms = (double)(sub1[n + 1].rx_ns - sub1[n].rx_ns) / 1e6;
        // the tap sees frames late by varying amounts, so an interval can look a little short
        EXPECT_GE(gap_ms, (n + 1) * 100.0 - 20) << "retry " << n;
        EXPECT_LE(gap_ms, (n + 1) * 100.0 + 100 + 300) << "retry " << n; // slack for a loaded machine
    }
}

// Two time-outs in a row send two time-out aborts and fail with 0x05040000, also when the waiting
// task is busy in its wait callback until well after the library task made the client ready again.
TEST_F(SdoClient, TimeOutsAreNeverReportedAsSuccess)
{
    co::result_st res = co::run(
        port,
        [] {
            // A slow wait callback keeps the waiter from looking until well after the time-out.
            kr_canopen_sdo_client_set_wait_callback([](uint16_t, uint8_t) { kr_rtos_task_delay(400); });
            uint8_t buf[4];
            uint32_t t0 = kr_rtos_get_tick_count();
            kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2600, 1, sizeof buf, buf);
            co::report("read=%u:0x%08x:%u", e, _kr_canopen_sdo_get_error_code(), kr_rtos_get_tick_count() - t0);
            return 0;
        },
        40000);
    ASSERT_EQ(res.status, 0) << res.text;
    std::string r = res.get("read");
    EXPECT_EQ(r.substr(0, r.rfind(':')), "44:0x05040000");
    long ms = std::strtol(r.substr(r.rfind(':') + 1).c_str(), nullptr, 10);
    EXPECT_GE(ms, 10000);
    EXPECT_LE(ms, 30000); // loose: a loaded machine stretches the waits; the frame count bounds the attempts
    auto req = requests();
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(hex(req[0].data, 8), "4000260100000000");
    EXPECT_EQ(hex(req[1].data, 8), "8000260100000405");
    EXPECT_EQ(hex(req[2].data, 8), "4000260100000000");
    EXPECT_EQ(hex(req[3].data, 8), "8000260100000405");
}

// Transfers of two tasks run one after the other: the second starts only once the first ended.
TEST_F(SdoClient, TransfersOfTwoTasksAreSerialised)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f)) return;
        if (f.data[0] == 0x40) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r.send(RSP, {0x41, f.data[1], f.data[2], f.data[3], 14, 0, 0, 0});
        } else if ((f.data[0] & 0xEF) == 0x60) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint8_t t = f.data[0] & 0x10;
            r.send(RSP, {(uint8_t)(t | (t ? 1 : 0)), 1, 2, 3, 4, 5, 6, 7});
        }
    });
    co::result_st res = co::run(port, [] {
        static std::atomic<int> done{0};
        static kr_errors_e errs[2];
        for (int i = 0; i < 2; i++) {
            kr_rtos_task_create(
                [](void *p) {
                    int k = (int)(intptr_t)p;
                    uint8_t buf[14];
                    errs[k] = _kr_canopen_sdo_client_read(NODE, 0x2700, (uint8_t)(k + 1), sizeof buf, buf);
                    done++;
                    kr_rtos_task_delete(nullptr);
                },
                i ? "second" : "first", 10240, (void *)(intptr_t)i, 2, nullptr);
        }
        while (done < 2) kr_rtos_task_delay(10);
        co::report("errs=%u,%u", errs[0], errs[1]);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("errs"), "0,0");
    std::vector<sim_frame_st> all = sim_tap_frames(tap);
    // Every frame of the first sub-index comes before the second's initiate.
    size_t last_first = 0, first_second = all.size();
    for (size_t i = 0; i < all.size(); i++) {
        const auto &f = all[i];
        if (f.id != REQ && f.id != RSP) continue;
        if (f.id == REQ && f.data[0] == 0x40 && f.data[3] == 2 && first_second == all.size()) first_second = i;
        if (f.id == RSP && (f.data[0] & 0xE0) == 0 && (f.data[0] & 1) && first_second == all.size()) last_first = i;
    }
    ASSERT_LT(first_second, all.size());
    EXPECT_GT(first_second, last_first);
    EXPECT_GT(last_first, 0u);
}

// A running transfer calls the wait callback about every 100 ms with its address.
TEST_F(SdoClient, WaitCallbackDuringASlowAnswer)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f) || f.data[0] != 0x40) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(950));
        r.send(RSP, {0x4F, f.data[1], f.data[2], f.data[3], 9, 0, 0, 0});
    });
    co::result_st res = co::run(port, [] {
        static int calls = 0;
        static bool right = true;
        kr_canopen_sdo_client_set_wait_callback([](uint16_t mi, uint8_t si) {
            calls++;
            right = right && mi == 0x2800 && si == 7;
        });
        uint8_t v = kr_canopen_sdo_read8(NODE, 0x2800, 7);
        co::report("v=%u", v);
        co::report("calls=%d", calls);
        co::report("right=%d", right);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("v"), "9");
    EXPECT_GE(res.num("calls"), 3);
    EXPECT_LE(res.num("calls"), 11); // about 9; fewer when a loaded machine delays the library steps
    EXPECT_EQ(res.get("right"), "1");
}

// Block upload (nothing in the tool starts one): segments held back one behind so the end's count
// of bytes without data trims the last, the CRC checked; a wrong CRC fails the call.
TEST_F(SdoClient, BlockUpload)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static uint8_t sub = 0;
        if (!is_req(f)) return;
        uint8_t data[20];
        for (int i = 0; i < 20; i++) data[i] = (uint8_t)(0x30 + i);
        if (f.data[0] == 0xA4) {
            sub = f.data[3];
            r.send(RSP, {0xC6, f.data[1], f.data[2], sub, 20, 0, 0, 0});
        } else if (f.data[0] == 0xA3) {
            r.send(RSP, {0x01, data[0], data[1], data[2], data[3], data[4], data[5], data[6]});
            r.send(RSP, {0x02, data[7], data[8], data[9], data[10], data[11], data[12], data[13]});
            r.send(RSP, {0x83, data[14], data[15], data[16], data[17], data[18], data[19], 0xFF});
        } else if (f.data[0] == 0xA2 && f.data[1] == 3) {
            uint16_t crc = co::crc16_xmodem(data, 20);
            if (sub == 2) crc ^= 1;
            r.send(RSP, {0xC5, (uint8_t)crc, (uint8_t)(crc >> 8), 0, 0, 0, 0, 0});
        }
    });
    co::result_st res = co::run(port, [] {
        uint8_t buf[32];
        memset(buf, 0xEE, sizeof buf);
        kr_errors_e e = _kr_canopen_sdo_client_block_read(NODE, 0x2900, 1, sizeof buf, buf);
        co::report("good=%u:%s:%u", e, hex(buf, 21).c_str(), _kr_canopen_sdo_client_get_obj_size());
        e = _kr_canopen_sdo_client_block_read(NODE, 0x2900, 2, sizeof buf, buf);
        co::report("badcrc=%u:0x%08x", e, _kr_canopen_sdo_get_error_code());
        co::report("strays=%u", kr_canopen_sdo_client_stray_answers(NODE));
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("strays"), "0") << "a sub-block's segments answer one request";
    EXPECT_EQ(res.get("good"), "0:303132333435363738393a3b3c3d3e3f40414243ee:20");
    EXPECT_EQ(res.get("badcrc"), "44:0x05030004");
    auto req = requests();
    ASSERT_GE(req.size(), 4u);
    EXPECT_EQ(hex(req[0].data, 8), "a400290125000000");
    EXPECT_EQ(req[1].data[0], 0xA3);
    EXPECT_EQ(hex(req[2].data, 8), "a203250000000000");
    EXPECT_EQ(req[3].data[0], 0xA1);
}

// Uploads that cannot be trusted fail at once, each with its own reason and without a retry: an
// upload that ends before its announced size, one that runs past it, one during which another
// client sends requests to the same device, and one while our own node is stopped by an NMT command
// (the answers are not heard; the time-out still ends it, without a retry). Each tells the device,
// so that no transfer stays open there. Segment requests carry zeros in their reserved bytes.
TEST_F(SdoClient, UntrustworthyUploadsFailWithTheirReason)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static uint8_t sub = 0, next = 0;
        if (!is_req(f)) return;
        if (f.data[0] == 0x40) {
            sub = f.data[3];
            next = 0;
            // Sub 3: another client asks the device something just before our answer comes.
            if (sub == 3) r.send(REQ, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
            r.send(RSP, {0x41, f.data[1], f.data[2], sub, (uint8_t)(sub == 1 ? 20 : sub == 2 ? 5 : 10), 0, 0, 0});
            return;
        }
        if ((f.data[0] & 0xEF) != 0x60) return;
        uint8_t t = f.data[0] & 0x10;
        if (sub == 1 && next == 1) // 7 + 3 bytes of the 20 announced, then "last"
            r.send(RSP, {(uint8_t)(t | (4 << 1) | 1), 8, 9, 10, 0, 0, 0, 0});
        else if (sub == 2) // 7 bytes of the 5 announced
            r.send(RSP, {(uint8_t)(t | 1), 1, 2, 3, 4, 5, 6, 7});
        else
            r.send(RSP, {t, 1, 2, 3, 4, 5, 6, 7});
        next++;
    });
    co::result_st res = co::run(port, [] {
        char why[256];
        for (uint8_t sub = 1; sub <= 4; sub++) {
            if (sub == 4) { // NMT stop for all nodes, as another master would send it
                kr_can_message_st m = {};
                m.data_length = 2;
                m.data[0] = 0x02;
                kr_can_send_flags(kr_can_get_dev(), &m, CAN_SEND_FLAGS_LOCAL);
                for (int i = 0; i < 30000 && kr_canopen_get_state() != CANOPEN_STOPPED; i++) kr_rtos_task_delay(1);
            }
            uint8_t buf[32];
            uint32_t t0 = kr_rtos_get_tick_count();
            kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2800, sub, sizeof buf, buf);
            const char *w = kr_canopen_sdo_client_failure(why, sizeof why);
            co::report("sub%u=%u:0x%08x:%s", sub, e, _kr_canopen_sdo_get_error_code(), w ? w : "-");
            co::report("ms%u=%u", sub, kr_rtos_get_tick_count() - t0);
        }
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("sub1"), "44:0x06070010:node 0x5 announced 20 bytes but its upload ended after 10");
    EXPECT_EQ(res.get("sub2"), "44:0x06070010:node 0x5 sent more than the 5 bytes it announced");
    EXPECT_EQ(res.get("sub3"), "44:0x08000000:another SDO client is using node 0x5");
    EXPECT_EQ(res.get("sub4"), "44:0x05040000:the tool's own CANopen node 0x1 was stopped by an NMT command from the "
                               "bus, so it takes no SDO answers until a start or pre-operational command");
    EXPECT_GE(res.num("ms4"), 4900);
    EXPECT_LT(res.num("ms4"), 9000) << "no retry while stopped";
    int initiates[5] = {};
    std::string aborts;
    for (const sim_frame_st &f : requests()) {
        if (f.data[0] == 0x40 && f.data[1] == 0x00 && f.data[2] == 0x28 && f.data[3] <= 4) initiates[f.data[3]]++;
        if ((f.data[0] & 0xEF) == 0x60) {
            EXPECT_EQ(hex(f.data + 1, 7), "00000000000000") << "reserved bytes";
        }
        if (f.data[0] == 0x80) aborts += hex(f.data, 8) + " ";
    }
    for (int sub = 1; sub <= 4; sub++) EXPECT_EQ(initiates[sub], 1) << "sub " << sub << " is not retried";
    EXPECT_EQ(aborts, "8000280110000706 8000280210000706 8000280300000008 8000280400000405 ");
}

// Two different answers to one segment request: another client's transfer, seen at the node within the
// last second, is named as the reason; with none seen lately, two devices are.
TEST_F(SdoClient, DifferingAnswersNameAnotherClientSeenLately)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f)) return;
        if (f.data[0] == 0x40) {
            // Sub 9: another client asks the device something while our read runs.
            if (f.data[3] == 9) r.send(REQ, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
            r.send(RSP, {0x41, f.data[1], f.data[2], f.data[3], 10, 0, 0, 0});
            return;
        }
        if ((f.data[0] & 0xEF) != 0x60) return;
        const uint8_t t = f.data[0] & 0x10;
        r.send(RSP, {t, 9, 9, 9, 9, 9, 9, 9}); // the other transfer's segment, with our toggle
        r.send(RSP, {t, 1, 2, 3, 4, 5, 6, 7});
    });
    co::result_st res = co::run(port, [] {
        char why[256];
        for (uint8_t sub : {9, 1, 2}) {
            if (sub == 2) kr_rtos_task_delay(1100);
            uint8_t buf[16];
            kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2800, sub, sizeof buf, buf);
            const char *w = kr_canopen_sdo_client_failure(why, sizeof why);
            co::report("sub%u=%u:%s", sub, e, w ? w : "-");
        }
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("sub9"), "44:another SDO client is using node 0x5");
    EXPECT_EQ(res.get("sub1"), "44:another SDO client is using node 0x5");
    EXPECT_EQ(res.get("sub2"), "44:node 0x5 gave two different answers: two devices share this node id");
}

// A cancel ends a running block download with the abort frame and the caller's code, and a read
// waiting out its back-off between two attempts without another attempt; with nothing running it
// sends nothing.
TEST_F(SdoClient, CancelEndsTheRunningCallWithItsCode)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f)) return;
        if (f.data[0] == 0xC6) r.send(RSP, {0xA4, f.data[1], f.data[2], f.data[3], 4, 0, 0, 0}); // then no ack
        if (f.data[0] == 0x40) r.send(RSP, {0x80, f.data[1], f.data[2], f.data[3], 0x01, 0x00, 0x04, 0x05}); // busy
    });
    co::result_st res = co::run(port, [] {
        static std::atomic<int> step{0};
        kr_canopen_sdo_client_cancel(0x08000021);
        kr_rtos_task_create(
            [](void *) {
                const _kr_canopen_sdo_client_st &c = _canopen.sdo.client;
                // First while the sub-block waits for its acknowledgement, then in the read's back-off.
                while (!(c.in_call && c.initiated && c.result == CANOPEN_SDO_RESULT_PENDING)) kr_rtos_task_delay(1);
                kr_canopen_sdo_client_cancel(0x08000021);
                while (step < 1 || !(c.in_call && c.result == CANOPEN_SDO_RESULT_ABORTED)) kr_rtos_task_delay(1);
                kr_canopen_sdo_client_cancel(0x08000022);
                kr_rtos_task_delete(nullptr);
            },
            "cancel", 10240, nullptr, 2, nullptr);
        uint8_t d[64] = {};
        uint32_t t0 = kr_rtos_get_tick_count();
        kr_errors_e e = _kr_canopen_sdo_client_block_write(NODE, 0x2A00, 1, sizeof d, d);
        co::report("block=%u:0x%08x:%u", e, _kr_canopen_sdo_get_error_code(), kr_rtos_get_tick_count() - t0 < 4000);
        step = 1;
        e = _kr_canopen_sdo_client_read(NODE, 0x2A00, 2, 4, d);
        char why[128];
        const char *w = kr_canopen_sdo_client_failure(why, sizeof why);
        co::report("read=%u:0x%08x:%s", e, _kr_canopen_sdo_get_error_code(), w ? w : "-");
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("block"), "44:0x08000021:1");
    EXPECT_EQ(res.get("read"), "44:0x08000022:the transfer with node 0x5 was cancelled");
    auto req = requests();
    ASSERT_EQ(req.size(), 7u); // initiate, 4 segments, the abort; one read initiate
    EXPECT_EQ(hex(req[0].data, 8), "c6002a0140000000");
    EXPECT_EQ(hex(req[5].data, 8), "80002a0121000008");
    EXPECT_EQ(hex(req[6].data, 8), "40002a0200000000");
}

// A device that still holds an older block download acknowledges our initiation as one of its
// segments: the client aborts that transfer and initiates once more, and the download goes through.
// A device that does so again fails the call instead of looping.
TEST_F(SdoClient, StaleBlockAcknowledgementIsAbortedAndInitiatedOnce)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static int initiations = 0;
        if (!is_req(f)) return;
        if (f.data[0] == 0xC6) {
            bool stale = f.data[3] == 2 || ++initiations == 1;
            if (stale)
                r.send(RSP, {0xA2, 0x05, 0x7F, 0, 0, 0, 0, 0});
            else
                r.send(RSP, {0xA4, f.data[1], f.data[2], f.data[3], 4, 0, 0, 0});
        }
        if (f.data[0] == 0x82) r.send(RSP, {0xA2, 2, 4, 0, 0, 0, 0, 0});
        if ((f.data[0] & 0xE3) == 0xC1) r.send(RSP, {0xA1, 0, 0, 0, 0, 0, 0, 0});
    });
    co::result_st res = co::run(port, [] {
        uint8_t d[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        kr_errors_e e = _kr_canopen_sdo_client_block_write(NODE, 0x2B00, 1, sizeof d, d);
        co::report("fresh=%u", e);
        e = _kr_canopen_sdo_client_block_write(NODE, 0x2B00, 2, sizeof d, d);
        co::report("again=%u:0x%08x", e, _kr_canopen_sdo_get_error_code());
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("fresh"), "0");
    EXPECT_EQ(res.get("again"), "44:0x08000000");
    std::string seen;
    for (const sim_frame_st &f : requests()) seen += hex(f.data, f.data[0] == 0x80 ? 8 : 1) + " ";
    EXPECT_EQ(seen, "c6 80002b0101000405 c6 01 82 d1 c6 80002b0201000405 c6 80002b0200000008 ");
}

// Segmented transfers of 1000 segments each way: every segment follows its answer at once, not at
// the library's next step, and the toggle is still kept both ways. An upload segment that repeats
// its toggle is aborted with 0x05030000 from the receive path, and the retry reads it whole.
// The library steps at least 2 ticks apart, so answers taken only in steps are 2 ticks apart too.
TEST_F(SdoClient, SegmentedTransfersFollowEachAnswerAtOnce)
{
    constexpr uint32_t N = 7000;
    static std::vector<uint8_t> got;
    static std::atomic<int> toggle_faults{0};
    serve([](co::responder_st &r, const sim_frame_st &f) {
        static uint8_t expect = 0;
        static uint32_t sent = 0;
        static int uploads = 0;
        if (!is_req(f)) return;
        uint8_t cmd = f.data[0];
        if (cmd == 0x21) {
            expect = 0;
            got.clear();
            r.send(RSP, {0x60, f.data[1], f.data[2], f.data[3], 0, 0, 0, 0});
        } else if ((cmd & 0xE0) == 0x00) {
            if ((cmd & 0x10) != expect) toggle_faults++;
            expect ^= 0x10;
            got.insert(got.end(), f.data + 1, f.data + 8 - ((cmd >> 1) & 7));
            r.send(RSP, {(uint8_t)(0x20 | (cmd & 0x10)), 0, 0, 0, 0, 0, 0, 0});
        } else if (cmd == 0x40) {
            expect = 0;
            sent = 0;
            uploads++;
            r.send(RSP, {0x41, f.data[1], f.data[2], f.data[3], (uint8_t)N, (uint8_t)(N >> 8), 0, 0});
        } else if ((cmd & 0xEF) == 0x60) {
            if ((cmd & 0x10) != expect) toggle_faults++;
            expect ^= 0x10;
            uint8_t t = cmd & 0x10;
            if (uploads == 1 && sent == 3500) t ^= 0x10; // the first attempt's 501st segment repeats its toggle
            uint32_t n = N - sent < 7 ? N - sent : 7;
            sim_frame_st a = sim_frame_std(RSP, {0, 0, 0, 0, 0, 0, 0, 0});
            a.data[0] = (uint8_t)(t | ((7 - n) << 1) | (sent + n == N ? 1 : 0));
            for (uint32_t i = 0; i < n; i++) a.data[1 + i] = (uint8_t)((sent + i) * 131 + 7);
            sent += n;
            r.send(a);
        }
    });
    co::result_st res = co::run(port, [] {
        // Ticks at which the library took each segment answer, and how often two followed within a tick.
        static uint32_t last_tick = 0, quick = 0;
        static bool first = true;
        kr_canopen_add_can_listener([](void *, const kr_can_message_st *m) {
            if (m->id != RSP || (m->data[0] & 0xC0) != 0) return; // segment answers: 0x00-0x3F
            uint32_t now = kr_rtos_get_tick_count();
            if (!first && now - last_tick <= 1) quick++;
            first = false;
            last_tick = now;
        });
        static uint8_t d[N];
        for (uint32_t i = 0; i < N; i++) d[i] = (uint8_t)(i * 7 + 3);
        kr_errors_e e = _kr_canopen_sdo_client_write(NODE, 0x2400, 1, N, d);
        co::report("write=%u:%u", e, quick);
        quick = 0;
        first = true;
        static uint8_t u[N];
        e = _kr_canopen_sdo_client_read(NODE, 0x2400, 2, N, u);
        bool same = true;
        for (uint32_t i = 0; i < N; i++) same = same && u[i] == (uint8_t)(i * 131 + 7);
        co::report("read=%u:%d:%u", e, same ? 1 : 0, quick);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    auto field = [&](const std::string &k, int i) {
        std::string s = res.get(k);
        for (; i > 0; i--) s = s.substr(s.find(':') + 1);
        return s.substr(0, s.find(':'));
    };
    EXPECT_EQ(field("write", 0), "0");
    EXPECT_EQ(field("read", 0), "0");
    EXPECT_EQ(field("read", 1), "1");
    EXPECT_EQ(toggle_faults.load(), 0);
    ASSERT_EQ(got.size(), N);
    for (uint32_t i = 0; i < N; i++) ASSERT_EQ(got[i], (uint8_t)(i * 7 + 3)) << i;
    // A step-paced client never takes two answers within one tick; here most do on an idle machine.
    EXPECT_GE(std::stol(field("write", 1)), 50) << res.text;
    EXPECT_GE(std::stol(field("read", 2)), 50) << res.text;
    int aborts = 0;
    for (const sim_frame_st &f : requests()) aborts += hex(f.data, 8) == "8000240200000305";
    EXPECT_EQ(aborts, 1);
}

// A library task held up between its steps (a loaded machine, a stopped process) still gives a
// silent device its time-out after the time that really passed, not after as many steps as a
// free-running task would take.
TEST_F(SdoClient, ATimeOutCountsTheTimeThatPassedWhileTheLibraryTaskWasHeldUp)
{
    co::result_st res = co::run(port, [] {
        kr_canopen_sdo_client_set_timeout(300);
        std::atomic<bool> done{false};
        // Holds every task off for 30 ms at a time: the library task steps about every 31 ms.
        std::thread holder([&done] {
            while (!done) {
                kr_rtos_enter_critical();
                usleep(30000);
                kr_rtos_exit_critical();
                usleep(1000);
            }
        });
        uint8_t buf[4];
        uint32_t t0 = kr_rtos_get_tick_count();
        kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2600, 1, sizeof buf, buf);
        uint32_t ms = kr_rtos_get_tick_count() - t0;
        done = true;
        holder.join();
        co::report("read=%u:0x%08x", e, _kr_canopen_sdo_get_error_code());
        co::report("ms=%u", ms);
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("read"), "44:0x05040000");
    // Two attempts of 300 ms and a back-off of at most 200 ms; counted in steps of 2 ms it took 10 s.
    long ms = std::strtol(res.get("ms").c_str(), nullptr, 10);
    EXPECT_GE(ms, 600);
    EXPECT_LE(ms, 3000);
}

// Every request is owed one answer; a frame on the answer channel that came while none was owed is a
// second server's, whether it repeats the device's answer, differs, or answers an earlier request.
// Answers to another client's requests, and a terminal's output, answer no request of ours and are
// not counted.
TEST_F(SdoClient, AnswersNoRequestAskedForAreCountedPerNode)
{
    serve([](co::responder_st &r, const sim_frame_st &f) {
        if (!is_req(f) || f.data[0] != 0x40) return;
        const uint8_t sub = f.data[3];
        const sim_frame_st answer = sim_frame_std(RSP, {0x4F, f.data[1], f.data[2], sub, sub, 0, 0, 0});
        r.send(answer);
        // Even subs have something follow their answer, odd ones not.
        if (sub == 2) r.send(answer); // the same answer twice
        if (sub == 4) {               // another client asks, and is answered
            r.send(REQ, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
            r.send(RSP, {0x43, 0x00, 0x10, 0x00, 0, 0, 0, 0});
        }
        if (sub == 6) r.send(RSP, {0x4F, 0x00, 0x21, 0x01, 9, 0, 0, 0});        // a late answer to sub 1
        if (sub == 8) r.send(RSP, {0x42, 0xFF, 0x5F, 0x00, 'o', 'k', '\n', 0}); // terminal output
    });
    co::result_st res = co::run(port, [] {
        for (uint8_t sub = 1; sub <= 9; sub++) {
            uint8_t v = 0;
            const kr_errors_e e = _kr_canopen_sdo_client_read(NODE, 0x2100, sub, 1, &v);
            // Frames come in order: what followed the answer before this one has been taken in by now.
            if (sub % 2 == 0) continue;
            co::report("read%u=%u:%u", sub, e, kr_canopen_sdo_client_stray_answers(NODE));
        }
        co::report("other=%u", kr_canopen_sdo_client_stray_answers(NODE + 1));
        return 0;
    });
    ASSERT_EQ(res.status, 0) << res.text;
    EXPECT_EQ(res.get("read1"), "0:0") << "one answer to one request";
    EXPECT_EQ(res.get("read3"), "0:1") << "the same answer twice";
    EXPECT_EQ(res.get("read5"), "0:1") << "another client's answer";
    EXPECT_EQ(res.get("read7"), "0:2") << "an answer to an earlier request";
    EXPECT_EQ(res.get("read9"), "0:2") << "a terminal's output";
    EXPECT_EQ(res.get("other"), "0");
}
