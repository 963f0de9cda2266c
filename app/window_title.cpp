/*
 * Republishes the title through Xlib on whatever window GLX has current, so it must run after
 * glutCreateWindow, as main() does.
 */
#include "app/app.h"
#include "text/bitmap_font.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

// Windows-1252: \347 is c-cedilla, \343 a-tilde, \341 a-acute.
const char kWindowTitle[] = "mrq2718 Computa\347\343o Gr\341fica TOLV - Rota\347\343o de Objetos "
                            "Facetados e Modelos de Arame";

void setUtf8WindowTitle(const char* title) {
    Display* display = glXGetCurrentDisplay();
    Window window = glXGetCurrentDrawable();
    // With no current context the window simply keeps its existing title.
    if (!display || !window) return;
    std::string utf8 = cp1252ToUtf8(title);
    Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
        // Format 8 makes the length a byte count: c-cedilla, one byte in `title`, counts as two
        // here.
        XChangeProperty(display, window, XInternAtom(display, name, False), utf8String, 8,
                        PropModeReplace, bytes, int(utf8.size()));
    }
    // Xlib buffers property changes, so the last one could otherwise wait for a later request.
    XFlush(display);
}
