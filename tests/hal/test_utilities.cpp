// Containers over caller memory, the count-down, the step meter, the filters and the helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kr_rtos.h"
#include "kr_utilities.h"

namespace {

// With room for three ints, three pushes fill the buffer, a fourth is refused with
// ERR_BUFFER_OVERFLOW, and peek copies the oldest value (1) while leaving it in place.
TEST(RingBuffer, FillsRefusesAndPopsInOrderAcrossTheWrap)
{
    int mem[3];
    kr_ring_buffer_st rb;
    ASSERT_EQ(kr_ring_buffer_init(&rb, mem, 3, sizeof(int)), ERR_NONE);
    for (int v : {1, 2, 3}) EXPECT_EQ(kr_ring_buffer_push(&rb, &v), ERR_NONE);
    int four = 4;
    EXPECT_EQ(kr_ring_buffer_push(&rb, &four), ERR_BUFFER_OVERFLOW);
    int out = 0;
    EXPECT_EQ(kr_ring_buffer_peek(&rb, &out), ERR_NONE);
    EXPECT_EQ(out, 1);
    // Two rounds past the end of the memory: the order holds.
    for (int round = 0; round < 2; ++round) {
        // Each round frees the oldest slot and pushes into the freed room, so the write position
        // passes the end of mem: 1,2,3 becomes 2,3,10 and then 3,10,11.
        EXPECT_EQ(kr_ring_buffer_pop(&rb, &out), ERR_NONE);
        int v = 10 + round;
        EXPECT_EQ(kr_ring_buffer_push(&rb, &v), ERR_NONE);
    }
    for (int want : {3, 10, 11}) {
        EXPECT_EQ(kr_ring_buffer_pop(&rb, &out), ERR_NONE);
        EXPECT_EQ(out, want);
    }
    // Once the last element is popped, pop, peek and pop_front all report ERR_BUFFER_EMPTY.
    EXPECT_EQ(kr_ring_buffer_pop(&rb, &out), ERR_BUFFER_EMPTY);
    EXPECT_EQ(kr_ring_buffer_peek(&rb, &out), ERR_BUFFER_EMPTY);
    EXPECT_EQ(kr_ring_buffer_pop_front(&rb, &out), ERR_BUFFER_EMPTY);
}

TEST(RingBuffer, ForcePushDropsOldestAndPopFrontTakesNewest)
{
    int mem[3];
    kr_ring_buffer_st rb;
    kr_ring_buffer_init(&rb, mem, 3, sizeof(int));
    // Force pushes succeed even on a full buffer: the count stops at 3 and the two oldest values,
    // 1 and 2, are dropped, leaving 3,4,5.
    for (int v : {1, 2, 3, 4, 5}) EXPECT_EQ(kr_ring_buffer_push_force(&rb, &v), ERR_NONE);
    EXPECT_EQ(rb.element_count, 3);
    int out = 0;
    // pop_front takes from the newest end (5) while pop takes from the oldest end (3, then 4).
    EXPECT_EQ(kr_ring_buffer_pop_front(&rb, &out), ERR_NONE);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(kr_ring_buffer_pop(&rb, &out), ERR_NONE);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(kr_ring_buffer_pop(&rb, &out), ERR_NONE);
    EXPECT_EQ(out, 4);
    // A null source only reserves the place; a null destination only drops.
    EXPECT_EQ(kr_ring_buffer_push(&rb, nullptr), ERR_NONE);
    EXPECT_EQ(kr_ring_buffer_pop(&rb, nullptr), ERR_NONE);
    EXPECT_EQ(kr_ring_buffer_clear(&rb), ERR_NONE);
    EXPECT_EQ(rb.element_count, 0);
}

TEST(RingBuffer, MissingRecordOrMemoryIsRefused)
{
    int v = 1;
    // push, pop and clear all reject a null record with ERR_NULL_PTR.
    EXPECT_EQ(kr_ring_buffer_push(nullptr, &v), ERR_NULL_PTR);
    EXPECT_EQ(kr_ring_buffer_pop(nullptr, &v), ERR_NULL_PTR);
    EXPECT_EQ(kr_ring_buffer_clear(nullptr), ERR_NULL_PTR);
    kr_ring_buffer_st rb;
    // rb is uninitialised before this call, so the two asserts below expect that even a failed
    // init leaves rb with no room for elements.
    EXPECT_EQ(kr_ring_buffer_init(&rb, nullptr, 4, sizeof(int)), ERR_NULL_PTR);
    // Never writes through the missing memory.
    EXPECT_EQ(kr_ring_buffer_push(&rb, &v), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(kr_ring_buffer_push_force(&rb, &v), ERR_BUFFER_OVERFLOW);
}

// Gives the vector four ints of mem and keeps two more behind them set to a fixed pattern, so a
// write past the vector's capacity changes them and guards_intact turns false.
struct guarded_vector {
    int mem[6]; // 4 usable, 2 guards
    kr_vector_st v;
    guarded_vector()
    {
        // The guards are set before init, which is given a capacity of 4 so that both guards lie
        // outside the vector.
        mem[4] = mem[5] = 0x5A5A5A5A;
        kr_vector_init(&v, mem, 4, sizeof(int));
    }
    std::string str() const
    {
        std::string s;
        // Reads the raw memory for the first v.len elements, so the string shows the actual layout
        // in mem, joined by commas with none after the last.
        for (int i = 0; i < v.len; ++i) s += std::to_string(mem[i]) + (i + 1 < v.len ? "," : "");
        return s;
    }
    bool guards_intact() const { return mem[4] == 0x5A5A5A5A && mem[5] == 0x5A5A5A5A; }
};

TEST(Vector, InsertsShiftAndFullVectorRefuses)
{
    guarded_vector g;
    int a = 1, b = 2, c = 3, d = 4, e = 5;
    // Trace: push_back gives 2; push_front gives 1,2; inserting at 500, past the end, appends to
    // give 1,2,4; inserting at index 2 shifts 4 right to give 1,2,3,4.
    EXPECT_EQ(kr_vector_push_back(&g.v, &b), ERR_NONE);
    EXPECT_EQ(kr_vector_push_front(&g.v, &a), ERR_NONE);
    EXPECT_EQ(kr_vector_insert(&g.v, 500, &d), ERR_NONE); // past the end appends
    EXPECT_EQ(kr_vector_insert(&g.v, 2, &c), ERR_NONE);
    EXPECT_EQ(g.str(), "1,2,3,4");
    // With len equal to the capacity every kind of insertion is refused, and both the contents and
    // the guards stay as they were.
    EXPECT_EQ(kr_vector_insert(&g.v, 1, &e), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(kr_vector_push_back(&g.v, &e), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(kr_vector_push_front(&g.v, &e), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(g.str(), "1,2,3,4");
    EXPECT_TRUE(g.guards_intact());
}

TEST(Vector, PopsAndRemovalsCloseTheGap)
{
    guarded_vector g;
    for (int v : {1, 2, 3, 4}) kr_vector_push_back(&g.v, &v);
    // Removing 3 elements from index 2 would need indices 2 to 4 of a four-element vector, so it
    // is refused and nothing moves.
    EXPECT_EQ(kr_vector_remove(&g.v, 2, 3), ERR_INDEX_OVERFLOW);
    EXPECT_EQ(g.str(), "1,2,3,4");
    // 65535 + 2 wraps to 1 in 16 bits: still past the end.
    EXPECT_EQ(kr_vector_remove(&g.v, 65535, 2), ERR_INDEX_OVERFLOW);
    EXPECT_EQ(g.str(), "1,2,3,4");
    // Removing 2 elements at index 1 takes 2 and 3 and moves 4 down into index 1.
    EXPECT_EQ(kr_vector_remove(&g.v, 1, 2), ERR_NONE);
    EXPECT_EQ(g.str(), "1,4");
    int out = 0;
    EXPECT_EQ(kr_vector_pop_front(&g.v, &out), ERR_NONE);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(kr_vector_pop_back(&g.v, &out), ERR_NONE);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(kr_vector_pop_back(&g.v, &out), ERR_BUFFER_EMPTY);
    EXPECT_EQ(kr_vector_pop_front(&g.v, &out), ERR_BUFFER_EMPTY);
    EXPECT_EQ(kr_vector_push_back(nullptr, &out), ERR_NULL_PTR);
}

// Comparator for the binary search: the element comes first and the key second, and the result is
// -1, 0 or 1, since a > b yields 0 or 1.
int compare_int(const void *element, const void *key)
{
    int a = *static_cast<const int *>(element), b = *static_cast<const int *>(key);
    return a < b ? -1 : a > b;
}

TEST(Vector, BinarySearchFindsEveryElementAndNothingElse)
{
    int mem[9];
    kr_vector_st v;
    kr_vector_init(&v, mem, 9, sizeof(int));
    // Fills the vector in ascending order 0,10,...,80, the order binary search needs.
    for (int i = 0; i < 9; ++i) {
        int x = i * 10;
        kr_vector_push_back(&v, &x);
    }
    for (int i = 0; i < 9; ++i) {
        int key = i * 10;
        // A hit returns the address inside mem rather than a copy, so it must equal &mem[i]; keys
        // between elements, 5 up to 85, return nullptr.
        EXPECT_EQ(kr_vector_binary_search(&v, &key, compare_int), &mem[i]);
        key += 5;
        EXPECT_EQ(kr_vector_binary_search(&v, &key, compare_int), nullptr);
    }
    // -1 is below the first element, so the search must also end cleanly off the low end.
    int key = -1;
    EXPECT_EQ(kr_vector_binary_search(&v, &key, compare_int), nullptr);
}

TEST(Delay, ReportsExpiryOnceOnTheCallAfterZero)
{
    // 300 counted down by 20 per call reaches 0 on call 15; call 16 is the only one that reports
    // expiry and leaves d at -1, so calls 17 to 40 report nothing.
    kr_delay_st d = 300;
    int reported_at = 0, reports = 0;
    for (int call = 1; call <= 40; ++call) {
        if (kr_delay(&d, 20)) {
            reports++;
            reported_at = call;
        }
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported_at, 16);
    EXPECT_EQ(d, -1);
    kr_delay_st partial = 5; // less than a step: 0 first, then the report
    EXPECT_FALSE(kr_delay(&partial, 20));
    EXPECT_EQ(partial, 0);
    EXPECT_TRUE(kr_delay(&partial, 20));
    // A null delay counts as expired.
    EXPECT_TRUE(kr_delay(nullptr, 20));
}

TEST(StepMeter, MeasuresTicksAlsoAcrossTheCounterWrap)
{
    kr_ts_st ts;
    kr_ts_init(&ts);
    // Pretend the previous step was 16 ticks before the counter wrapped.
    ts.last_tick_count = (int32_t)0xFFFFFFF0u;
    // The tick count is read before and after the step, so the tick read inside kr_ts_step lies
    // between them; unsigned subtraction from 0xFFFFFFF0 gives that reading plus 16.
    uint32_t before = kr_rtos_get_tick_count();
    kr_ts_step(&ts);
    uint32_t after = kr_rtos_get_tick_count();
    EXPECT_GE(ts.step_ms, before + 16);
    EXPECT_LE(ts.step_ms, after + 16);
    // The step stores the tick it read, which is step_ms minus the 16 ticks added by the wrap.
    EXPECT_EQ((uint32_t)ts.last_tick_count, ts.step_ms - 16);
}

TEST(MovingAverage, CountOnePassesValuesThrough)
{
    kr_moving_aver_st ma;
    kr_moving_aver_init(&ma, 1);
    // With a window of one the output is exactly the latest input, negatives and large values
    // included.
    for (int v : {10, 500, -40, 7, 7, 1000000}) EXPECT_EQ(kr_moving_aver_step(&ma, v), v);
    kr_moving_aver_init(&ma, 0); // below 1 becomes 1
    EXPECT_EQ(ma.count, 1);
    EXPECT_EQ(kr_moving_aver_step(&ma, 3), 3);
    EXPECT_EQ(kr_moving_aver_step(&ma, 9), 9);
}

TEST(MovingAverage, LongerWindowsAverage)
{
    kr_moving_aver_st ma;
    kr_moving_aver_init(&ma, 4);
    int32_t r = 0;
    for (int i = 0; i < 4; ++i) r = kr_moving_aver_step(&ma, 100);
    EXPECT_EQ(r, 100);
    kr_moving_aver_reset(&ma);
    // After reset the average covers only the samples seen so far: 0, then (0 + 100) / 2 = 50,
    // with cur_count counting those two.
    EXPECT_EQ(kr_moving_aver_step(&ma, 0), 0);
    EXPECT_EQ(kr_moving_aver_step(&ma, 100), 50);
    EXPECT_EQ(ma.cur_count, 2);
    // Past the window the oldest weight leaves: a constant input settles on itself.
    for (int i = 0; i < 200; ++i) r = kr_moving_aver_step(&ma, 80);
    // The tolerance of 1 allows for integer rounding; cur_count stops growing at the window size
    // of 4.
    EXPECT_NEAR(r, 80, 1);
    EXPECT_EQ(ma.cur_count, 4);
}

TEST(Ewma, FollowsWithItsTimeConstantAndSettlesExactly)
{
    kr_ewma_st f;
    kr_ewma_init(&f, 100, 0);
    // The filter starts at 0: 0 + (1000 - 0) * 10/100 = 100, then 100 + (1000 - 100) * 10/100 =
    // 190.
    EXPECT_EQ(kr_ewma_step(&f, 1000, 10), 100); // weight 10/100
    EXPECT_EQ(kr_ewma_step(&f, 1000, 10), 190);
    int32_t r = 0;
    for (int i = 0; i < 400; ++i) r = kr_ewma_step(&f, 1000, 10);
    // After 400 more steps the output reaches 1000 exactly, and val holds that value scaled by
    // 1,000,000.
    EXPECT_EQ(r, 1000);
    EXPECT_EQ(f.val, 1000LL * 1000000);
    kr_ewma_set_tau(&f, 0); // no filtering
    // With tau 0 a single step returns the input itself.
    EXPECT_EQ(kr_ewma_step(&f, -7, 1), -7);
    kr_ewma_reset(&f, 42);
    EXPECT_EQ(kr_ewma_get_val(&f), 42);
    kr_ewma_set_tau(&f, 2000000000); // clamped to a million
    kr_ewma_step(&f, 42, 1);
    EXPECT_EQ(f.tau, 1000000);
}

TEST(Ewma, LargeValuesDoNotOverflow)
{
    kr_ewma_st f;
    kr_ewma_init(&f, 1000, 2000000000);
    EXPECT_EQ(kr_ewma_step(&f, 2000000000, 1), 2000000000);
    int32_t r = kr_ewma_step(&f, -2000000000, 500); // halfway
    // dt 500 of tau 1000 weighs the step by one half: 2e9 + (-4e9) / 2 = 0; the difference of 4e9
    // does not fit in 32 bits, and the tolerance of 2 allows for rounding.
    EXPECT_NEAR(r, 0, 2);
}

TEST(Hysteresis, SwitchesOnlyPastTheBand)
{
    kr_hysteresis_st h;
    kr_hysteresis_init(&h, 100, 10, false);
    EXPECT_EQ(h.result, 0);
    // Level 100, band 10, not inverted: 100 keeps the output low and 101 switches it; step returns
    // true only on a change, and the output falls back only below 90, at 89.
    EXPECT_FALSE(kr_hysteresis_step(&h, 100));
    EXPECT_TRUE(kr_hysteresis_step(&h, 101));
    EXPECT_EQ(h.result, 1);
    EXPECT_FALSE(kr_hysteresis_step(&h, 90));
    EXPECT_TRUE(kr_hysteresis_step(&h, 89));
    EXPECT_EQ(h.result, 0);

    kr_hysteresis_init(&h, 100, 10, true);
    // Inverted, the output starts at 1, drops only above 110 and rises again only below 100, so
    // 110 and 100 themselves change nothing.
    EXPECT_EQ(h.result, 1);
    EXPECT_FALSE(kr_hysteresis_step(&h, 110));
    EXPECT_TRUE(kr_hysteresis_step(&h, 111));
    EXPECT_EQ(h.result, 0);
    EXPECT_FALSE(kr_hysteresis_step(&h, 100));
    EXPECT_TRUE(kr_hysteresis_step(&h, 99));
    EXPECT_EQ(h.result, 1);
}

TEST(Helpers, InterpolationAndRelations)
{
    // t is in thousandths of the way from a to b: 500 gives the midpoint and 250 of the way from
    // 100 to 200 gives 125.
    EXPECT_EQ(kr_lerpi(500, 0, 1000), 500);
    EXPECT_EQ(kr_lerpi(250, 100, 200), 125);
    EXPECT_EQ(kr_lerpi(1000, -2000000000, 2000000000), 2000000000); // no 32-bit overflow
    EXPECT_EQ(kr_reli(5, 5, 5), 0);
    // kr_reli is the inverse, in thousandths: (150 - 100) / (200 - 100) gives 500; equal ends give
    // 0 rather than a division by zero.
    EXPECT_EQ(kr_reli(150, 100, 200), 500);
    EXPECT_EQ(kr_reli(2000000000, -2000000000, 2000000000), 1000);
    EXPECT_FLOAT_EQ(kr_lerpf(0.25f, 0.0f, 8.0f), 2.0f);
    EXPECT_FLOAT_EQ(kr_relf(3.0f, 2.0f, 6.0f), 0.25f);
    // kr_relf likewise returns 0 when both ends are equal.
    EXPECT_FLOAT_EQ(kr_relf(3.0f, 2.0f, 2.0f), 0.0f);
    EXPECT_EQ(kr_mini(-3, 2), -3);
    EXPECT_EQ(kr_maxi(-3, 2), 2);
}

TEST(Helpers, IntegerSquareRootRoundsToNearest)
{
    EXPECT_EQ(kr_isqrt(0), 0u);
    EXPECT_EQ(kr_isqrt(1), 1u);
    EXPECT_EQ(kr_isqrt(12), 3u); // 3*3 + 3: stays
    EXPECT_EQ(kr_isqrt(13), 4u); // 3*3 + 4: rounds up
    EXPECT_EQ(kr_isqrt(1000000), 1000u);
    // The square root of UINT64_MAX rounds up to 2^32, which does not fit in 32 bits, so the
    // result type must be wider.
    EXPECT_EQ(kr_isqrt(UINT64_MAX), 4294967296u);
    // r*r + r is below (r + 0.5)^2 = r*r + r + 0.25 and rounds down to r, while r*r + r + 1 is
    // above it and rounds up; the loop checks this boundary for every r below 3000.
    for (uint64_t r = 1; r < 3000; ++r) {
        EXPECT_EQ(kr_isqrt(r * r + r), r);
        EXPECT_EQ(kr_isqrt(r * r + r + 1), r + 1);
    }
}

TEST(Helpers, BitsBytesAndNames)
{
    // 0xF0F00001 has 4 + 4 + 1 = 9 set bits and so 32 - 9 = 23 clear bits.
    EXPECT_EQ(kr_countofbit(0xF0F00001u, 1), 9u);
    EXPECT_EQ(kr_countofbit(0xF0F00001u, 0), 23u);
    // For 0 the trailing-zero count is the full width, 32.
    EXPECT_EQ(kr_ctz(0), 32u);
    EXPECT_EQ(kr_ctz(0x80000000u), 31u);
    EXPECT_EQ(kr_ctz(12), 2u);
    // The expected values are fully byte-reversed, so these asserts hold only on a host whose byte
    // order is the reverse of network order.
    EXPECT_EQ(ntouint16(0x1234), 0x3412);
    EXPECT_EQ(ntouint32(0x12345678u), 0x78563412u);
    EXPECT_EQ(ntouint64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_TRUE(kr_isdigit('0'));
    EXPECT_TRUE(kr_isdigit('9'));
    EXPECT_FALSE(kr_isdigit('a'));
    EXPECT_FALSE(kr_isdigit('/'));
    EXPECT_STREQ(kr_get_hardware_name(), "CONFIG_TARGET_LINUX");
}

TEST(Errors, LogNamesCodeAndModule)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Module and code are combined with a bitwise OR into one error value.
    kr_errors_e err = (kr_errors_e)HAL_MODULE_YAML | (kr_errors_e)ERR_SYNTAX;
    // kr_log_error returns its argument unchanged; only the non-zero error prints a line, to
    // stderr, with the code and module shown as separate numbers, and nothing goes to stdout.
    EXPECT_EQ(kr_log_error(err), err);
    EXPECT_EQ(kr_log_error(ERR_NONE), (kr_errors_e)ERR_NONE);
    std::string err_out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err_out, "**** Error 20 from module 24 (kr_errors.h for details) **** \n");
}

} // namespace
