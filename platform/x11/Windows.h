// SPDX-License-Identifier: MIT
#pragma once
// The desktop's top-level windows as the window manager lists them (EWMH):
// which one is a terminal's, which one is active, and asking the window
// manager to activate one, as a pager does. A connection of its own to the
// X server, so it works from any thread; every reply is waited for only
// until a deadline.
#include "platform/posix/Deadline.h"
#include "platform/posix/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace mw::X11 {

class Windows {
  public:
    // Connects to `display` (":0"; empty: $DISPLAY).
    static Result<Windows> connect(const std::string& display);
    Windows(Windows&&) noexcept;
    Windows& operator=(Windows&&) noexcept;
    ~Windows();

    // The managed top-level window (one of _NET_CLIENT_LIST) that is
    // `window` or holds it, as a terminal's WINDOWID may name an inner
    // window; nullopt when it is none, or gone.
    std::optional<std::uint32_t> clientOf(std::uint32_t window, Deadline deadline);
    // The managed window whose _NET_WM_PID is the first of `pids` that owns
    // one, on this machine (WM_CLIENT_MACHINE, when set, is this host);
    // among several of one process the topmost.
    std::optional<std::uint32_t> windowOfProcesses(const std::vector<std::int64_t>& pids,
                                                   Deadline deadline);
    // The process of a window as it says (_NET_WM_PID).
    std::optional<std::int64_t> processOf(std::uint32_t window, Deadline deadline);
    // _NET_ACTIVE_WINDOW now; 0 when none.
    Result<std::uint32_t> activeWindow(Deadline deadline);
    // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, source
    // indication 2: a pager, which window managers obey), with the time of the
    // user's click (X server time; 0: now). Returns once the server has it.
    std::optional<Error> activate(std::uint32_t window, std::uint32_t time, Deadline deadline);
    // Whether a window manager that lists windows runs (_NET_CLIENT_LIST is set).
    bool managed(Deadline deadline);

  private:
    struct Impl;
    explicit Windows(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace mw::X11
