// SPDX-License-Identifier: MIT
#include "platform/dbus/Reopen.h"

#include <cstdlib>
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mw::Reopen {

namespace {

// Only the address the session announces: letting libdbus autolaunch a bus
// (it does with DISPLAY set) would make a second start wait and leave a
// daemon behind.
std::string sessionBusAddress() {
    // A variable that is set but empty counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the
    // fallback is unix:path=/run/user/1000/bus, taken only if a socket exists there.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        std::string path = std::string(rt) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
    }
    return {};
}

// F comes from decltype on the header's declaration, which keeps calls type-checked without
// linking libdbus. A missing symbol gives null.
template <typename F> F sym(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

} // namespace

std::optional<Error> post() {
    std::string address = sessionBusAddress();
    if (address.empty()) return Error{"no session bus"};
    void* lib = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        return Error{why ? why : "libdbus-1.so.3 could not be loaded"};
    }
    auto errorInit = sym<decltype(&dbus_error_init)>(lib, "dbus_error_init");
    auto errorFree = sym<decltype(&dbus_error_free)>(lib, "dbus_error_free");
    auto openPrivate =
        sym<decltype(&dbus_connection_open_private)>(lib, "dbus_connection_open_private");
    auto busRegister = sym<decltype(&dbus_bus_register)>(lib, "dbus_bus_register");
    auto newSignal = sym<decltype(&dbus_message_new_signal)>(lib, "dbus_message_new_signal");
    auto send = sym<decltype(&dbus_connection_send)>(lib, "dbus_connection_send");
    auto flush = sym<decltype(&dbus_connection_flush)>(lib, "dbus_connection_flush");
    auto unrefMessage = sym<decltype(&dbus_message_unref)>(lib, "dbus_message_unref");
    auto closeConn = sym<decltype(&dbus_connection_close)>(lib, "dbus_connection_close");
    auto unrefConn = sym<decltype(&dbus_connection_unref)>(lib, "dbus_connection_unref");
    // Checked together before the first call, so no connection is open yet when one is missing.
    if (!errorInit || !errorFree || !openPrivate || !busRegister || !newSignal || !send || !flush ||
        !unrefMessage || !closeConn || !unrefConn)
        return Error{"libdbus-1.so.3 lacks a function it should have"};

    // The library stays loaded: the process exits right after.
    DBusError err;
    errorInit(&err);
    // Builds the Error before errorFree, which releases the message text. A null message gets the
    // fixed text.
    const auto failed = [&]() -> std::optional<Error> {
        Error e{err.message ? err.message : "the session bus refused the signal"};
        errorFree(&err);
        return e;
    };
    // A private connection is this function's own to close; libdbus forbids closing a shared one.
    DBusConnection* conn = openPrivate(address.c_str(), &err);
    if (!conn) return failed();
    std::optional<Error> result;
    // Opening by address doesn't register with the bus, and the bus drops a client that sends
    // anything else first.
    if (!busRegister(conn, &err)) {
        result = failed();
    } else if (DBusMessage* msg = newSignal(kPath, kInterface, kMember)) {
        // send only queues the message and takes its own reference. The flush writes it out before
        // the close below, which could otherwise lose it; the unref gives up just our reference.
        if (!send(conn, msg, nullptr)) result = Error{"out of memory"};
        flush(conn);
        unrefMessage(msg);
    } else {
        result = Error{"out of memory"};
    }
    // Reached on success and failure alike once the connection is open. libdbus wants a private
    // connection closed before its last reference goes.
    closeConn(conn);
    unrefConn(conn);
    return result;
}

} // namespace mw::Reopen
