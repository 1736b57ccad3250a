// The terminal sub-tab: what a device's command interpreter prints, one session per device, and the
// typed lines sent back to it.
#include "ui/terminaltab.h"

#include <cstdio>
#include <cstring>

#include "ui/devicetab.h"
#include "report/outside_text.h"
#include "bus/find.h"
#include "kr_rtos.h"
#include "kr_ui.h"
#include "run/main.h"
#include "ui/settingstab.h"
#include "bus/terminal.h"
#include "ui/kr_uitextedit.h"
#include "ui/kr_uiwidgets.h"

namespace {

struct term_session_st {
    uint8_t nodeid;
    bool used;
    char rx_text[TERM_TEXT_LEN + 1];
    size_t len;
    bool pinned_bottom;
};

// The exchange with the shown device, shared by the window, the transmit task and the CAN callback:
// the queues and the session under the mutex.
struct term_exchange_st {
    bool inited = false;
    kr_mutex_st mutex;
    char rx_buf[TERM_RX_LEN];
    char tx_buf[TERM_TX_LEN];
    kr_ring_buffer_st rx_rb;
    kr_ring_buffer_st tx_rb;
    volatile bool responded = true;
    volatile uint8_t nodeid = 0;
    term_session_st sessions[TERM_SESSION_COUNT];
    term_session_st *session = nullptr;
};

// The tab's widgets.
struct term_view_st {
    bool built = false;
    kr_uiwindow_st win;
    kr_uiobject_st *win_buf[1];
    kr_uilabel_st label;
    char shown_text[TERM_TEXT_LEN + TERM_TEXT_LEN / 4 + 1]; // the session's text wrapped at the view's width
    kr_uitextedit_st input;
    char input_buf[TERM_INPUT_LEN];
    void (*input_touch_base)(kr_uiobject_st *, kr_touch_st *) = nullptr;
    bool input_entered = false;
};

// A device without a terminal takes a terminal frame as a write of its 0x5FFF (its name): its
// acknowledgement or abort of that write shows it. The name is read before the first frame to a node,
// so that it can be written back, and nothing more is sent to that node.
struct term_probe_st {
    volatile bool write_acked = false;
    volatile bool frame_out = false; // a terminal frame went out and its node has not answered it yet
    uint8_t checked_node = 0;        // the node whose name was read before its first frame
    uint8_t refused_node = 0;        // the node found to have no terminal
    terminal_name_st saved_name;
    uint8_t last_sent[4];
    size_t last_sent_len = 0;
};

term_exchange_st exchange;
term_view_st view;
term_probe_st probe;

// Jobs own the bus: typed text waits so that no terminal frame lands between a job's SDO frames.
bool sending_paused() { return devicetab_is_busy() || settingstab_is_busy(); }

// The area a page's widgets may take: a tab window's content lies under its tab bar.
kr_bounding_box_st page_area(const kr_uiwindow_st *w)
{
    kr_bounding_box_st r;
    kr_bounding_box_init(&r, 0, 0, w->super.bb.w, (int16_t)(w->super.bb.h - w->content_bb_ydef));
    return r;
}

term_session_st *session_for(uint8_t nodeid)
{
    for (term_session_st &s : exchange.sessions)
        if (s.used && s.nodeid == nodeid) return &s;
    term_session_st *s = &exchange.sessions[0];
    for (term_session_st &f : exchange.sessions)
        if (!f.used) {
            s = &f;
            break;
        }
    s->used = true;
    s->nodeid = nodeid;
    s->rx_text[0] = 0;
    s->len = 0;
    s->pinned_bottom = true;
    return s;
}

// Moves the received characters into the shown session; true when any came.
bool drain_rx()
{
    bool any = false;
    kr_mutex_lock(&exchange.mutex);
    char c;
    static outside_text_st shown = {};
    while (kr_ring_buffer_pop(&exchange.rx_rb, &c) == ERR_NONE) {
        any = true;
        // Line ends keep their place; other controls the device sends are shown as C escapes.
        if (!exchange.session || c == '\r') continue;
        char text[16];
        size_t n = outside_text_escape(&shown, &c, 1, text, sizeof text);
        for (size_t i = 0; i < n; i++)
            terminaltab_text_append(exchange.session->rx_text, &exchange.session->len, text[i]);
    }
    kr_mutex_unlock(&exchange.mutex);
    return any;
}

int32_t line_height()
{
    const int32_t h = kr_ui_get_string_height("A", &mono_font16);
    return h > 0 ? h : 16;
}

bool at_bottom() { return view.win.content_bb.y <= view.win.super.bb.h - view.win.content_bb.h; }

void rx_relayout()
{
    if (!view.built || !exchange.session) return;
    const int16_t w = (int16_t)(view.win.super.bb.w - 6);
    kr_ui_wrap_text(exchange.session->rx_text, &mono_font16, w, view.shown_text, sizeof view.shown_text);
    kr_uilabel_set_text(&view.label, view.shown_text);
    kr_ui_refresh(&view.label.super);
    int32_t h = kr_ui_get_string_height(view.shown_text, &mono_font16);
    if (h < view.win.super.bb.h) h = view.win.super.bb.h;
    if (h > INT16_MAX) h = INT16_MAX;
    view.label.super.bb.w = w;
    view.label.super.bb.h = (int16_t)h;
    const int16_t y = view.win.content_bb.y;
    kr_uiwindow_set_contentbb(&view.win, w, (int16_t)h);
    if (exchange.session->pinned_bottom)
        kr_uiwindow_content_move_to(&view.win, 0, h - view.win.super.bb.h);
    else
        kr_uiwindow_content_move(&view.win, 0, y - view.win.content_bb.y); // keep, limited to the bottom
    kr_ui_refresh(&view.win.super);
}

void rx_wheel_scroll(int16_t notches)
{
    if (!exchange.session) return;
    kr_uiwindow_content_move(&view.win, 0, (int32_t)notches * 3 * line_height());
    exchange.session->pinned_bottom = at_bottom();
    kr_ui_refresh(&view.win.super);
}

bool wait_for_response()
{
    // By the clock: on a busy machine each 20 ms step runs late.
    const uint32_t start = kr_rtos_get_tick_count();
    while (kr_rtos_get_tick_count() - start < TERM_RESPONSE_MS) {
        if (probe.write_acked) return false; // the transmit loop says what became of the text
        if (exchange.responded) {
            exchange.responded = false;
            return true;
        }
        kr_rtos_task_delay(20);
    }
    static const char msg[] = "\n*** NO RESPONSE ***\n";
    kr_mutex_lock(&exchange.mutex);
    for (const char *p = msg; *p; ++p) kr_ring_buffer_push(&exchange.rx_rb, p);
    kr_mutex_unlock(&exchange.mutex);
    return false;
}

void say_in_tab(const char *text)
{
    kr_mutex_lock(&exchange.mutex);
    for (const char *p = text; *p; ++p) kr_ring_buffer_push(&exchange.rx_rb, p);
    kr_mutex_unlock(&exchange.mutex);
}

// The node took the text as a write of its name: the name goes back when 0x5FFF holds what was sent.
void no_terminal(uint8_t node)
{
    probe.refused_node = node;
    char name[4 * 120 + 64];
    char text[sizeof name + 200];
    if (terminal_name_restore(&probe.saved_name, node, probe.last_sent, probe.last_sent_len) == TERMINAL_RESTORE_DONE)
        std::snprintf(text, sizeof text,
                      "\n*** Node 0x%x has no terminal: it took the text as a write to its object 0x5FFF (its name). "
                      "Its name %s was written back; nothing more is sent. ***\n",
                      (unsigned)node, terminal_name_text(&probe.saved_name, name, sizeof name));
    else
        std::snprintf(text, sizeof text,
                      "\n*** Node 0x%x has no terminal: it answered the text as a write to its object 0x5FFF; nothing "
                      "more is sent. ***\n",
                      (unsigned)node);
    say_in_tab(text);
    job_warning("%s", text + 1);
}

// The name could not be kept: a device without a terminal would lose it, so nothing goes to the node.
void name_too_long(uint8_t node)
{
    probe.refused_node = node;
    char text[400];
    std::snprintf(text, sizeof text,
                  "\n*** The name of node 0x%x (its object 0x5FFF) is longer than the %u bytes krcan can keep. A "
                  "device without a terminal would take the text as its new name, which could not be written back, "
                  "so nothing is sent. ***\n",
                  (unsigned)node, (unsigned)SDO_STR_MAX_LEN);
    say_in_tab(text);
    job_warning("%s", text + 1);
}

void tx_task(void *)
{
    for (;;) {
        if (probe.write_acked && probe.checked_node != 0 && probe.checked_node == exchange.nodeid &&
            probe.refused_node != probe.checked_node) {
            probe.write_acked = false;
            no_terminal(probe.checked_node);
        }
        if (sending_paused()) {
            kr_rtos_task_delay(50);
            continue;
        }
        char chunk[4];
        size_t n = 0;
        kr_mutex_lock(&exchange.mutex);
        const uint8_t node = exchange.nodeid;
        while (n < sizeof chunk && kr_ring_buffer_pop(&exchange.tx_rb, &chunk[n]) == ERR_NONE) n++;
        kr_mutex_unlock(&exchange.mutex);
        if (n == 0) {
            kr_rtos_task_delay(50);
            continue;
        }
        // Nothing more goes to a node without a terminal.
        if (node == probe.refused_node) continue;
        if (node != probe.checked_node) {
            probe.checked_node = node;
            probe.write_acked = false;
            probe.frame_out = false;
            probe.last_sent_len = 0;
            terminal_name_save(&probe.saved_name, node);
            if (probe.saved_name.state == TERMINAL_NAME_TOO_LONG) {
                name_too_long(node);
                continue;
            }
        }
        wait_for_response();
        while (sending_paused()) kr_rtos_task_delay(50);
        // Another device shown meanwhile: these characters were meant for the one before.
        if (node == 0 || node != exchange.nodeid) continue;
        if (probe.write_acked) continue; // the loop's top says so and stops
        kr_can_message_st msg;
        terminal_build_frame(&msg, node, chunk, n);
        std::memcpy(probe.last_sent, chunk, n);
        probe.last_sent_len = n;
        probe.frame_out = true;
        kr_can_send_flags(dev.can_channel, &msg, CAN_SEND_FLAGS_NORMAL);
        kr_rtos_task_delay(5);
    }
}

void input_touch(kr_uiobject_st *o, kr_touch_st *t)
{
    // The keyboard closes only with Enter: a click that opened it is a line entered, changed or not.
    const bool click = t->action == TOUCH_CLICKED;
    if (view.input_touch_base) view.input_touch_base(o, t);
    if (click) view.input_entered = true;
}

} // namespace

extern "C" {

void terminaltab_text_append(char *text, size_t *len, char c)
{
    if (c == '\r') return;
    if (*len + 1 > TERM_TEXT_LEN) {
        std::memmove(text, text + TERM_TEXT_DROP, *len - TERM_TEXT_DROP);
        *len -= TERM_TEXT_DROP;
    }
    text[(*len)++] = c;
    text[*len] = 0;
}

void terminaltab_can_sniff(void *, const kr_can_message_st *msg)
{
    if (!exchange.inited || !msg || exchange.nodeid == 0) return;
    // A download's acknowledgement or abort for 0x5FFF: the node took a terminal frame as an SDO write.
    if (msg->type == CAN_STD && msg->id == 0x580u + exchange.nodeid && msg->data_length >= 4 &&
        (msg->data[0] == 0x60 || msg->data[0] == 0x80) && msg->data[1] == 0xFF && msg->data[2] == 0x5F &&
        msg->data[3] == 0x00 && probe.frame_out && probe.checked_node == exchange.nodeid) {
        probe.frame_out = false;
        probe.write_acked = true;
        return;
    }
    if (!terminal_is_answer(msg, exchange.nodeid)) return;
    probe.frame_out = false;
    kr_mutex_lock(&exchange.mutex);
    const uint8_t end = terminal_answer_end(msg);
    for (uint8_t i = 4; i < end; i++) kr_ring_buffer_push(&exchange.rx_rb, &msg->data[i]);
    exchange.responded = true;
    kr_mutex_unlock(&exchange.mutex);
}

void terminaltab_init(void)
{
    if (exchange.inited) return;
    exchange.inited = true;
    kr_mutex_init(&exchange.mutex);
    kr_ring_buffer_init(&exchange.rx_rb, exchange.rx_buf, sizeof exchange.rx_buf, 1);
    kr_ring_buffer_init(&exchange.tx_rb, exchange.tx_buf, sizeof exchange.tx_buf, 1);
    exchange.responded = true;
    std::memset(&view.input, 0, sizeof view.input);
    kr_uitextedit_init(&view.input, view.input_buf, sizeof view.input_buf,
                       UITEXTEDIT_FLAG_ONELINE | UITEXTEDIT_FLAG_CMDLINE, &kr_uistyles[0]);
    view.input.super.font = &mono_font16;
    view.input.super.align = ALIGN_CENTER_LEFT;
    view.input_touch_base = view.input.super.super.vrtl_touch;
    view.input.super.super.vrtl_touch = input_touch;
    find_set_extra_can_callback(terminaltab_can_sniff);
    if (kr_rtos_task_create(tx_task, "term_tx", 10240, nullptr, 1, nullptr) != KR_RTOS_PASS) {
        job_error("The terminal's transmit task could not be started: typed lines are not sent.\n");
    }
}

void terminaltab_build(kr_uiwindow_st *parent, uint8_t nodeid)
{
    terminaltab_init();
    if (exchange.session) drain_rx();
    kr_mutex_lock(&exchange.mutex);
    if (nodeid != exchange.nodeid) kr_ring_buffer_clear(&exchange.tx_rb); // unsent text was for the device before
    exchange.nodeid = nodeid;
    exchange.session = session_for(nodeid);
    kr_mutex_unlock(&exchange.mutex);

    const kr_bounding_box_st cb = page_area(parent);
    const int16_t w = cb.w;
    int16_t t = (int16_t)(cb.h - 64);
    if (t < 40) t = 40;
    std::memset(&view.win, 0, sizeof view.win);
    kr_uiwindow_init(&view.win, view.win_buf, &kr_uistyles[0]);
    kr_uiwindow_set_transparent(&view.win, true);
    kr_uiwindow_addxy(parent, &view.win.super, 8, 8, (int16_t)(w - 16), t);
    std::memset(&view.label, 0, sizeof view.label);
    view.shown_text[0] = '\0';
    kr_uilabel_init(&view.label, &mono_font16, ALIGN_TOP_LEFT, kr_uistyles[0].text_color, view.shown_text);
    kr_uiwindow_addxy(&view.win, &view.label.super, 0, 0, (int16_t)(w - 22), t);
    kr_uiwindow_addxy(parent, &view.input.super.super, 8, (int16_t)(t + 16), (int16_t)(w - 16), 40);
    view.input_entered = false;
    view.built = true;
    rx_relayout();
}

void terminaltab_unbuild(void) { view.built = false; }

bool terminaltab_send_line(const char *line)
{
    if (!exchange.inited || !line) return false;
    if (exchange.nodeid == 0) {
        job_error("The terminal does not send to node 0: that would reach every node. Set the device's node id "
                  "first.\n");
        return false;
    }
    const size_t n = std::strlen(line);
    bool queued = false;
    kr_mutex_lock(&exchange.mutex);
    if (n + 1 <= (size_t)(exchange.tx_rb.buffer_size - exchange.tx_rb.element_count)) {
        for (size_t i = 0; i < n; i++) kr_ring_buffer_push(&exchange.tx_rb, &line[i]);
        const char nl = '\n';
        kr_ring_buffer_push(&exchange.tx_rb, &nl);
        queued = true;
    }
    kr_mutex_unlock(&exchange.mutex);
    return queued;
}

void terminaltab_step(bool focused)
{
    if (!view.built) return;
    if (drain_rx()) rx_relayout();
    if (view.input_entered) {
        view.input_entered = false;
        if (view.input_buf[0] && terminaltab_send_line(view.input_buf)) {
            view.input_buf[0] = 0;
            kr_ui_refresh(&view.input.super.super);
        }
    }
    if (focused) {
        const int16_t notches = kr_ui_get_scroll();
        if (notches != 0) rx_wheel_scroll(notches);
    }
}

const char *terminaltab_text(void) { return exchange.session ? exchange.session->rx_text : ""; }

} // extern "C"
