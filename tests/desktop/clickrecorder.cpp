// SPDX-License-Identifier: MIT
// A tiny X client for the desktop tests: one plain window at a given place
// that appends every button press it receives to a file, as
// "press <button> <root x> <root y>". It writes "ready" once the window is
// shown. With "override" it bypasses the window manager (like a popup); with
// "dock" it is a panel along the top edge that reserves its height there
// (_NET_WM_STRUT_PARTIAL), as a desktop's top panel does.
// Usage: mw-clickrecorder <x> <y> <width> <height> <file> [title] [override|dock]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <xcb/xcb.h>

namespace {

// WM_NORMAL_HINTS with a user-specified position and size, so the window
// manager leaves the window where the test put it.
struct SizeHints {
    uint32_t flags;
    int32_t x, y, width, height;
    int32_t minWidth, minHeight, maxWidth, maxHeight;
    int32_t widthInc, heightInc;
    int32_t minAspectNum, minAspectDen, maxAspectNum, maxAspectDen;
    int32_t baseWidth, baseHeight;
    uint32_t gravity;
};

void append(const std::string& path, const std::string& line) {
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s x y width height file [title]\n", argv[0]);
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    const std::string file = argv[5];
    const std::string title = argc > 6 ? argv[6] : "mw-click-recorder";
    const bool overrideRedirect = argc > 7 && std::strcmp(argv[7], "override") == 0;
    const bool dock = argc > 7 && std::strcmp(argv[7], "dock") == 0;

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t win = xcb_generate_id(c);
    const uint32_t values[] = {0x00406080u, overrideRedirect ? 1u : 0u,
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.c_str());
    SizeHints hints{};
    hints.flags = 1 | 2; // USPosition | USSize
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, sizeof hints / 4, &hints);
    auto atom = [c](const char* name) {
        auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
        xcb_atom_t a = XCB_ATOM_NONE;
        if (auto* reply = xcb_intern_atom_reply(c, cookie, nullptr)) {
            a = reply->atom;
            std::free(reply);
        }
        return a;
    };
    // No decorations: the window's pixels are exactly where it was put.
    const xcb_atom_t motifAtom = atom("_MOTIF_WM_HINTS");
    const uint32_t motif[5] = {2 /* decorations field set */, 0, 0 /* none */, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, motifAtom, motifAtom, 32, 5, motif);
    if (dock) {
        const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DOCK");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, 1, &type);
        // left, right, top, bottom, then the start and end of each along its edge.
        const uint32_t strut[12] = {0,
                                    0,
                                    static_cast<uint32_t>(y + h),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint32_t>(x),
                                    static_cast<uint32_t>(x + w - 1),
                                    0,
                                    0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, strut);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL,
                            32, 4, strut);
    }
    xcb_map_window(c, win);
    xcb_flush(c);

    bool ready = false;
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
        switch (e->response_type & 0x7f) {
        case XCB_EXPOSE:
            if (!ready) {
                ready = true;
                append(file, "ready");
            }
            break;
        case XCB_BUTTON_PRESS: {
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
            append(file, "press " + std::to_string(b->detail) + " " + std::to_string(b->root_x) +
                             " " + std::to_string(b->root_y));
            break;
        }
        default:
            break;
        }
        std::free(e);
    }
    xcb_disconnect(c);
    return 0;
}
