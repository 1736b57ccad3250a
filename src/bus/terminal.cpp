// The terminal to a device's command interpreter: lines go out as expedited SDO downloads to
// 0x5FFF:0 (or, for the deprecated protocol, one extended frame per character), answers come back
// as frames shaped like expedited upload replies and are printed as they arrive.
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/bus.h"
#include "report/outside_text.h"
#include "report/job.h"
#include "report/report.h"
#include "report/console.h"
#include "database/db.h"
#include "kr_can.h"
#include "kr_canopen.h"
#include "bus/terminal.h"

namespace {

constexpr uint32_t kZbBaseId = 0x15560000u;
constexpr uint32_t kStepMs = 20;
constexpr int32_t kEndDelayMs = 300;
constexpr uint32_t kResponseWaitMs = 2000;
constexpr size_t kLineLen = 1024;
constexpr uint16_t kTerminalIndex = 0x5FFF; // the terminal, and the device's name
constexpr uint32_t kNameReadMs = 500;
constexpr size_t kNameShown = 120; // bytes of a name shown in a message

bool zb_terminal = false;
kr_mutex_st mutex = nullptr;
uint8_t rx_buffer[1024];
kr_ring_buffer_st rx;
volatile bool responded = true;
kr_delay_st end_delay = 0;
uint32_t arg_count = 0;
uint8_t node_id = 0;           // taken when the option was read
volatile bool tx_done = false; // words mode: every word sent and its answer waited for
bool heard = false;            // the device said something while the job ran
outside_text_st shown = {};    // what the device said, on its way to the screen
terminal_name_st old_name;     // 0x5FFF before the first line
// A device without a terminal takes a terminal frame as a write to its 0x5FFF (its name): it answers
// with a download acknowledgement instead of terminal output.
volatile bool write_acked = false;
uint8_t last_sent[4]; // the characters of the last terminal frame sent
volatile size_t last_sent_len = 0;

// Each queued terminal keeps the node id and protocol that stood when its option was read.
struct terminal_job_st {
    uint8_t node_id;
    bool zb;
};
terminal_job_st jobs[TASKS_LEN];
uint32_t jobs_queued = 0;
uint32_t jobs_taken = 0;

void can_callb(void *, const kr_can_message_st *msg)
{
    kr_mutex_lock(&mutex);
    if (zb_terminal) {
        if (msg->type == CAN_EXT && msg->id == kZbBaseId + node_id) {
            for (uint8_t i = 0; i < msg->data_length && i < 8; i++) kr_ring_buffer_push(&rx, &msg->data[i]);
        }
    } else if (terminal_is_answer(msg, node_id)) {
        const uint8_t end = terminal_answer_end(msg);
        for (uint8_t i = 4; i < end; i++) kr_ring_buffer_push(&rx, &msg->data[i]);
        responded = true;
    } else if (msg->type == CAN_STD && msg->id == 0x580u + node_id && msg->data_length >= 4 &&
               (msg->data[0] == 0x60 || msg->data[0] == 0x80) && msg->data[1] == 0xFF && msg->data[2] == 0x5F &&
               msg->data[3] == 0x00) {
        // A download's acknowledgement or abort: the device took the frame as an SDO write.
        write_acked = true;
    }
    kr_mutex_unlock(&mutex);
}

bool wait_for_response()
{
    // By the clock: on a busy machine each step may take longer than its 20 ms.
    const uint32_t start = kr_rtos_get_tick_count();
    while (kr_rtos_get_tick_count() - start < kResponseWaitMs) {
        if (write_acked) return false; // the job says what became of the line
        if (responded) {
            responded = false;
            return true;
        }
        kr_rtos_task_delay(kStepMs);
    }
    if (responded) {
        responded = false;
        return true;
    }
    // A device that never answers is a failure: said whatever silent says, and the run fails.
    kr_mutex_lock(&mutex);
    fflush(stdout);
    job_error_plain("\n*** NO RESPONSE ***\n");
    kr_mutex_unlock(&mutex);
    return false;
}

void send_line(const char *line, size_t len)
{
    if (zb_terminal) {
        for (size_t i = 0; i < len; i++) {
            kr_can_message_st m{};
            m.type = CAN_EXT;
            m.id = kZbBaseId + node_id;
            m.data_length = 1;
            m.data[0] = (uint8_t)line[i];
            kr_can_send_flags(dev_can_channel, &m, CAN_SEND_FLAGS_NORMAL);
        }
        return;
    }
    for (size_t off = 0; off < len; off += 4) {
        kr_can_message_st m{};
        size_t count = terminal_build_frame(&m, node_id, line + off, len - off);
        wait_for_response();
        // Nothing more goes to a device that took a frame as a write of its name.
        if (write_acked) return;
        std::memcpy(last_sent, m.data + 4, count);
        last_sent_len = count;
        kr_can_send_flags(dev_can_channel, &m, CAN_SEND_FLAGS_NORMAL);
    }
}

void command_tx(void *)
{
    char line[kLineLen];
    for (;;) {
        if (dev_argv_count > 0) {
            if (arg_count >= dev_argv_count || write_acked) {
                // The last word's answer (or its time-out) ends the sending side.
                if (!zb_terminal) wait_for_response();
                tx_done = true;
                kr_rtos_task_delete(nullptr);
                return;
            }
            // The whole word goes out, however long: a cut command would do something else.
            std::string word = dev_nonopt_argv[arg_count++];
            word += '\n';
            send_line(word.data(), word.size());
        } else {
            long n = write_acked ? -1 : kr_stdin_read_line(line, sizeof line - 1);
            if (n < 0) {
                // End of input (a pipe, /dev/null, a closed descriptor) ends the terminal as the
                // last word does: the answer to the last line is still waited for.
                if (!zb_terminal) wait_for_response();
                tx_done = true;
                kr_rtos_task_delete(nullptr);
                return;
            }
            size_t len = (size_t)n;
            // A last line without its line end is still a line; a longer one comes in parts.
            if (line[len - 1] != '\n' && len < sizeof line - 2) line[len++] = '\n';
            if (std::memchr(line, '\0', len)) {
                // Cut at the NUL, its start would run together with the next line as another command.
                log_end();
                job_error("Error: a terminal line holding a NUL byte is not sent.\n");
            } else {
                send_line(line, len);
            }
        }
        kr_rtos_task_delay(100);
    }
}

// The device took the terminal's frame as a write of its 0x5FFF: its name, when 0x5FFF now holds what
// was sent, goes back as it was, and the job fails with what happened.
void no_terminal()
{
    char shown_old[4 * kNameShown + 64];
    const size_t n = last_sent_len;
    switch (terminal_name_restore(&old_name, node_id, last_sent, n)) {
    case TERMINAL_RESTORE_NOT_TAKEN:
        job_error("Error: node 0x%x has no terminal: it answered the terminal line as a write to its object 0x5FFF; "
                  "nothing more was sent.\n",
                  (unsigned)node_id);
        return;
    case TERMINAL_RESTORE_UNKEPT:
        job_error("Error: node 0x%x has no terminal: it took the terminal line as a write to its object 0x5FFF (its "
                  "name), which could not be read before, so it was not written back.\n",
                  (unsigned)node_id);
        return;
    case TERMINAL_RESTORE_FAILED:
        job_error("Error: node 0x%x has no terminal: it took the terminal line as a write to its object 0x5FFF (its "
                  "name), and writing its name %s back failed.\n",
                  (unsigned)node_id, terminal_name_text(&old_name, shown_old, sizeof shown_old));
        job_sdo_cause();
        return;
    case TERMINAL_RESTORE_DONE: break;
    }
    job_error("Error: node 0x%x has no terminal: it took the terminal line as a write to its object 0x5FFF (its "
              "name). Its name %s was written back; nothing more was sent.\n",
              (unsigned)node_id, terminal_name_text(&old_name, shown_old, sizeof shown_old));
}

void command_step(void *)
{
    if (jobs_taken >= jobs_queued) return;
    node_id = jobs[jobs_taken].node_id;
    zb_terminal = jobs[jobs_taken].zb;
    jobs_taken++;
    arg_count = 0;
    PRINT("Terminal opened for node ID 0x%x\n", (unsigned)node_id);
    // Words sent into a closed port would go nowhere without a word said.
    if (!bus_ready("terminal") || !bus_node_is_other("terminal", node_id)) return;
    heard = false;
    shown = {};
    write_acked = false;
    last_sent_len = 0;
    // What 0x5FFF holds before the first line: a device without a terminal takes the line as its name.
    if (!zb_terminal) {
        terminal_name_save(&old_name, node_id);
        if (old_name.state == TERMINAL_NAME_TOO_LONG) {
            char len[64] = "";
            if (old_name.size) std::snprintf(len, sizeof len, " (%u bytes)", (unsigned)old_name.size);
            job_error("Error: the name of node 0x%x (its object 0x5FFF) is longer than the %u bytes krcan can keep%s. "
                      "A device without a terminal would take the text as its new name, which could not be written "
                      "back, so nothing was sent.\n",
                      (unsigned)node_id, (unsigned)SDO_STR_MAX_LEN, len);
            return;
        }
    }
    if (!mutex) kr_mutex_init(&mutex);
    kr_ring_buffer_init(&rx, rx_buffer, sizeof rx_buffer, 1);
    responded = true;
    tx_done = false;
    end_delay = kEndDelayMs;
    if (!bus_take_frames("terminal", can_callb)) return;
    // The sending side starts only now, so it never reads standard input meant for earlier jobs'
    // prompts, and never sends before the callback is there to take the answers.
    if (kr_rtos_task_create(command_tx, "tx", 10240, nullptr, 1, nullptr) != KR_RTOS_PASS) {
        job_error("Error: could not start the terminal's transmit task.\n");
        return;
    }
    for (;;) {
        kr_rtos_task_delay(kStepMs);
        end_delay -= (int32_t)kStepMs;
        if (!bus_still_up("terminal")) return;
        for (;;) {
            uint8_t c;
            kr_mutex_lock(&mutex);
            kr_errors_e err = kr_ring_buffer_pop(&rx, &c);
            kr_mutex_unlock(&mutex);
            if (err != ERR_NONE) break;
            heard = true;
            outside_text_put(stdout, &shown, (const char *)&c, 1);
            end_delay = kEndDelayMs;
        }
        fflush(stdout);
        if (write_acked && tx_done) {
            outside_text_end(stdout, &shown);
            no_terminal();
            return;
        }
        if (tx_done && end_delay <= 0) break;
    }
    outside_text_end(stdout, &shown);
    // The old protocol has no answer to wait for: a device that never said a word is a failure.
    if (zb_terminal && !heard) {
        fflush(stdout);
        job_error_plain("\n*** NO RESPONSE ***\n");
    }
    PRINT("Done\n");
    fflush(stdout);
}

bool queue_terminal(bool zb)
{
    uint8_t id = db_get_nodeid(&dev_db);
    if (!bus_nodeid_selected("the terminal", id)) return false;
    if (!add_task(command_step)) return false; // it refuses a sixth job, so jobs cannot overrun
    jobs[jobs_queued++] = terminal_job_st{id, zb};
    end_delay = kEndDelayMs;
    arg_count = 0;
    kr_can_set_up(false);
    return true;
}

} // namespace

extern "C" {

bool terminal_is_answer(const kr_can_message_st *msg, uint8_t node)
{
    return msg->type == CAN_STD && msg->id == 0x580u + node && msg->data_length >= 5 && msg->data[0] == 0x42 &&
           msg->data[1] == 0xFF && msg->data[2] == 0x5F && msg->data[3] == 0x00;
}

uint8_t terminal_answer_end(const kr_can_message_st *msg)
{
    // A device pads a short answer to its eight bytes with NULs: those are no text.
    uint8_t end = msg->data_length < 8 ? msg->data_length : 8;
    while (end > 4 && msg->data[end - 1] == 0) end--;
    return end;
}

size_t terminal_build_frame(kr_can_message_st *msg, uint8_t node, const char *text, size_t len)
{
    size_t count = len < 4 ? len : 4;
    std::memset(msg, 0, sizeof *msg);
    msg->type = CAN_STD;
    msg->id = 0x600u + node;
    msg->data[0] = 0x22;
    msg->data[1] = 0xFF;
    msg->data[2] = 0x5F;
    msg->data[3] = 0x00;
    std::memcpy(&msg->data[4], text, count);
    msg->data_length = (uint8_t)(4 + count);
    return count;
}

void terminal_name_save(terminal_name_st *name, uint8_t node)
{
    name->len = 0;
    name->size = 0;
    // A terminal that does not answer reads is not kept waiting long.
    kr_canopen_sdo_client_set_timeout(kNameReadMs);
    sdo_value_st v;
    const bool read = sdo_read_value(node, kTerminalIndex, 0, SDO_STR_MAX_LEN, name->bytes, &v) == ERR_NONE;
    kr_canopen_sdo_client_set_timeout(0);
    if (!read) {
        name->state = TERMINAL_NAME_UNREAD;
    } else if (v.cut) {
        name->state = TERMINAL_NAME_TOO_LONG;
        name->size = v.size;
    } else {
        name->state = TERMINAL_NAME_KEPT;
        name->len = v.len;
    }
}

terminal_restore_e terminal_name_restore(const terminal_name_st *name, uint8_t node, const uint8_t *sent,
                                         size_t sent_len)
{
    // The frame was an expedited download of at most 4 bytes; a device may keep all 4 of them.
    uint8_t now[8] = {};
    sdo_value_st v;
    if (sent_len == 0 || sdo_read_value(node, kTerminalIndex, 0, 4, now, &v) != ERR_NONE || v.cut || v.len < sent_len ||
        std::memcmp(now, sent, sent_len) != 0)
        return TERMINAL_RESTORE_NOT_TAKEN;
    // An empty name cannot go back as it was: an SDO download of no bytes is not sent.
    if (name->state != TERMINAL_NAME_KEPT || name->len == 0) return TERMINAL_RESTORE_UNKEPT;
    if (_kr_canopen_sdo_client_write(node, kTerminalIndex, 0, name->len, name->bytes) != ERR_NONE)
        return TERMINAL_RESTORE_FAILED;
    return TERMINAL_RESTORE_DONE;
}

const char *terminal_name_text(const terminal_name_st *name, char *dest, size_t dest_len)
{
    // The NULs that end the name are its terminator: a name and its terminator are shown as the name.
    size_t len = name->len;
    while (len > 0 && name->bytes[len - 1] == 0) len--;
    const size_t text_len = strnlen((const char *)name->bytes, len);
    const size_t n = text_len < kNameShown ? text_len : kNameShown;
    char text[kNameShown + 1];
    std::memcpy(text, name->bytes, n);
    text[n] = '\0';
    char shown_text[4 * kNameShown + 1];
    const char *t = outside_text_for(stderr, text, shown_text, sizeof shown_text);
    if (n == len)
        std::snprintf(dest, dest_len, "'%s'", t);
    else
        std::snprintf(dest, dest_len, "'%s%s' (%u bytes)", t, n < text_len ? "..." : "", (unsigned)name->len);
    return dest;
}

bool cmd_terminal(const char *) { return queue_terminal(false); }

bool cmd_zbterminal(const char *) { return queue_terminal(true); }

} // extern "C"
