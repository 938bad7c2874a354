// SPDX-License-Identifier: MIT
#include "desktop/XDesktop.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

// Gives tests a desktop of their own: an Xvfb server with chosen helper programs, or a session
// started by the scripts under MW_DESKTOPS_DIR. The constructor brings it up step by step and sets
// available_ once all of it runs; environment() then turns the display, bus and sound addresses
// found on the way into variables for the programs a test starts. Windows and pixels are read over
// one xcb connection or through xdotool and the scripts, and shutdown() takes everything down
// again. The fixture methods at the end build on this with a click recorder, a terminal in front
// and screenshots polled until a check passes.
extern char** environ;

namespace mwtest {

namespace {

// Tries each PATH directory in turn: with PATH=/opt/bin:/usr/bin, "picom" is looked for as
// /opt/bin/picom, then /usr/bin/picom. An empty entry is skipped, and an unset PATH falls back to
// the two system directories.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Reads one line from `fd` within the time limit (without the line feed).
std::optional<std::string> readLine(int fd, double timeoutSeconds) {
    std::string line;
    // The deadline is fixed once for the whole line, so a writer that trickles single bytes can't
    // stretch the limit. The steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A signal interrupted the wait; the loop works out the remaining time afresh and polls
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char c;
        // One byte per read, so nothing after the line feed is taken from the pipe and lost.
        ssize_t n = read(fd, &c, 1);
        // End of file or a read error: an unfinished line is still returned, and no text at all
        // gives nullopt. A program that exits before writing is thus noticed at once instead of
        // after the time limit.
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// Keeps the words that are decimal numbers from end to end and drops 0, which is no window id:
// "4194307 12x 0" gives just 4194307.
std::vector<unsigned long> parseIds(const std::string& text) {
    std::vector<unsigned long> ids;
    std::stringstream ss(text);
    std::string word;
    while (ss >> word) {
        char* end = nullptr;
        unsigned long id = std::strtoul(word.c_str(), &end, 10);
        if (end && *end == '\0' && id != 0) ids.push_back(id);
    }
    return ids;
}

} // namespace

// State shared by the start, query and stop methods. conn is null before a display is connected
// and after shutdown(). Entries in children stay after the process ends, so logOf() can still find
// its log.
struct XDesktop::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    std::vector<pid_t> helpers;            // server first, stopped last
    std::map<pid_t, std::string> children; // spawned for the test: pid -> log file
    // waitpid hands out an exit status a single time, so isRunning() stores it here for later
    // calls: the exit code, or -1 when a signal ended the process.
    std::map<pid_t, int> exited;           // reaped children -> status

    // The 0 asks the server to create the atom if the name is new, so XCB_ATOM_NONE here means the
    // request failed, not that the name is unknown.
    xcb_atom_t atom(const std::string& name) const {
        auto cookie = xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str());
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(reply);
        return a;
    }

    // The window's _NET_WM_NAME, else its WM_NAME.
    std::string name(xcb_window_t w) const {
        for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
            // Any type is accepted, since the two properties usually differ in theirs (UTF8_STRING
            // and STRING). The length counts 32-bit units, so at most 4096 bytes of the name are
            // read.
            auto cookie =
                xcb_get_property(conn, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
            xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, cookie, nullptr);
            std::string value;
            // Format 8 is a string of bytes. A property the window lacks comes back with format 0,
            // which leaves the value empty and moves on to the next name.
            if (reply && reply->format == 8)
                value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                             static_cast<size_t>(xcb_get_property_value_length(reply)));
            free(reply);
            if (!value.empty()) return value;
        }
        return {};
    }

    bool rootHasProperty(const std::string& name) const {
        xcb_atom_t a = atom(name);
        if (a == XCB_ATOM_NONE) return false;
        auto cookie = xcb_get_property(conn, 0, root, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, cookie, nullptr);
        // For a property that doesn't exist the server still replies, with the type None, so the
        // type decides and not the mere presence of a reply.
        bool has = reply && reply->type != XCB_ATOM_NONE;
        free(reply);
        return has;
    }
};

XDesktop::XDesktop() : XDesktop(Options{}) {}

// A failed start doesn't throw: the object exists with available_ not set here, and shutdown()
// ends whatever part had already come up. Naming a session in the options selects the scripts;
// otherwise the X server and its helpers are started here.
XDesktop::XDesktop(const Options& options) : options_(options), impl_(std::make_unique<Impl>()) {
    if (!options_.session.empty()) {
        if (!startSession()) {
            shutdown();
            return;
        }
        available_ = true;
        return;
    }
    // Looked up before anything is started, so a missing program ends the constructor with nothing
    // to undo. xdotool is in the list whatever the options are, because window searches, pointer
    // moves and clicks go through it.
    std::vector<std::string> needed{"Xvfb", "xdotool"};
    if (options_.windowManager) needed.push_back("openbox");
    if (options_.compositor) needed.push_back("picom");
    if (options_.sessionBus) needed.push_back("dbus-daemon");
    if (options_.tray) needed.push_back("trayer");
    if (options_.audio) needed.push_back("pulseaudio");
    for (const auto& program : needed) {
        if (!onPath(program)) {
            reason_ = program + " is not installed";
            return;
        }
    }
    // The server must come first: startHelpers() passes on the display_ that startServer() finds
    // out.
    if (!startServer() || !startHelpers()) {
        shutdown();
        return;
    }
    available_ = true;
}

XDesktop::~XDesktop() {
    shutdown();
}

// Starts argv in a process group of its own with output appended to logPath, and returns the pid,
// or -1 if fork fails. A program that can't be executed shows up later, as exit status 127. A
// passFd of 0 or more becomes descriptor 3 in the child, the number given to Xvfb and dbus-daemon
// on their command lines.
pid_t XDesktop::spawnRaw(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& logPath,
                         int passFd) {
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are made.
    std::map<std::string, std::string> merged;
    // The child inherits this process's variables, with env laid over them. The split is at the
    // first '=', so a value may itself contain one.
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : env) {
        // This marker takes the variable out altogether, which an empty value wouldn't do: many
        // programs treat a variable that is set but empty differently from one that is absent.
        if (v == "\x01unset")
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged)
        envStrings.push_back(k + "=" + v);
    // The pointers lead into envStrings, which has to be complete by now: another push_back there
    // could move the strings and leave these dangling.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of other programs; the copies dup2 makes in the
    // child don't carry the flag and so survive the exec. Appending lets stdout and stderr share
    // one file without overwriting each other. With no log path the output is dropped.
    int logFd = open(logPath.empty() ? "/dev/null" : logPath.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own group, so stop() also ends what it starts
        dup2(nullFd, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        if (passFd >= 0) dup2(passFd, 3);
        // execvpe looks the program up in the PATH of this process, not in one given through env.
        execvpe(argp[0], argp.data(), envp.data());
        // _exit rather than exit, so the child doesn't run the test program's exit handlers or
        // write out its buffered output a second time.
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    // The same call as in the child: whichever of the two runs first, the group exists before the
    // pid is returned and a caller can signal it.
    if (pid > 0) setpgid(pid, pid);
    return pid;
}

bool XDesktop::startServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        reason_ = "pipe failed";
        return false;
    }
    const std::string screen =
        std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    // With -displayfd the server picks a free display number itself and writes it to the pipe, so
    // several runs can go on side by side; "99" becomes display ":99". -noreset keeps it from
    // resetting when its last client leaves.
    pid_t server = spawnRaw({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                             "-noreset", "+extension", "Composite"},
                            {}, scratch_ / "xvfb.log", fds[1]);
    // With this copy of the write end still open, readLine() would see no end of file if Xvfb died
    // early and would sit out its 15 seconds.
    close(fds[1]);
    if (server <= 0) {
        close(fds[0]);
        reason_ = "Xvfb could not be started";
        return false;
    }
    // Registered before the wait for its number, so that shutdown() also ends a server that never
    // reports one.
    impl_->helpers.push_back(server);
    auto number = readLine(fds[0], 15);
    close(fds[0]);
    if (!number || number->empty()) {
        reason_ = "Xvfb did not report a display: " + readFile(scratch_ / "xvfb.log");
        return false;
    }
    display_ = ":" + *number;
    int screenNumber = 0;
    impl_->conn = xcb_connect(display_.c_str(), &screenNumber);
    // xcb_connect returns a connection object even when it fails; the error is read from that
    // object.
    if (!impl_->conn || xcb_connection_has_error(impl_->conn)) {
        reason_ = "cannot connect to " + display_;
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(impl_->conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    impl_->root = it.data->root;
    return true;
}

// Starts the chosen helpers one after another, each waited for until it shows that it is ready.
// The bus comes first because the later ones get its address. HOME points to the scratch
// directory, which keeps the user's own settings there out of the tests.
bool XDesktop::startHelpers() {
    const std::map<std::string, std::string> base{{"DISPLAY", display_},
                                                  {"HOME", scratch_.path()},
                                                  {"XDG_CONFIG_HOME", "\x01unset"},
                                                  {"WAYLAND_DISPLAY", "\x01unset"}};
    if (options_.sessionBus) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_t bus =
            spawnRaw({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                     base, scratch_ / "dbus.log", fds[1]);
        close(fds[1]);
        if (bus > 0) impl_->helpers.push_back(bus);
        auto address = bus > 0 ? readLine(fds[0], 10) : std::nullopt;
        close(fds[0]);
        if (!address || address->empty()) {
            reason_ = "dbus-daemon did not start: " + readFile(scratch_ / "dbus.log");
            return false;
        }
        busAddress_ = *address;
    }
    auto env = base;
    if (!busAddress_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    if (options_.audio && !startAudio(env)) return false;
    if (options_.windowManager) {
        pid_t wm = spawnRaw({"openbox", "--sm-disable"}, env, scratch_ / "openbox.log", -1);
        if (wm > 0) impl_->helpers.push_back(wm);
        // A window manager that follows the EWMH standard sets this property on the root window
        // once it is in charge, which says more than the process merely being alive.
        if (wm <= 0 ||
            !waitUntil([&] { return impl_->rootHasProperty("_NET_SUPPORTING_WM_CHECK"); }, 15)) {
            reason_ = "openbox did not start: " + readFile(scratch_ / "openbox.log");
            return false;
        }
    }
    if (options_.compositor) {
        pid_t cm = spawnRaw({"picom", "--config", "/dev/null", "--backend", "xrender",
                             "--no-fading-openclose", "--no-vsync"},
                            env, scratch_ / "picom.log", -1);
        if (cm > 0) impl_->helpers.push_back(cm);
        // A compositing manager announces itself by owning this selection; S0 stands for screen 0.
        // The tray below does the same with its own selection.
        if (cm <= 0 || !waitUntil([&] { return selectionOwned("_NET_WM_CM_S0"); }, 15)) {
            reason_ = "picom did not start: " + readFile(scratch_ / "picom.log");
            return false;
        }
    }
    if (options_.tray) {
        std::vector<std::string> argv{"trayer", "--edge",        "top",     "--align",
                                      "right",  "--widthtype",   "request", "--height",
                                      "24",     "--SetDockType", "true"};
        if (options_.trayTint.empty()) {
            argv.insert(argv.end(), {"--transparent", "false"});
        } else {
            // "Transparent" with no transparency: the panel is the tint alone.
            argv.insert(argv.end(),
                        {"--transparent", "true", "--alpha", "0", "--tint", options_.trayTint});
        }
        pid_t tray = spawnRaw(argv, env, scratch_ / "trayer.log", -1);
        if (tray > 0) impl_->helpers.push_back(tray);
        if (tray <= 0 || !waitUntil([&] { return selectionOwned("_NET_SYSTEM_TRAY_S0"); }, 15)) {
            reason_ = "trayer did not start: " + readFile(scratch_ / "trayer.log");
            return false;
        }
    }
    return true;
}

// Runs a PulseAudio server whose socket lies in the scratch directory. -n skips the default
// script, so it starts with the modules named here; anonymous access spares clients a cookie, and
// the idle time of -1 keeps it alive while nobody is connected. startSession() passes an empty
// env, which leaves this process's variables as they are apart from XDG_RUNTIME_DIR.
bool XDesktop::startAudio(const std::map<std::string, std::string>& env) {
    const std::string runtime = scratch_ / "pulse";
    std::filesystem::create_directories(runtime);
    const std::string socket = runtime + "/native";
    auto penv = env;
    penv["XDG_RUNTIME_DIR"] = runtime;
    // The sink at one rate: PulseAudio otherwise switches an idle sink between
    // 44.1 and 48 kHz to suit a new stream or recorder (the first 16 kHz
    // recorder does), suspending the sink and its monitor while it changes.
    pid_t pulse = spawnRaw(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disable-shm=yes", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
         "-L", "module-null-sink sink_name=mwnull rate=48000", "-L", "module-always-sink"},
        penv, scratch_ / "pulse.log", -1);
    if (pulse > 0) impl_->helpers.push_back(pulse);
    // The socket file appears when the protocol module has loaded, so its existence serves as the
    // sign that clients can connect.
    if (pulse <= 0 || !waitUntil([&] { return std::filesystem::exists(socket); }, 10)) {
        reason_ = "pulseaudio did not start: " + readFile(scratch_ / "pulse.log");
        return false;
    }
    pulseServer_ = "unix:" + socket;
    return true;
}

// The first element names the script and the rest are its arguments, so args must not be empty:
// {"clicker.sh", s, "count"} runs clicker.sh from MW_DESKTOPS_DIR with s and count.
ProcessResult XDesktop::desktops(const std::vector<std::string>& args, double timeout) const {
    RunOptions o;
    o.timeoutSeconds = timeout;
    std::vector<std::string> argv{std::string(MW_DESKTOPS_DIR) + "/" + args.front()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return mwtest::run(argv, o);
}

bool XDesktop::startSession() {
    if (geteuid() != 0) {
        reason_ = "the Wayland desktops run only as root";
        return false;
    }
    if (access((std::string(MW_DESKTOPS_DIR) + "/session.sh").c_str(), X_OK) != 0) {
        reason_ = std::string("no desktops kit at ") + MW_DESKTOPS_DIR;
        return false;
    }
    if (options_.audio && !startAudio({})) return false;
    const auto size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
    // A loaded machine takes longer than the kit's own minute.
    auto started = desktops({"session.sh", "start", options_.session, "--size", size}, 150);
    if (started.status != 0) {
        reason_ = "the " + options_.session + " session did not start: " + started.err;
        return false;
    }
    std::stringstream lines(started.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The script prints its variables as shell lines. In "export DISPLAY=:5" the name starts
        // at 7, after "export ", and '=' is at 14, so substr(7, 7) is DISPLAY and the rest is
        // ":5".
        if (line.rfind("export ", 0) == 0) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) sessionEnv_[line.substr(7, eq - 7)] = line.substr(eq + 1);
        } else if (line.rfind("unset ", 0) == 0) {
            // Kept as the marker rather than dropped, so that spawnRaw() also removes a value
            // inherited from this process.
            sessionEnv_[line.substr(6)] = "\x01unset";
        }
    }
    // Set before the checks below, so that shutdown() stops the session even when this method
    // fails after this point. SESSION is then erased and doesn't reach the programs through
    // environment().
    session_ = sessionEnv_["SESSION"];
    display_ = sessionEnv_["DISPLAY"];
    busAddress_ = sessionEnv_["DBUS_SESSION_BUS_ADDRESS"];
    sessionEnv_.erase("SESSION");
    if (session_.empty() || display_.empty()) {
        reason_ = "the session printed no display: " + started.out;
        return false;
    }
    // This process's own X connection needs the session's cookie.
    const auto auth = sessionEnv_.find("XAUTHORITY");
    // xcb finds the cookie through this process's own environment, so the variable must be right
    // before xcb_connect. This changes it for the whole test process.
    if (auth != sessionEnv_.end() && auth->second != "\x01unset")
        setenv("XAUTHORITY", auth->second.c_str(), 1);
    else
        unsetenv("XAUTHORITY");
    int screenNumber = 0;
    impl_->conn = xcb_connect(display_.c_str(), &screenNumber);
    if (!impl_->conn || xcb_connection_has_error(impl_->conn)) {
        reason_ = "cannot connect to " + display_;
        return false;
    }
    impl_->root = xcb_setup_roots_iterator(xcb_get_setup(impl_->conn)).data->root;
    return true;
}

// On an X desktop the answer is false and no script is run.
bool XDesktop::startClicker(bool maximized) const {
    std::vector<std::string> args{"clicker.sh", session_, "start"};
    if (maximized) args.push_back("--maximized");
    return wayland() && desktops(args).status == 0;
}

// -1 stands for no Wayland session or a failed script, which keeps both apart from a true count of
// 0.
int XDesktop::clickerCount() const {
    if (!wayland()) return -1;
    auto r = desktops({"clicker.sh", session_, "count"}, 20);
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
}

std::string XDesktop::clickerLog() const {
    return wayland() ? desktops({"clicker.sh", session_, "log"}, 20).out : std::string();
}

std::string XDesktop::sessionLog() const {
    if (!wayland()) return {};
    // An unset and an empty DESKTOPS_STATE both mean the default directory, so the log of session
    // s is then /tmp/desktops/s/session.log.
    const char* state = std::getenv("DESKTOPS_STATE");
    return readFile(std::string(state && *state ? state : "/tmp/desktops") + "/" + session_ +
                    "/session.log");
}

// Called by the destructor and after a failed start, so it has to cope with any part being absent.
// The order matters: the test's programs go first, then this connection, then the helpers they
// relied on, and a session last.
void XDesktop::shutdown() {
    if (!impl_) return;
    std::vector<pid_t> running;
    for (const auto& [pid, log] : impl_->children)
        running.push_back(pid);
    for (pid_t pid : running)
        stop(pid, 2);
    if (impl_->conn) {
        xcb_disconnect(impl_->conn);
        impl_->conn = nullptr;
    }
    // Helpers in reverse order of starting; the X server last.
    for (auto it = impl_->helpers.rbegin(); it != impl_->helpers.rend(); ++it) {
        // The negative pid signals the helper's whole group, including processes it started; the
        // second call reaches the helper itself.
        kill(-*it, SIGTERM);
        kill(*it, SIGTERM);
        bool gone = waitUntil(
            [&] {
                int status = 0;
                // waitpid gives 0 while the helper runs, its pid once it has been reaped and -1
                // when there is nothing to wait for; the last two both end the wait.
                return waitpid(*it, &status, WNOHANG) != 0;
            },
            3, 0.01);
        if (!gone) {
            kill(-*it, SIGKILL);
            kill(*it, SIGKILL);
            // This wait can block without a limit because SIGKILL can be neither caught nor
            // ignored.
            waitpid(*it, nullptr, 0);
        }
    }
    impl_->helpers.clear();
    if (!session_.empty()) {
        desktops({"session.sh", "stop", session_});
        session_.clear();
    }
}

// Builds the variables in layers where a later one wins: settings that keep programs away from the
// user's own desktop and directories, then what the session printed, then the home and sound
// server. An empty home adds no HOME of its own.
std::map<std::string, std::string> XDesktop::environment(const std::string& home) const {
    std::map<std::string, std::string> env{
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", "\x01unset"},
        {"QT_QPA_PLATFORM", "\x01unset"},
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_CONFIG_HOME", "\x01unset"},
        {"XDG_DATA_HOME", "\x01unset"},
        {"XDG_CACHE_HOME", "\x01unset"},
        {"XDG_STATE_HOME", "\x01unset"},
        {"XAUTHORITY", "\x01unset"},
        {"DBUS_SESSION_BUS_ADDRESS", busAddress_.empty() ? "\x01unset" : busAddress_},
    };
    // Nor at the terminal, tmux or compositor the suite itself runs in.
    for (const char* name :
         {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "XDG_CURRENT_DESKTOP", "TMUX", "TMUX_PANE",
          "WINDOWID", "KITTY_WINDOW_ID", "KITTY_LISTEN_ON", "KITTY_PID", "WEZTERM_PANE",
          "WEZTERM_UNIX_SOCKET", "KONSOLE_DBUS_SERVICE", "KONSOLE_DBUS_SESSION",
          "GNOME_TERMINAL_SCREEN", "TERM_PROGRAM", "SSH_CONNECTION", "CLAUDE_PID"})
        env[name] = "\x01unset";
    // Laid over the markers above, so a session's WAYLAND_DISPLAY replaces the removal set there.
    for (const auto& [k, v] : sessionEnv_)
        env[k] = v;
    if (wayland()) env["XDG_SESSION_TYPE"] = "wayland";
    if (!home.empty()) env["HOME"] = home;
    if (!pulseServer_.empty()) env["PULSE_SERVER"] = pulseServer_;
    return env;
}

// Variables in env win over those of environment(). A program that started is entered in children,
// so shutdown() stops it even if the test doesn't.
pid_t XDesktop::spawn(const std::vector<std::string>& argv, const std::string& home,
                      const std::map<std::string, std::string>& env) {
    auto merged = environment(home);
    for (const auto& [k, v] : env)
        merged[k] = v;
    // Shared by all desktops of the process and counted up for each start, so a program started
    // twice gets two logs.
    static int counter = 0;
    const std::string log = scratch_ / ("child-" + std::to_string(++counter) + ".log");
    pid_t pid = spawnRaw(argv, merged, log, -1);
    if (pid > 0) impl_->children[pid] = log;
    return pid;
}

pid_t XDesktop::startMothwatch(const std::string& home,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& args) {
    std::vector<std::string> argv{mothwatchExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, home, env);
}

std::string XDesktop::logOf(pid_t pid) const {
    auto it = impl_->children.find(pid);
    return it == impl_->children.end() ? std::string() : readFile(it->second);
}

// Also collects the exit status, so the first call after the end reaps the process and later ones
// answer from exited. A pid that is no child of this process counts as not running.
bool XDesktop::isRunning(pid_t pid) {
    if (impl_->exited.count(pid)) return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    // A program that calls exit(3) is stored as 3, one ended by a signal as -1.
    if (r == pid) impl_->exited[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

// nullopt means still running when the time is up. An ended process gives its code, or -1 if a
// signal ended it or no status was recorded.
std::optional<int> XDesktop::waitExit(pid_t pid, double timeoutSeconds) {
    if (!waitUntil([&] { return !isRunning(pid); }, timeoutSeconds, 0.02)) return std::nullopt;
    auto it = impl_->exited.find(pid);
    return it == impl_->exited.end() ? -1 : it->second;
}

void XDesktop::stop(pid_t pid, double graceSeconds) {
    // Needed for more than tidiness: kill() takes 0 as the caller's own group and -1 as every
    // process it may signal, so a failed spawn passed on here would hit the tests themselves.
    if (pid <= 0) return;
    if (isRunning(pid)) {
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        if (!waitExit(pid, graceSeconds)) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitExit(pid, 5);
        }
    }
    kill(-pid, SIGKILL); // anything it left behind in its group
}

ProcessResult XDesktop::run(const std::vector<std::string>& argv, const std::string& home,
                            const RunOptions& options) {
    RunOptions o = options;
    // emplace leaves existing entries alone, so the variables the caller put in options win over
    // the desktop's.
    for (const auto& [k, v] : environment(home))
        o.env.emplace(k, v);
    return mwtest::run(argv, o);
}

ProcessResult XDesktop::runMothwatch(const std::vector<std::string>& args, const std::string& home,
                                     const RunOptions& options) {
    std::vector<std::string> argv{mothwatchExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, home, options);
}

// Feeds the hook command one JSON object on stdin: event "Stop" and id "a" give session_id "a" and
// cwd "/work/a". The texts are pasted in unescaped, so they must hold no quotes or backslashes.
ProcessResult XDesktop::hook(const std::string& event, const std::string& id,
                             const std::string& home) {
    RunOptions o;
    o.stdinData = R"({"hook_event_name":")" + event + R"(","session_id":")" + id +
                  R"(","cwd":"/work/)" + id + R"("})";
    return runMothwatch({"hook"}, home, o);
}

// An empty area means the whole screen, and a null image means the picture could not be taken. The
// area is clipped to the screen, so the result can be smaller than asked for.
QImage XDesktop::screenshot(const QRect& area) const {
    if (wayland()) {
        // The compositor's picture: XWayland's root shows only X windows.
        static int counter = 0;
        const std::string file = scratch_ / ("shot-" + std::to_string(++counter) + ".png");
        if (desktops({"shot.sh", session_, file}, 30).status != 0) return {};
        QImage whole(QString::fromStdString(file));
        std::filesystem::remove(file);
        if (whole.isNull()) return {};
        // The same pixel format as on the X path, so a check can read both kinds of picture alike.
        whole = whole.convertToFormat(QImage::Format_RGB32);
        return area.isEmpty() ? whole : whole.copy(area.intersected(whole.rect()));
    }
    if (!impl_->conn) return {};
    // The X server refuses a rectangle that reaches beyond the root window, hence the clipping: x
    // -10 with width 50 becomes x 0 with width 40.
    QRect r = area.isEmpty() ? QRect(0, 0, options_.width, options_.height)
                             : area.intersected(QRect(0, 0, options_.width, options_.height));
    if (r.isEmpty()) return {};
    auto cookie =
        xcb_get_image(impl_->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->root,
                      static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                      static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(impl_->conn, cookie, nullptr);
    if (!reply) return {};
    const int length = xcb_get_image_data_length(reply);
    QImage image;
    // Depth 24 at 32 bits per pixel, little-endian: the bytes are B, G, R, X.
    if (reply->depth == 24 && length == r.width() * r.height() * 4) {
        // This image merely points into the reply's memory; copy() takes the pixels out before the
        // reply is freed.
        QImage view(xcb_get_image_data(reply), r.width(), r.height(), r.width() * 4,
                    QImage::Format_RGB32);
        image = view.copy();
    }
    free(reply);
    return image;
}

bool XDesktop::saveScreenshot(const std::string& path, const QRect& area) const {
    QImage image = screenshot(area);
    return !image.isNull() && image.save(QString::fromStdString(path));
}

bool XDesktop::movePointer(int x, int y) const {
    if (wayland())
        return desktops({"click.sh", session_, std::to_string(x), std::to_string(y), "none"}, 30)
                   .status == 0;
    // `mousemove --sync` waits for a motion that never comes when the pointer
    // is already there.
    if (impl_->conn) {
        auto cookie = xcb_query_pointer(impl_->conn, impl_->root);
        auto* reply = xcb_query_pointer_reply(impl_->conn, cookie, nullptr);
        // Without a reply the position counts as unknown and xdotool does the move.
        const bool there = reply && reply->root_x == x && reply->root_y == y;
        free(reply);
        if (there) return true;
    }
    RunOptions o;
    o.env = environment();
    o.timeoutSeconds = 10;
    return mwtest::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, o)
               .status == 0;
}

bool XDesktop::click(int x, int y, int button) const {
    if (wayland()) {
        // X numbers the buttons 1 left, 2 middle, 3 right; the script takes names, and any number
        // other than 2 or 3 becomes left.
        const char* name = button == 3 ? "right" : button == 2 ? "middle" : "left";
        return desktops({"click.sh", session_, std::to_string(x), std::to_string(y), name}, 30)
                   .status == 0;
    }
    RunOptions o;
    o.env = environment();
    o.timeoutSeconds = 10;
    // Move first in its own step: --sync waits until the pointer is there, so
    // the press goes to the window under the new position.
    if (!movePointer(x, y)) return false;
    return mwtest::run({"xdotool", "click", std::to_string(button)}, o).status == 0;
}

// Takes a snapshot of one window; it doesn't follow later moves. All three requests go out before
// the first reply is awaited, which saves two round trips. A window that closes in between leaves
// a reply missing, and the result is nullopt.
std::optional<XWindow> XDesktop::window(unsigned long id) const {
    if (!impl_->conn) return std::nullopt;
    auto w = static_cast<xcb_window_t>(id);
    auto attrCookie = xcb_get_window_attributes(impl_->conn, w);
    auto geoCookie = xcb_get_geometry(impl_->conn, w);
    // Geometry gives a position relative to the parent, which is often a window manager's frame.
    // Translating the window's own corner gives screen coordinates: a client at 4,20 in a
    // borderless frame at 100,50 lies at 104,70.
    auto trCookie = xcb_translate_coordinates(impl_->conn, w, impl_->root, 0, 0);
    auto* attr = xcb_get_window_attributes_reply(impl_->conn, attrCookie, nullptr);
    auto* geo = xcb_get_geometry_reply(impl_->conn, geoCookie, nullptr);
    auto* tr = xcb_translate_coordinates_reply(impl_->conn, trCookie, nullptr);
    std::optional<XWindow> result;
    if (attr && geo && tr) {
        XWindow win;
        win.id = id;
        win.x = tr->dst_x;
        win.y = tr->dst_y;
        win.width = geo->width;
        win.height = geo->height;
        // Viewable means the window and all its ancestors are mapped; a mapped window inside an
        // unmapped frame doesn't count.
        win.mapped = attr->map_state == XCB_MAP_STATE_VIEWABLE;
        win.overrideRedirect = attr->override_redirect != 0;
        result = win;
    }
    free(attr);
    free(geo);
    free(tr);
    return result;
}

// The pattern is read twice, by xdotool and by std::regex, so it should stick to syntax that means
// the same in both. No match gives an empty list.
std::vector<XWindow> XDesktop::findWindows(const std::string& pattern, bool onlyVisible) const {
    RunOptions o;
    o.env = environment();
    o.timeoutSeconds = 10;
    auto r = mwtest::run({"xdotool", "search", "--name", pattern}, o);
    // xdotool ignores case ("Mothwatch" would find Qt's hidden "mothwatch"
    // leader window too): the name must match as written.
    const std::regex exact(pattern);
    std::vector<XWindow> found;
    for (unsigned long id : parseIds(r.out)) {
        if (!std::regex_search(impl_->name(static_cast<xcb_window_t>(id)), exact)) continue;
        auto w = window(id);
        if (w && (!onlyVisible || w->mapped)) found.push_back(*w);
    }
    return found;
}

// Unlike findWindows(), this leaves the matching to xdotool alone, so case is ignored.
std::vector<XWindow> XDesktop::findWindowsByClass(const std::string& pattern,
                                                  bool onlyVisible) const {
    RunOptions o;
    o.env = environment();
    o.timeoutSeconds = 10;
    auto r = mwtest::run({"xdotool", "search", "--class", pattern}, o);
    std::vector<XWindow> found;
    for (unsigned long id : parseIds(r.out)) {
        auto w = window(id);
        if (w && (!onlyVisible || w->mapped)) found.push_back(*w);
    }
    return found;
}

// Repeats the search until something matches and returns the first window of that list, or nullopt
// when the time runs out.
std::optional<XWindow> XDesktop::waitForWindow(const std::string& pattern, double timeoutSeconds,
                                               bool onlyVisible) const {
    std::optional<XWindow> found;
    waitUntil(
        [&] {
            auto list = findWindows(pattern, onlyVisible);
            if (!list.empty()) found = list.front();
            return found.has_value();
        },
        timeoutSeconds, 0.1);
    return found;
}

// Returns a direct child of the root, so for a window inside a window manager's frame this is the
// frame's id and not the client's. 0 means nothing mapped lies at the point.
unsigned long XDesktop::topLevelAt(int x, int y) const {
    if (!impl_->conn) return 0;
    auto cookie = xcb_query_tree(impl_->conn, impl_->root);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(impl_->conn, cookie, nullptr);
    if (!tree) return 0;
    xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    unsigned long hit = 0;
    // The server lists children from bottom to top, so the walk starts at the end.
    for (int i = count - 1; i >= 0 && !hit; --i) { // topmost first
        auto w = window(children[i]);
        if (w && w->mapped && w->rect().contains(x, y)) hit = children[i];
    }
    free(tree);
    return hit;
}

// Looks at direct children of the root and not inside frames, which suits windows the window
// manager hasn't reparented. Unmapped ones are left out.
std::vector<XWindow> XDesktop::windowsOfType(const std::string& type) const {
    std::vector<XWindow> found;
    if (!impl_->conn) return found;
    const xcb_atom_t wanted = impl_->atom(type);
    const xcb_atom_t property = impl_->atom("_NET_WM_WINDOW_TYPE");
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(impl_->conn, xcb_query_tree(impl_->conn, impl_->root), nullptr);
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto cookie = xcb_get_property(impl_->conn, 0, children[i], property, XCB_ATOM_ATOM, 0, 32);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(impl_->conn, cookie, nullptr);
        bool match = false;
        if (reply && reply->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            // The length is in bytes and an atom takes 4, so 8 bytes are two atoms. A window may
            // list several types, and one match is enough.
            const int n = xcb_get_property_value_length(reply) / 4;
            match = std::find(atoms, atoms + n, wanted) != atoms + n;
        }
        free(reply);
        if (!match) continue;
        auto w = window(children[i]);
        if (w && w->mapped) found.push_back(*w);
    }
    free(tree);
    return found;
}

// Empty output, as when no window is active, is parsed as 0.
unsigned long XDesktop::activeWindow() {
    const auto r = run({"xdotool", "getactivewindow"});
    return std::strtoul(r.out.c_str(), nullptr, 10);
}

// Asks the window manager to close the window, as the EWMH standard provides; the program may
// still take its time or refuse. True means the request was sent, not that the window is gone.
bool XDesktop::closeWindow(unsigned long id) {
    if (!impl_->conn) return false;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(id);
    ev.type = impl_->atom("_NET_CLOSE_WINDOW");
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2; // from a pager, as a user's own request
    xcb_send_event(impl_->conn, 0, impl_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    // xcb holds requests back in a buffer; without the flush the message could stay there until
    // some later call.
    return xcb_flush(impl_->conn) > 0;
}

bool XDesktop::selectionOwned(const std::string& selection) const {
    if (!impl_->conn) return false;
    xcb_atom_t a = impl_->atom(selection);
    if (a == XCB_ATOM_NONE) return false;
    auto cookie = xcb_get_selection_owner(impl_->conn, a);
    auto* reply = xcb_get_selection_owner_reply(impl_->conn, cookie, nullptr);
    bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

// The condition is tested before the clock, so it runs at least once even with a time limit of 0,
// and once more after the last sleep. The total can exceed the limit by one poll interval plus the
// time the condition takes.
bool XDesktop::waitUntil(const std::function<bool()>& condition, double timeoutSeconds,
                         double pollSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long>(pollSeconds * 1000)));
    }
}

void AppDesktopTest::SetUp() {
    MW_REQUIRE_XDESKTOP(*desk_);
    clicks_ = dir_ / "clicks.txt";
    recorder_ = desk_->spawn({MW_CLICKRECORDER, "0", "0", std::to_string(kScreenW),
                              std::to_string(kScreenH), clicks_, "mw-below"});
    // Clicks made before the recorder reports itself ready could go missing from its file, so no
    // test begins earlier.
    ASSERT_TRUE(XDesktop::waitUntil([&] { return hasLine(readFile(clicks_), "ready"); }, 30));
}

void AppDesktopTest::TearDown() {
    if (!desk_->available()) return;
    for (pid_t p : spawned_)
        if (p > 0) desk_->stop(p, 1);
    // The recorder goes last, after the programs under test. Pids of 0 or less belong to programs
    // that weren't started or failed to.
    for (pid_t p : {demo_, app_, recorder_})
        if (p > 0) desk_->stop(p);
}

// Opens an xterm and waits until it is also the active window, so a test starts with a known
// focus. It returns 0 if no window comes; the sleep keeps the terminal open until TearDown() stops
// it.
unsigned long AppDesktopTest::frontTerminal() {
    spawned_.push_back(desk_->spawn({"xterm", "-T", "front", "-e", "sleep", "600"}, home_.path()));
    auto w = desk_->waitForWindow("^front$", 20);
    EXPECT_TRUE(w);
    if (!w) return 0;
    EXPECT_TRUE(XDesktop::waitUntil([&] { return desk_->activeWindow() == w->id; }, 10));
    return w->id;
}

std::optional<XWindow> AppDesktopTest::startApp() {
    app_ = desk_->startMothwatch(home_.path());
    // Unmapped until there is something to show.
    auto panel = desk_->waitForWindow("^Mothwatch$", 20, /*onlyVisible=*/false);
    if (!panel) ADD_FAILURE() << "no panel; log:\n" << desk_->logOf(app_);
    return panel;
}

bool AppDesktopTest::waitForScreen(const std::string& name,
                                   const std::function<bool(const QImage&)>& check, double timeout,
                                   const QRect& area) {
    // Lives outside the condition, so that after a failure the saved picture is the last one the
    // check rejected.
    QImage last;
    const bool ok = XDesktop::waitUntil(
        [&] {
            last = desk_->screenshot(area);
            return !last.isNull() && check(last);
        },
        timeout, 0.1);
    if (!ok) {
        // The name becomes part of the file name, so it must not contain a slash.
        const std::string path = "/tmp/mw-x11-" + name + ".png"; // kept for the failure report
        last.save(QString::fromStdString(path));
        ADD_FAILURE() << name << ": see " << path << "\napp log:\n" << desk_->logOf(app_);
    }
    return ok;
}

std::optional<QRect> trayIconIn(const TempHome& home) {
    const std::string logPath = home.mothwatchDir() + "/mothwatch.log";
    std::optional<QRect> rect;
    // Matches a log line that reports the icon with an image, visible, on screen and with one
    // screen in use. "frame (1200, 0, 24, 24)" gives x 1200, y 0 and a 24 by 24 rectangle; the
    // position may be negative, the size not. The dots don't match a line feed, so the parts must
    // stand on one line.
    static const QRegularExpression frame(
        QStringLiteral("menu bar: os .*, image true, isVisible true, frame \\((-?\\d+), "
                       "(-?\\d+), (\\d+), (\\d+)\\), screen .*, onscreen true, screens 1"));
    // The whole log is read again on each try, and the first matching line in it gives the
    // rectangle.
    XDesktop::waitUntil(
        [&] {
            const auto m = frame.match(QString::fromStdString(mwtest::readFile(logPath)));
            if (!m.hasMatch()) return false;
            rect = QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                         m.captured(4).toInt());
            return true;
        },
        20, 0.2);
    if (!rect) ADD_FAILURE() << "no tray icon in the log:\n" << mwtest::readFile(logPath);
    return rect;
}

} // namespace mwtest
