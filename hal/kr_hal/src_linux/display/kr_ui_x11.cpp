// The X server's end, apart from the GL headers: Xlib's own handler prints one line and exits, which
// would end krcan without a word on what it cut short.
#include <X11/Xlib.h>

#include "kr_ui_gl_internal.h"

namespace {

int connection_lost(Display *dpy)
{
    // Never returns into Xlib: the connection is gone, and Xlib would exit after us.
    ui_display_lost(dpy ? DisplayString(dpy) : "");
}

} // namespace

void ui_watch_display(void) { XSetIOErrorHandler(connection_lost); }
