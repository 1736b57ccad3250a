/* The remote display mirror: a window that draws a fleet device's draw-command lists and sends
 * mouse input back as touches. The decoding of lists and assets (ui/mirror_core.h) is apart from the
 * OpenGL drawing (a mirror_sink), so it runs and is tested without a window. */
#ifndef MIRROR_H
#define MIRROR_H

#include <stdbool.h>
#include <stdint.h>

#include "ui/mirror_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*remoteui_input_t)(uint8_t action, int16_t x, int16_t y, int16_t scroll, char key, void *user);

bool remoteui_win_open(const char *title, uint16_t width, uint16_t height);
void remoteui_win_close(void);
bool remoteui_win_is_open(void);
void remoteui_win_poll_events(void);
void remoteui_win_step(void);
void remoteui_win_draw_frame(const uint8_t *list, uint32_t length);
void remoteui_win_asset_received(uint8_t kind, uint32_t id, const uint8_t *body, uint32_t length);
void remoteui_win_set_link_age(uint32_t seconds);
void remoteui_win_set_asset_request_callb(remoteui_asset_req_t callb, void *user);
void remoteui_win_set_input_callb(remoteui_input_t callb, void *user);

/* Tests: keep a copy of each shown picture (window pixels, 0xAARRGGBB, top row first). */
void remoteui_win_capture(bool on);
uint32_t remoteui_win_captured_pixel(int32_t x, int32_t y);

#ifdef __cplusplus
}
#endif

#endif
