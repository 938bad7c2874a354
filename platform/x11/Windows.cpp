// SPDX-License-Identifier: MIT
#include "platform/x11/Windows.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace mw::X11 {

namespace {

// Finds and activates windows through a private xcb connection. connect() opens it, picks the
// screen's root window and interns the property names; the queries then send requests, mostly
// through cardinals(), and collect the answers with reply(), which gives up at the caller's
// deadline. A late or failed answer becomes an empty value, so a lookup cannot tell it from an
// unset property; after connecting, only activeWindow() and activate() report an Error.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The reply of request `sequence`, waited for until the deadline; null on an
// error reply, a broken connection or no answer in time.
template <class T> Owned<T> reply(xcb_connection_t* c, unsigned sequence, Deadline deadline) {
    // The request may still sit in xcb's output buffer, and the wait below would then be for an
    // answer to something never sent.
    xcb_flush(c);
    for (;;) {
        void* got = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Asked before sleeping, because xcb may already have read the answer off the socket. An
        // error reply also ends the loop, with `got` still null.
        if (xcb_poll_for_reply(c, sequence, &got, &error)) {
            std::free(error);
            return Owned<T>(static_cast<T*>(got));
        }
        if (xcb_connection_has_error(c) || deadline.passed()) return nullptr;
        // The result of the poll is not needed: after a timeout, a signal or unrelated traffic the
        // loop looks for the reply and checks the deadline again.
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, deadline.remainingMs());
    }
}

std::string hostName() {
    char name[256] = {};
    // The last byte of the zeroed array is held back, so a truncated name is still terminated. An
    // empty result makes windowOfProcesses() skip its host comparison.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace

struct Windows::Impl {
    std::unique_ptr<xcb_connection_t, Disconnect> connection;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t clientList = 0, clientListStacking = 0, activeWindow = 0, wmPid = 0,
               clientMachine = 0;

    xcb_connection_t* c() const { return connection.get(); }

    xcb_atom_t atom(const char* name) {
        const auto cookie =
            xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        // This waits without a deadline, unlike reply(). The request lets the server create a
        // missing atom, so XCB_ATOM_NONE comes back only on failure.
        Owned<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c(), cookie, nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The 32-bit values of a property, or nullopt when it is not set.
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                        xcb_atom_t type, Deadline deadline) {
        // The length counts 32-bit units: at most 65536 values are fetched and a longer list is
        // cut there.
        const auto cookie = xcb_get_property(c(), 0, window, property, type, 0, 1 << 16);
        auto r = reply<xcb_get_property_reply_t>(c(), cookie.sequence, deadline);
        // An unset property is a successful reply of type none. One that is set but empty passes
        // and gives an empty vector, which managed() counts as set.
        if (!r || r->format != 32 || r->type == XCB_ATOM_NONE) return std::nullopt;
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        // The length is in bytes: 12 bytes are 3 values.
        const int n = xcb_get_property_value_length(r.get()) / 4;
        return std::vector<std::uint32_t>(values, values + n);
    }

    // Bottom to top where the window manager gives that order.
    std::vector<std::uint32_t> clients(Deadline deadline) {
        // A stacking list that is set wins even when empty; the plain list is read only when there
        // is none.
        if (auto stacked = cardinals(root, clientListStacking, XCB_ATOM_WINDOW, deadline))
            return *stacked;
        return cardinals(root, clientList, XCB_ATOM_WINDOW, deadline)
            .value_or(std::vector<std::uint32_t>{});
    }
};

Windows::Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object holds a null impl_, which the other methods dereference unchecked: only
// assign to it or destroy it.
Windows::Windows(Windows&&) noexcept = default;
Windows& Windows::operator=(Windows&&) noexcept = default;
Windows::~Windows() = default;

Result<Windows> Windows::connect(const std::string& display) {
    int screen = 0;
    std::unique_ptr<xcb_connection_t, Disconnect> c(
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screen));
    // xcb_connect returns an object even when it fails, so the error check decides, and Disconnect
    // still has to free it.
    if (!c || xcb_connection_has_error(c.get()))
        return Error{"cannot connect to the X server " + display, ECONNREFUSED};
    auto impl = std::make_unique<Impl>();
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // The number comes from the display name: ":0.1" gives screen 1, one step along the list.
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) return Error{"the X server has no such screen", ENODEV};
    impl->root = it.data->root;
    // This has to precede the atom() calls, which use the connection held by impl.
    impl->connection = std::move(c);
    impl->clientList = impl->atom("_NET_CLIENT_LIST");
    impl->clientListStacking = impl->atom("_NET_CLIENT_LIST_STACKING");
    impl->activeWindow = impl->atom("_NET_ACTIVE_WINDOW");
    impl->wmPid = impl->atom("_NET_WM_PID");
    impl->clientMachine = impl->atom("WM_CLIENT_MACHINE");
    return Windows(std::move(impl));
}

bool Windows::managed(Deadline deadline) {
    return impl_->cardinals(impl_->root, impl_->clientList, XCB_ATOM_WINDOW, deadline).has_value();
}

std::optional<std::uint32_t> Windows::clientOf(std::uint32_t window, Deadline deadline) {
    if (window == XCB_WINDOW_NONE || window == impl_->root) return std::nullopt;
    const std::vector<std::uint32_t> clients = impl_->clients(deadline);
    // Up from the window to the root: the first managed one on the way.
    for (int depth = 0; depth < 16 && window != XCB_WINDOW_NONE && window != impl_->root; ++depth) {
        // The window itself is tested before its parents, so one that is already managed costs no
        // tree query.
        if (std::find(clients.begin(), clients.end(), window) != clients.end()) return window;
        const auto cookie = xcb_query_tree(impl_->c(), window);
        auto tree = reply<xcb_query_tree_reply_t>(impl_->c(), cookie.sequence, deadline);
        if (!tree) return std::nullopt;
        window = tree->parent;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Windows::processOf(std::uint32_t window, Deadline deadline) {
    auto pid = impl_->cardinals(window, impl_->wmPid, XCB_ATOM_CARDINAL, deadline);
    if (!pid || pid->empty()) return std::nullopt;
    return (*pid)[0];
}

std::optional<std::uint32_t> Windows::windowOfProcesses(const std::vector<std::int64_t>& pids,
                                                        Deadline deadline) {
    if (pids.empty()) return std::nullopt;
    const std::vector<std::uint32_t> clients = impl_->clients(deadline);
    // Every question at once, then the answers.
    std::vector<xcb_get_property_cookie_t> pidCookies, hostCookies;
    for (std::uint32_t w : clients) {
        pidCookies.push_back(
            xcb_get_property(impl_->c(), 0, w, impl_->wmPid, XCB_ATOM_CARDINAL, 0, 1));
        hostCookies.push_back(
            xcb_get_property(impl_->c(), 0, w, impl_->clientMachine, XCB_ATOM_STRING, 0, 64));
    }
    const std::string host = hostName();
    std::vector<std::int64_t> owner(clients.size(), 0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Both replies are collected before the pid is judged, so that skipping a window does not
        // leave its host reply queued in the connection.
        auto p = reply<xcb_get_property_reply_t>(impl_->c(), pidCookies[i].sequence, deadline);
        auto h = reply<xcb_get_property_reply_t>(impl_->c(), hostCookies[i].sequence, deadline);
        if (!p || p->format != 32 || xcb_get_property_value_length(p.get()) < 4) continue;
        if (h && h->format == 8 && xcb_get_property_value_length(h.get()) > 0) {
            const std::string machine(
                static_cast<const char*>(xcb_get_property_value(h.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(h.get())));
            // c_str() ends the name at its first NUL, in case the property includes the
            // terminator. The match is exact: a short host name differs from its fully qualified
            // form.
            if (!host.empty() && machine.c_str() != host) continue; // another machine's pid
        }
        owner[i] = *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
    }
    // The order of `pids` outranks stacking. With pids {20, 10} and owners {10, 20, 10} the answer
    // is clients[1], although clients[2] lies higher.
    for (std::int64_t pid : pids)
        for (std::size_t i = clients.size(); i-- > 0;)
            if (owner[i] == pid) return clients[i];
    return std::nullopt;
}

Result<std::uint32_t> Windows::activeWindow(Deadline deadline) {
    auto active = impl_->cardinals(impl_->root, impl_->activeWindow, XCB_ATOM_WINDOW, deadline);
    if (!active) {
        // A missing value can mean an unset property or a lost answer; the connection state and
        // the deadline tell them apart.
        if (xcb_connection_has_error(impl_->c()) || deadline.passed())
            return Error{"the X server did not answer", ETIMEDOUT};
        return std::uint32_t{0};
    }
    return active->empty() ? std::uint32_t{0} : (*active)[0];
}

std::optional<Error> Windows::activate(std::uint32_t window, std::uint32_t time,
                                       Deadline deadline) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = impl_->activeWindow;
    event.data.data32[0] = 2; // source indication: a pager
    event.data.data32[1] = time ? time : XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_WINDOW_NONE;
    // The event goes to the root with the substructure masks because the window manager listens
    // there; event.window names the window meant.
    xcb_send_event(impl_->c(), 0, impl_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    // A round trip: the server has taken the request before the connection
    // may close (the server drops what a closed connection left unread).
    const auto cookie = xcb_get_input_focus(impl_->c());
    // Requests of one connection are handled in order, so this reply proves that the event was
    // processed, not that the window manager acted on it.
    if (!reply<xcb_get_input_focus_reply_t>(impl_->c(), cookie.sequence, deadline))
        return Error{"the X server did not answer", ETIMEDOUT};
    return std::nullopt;
}

} // namespace mw::X11
