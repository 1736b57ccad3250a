// Library start-up and the ways the process ends: Ctrl-C, restart requests, kernel assertions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kr_can.h"
#include "kr_canopen.h"
#include "kr_rtos.h"
#include "kr_utilities.h"
#include "hal/canopen_harness.h"

namespace {

// Creates one job task at priority 2 with stack depth 51200, then starts the scheduler. Each death
// test expects its own status, so if the scheduler ever returns, the child ends with 99 instead.
// That makes a scheduler that comes back distinguishable from the outcome under test.
[[noreturn]] void run_scheduler_with(kr_rtos_task_function_t job)
{
    kr_rtos_task_create(job, "job", 51200, nullptr, 2, nullptr);
    kr_rtos_start_scheduler();
    std::exit(99);
}

// Returns once the library task has stepped the CAN port and the stack.
void wait_library_step(void)
{
    // Exiting with 98 separates "the library task never stepped" from the statuses the tests
    // themselves check.
    if (!co::wait_library_step()) std::exit(98);
}

// The job prints to stdout without flushing, then raises SIGINT against its own process. The
// anchored pattern requires the signal message to be the only stderr output, even with silent set.
// The child must also die by SIGINT itself, not by an exit call.
TEST(InitDeathTest, CtrlCPrintsEvenWhenSilentAndEndsByTheSignal)
{
    EXPECT_EXIT(
        {
            silent = true;
            kr_init(nullptr);
            run_scheduler_with([](void *) {
                wait_library_step();
                std::printf("buffered, never flushed");
                kill(getpid(), SIGINT);
                for (;;) kr_rtos_task_delay(100);
            });
        },
        ::testing::KilledBySignal(SIGINT), "^Caught signal, terminating\n$");
}

// Builds a two-byte NMT frame on id 0, with the command byte first and the node byte second. It is
// sent with the local flag, so the own stack receives it as if it came over the bus.
void send_local_nmt(uint8_t command, uint8_t node)
{
    kr_can_message_st msg = {};
    msg.id = 0;
    msg.data_length = 2;
    msg.data[0] = command;
    msg.data[1] = node;
    kr_can_send_flags(kr_can_get_dev(), &msg, CAN_SEND_FLAGS_LOCAL);
}

// The library task steps the CAN port and the stack: a looped-back NMT start is obeyed, and an
// NMT reset for all nodes ends the process through the restart path with status 1, saying why even
// when silent.
TEST(InitDeathTest, LibraryTaskStepsTheStackAndResetEndsTheRun)
{
    EXPECT_EXIT(
        {
            silent = true;
            kr_init(nullptr);
            run_scheduler_with([](void *) {
                wait_library_step();
                // Status 5 means the node was operational before the start command. The state
                // change must come from the frame sent below.
                if (kr_canopen_get_state() == CANOPEN_OPERATIONAL) std::exit(5);
                send_local_nmt(0x01, 0);
                // Polls for up to 30000 one-tick delays. The loop stops early once the stack has
                // processed the looped-back start.
                for (int i = 0; i < 30000 && kr_canopen_get_state() != CANOPEN_OPERATIONAL; i++) kr_rtos_task_delay(1);
                if (kr_canopen_get_state() != CANOPEN_OPERATIONAL) std::exit(6);
                std::fputs("operational\n", stderr);
                // Command 0x81 with node byte 0 is the reset addressed to all nodes. The expected
                // message names it that way.
                send_local_nmt(0x81, 0);
                kr_rtos_task_delay(50000); // the reset ends the process long before
                std::exit(7);
            });
        },
        ::testing::ExitedWithCode(1),
        "^operational\nThe tool's own CANopen node 0x1 got an NMT reset node command for all nodes; ending the run\\.\n$");
}

// kr_init gets no command line here, so the reset has nothing to re-execute and must end the
// process with status 1.
TEST(InitDeathTest, RestartWithoutCommandLineExitsOne)
{
    EXPECT_EXIT(
        {
            silent = true;
            kr_init(nullptr);
            run_scheduler_with([](void *) {
                wait_library_step();
                kr_system_reset();
            });
        },
        ::testing::ExitedWithCode(1), "");
}

// Writes a shell script that echoes its arguments to stderr and exits 7. A successful re-execution
// is then visible both in the exit status and in the text.
class RestartScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters of the array in place. The filled-in name is copied
        // only after the call succeeded.
        char dir[] = "/tmp/krcan_initXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        script_ = dir_ + "/restarted";
        FILE *f = std::fopen(script_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\necho \"restarted with $*\" >&2\nexit 7\n", f);
        std::fclose(f);
        // Owner-only execute permission is enough for the child, since it runs as the same user.
        chmod(script_.c_str(), 0700);
    }
    void TearDown() override
    {
        // The script goes first, because rmdir only removes an empty directory.
        unlink(script_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, script_;
};

[[noreturn]] void start_with_library_command_line(const std::string &script)
{
    // Silence is lifted while the arguments are parsed, so the nodeid message and the
    // unused-argument warning reach stderr. It is set again before the scheduler runs.
    silent = false;
    // Static storage keeps the strings and the argv array alive after this function hands off to
    // the scheduler. The restart reads them later.
    static std::string s = script;
    // Six arguments are passed, so the terminating nullptr is not counted. The expected output
    // shows --nodeid and --eeprom with their values carried into the re-executed command line.
    static char *argv[] = {s.data(),    (char *)"--nodeid", (char *)"0x20", (char *)"--eeprom",
                           (char *)"x", (char *)"--bogus",  nullptr};
    kr_init_arg(nullptr, 6, argv);
    silent = true;
    run_scheduler_with([](void *) { kr_app_restart(); });
}

// argv[0] names a path that does not exist, so the re-execution fails. The expected output quotes
// that path, and the expected status is 1. Reaching exit(99) would mean the bootloader start
// returned.
[[noreturn]] void restart_unknown_program()
{
    silent = true;
    static char *argv[] = {(char *)"/nonexistent/krcan", nullptr};
    kr_init_arg(nullptr, 1, argv);
    kr_bootloader_start();
    std::exit(99);
}

// The library's own command line is read, and a restart re-executes that command line.
TEST_F(RestartScript, RestartReExecutesTheLibraryCommandLine)
{
    EXPECT_EXIT(start_with_library_command_line(script_), ::testing::ExitedWithCode(7),
                "Setting nodeid to 0x20\nDefined but not used argument 'e'\n.*restarted with --nodeid 0x20 --eeprom x");
}

TEST(InitDeathTest, FailedRestartSaysSoAndExitsOne)
{
    EXPECT_EXIT(restart_unknown_program(), ::testing::ExitedWithCode(1),
                "kr_app_restart: execvp\\('/nonexistent/krcan'\\) failed");
}

// Called directly without kr_init or a scheduler. The report must name the file and line that were
// passed in.
TEST(InitDeathTest, KernelAssertionIsReportedAndFails)
{
    EXPECT_EXIT(
        {
            silent = true;
            vAssertCalled("tasks.c", 1234);
        },
        ::testing::ExitedWithCode(1), "Assert in 'tasks.c', line 1234");
}

} // namespace
