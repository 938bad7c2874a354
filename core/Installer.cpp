// SPDX-License-Identifier: MIT
#include "core/Installer.h"

#include "core/AppModule.h"
#include "core/Status.h"
#include "platform/posix/Files.h"
#include "platform/posix/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mw::Installer {

namespace {

constexpr const char* kWindowFile = "Claude Code's settings file (~/.claude/settings.json)";
constexpr const char* kWriteMessage = "Mothwatch couldn't write to ~/.claude/settings.json.";
constexpr int kHookTimeout = 5;
constexpr int kMaxDepth = 512;
constexpr const char* kUnitName = "app.mothwatch.service";
constexpr const char* kLegacyUnitName = "com.glowtab.pill.service";
constexpr const char* kSystemctl = "systemctl";

std::string settingsDir() {
    return Files::parentPath(settingsPath());
}
std::string unitDir() {
    return Files::join(home(), ".config/systemd/user");
}

// Removes a file or link; one that is not there is no failure.
void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    const Error error = Error::lastSystem();
    mwLog("cannot remove " + path + ": " + error.message);
}

// lstat, so a dangling link still counts as something in the way.
bool somethingAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Replaces whatever is at `to` by a copy of `from` (bytes and permission bits).
// Unlinking first matters: the old file may be a running executable or a
// mapped module, which must not be truncated under its user.
std::optional<Error> replaceWithCopy(const std::string& from, const std::string& to) {
    removeFile(to);
    return Files::copyFile(from, to);
}

// The settings file: absent (nullopt) or its content. One that exists but
// cannot be read (permissions, a directory or a named pipe in its place, a
// link loop) is an Error, and must never be replaced; so is one that changed
// while it was read (EAGAIN), to be read again.
Result<std::optional<Files::Snapshot>> readSettingsFile() {
    auto read = Files::readRegular(settingsPath());
    if (read) return std::optional(std::move(*read));
    const int cause = read.error().code;
    if (cause == ENOENT || cause == ENOTDIR) return std::optional<Files::Snapshot>();
    return read.error();
}

// Dotfile managers keep settings.json as a link into their repository: the
// new content goes to the link's final target, and the link stays.
std::string resolveLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return path;
        std::string target(buf, static_cast<size_t>(n));
        path = target.front() == '/' ? target : Files::join(Files::parentPath(path), target);
    }
    return path;
}

// A moment after a file was emptied or written in part, its writer may be
// in the middle of rewriting it in place (Node's writeFileSync truncates,
// then writes): such a file is read again once it has been left alone this
// long.
constexpr long kSettleNs = 100'000'000;

long nanosecondsSince(std::int64_t thenNs) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return long(std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec - thenNs);
}

void sleepNs(long ns) {
    const timespec pause{ns / 1'000'000'000L, ns % 1'000'000'000L};
    ::nanosleep(&pause, nullptr);
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The texts of the "command" members of an entry's hook objects; whatever
// else its "hooks" list holds is passed over.
template <typename Visit> void forEachCommand(const Json& entry, Visit&& visit) {
    const Json* hooks = member(entry, "hooks");
    if (!hooks || !hooks->is_array()) return;
    for (const auto& hook : *hooks) {
        const Json* command = member(hook, "command");
        if (command && command->is_string()) visit(command->get_ref<const std::string&>());
    }
}

bool isOwnEntry(const Json& entry) {
    bool own = false;
    forEachCommand(entry, [&own](const std::string& text) {
        own = own || text.find("mothwatch") != std::string::npos ||
              text.find("glowtab") != std::string::npos;
    });
    return own;
}

// The items of an event's list that are not ours, whatever they are.
Json keptEntries(const Json& list) {
    Json kept = Json::array();
    for (const auto& entry : list)
        if (!isOwnEntry(entry)) kept.push_back(entry);
    return kept;
}

Json ownEntry(const std::string& event, const std::string& command) {
    Json entry = Json::object();
    // The events about a tool match its name: every tool.
    if (event == "PreToolUse" || event == "PostToolUse" || event == "PermissionRequest")
        entry["matcher"] = "*";
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = command;
    hook["timeout"] = kHookTimeout;
    entry["hooks"] = Json::array({hook});
    return entry;
}

Json hooksOrEmpty(const Json& settings) {
    const Json* hooks = member(settings, "hooks");
    return hooks && hooks->is_object() ? *hooks : Json::object();
}

// Applies the stripped hooks to the settings; false when there were none.
bool stripInto(Json& settings) {
    const Json* hooks = member(settings, "hooks");
    if (!hooks || !hooks->is_object()) return false;
    Json stripped = stripHooks(*hooks);
    if (stripped.empty())
        settings.erase("hooks");
    else
        settings["hooks"] = std::move(stripped);
    return true;
}

std::string escapeForDoubleQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// One item of an ExecStart= line, in double quotes: specifiers (%) are
// expanded over the whole line before it is split, and C escapes apply inside
// the quotes.
std::string unitQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            out += "%%";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The ExecStart= value that runs `program` with no arguments. The ':' prefix
// turns variable expansion off: systemd executes the path as written but
// expands "$" in argv[0], so without it a home holding "${X}" would start the
// program under another name, and "$$" would be needed there but not in the
// path. An executable's path may not hold quotes, backslashes or control
// characters however they are escaped; such a path runs through the shell,
// which takes it as $0.
std::string execStart(const std::string& program) {
    const bool nameable = std::none_of(program.begin(), program.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
    if (nameable) return ":" + unitQuote(program);
    return ":/bin/sh -c " + unitQuote("exec \"$0\"") + " " + unitQuote(program);
}

void systemctl(std::initializer_list<std::string> args) {
    std::vector<std::string> all{"--user"};
    all.insert(all.end(), args.begin(), args.end());
    shell(kSystemctl, all);
}

// The equivalent of unloading a launch agent: stop it and take it out of the
// session's start-up.
void stopUnit(const std::string& unitName) {
    systemctl({"disable", "--now", unitName});
}

std::string currentDirectory() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// The done sound to install: the first "done.mp3" in the current directory,
// the executable's directory or one of its four nearest ancestors.
std::optional<std::string> findDoneSound(const std::string& exe) {
    std::vector<std::string> dirs{currentDirectory()};
    std::string dir = Files::parentPath(exe);
    for (int i = 0; i < 5; ++i) {
        dirs.push_back(dir);
        dir = Files::parentPath(dir);
    }
    for (const auto& d : dirs) {
        std::string candidate = Files::join(d, "done.mp3");
        if (Files::exists(candidate)) return candidate;
    }
    return std::nullopt;
}

// The application module travels with the copy, so that the copy can start
// the application.
void installModule(const std::string& exe) {
    const auto sources = hudModulePlaces(Files::parentPath(exe));
    const std::string target = Files::join(Paths::dir(), kHudModuleFile);
    for (const auto& source : sources) {
        if (!Files::exists(source)) continue;
        if (sameFile(source, target)) return;
        if (auto error = replaceWithCopy(source, target))
            say("✗ Couldn't copy the application module to " + target + ": " + error->message);
        return;
    }
}

} // namespace

const std::string& home() {
    static const std::string h = Files::homeDirectory();
    return h;
}

std::string executable() {
    auto path = Files::executablePath();
    if (!path) mwLog("cannot find the running executable: " + path.error().message);
    return path ? std::move(*path) : std::string();
}

const std::vector<std::string>& events() {
    static const std::vector<std::string> e = [] {
        auto all = requiredEvents();
        all.insert(all.end(), {"PermissionRequest", "StopFailure", "Interrupt"});
        return all;
    }();
    return e;
}

const std::vector<std::string>& requiredEvents() {
    static const std::vector<std::string> e{"UserPromptSubmit", "PreToolUse", "PostToolUse",
                                            "Notification",     "Stop",       "SessionEnd"};
    return e;
}

std::string settingsPath() {
    return Files::join(home(), ".claude/settings.json");
}
std::string connectionBackupPath() {
    return Files::join(settingsDir(), "settings.json.mothwatch-backup");
}
std::string installBackupPath() {
    return Files::join(settingsDir(), "settings.json.hud-backup");
}
std::string installedCopyPath() {
    return Files::join(Paths::dir(), "mothwatch");
}
std::string installedSoundPath() {
    return Files::join(Paths::dir(), "done.mp3");
}
std::string unitPath() {
    return Files::join(unitDir(), kUnitName);
}
std::string legacyUnitPath() {
    return Files::join(unitDir(), kLegacyUnitName);
}

std::string hookCommand(const std::string& executablePath) {
    // Claude Code runs the command with /bin/sh -c: inside double quotes only
    // these four characters keep a meaning, and each is defused by a backslash.
    return "\"" + escapeForDoubleQuotes(executablePath) + "\" hook";
}

std::string unitFile(const std::string& program) {
    return "[Unit]\n"
           "Description=Mothwatch, the pill that shows what your Claude Code agents are doing\n"
           "PartOf=graphical-session.target\n"
           "After=graphical-session.target\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           execStart(program) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical-session.target\n";
}

namespace {

// Marks a binary value of the tree as the text of a number. JSON text never
// makes a binary value, so none can be taken for one.
constexpr std::uint8_t kNumberText = 0x4e;

// Builds the tree as nlohmann's own parser does, except for the numbers
// nlohmann would write back otherwise than the user wrote them (integers past
// 64 bits, "1e2", "0.10", "-0", more digits than a double holds): each is
// kept as its text, in a binary value that writeSettings writes back as it
// came. The parser keeps its own stack, but copying, comparing and writing
// the tree recurse once per level: deeper values are never built.
class SettingsReader {
  public:
    explicit SettingsReader(Json& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    // Only "-0" comes as a signed zero: "0" comes as unsigned.
    bool number_integer(Json::number_integer_t value) {
        return value == 0 ? keepText("-0") : dom_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        return Json(value).dump() == text ? dom_.number_float(value, text) : keepText(text);
    }
    bool string(std::string& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) { return deeper() && dom_.start_object(size); }
    bool key(std::string& key) { return dom_.key(key); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return deeper() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        // A number past a double's range: nlohmann cannot read on.
        if (error.id == 406) cause_ = "the number " + token + " is out of range";
        return dom_.parse_error(position, token, error);
    }

    // Why the bytes were refused beyond not being JSON; empty when not.
    const std::string& cause() const { return cause_; }

  private:
    bool keepText(const std::string& text) {
        Json::binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText);
        return dom_.binary(bytes);
    }
    bool deeper() {
        if (++depth_ <= kMaxDepth) return true;
        cause_ = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
    std::string cause_;
};

// nlohmann's dump(2), member for member, with the numbers SettingsReader kept
// as text written back as they came.
void writeSettings(const Json& value, int indent, std::string& out) {
    const bool object = value.is_object();
    if (object || value.is_array()) {
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ",\n";
            out.append(static_cast<std::size_t>(indent + 2), ' ');
            if (object) out += Json(it.key()).dump() + ": ";
            writeSettings(it.value(), indent + 2, out);
        }
        out += '\n';
        out.append(static_cast<std::size_t>(indent), ' ');
        out += object ? '}' : ']';
    } else if (value.is_binary() && value.get_binary().subtype() == kNumberText) {
        out.append(value.get_binary().begin(), value.get_binary().end());
    } else {
        out += value.dump();
    }
}

} // namespace

Result<std::string> settingsText(const Json& settings) {
    try {
        std::string text;
        writeSettings(settings, 0, text);
        return text + "\n";
    } catch (const Json::exception&) {
        return Error::system(EILSEQ); // text that is not UTF-8
    }
}

Result<Json> parseSettings(std::string_view bytes) {
    if (bytes.empty()) return Json::object();
    Json parsed;
    SettingsReader reader(parsed);
    const bool read = Json::sax_parse(bytes.begin(), bytes.end(), &reader);
    if (!reader.cause().empty()) return Error{reader.cause()};
    if (!read || !parsed.is_object()) return Error{};
    // Entries held any other way than in a list could neither stay beside
    // ours nor be dropped.
    if (const Json* hooks = member(parsed, "hooks"); hooks && hooks->is_object())
        for (const auto& event : events())
            if (const Json* list = member(*hooks, event.c_str()); list && !list->is_array())
                return Error{"\"" + event + "\" under \"hooks\" isn't a list"};
    return parsed;
}

std::optional<Json> loadSettings() {
    auto file = readSettingsFile();
    for (int again = 0; again < 3 && !file && file.error().code == EAGAIN; ++again)
        file = readSettingsFile();
    if (!file) return std::nullopt;
    auto parsed = parseSettings(*file ? std::string_view((*file)->bytes) : std::string_view());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Json mergeHooks(const Json& hooks, const std::string& command) {
    Json result = hooks.is_object() ? hooks : Json::object();
    for (const auto& event : events()) {
        const Json* list = member(result, event.c_str());
        if (list && !list->is_array()) continue;
        Json kept = list ? keptEntries(*list) : Json::array();
        kept.push_back(ownEntry(event, command));
        result[event] = std::move(kept);
    }
    return result;
}

Json stripHooks(const Json& hooks) {
    Json result = hooks.is_object() ? hooks : Json::object();
    for (const auto& event : events()) {
        const Json* list = member(result, event.c_str());
        if (!list || !list->is_array()) continue;
        Json kept = keptEntries(*list);
        if (kept.empty())
            result.erase(event);
        else
            result[event] = std::move(kept);
    }
    return result;
}

namespace {

enum class Edit { changed, unchanged, invalid, readOnly, unwritable };

struct EditResult {
    Edit outcome;
    std::string cause; // what is wrong with invalid settings, or why writing failed
    bool backedUp = false;
};

enum class Backup { none, once, afresh };

struct Change {
    bool add; // our entries in, running `command`; else out
    std::string command;
    Backup backup; // connect's backup made once, install's afresh
};

// Another program rewriting the settings meanwhile makes an edit start
// again from the new version, this many times at most.
constexpr int kTries = 5;

// One try of an edit; nullopt when the file changed under it, before
// anything was replaced.
std::optional<EditResult> tryEdit(const Change& change) {
    auto file = readSettingsFile();
    if (!file && file.error().code == EAGAIN) return std::nullopt;
    if (!file) return EditResult{Edit::invalid, file.error().message};
    const std::optional<Files::Snapshot>& snapshot = *file;
    auto parsed = parseSettings(snapshot ? std::string_view(snapshot->bytes) : std::string_view());
    if (snapshot && (snapshot->bytes.empty() || !parsed)) {
        const long age = nanosecondsSince(snapshot->stamp.modifiedNs);
        if (age >= 0 && age < kSettleNs) {
            sleepNs(kSettleNs - age);
            return std::nullopt;
        }
    }
    if (!parsed) return EditResult{Edit::invalid, parsed.error().message};

    Json settings = *parsed;
    if (change.add)
        settings["hooks"] = mergeHooks(hooksOrEmpty(settings), change.command);
    else
        stripInto(settings);
    const bool changes = settings != *parsed;
    // The owner's write bit, not access(): root may write anything, and a
    // file its owner made read-only must not be replaced by a rename anyway.
    if (changes && snapshot && !(snapshot->mode & S_IWUSR)) return EditResult{Edit::readOnly, {}};

    const std::string path = settingsPath();
    auto unwritable = [&path](const Error& error) {
        mwLog("cannot write " + path + ": " + error.message);
        return EditResult{Edit::unwritable, error.message};
    };
    std::optional<Files::Replacement> next;
    if (changes) {
        if (auto error = Files::makeDirectories(settingsDir())) return unwritable(*error);
        auto text = settingsText(settings);
        if (!text) return unwritable(text.error());
        // A new file is private, as Claude Code makes it (it may hold keys); an
        // existing one keeps the bits its owner chose.
        auto prepared = Files::Replacement::prepare(resolveLinks(path), *text,
                                                    snapshot ? snapshot->mode : 0600);
        if (!prepared) return unwritable(prepared.error());
        next = std::move(*prepared);
    }
    // The backup holds the bytes the edit was built on, never the file read
    // again: connect's keeps the settings as they were before the first
    // connection, install's is made afresh.
    const std::string backup =
        change.backup == Backup::afresh ? installBackupPath() : connectionBackupPath();
    std::optional<Files::Replacement> copy;
    if (snapshot && (change.backup == Backup::afresh ||
                     (change.backup == Backup::once && !somethingAt(backup)))) {
        auto prepared = Files::Replacement::prepare(backup, snapshot->bytes, snapshot->mode);
        if (prepared)
            copy = std::move(*prepared);
        else
            mwLog("no backup of " + path + ": " + prepared.error().message);
    }

    if (next) {
        auto error = next->commitOver(snapshot ? std::optional(snapshot->stamp) : std::nullopt);
        if (error && error->code == EAGAIN) return std::nullopt;
        if (error) return unwritable(*error);
    }
    EditResult result{changes ? Edit::changed : Edit::unchanged, {}};
    if (copy) {
        auto error = change.backup == Backup::afresh ? copy->commit() : copy->commitOver({});
        if (error && error->code != EAGAIN) mwLog("no backup of " + path + ": " + error->message);
        result.backedUp = !error;
    }
    return result;
}

// The one edit behind connect and disconnect, install and uninstall, windows
// and command line alike. A file that would not change is not written; one
// its owner may not write is refused where it would. The new file replaces
// only the version the edit was built on.
EditResult editHooks(const Change& change) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (auto result = tryEdit(change)) return *result;
        sleepNs(attempt * 10'000'000L);
    }
    mwLog("cannot write " + settingsPath() + ": it kept changing while being edited");
    return {Edit::unwritable, "another program kept changing it"};
}

std::string inParentheses(const std::string& cause) {
    return cause.empty() ? cause : " (" + cause + ")";
}

std::optional<std::string> windowMessage(const EditResult& result) {
    switch (result.outcome) {
    case Edit::invalid:
        return std::string(kWindowFile) + " isn't valid JSON" + inParentheses(result.cause) +
               ", so Mothwatch left it untouched.";
    case Edit::readOnly:
        return std::string(kWindowFile) + " is read-only, so Mothwatch left it untouched.";
    case Edit::unwritable:
        return kWriteMessage;
    default:
        return std::nullopt;
    }
}

// The command line's failure lines; false when there was no failure.
bool sayFailure(const EditResult& result) {
    const std::string path = settingsPath();
    switch (result.outcome) {
    case Edit::invalid:
        say("✗ " + path + " isn't valid JSON" + inParentheses(result.cause) +
            " — fix it first, nothing was changed.");
        return true;
    case Edit::readOnly:
        say("✗ " + path + " is read-only — make it writable first, nothing was changed.");
        return true;
    case Edit::unwritable:
        say("✗ Couldn't write " + path + ": " + result.cause);
        return true;
    default:
        return false;
    }
}

// Invalid or read-only settings end install and uninstall before anything
// of theirs is touched, with status 1.
bool stops(const EditResult& result) {
    return result.outcome == Edit::invalid || result.outcome == Edit::readOnly;
}

} // namespace

std::optional<std::string> connect() {
    return windowMessage(editHooks({true, hookCommand(executable()), Backup::once}));
}

std::optional<std::string> disconnect() {
    return windowMessage(editHooks({false, {}, Backup::none}));
}

int connectCommand() {
    const auto result = editHooks({true, hookCommand(executable()), Backup::once});
    if (sayFailure(result)) return 1;
    say("✓ Added Mothwatch hooks to " + settingsPath());
    say("\nStart a new Claude Code session to pick up the hooks.");
    return 0;
}

int disconnectCommand() {
    const auto result = editHooks({false, {}, Backup::none});
    if (sayFailure(result)) return 1;
    say(result.outcome == Edit::changed ? "✓ Removed hooks from " + settingsPath()
                                        : "✓ No Mothwatch hooks in " + settingsPath());
    return 0;
}

bool hooksInstalled() {
    auto settings = loadSettings();
    if (!settings) return false;
    const Json* hooks = member(*settings, "hooks");
    if (!hooks || !hooks->is_object()) return false;
    // The quoted path as the command holds it: a bare substring test would also
    // accept an entry for "/opt/mothwatch-old" when running "/opt/mothwatch".
    const std::string needle = "\"" + escapeForDoubleQuotes(executable()) + "\"";
    for (const auto& event : requiredEvents()) {
        const Json* list = member(*hooks, event.c_str());
        if (!list || !list->is_array()) return false;
        bool found = false;
        for (const auto& entry : *list)
            forEachCommand(entry, [&](const std::string& text) {
                found = found || text.find(needle) != std::string::npos;
            });
        if (!found) return false;
    }
    return true;
}

int shell(const std::string& program, const std::vector<std::string>& args) {
    auto status = Process::run(program, args);
    if (!status) mwLog(program + ": " + status.error().message);
    return status ? *status : -1;
}

void removeLegacy() {
    const std::string unit = legacyUnitPath();
    if (!somethingAt(unit)) return;
    stopUnit(kLegacyUnitName);
    removeFile(unit);
    say("✓ Stopped the old Glowtab prototype");
    const std::string data = Files::join(home(), ".claude/hud");
    if (Files::exists(data)) say("  (You can delete " + data + "; Mothwatch doesn't use it.)");
}

void removeOldLoginItems() {
    const std::pair<std::string, const char*> units[] = {{unitPath(), kUnitName},
                                                         {legacyUnitPath(), kLegacyUnitName}};
    for (const auto& [path, name] : units) {
        if (!somethingAt(path)) continue;
        stopUnit(name);
        removeFile(path);
    }
}

int install() {
    if (auto error = Paths::makeDir()) mwLog("cannot make " + Paths::dir() + ": " + error->message);
    removeLegacy();

    const std::string exe = executable();
    const std::string copy = installedCopyPath();
    // Compared by identity, not by name: when HOME is reached through a link the
    // names differ, and deleting "the copy" would delete the running program.
    if (!sameFile(exe, copy)) {
        if (auto error = replaceWithCopy(exe.empty() ? "/proc/self/exe" : exe, copy)) {
            say("✗ Couldn't copy the app to " + copy + ": " + error->message);
            return 0;
        }
    }
    installModule(exe);
    say("✓ Installed " + copy);

    if (auto sound = findDoneSound(exe)) {
        const std::string target = installedSoundPath();
        if (!sameFile(*sound, target)) {
            if (auto error = replaceWithCopy(*sound, target))
                mwLog("done sound not installed: " + error->message);
            else
                say("✓ Installed your done sound");
        }
    }

    const auto result = editHooks({true, hookCommand(copy), Backup::afresh});
    if (result.backedUp) say("✓ Backed up settings to " + installBackupPath());
    if (sayFailure(result)) return stops(result) ? 1 : 0;
    say("✓ Added Mothwatch hooks to " + settingsPath());

    auto error = Files::makeDirectories(unitDir());
    if (!error) error = Files::writeAtomic(unitPath(), unitFile(copy), 0644);
    if (error) mwLog("cannot write " + unitPath() + ": " + error->message);
    stopUnit(kUnitName);
    systemctl({"daemon-reload"});
    systemctl({"enable", "--now", kUnitName});
    say("✓ Mothwatch is running and will start at login");

    say("\nStart a new Claude Code session to pick up the hooks.");
    say("Try it now:  " + copy + " demo");
    return 0;
}

int uninstall() {
    removeLegacy();
    const auto result = editHooks({false, {}, Backup::none});
    if (sayFailure(result) && stops(result)) return 1;
    if (result.outcome == Edit::changed) say("✓ Removed hooks from " + settingsPath());
    stopUnit(kUnitName);
    removeFile(unitPath());
    say("✓ Stopped Mothwatch and removed it from login items");
    say("  (Delete " + Paths::dir() + " to remove the app itself.)");
    return 0;
}

} // namespace mw::Installer
