#include "app/view_state.h"
#include "text/bitmap_font.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

void setUtf8WindowTitle(const char* title) {
    Display* display = glXGetCurrentDisplay();
    Window window = glXGetCurrentDrawable();
    if (!display || !window) return;
    std::string utf8 = cp1252ToUtf8(title);
    Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
        XChangeProperty(display, window, XInternAtom(display, name, False), utf8String, 8,
                        PropModeReplace, bytes, int(utf8.size()));
    }
    XFlush(display);
}
