// SPDX-License-Identifier: MIT
#include "platform/tmux/Tmux.h"

#include "platform/posix/Process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace mw::Tmux {

namespace {

// Numbers first, names last: a session name may hold the separator. A
// space, as tmux prints a tab as "_" to a client without UTF-8 (ssh's).
constexpr const char* kPaneFormat = "#{window_index} #{pane_index} #{window_panes} "
                                    "#{pane_active} #{window_active} #{session_name}";
// Must match the order `parseClient` reads. The session comes last, where a space in it does no
// harm.
constexpr const char* kClientFormat = "#{client_activity} #{client_pid} #{client_name} "
                                      "#{client_session}";

// The whole text must be the number: empty text, "12a", a leading space or a value too large for T
// all give nullopt.
template <class T> std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits off the first `n` - 1 space-separated fields; the rest is the last one.
std::optional<std::vector<std::string_view>> fields(std::string_view line, std::size_t n) {
    std::vector<std::string_view> out;
    // With `n` = 6, "3 0 2 1 1 my work" gives five short fields and "my work". A line with too few
    // spaces gives nullopt. The views point into the caller's text, which must outlive them.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        out.push_back(line.substr(0, space));
        line.remove_prefix(space + 1);
    }
    out.push_back(line);
    return out;
}

// Reads a line of kPaneFormat. A number that doesn't parse spoils the line, while a flag other
// than "1" just counts as false.
std::optional<Pane> parsePane(std::string_view line) {
    const auto f = fields(line, 6);
    if (!f) return std::nullopt;
    const auto window = number<int>((*f)[0]), pane = number<int>((*f)[1]),
               panes = number<int>((*f)[2]);
    if (!window || !pane || !panes) return std::nullopt;
    return Pane{std::string((*f)[5]), *window, *pane, *panes, (*f)[3] == "1", (*f)[4] == "1"};
}

std::optional<Client> parseClient(std::string_view line) {
    const auto f = fields(line, 4);
    if (!f) return std::nullopt;
    const auto activity = number<std::int64_t>((*f)[0]), pid = number<std::int64_t>((*f)[1]);
    if (!activity || !pid) return std::nullopt;
    // The line has activity before pid, but Client takes the pid first.
    return Client{*pid, *activity, std::string((*f)[2]), std::string((*f)[3])};
}

// Reads the output of `lookArgs`: the pane's line first, then one line per client. Without a
// readable pane there is no view; an unreadable client line is skipped, and no clients at all is a
// valid answer.
std::optional<View> parseView(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // A final line break leaves the text empty and ends the loop, so it adds no blank line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (lines.empty()) return std::nullopt;
    auto pane = parsePane(lines[0]);
    if (!pane) return std::nullopt;
    View view{*pane, {}};
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (auto client = parseClient(lines[i])) view.clients.push_back(*client);
    return view;
}

// Single quotes for a POSIX shell: each ' becomes '\''.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// `noClientIsFine`: a last switch-client that finds no attached client
// (the commands before it have done their part) is no failure.
Result<Process::Output> runTmux(const Server& server, const std::vector<std::string>& args,
                                Deadline deadline, bool noClientIsFine = false) {
    // Only a remote run passes through a shell there, so only then are the values checked, before
    // anything is started. A destination starting with "-" could be read as an option.
    if (!server.destination.empty()) {
        for (const std::string& arg : args)
            if (!safeForRemote(arg)) return Error{"a value unfit for the remote shell", EINVAL};
        if (!safeForRemote(server.socket) || !safeForRemote(server.destination) ||
            server.destination.starts_with('-'))
            return Error{"a value unfit for the remote shell", EINVAL};
    }
    auto output = Process::capture(commandLine(server, args), deadline);
    if (!output) return output.error();
    // The output is returned despite the bad status, because `show` may still need the report
    // printed before switch-client failed.
    if (output->status != 0 && noClientIsFine &&
        output->err.find("no current client") != std::string::npos)
        return output;
    if (output->status != 0) {
        std::string words = output->err;
        // Trailing line breaks go first, or the search for the last line would find the final one
        // and leave nothing. "a\nb\n" becomes "b".
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r'))
            words.pop_back();
        if (const auto nl = words.rfind('\n'); nl != std::string::npos) words.erase(0, nl + 1);
        return Error{words.empty() ? "tmux failed" : words, 0};
    }
    return output;
}

// Two tmux commands in one run, so pane and clients come back together, in the order `parseView`
// expects. The ";" is a word of its own for tmux; over ssh it is quoted like the others, which
// keeps the remote shell from splitting there.
std::vector<std::string> lookArgs(std::string_view pane) {
    return {"display-message", "-p", "-t",         std::string(pane), kPaneFormat, ";",
            "list-clients",    "-F", kClientFormat};
}

} // namespace

// The path is what stands before the first comma: "/tmp/tmux-1000/default,4242,0" gives
// "/tmp/tmux-1000/default". Without a comma the whole text is taken. A relative path, a lone "/"
// and empty text give nullopt.
std::optional<std::string> socketOf(std::string_view tmuxVariable) {
    const std::string_view path = tmuxVariable.substr(0, tmuxVariable.find(','));
    if (path.size() < 2 || path[0] != '/') return std::nullopt;
    return std::string(path);
}

// "%" and one to ten digits, such as "%12". `look` and `show` ask this before using the text after
// -t, where tmux would also accept names and other kinds of target.
bool isPaneId(std::string_view pane) {
    return pane.size() >= 2 && pane.size() <= 11 && pane[0] == '%' &&
           pane.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Printable ASCII only. Bytes from 0x80 up fail whether char is signed (then they are negative) or
// not. Empty text passes.
bool safeForRemote(std::string_view text) {
    // A line break inside quotes is no longer one word to every shell (csh),
    // nor is what a locale may read otherwise.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// "work:2" for a window with a single pane, "work:2.1" when there are several.
std::string Pane::target() const {
    std::string out = session + ":" + std::to_string(window);
    if (windowPanes > 1) out += "." + std::to_string(pane);
    return out;
}

// Locally the words stay separate arguments. For a remote they are quoted one by one and joined
// into a single last argument, so its shell splits them back into the same words. The characters
// are not checked here; `runTmux` does that beforehand.
std::vector<std::string> commandLine(const Server& server, const std::vector<std::string>& args) {
    std::vector<std::string> tmux{"tmux", "-S", server.socket};
    tmux.insert(tmux.end(), args.begin(), args.end());
    if (server.destination.empty()) return tmux;
    // ssh hands the remote one command line, which the remote's shell splits.
    std::string remote;
    for (const std::string& arg : tmux) {
        if (!remote.empty()) remote += ' ';
        remote += quoted(arg);
    }
    // BatchMode keeps ssh from waiting at a password prompt, and "--" ends its options, so the
    // destination can't be taken for one.
    return {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=1", "--", server.destination,
            remote};
}

Result<View> look(const Server& server, std::string_view pane, Deadline deadline) {
    if (!isPaneId(pane)) return Error{"not a tmux pane id", EINVAL};
    auto output = runTmux(server, lookArgs(pane), deadline);
    if (!output) return output.error();
    auto view = parseView(output->out);
    if (!view) return Error{"tmux's answer does not read", EPROTO};
    return *view;
}

// The pointer leads into `clients` and is good only as long as that vector is left unchanged. On
// equal activity the first one wins; an empty list gives null.
const Client* lastUsed(const std::vector<Client>& clients) {
    const auto best =
        std::max_element(clients.begin(), clients.end(),
                         [](const Client& a, const Client& b) { return a.activity < b.activity; });
    return best == clients.end() ? nullptr : &*best;
}

Result<std::optional<View>> show(const Server& server, std::string_view pane,
                                 std::string_view client, Deadline deadline, bool report) {
    if (!isPaneId(pane)) return Error{"not a tmux pane id", EINVAL};
    const std::string p(pane);
    std::vector<std::string> args;
    // The report's commands go first, so the view tells how things stood before the switch, all in
    // one run of tmux.
    if (report) {
        args = lookArgs(pane);
        args.push_back(";");
    }
    // switch-client comes last because it fails when no client is attached; by then the window and
    // pane are already selected.
    args.insert(args.end(),
                {"select-window", "-t", p, ";", "select-pane", "-t", p, ";", "switch-client"});
    // Without -c, tmux chooses the client itself.
    if (!client.empty()) args.insert(args.end(), {"-c", std::string(client)});
    args.insert(args.end(), {"-t", p});
    auto output = runTmux(server, args, deadline, /*noClientIsFine=*/true);
    if (!output) return output.error();
    // An empty optional is success with no report asked for; failures return an Error instead.
    if (!report) return std::optional<View>();
    auto view = parseView(output->out);
    if (!view) return Error{"tmux's answer does not read", EPROTO};
    return std::optional<View>(*view);
}

} // namespace mw::Tmux
