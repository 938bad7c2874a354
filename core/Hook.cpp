// SPDX-License-Identifier: MIT
#include "core/Hook.h"

#include "core/JsonInput.h"
#include "core/Store.h"
#include "platform/posix/Files.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utf8proc.h>
#include <vector>

extern char** environ;

namespace mw::Hook {

using json = nlohmann::json;

namespace {

// The member `name` of `obj` when `obj` is an object that has it, else null.
// Any type: the callers check the type they need (stringMember does).
const json* memberOf(const json& obj, const char* name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

const std::string* stringMember(const json& obj, const char* name) {
    const json* v = memberOf(obj, name);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// One decoded code point and its length in bytes; an invalid byte stands for
// itself (length 1, code point -1) so no input is ever lost or over-read.
struct CodePoint {
    utf8proc_int32_t cp;
    std::size_t len;
};

CodePoint decodeAt(std::string_view s, std::size_t i) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(n)};
}

bool isTrimmedSpace(utf8proc_int32_t cp) {
    if (cp < 0) return false;
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    default:
        return false;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        CodePoint c = decodeAt(s, begin);
        if (!isTrimmedSpace(c.cp)) break;
        begin += c.len;
    }
    // Walk forward once, remembering where the last non-space code point ended.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        CodePoint c = decodeAt(s, i);
        i += c.len;
        if (!isTrimmedSpace(c.cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string lowerCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        CodePoint c = decodeAt(s, i);
        if (c.cp < 0) {
            out += s[i];
        } else {
            utf8proc_uint8_t buf[4];
            auto n = utf8proc_encode_char(utf8proc_tolower(c.cp), buf);
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
        i += c.len;
    }
    return out;
}

// Compact JSON of any value without recursion, so a 100 000-level document
// cannot exhaust the stack; scalars use the library's own writer.
std::string compactText(const json& root) {
    struct Frame {
        const json* node;
        json::const_iterator it;
        bool first;
    };
    std::string out;
    std::vector<Frame> stack;
    auto open = [&](const json& v) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            stack.push_back({&v, v.cbegin(), true});
        } else {
            out += v.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.node->cend()) {
            out += f.node->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!f.first) out += ',';
        f.first = false;
        const json* child = &*f.it;
        if (f.node->is_object()) {
            out += json(f.it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
            out += ':';
        }
        ++f.it;
        open(*child); // may invalidate `f`
    }
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::string> hashNumber(std::string_view text) {
    for (std::size_t i = text.find('#'); i != std::string_view::npos; i = text.find('#', i + 1)) {
        std::size_t j = i + 1;
        while (j < text.size() && isDigit(text[j]))
            ++j;
        if (j > i + 1) return std::string(text.substr(i + 1, j - i - 1));
    }
    return std::nullopt;
}

void applyTodoWrite(Session& session, const json& input) {
    static const json noTodos = json::array();
    const json* todos = memberOf(input, "todos");
    if (!todos || !todos->is_array()) todos = &noTodos;
    for (const auto& item : *todos) {
        if (!item.is_object()) {
            todos = &noTodos;
            break;
        }
    }
    std::int64_t done = 0;
    for (const auto& item : *todos) {
        const std::string* status = stringMember(item, "status");
        if (status && *status == "completed") ++done;
    }
    session.total = static_cast<std::int64_t>(todos->size());
    session.done = done;
    for (const auto& item : *todos) {
        const std::string* status = stringMember(item, "status");
        if (!status || *status != "in_progress") continue;
        if (const std::string* t = stringMember(item, "activeForm"))
            session.title = cap(*t, kTitleChars);
        else if (const std::string* c = stringMember(item, "content"))
            session.title = cap(*c, kTitleChars);
        else
            session.title.reset();
        return;
    }
    if (session.done == session.total) session.title.reset();
}

std::optional<std::string> titleFrom(const json& input) {
    if (const std::string* t = stringMember(input, "activeForm")) return cap(*t, kTitleChars);
    if (const std::string* s = stringMember(input, "subject")) return cap(*s, kTitleChars);
    return std::nullopt;
}

// A task list full of other tasks: a new one is left out.
bool isFullWithout(const Session& session, const std::string& id) {
    return session.tasks && session.tasks->size() >= kMaxTasks && !session.tasks->count(id);
}

// Appends `id` to the task order while it has room.
void appendToOrder(Session& session, const std::string& id) {
    if (!session.taskOrder) session.taskOrder.emplace();
    if (session.taskOrder->size() < kMaxTasks) session.taskOrder->push_back(id);
}

void applyTaskCreate(Session& session, const json& input, const json* response) {
    auto found = extractId(response);
    if (!found) return;
    const std::string id = capId(*found);
    if (isFullWithout(session, id)) return;
    std::string title = titleFrom(input).value_or("Task");
    if (!session.tasks) session.tasks.emplace();
    (*session.tasks)[id] = TaskItem{std::move(title), "pending"};
    appendToOrder(session, id);
    mw::recount(session);
}

void applyTaskUpdate(Session& session, const json& input) {
    const json* taskId = memberOf(input, "taskId");
    if (!taskId) return;
    const std::string id = capId(idText(*taskId));
    const std::string* status = stringMember(input, "status");
    const bool deleted = status && *status == "deleted";
    if (!deleted && isFullWithout(session, id)) return;
    std::map<std::string, TaskItem> tasks =
        session.tasks ? std::move(*session.tasks) : std::map<std::string, TaskItem>{};
    if (deleted) {
        tasks.erase(id);
        if (session.taskOrder) std::erase(*session.taskOrder, id);
    } else {
        auto existing = tasks.find(id);
        const TaskItem* old = existing == tasks.end() ? nullptr : &existing->second;
        std::string newStatus = status ? capId(*status) : old ? old->status : "pending";
        std::string newTitle = titleFrom(input).value_or(old ? old->title : "Task");
        tasks[id] = TaskItem{std::move(newTitle), std::move(newStatus)};
        if (!session.taskOrder || std::find(session.taskOrder->begin(), session.taskOrder->end(),
                                            id) == session.taskOrder->end())
            appendToOrder(session, id);
    }
    session.tasks = std::move(tasks);
    mw::recount(session);
}

// The members of tool_input that describe() reads.
constexpr std::array<std::string_view, 4> kPhraseMembers = {"file_path", "notebook_path",
                                                            "description", "command"};

bool isPhraseMember(std::string_view name) {
    return std::find(kPhraseMembers.begin(), kPhraseMembers.end(), name) != kPhraseMembers.end();
}

// What the phrase reads of a phrase member's text: a command's first word
// (after the spaces before it, up to the next space), the whole of any other.
std::string phraseText(std::string_view member, std::string_view text) {
    if (member != "command") return std::string(text);
    const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
    return std::string(text.substr(start, text.find(' ', start) - start));
}

// The change of one event, as the effects below see it.
struct Change {
    const Event& event;
    const std::string& sessionId;
    const std::string& project;
    HUDState prior; // the stored session's state, working for a new one
    double now;
};

void promptSubmitted(Session& session, const Change& c) {
    // The turn the agent starts by itself once background work has ended
    // belongs to the run that started that work, while it has not ended.
    if (c.event.taskNotification && c.prior != HUDState::done && !session.endedAt) {
        session.state = HUDState::working;
        session.message.reset();
        session.action = "Thinking";
        return;
    }
    session = newSession(c.sessionId, c.project, c.now);
    session.action = "Thinking";
}

void toolStarting(Session& session, const Change& c) {
    // A tool after the end of a run (Stop, Esc, a failed turn) starts the next.
    if (c.prior == HUDState::done || session.endedAt) {
        session.startedAt = c.now;
        session.endedAt.reset();
    }
    session.state = HUDState::working;
    session.message.reset();
    // While the main agent waits for background work, what it waits for
    // stays the phrase: a background subagent's tools do not take it over.
    if (c.event.fromSubagent && session.background > 0 && session.action) return;
    session.action = describe(c.event.tool.value_or(""), c.event.toolInput);
}

void toolFinished(Session& session, const Change& c) {
    if (c.prior == HUDState::needs) {
        session.state = HUDState::working;
        session.message.reset();
    }
    applyTaskTool(session, c.event.tool.value_or(""), c.event.toolInput,
                  c.event.toolResponse ? &*c.event.toolResponse : nullptr);
}

void notified(Session& session, const Change& c) {
    const std::string text = c.event.message.value_or("Waiting for you");
    // The idle reminder after a finished turn; or after a turn that left
    // background work running, for which the agent waits, not for the user.
    const bool idleReminder = (c.prior == HUDState::done || session.background > 0) &&
                              lowerCase(text).find("waiting for your input") != std::string::npos;
    if (idleReminder) return;
    // The agent's reminder of a wait that PermissionRequest announced already,
    // in words less exact than ours ("Claude needs your permission").
    if (c.prior == HUDState::needs && c.event.notificationType == "permission_prompt") return;
    session.state = HUDState::needs;
    session.message = shorten(text, kPhraseChars);
}

// What the agent waits for, by the tool that asks.
std::string permissionMessage(std::string_view tool) {
    if (tool == "AskUserQuestion") return "Claude has a question for you";
    if (tool == "ExitPlanMode") return "Claude's plan is ready for review";
    if (tool.empty()) return "Claude needs your permission";
    return shorten("Claude needs your permission to use " + std::string(tool), kPhraseChars);
}

void permissionAsked(Session& session, const Change& c) {
    session.state = HUDState::needs;
    session.message = permissionMessage(c.event.tool.value_or(""));
}

void runEnded(Session& session, const Change& c) {
    session.endedAt = c.now;
    session.action.reset();
    session.message.reset();
    session.background = 0;
}

void stopped(Session& session, const Change& c) {
    if (c.event.backgroundRunning > 0) {
        // The turn ended, the work it started in the background did not: the
        // agent takes it up again by itself once that ends, so the run goes on.
        if (c.prior == HUDState::done || session.endedAt) {
            session.startedAt = c.now;
            session.endedAt.reset();
        }
        session.state = HUDState::working;
        session.message.reset();
        session.background = c.event.backgroundRunning;
        session.action = waitingPhrase(c.event.backgroundRunning, c.event.backgroundFirst);
        return;
    }
    runEnded(session, c);
    session.state = HUDState::done;
    session.stopped = false;
}

// Esc: the run ends quietly, as the user chose. One that has ended already
// (finished, or failed) had nothing left to stop and stays as it ended.
void interrupted(Session& session, const Change& c) {
    if (c.prior == HUDState::done || session.endedAt) return;
    runEnded(session, c);
    session.state = HUDState::done;
    session.stopped = true;
}

// Words for a failed turn whose text the agent did not give, by its `error`.
std::string failureText(std::string_view error) {
    if (error == "rate_limit") return "Rate limited";
    // A 529 (overloaded) arrives as server_error, as does a 500.
    if (error == "overloaded" || error == "server_error") return "API overloaded";
    if (error == "authentication_failed") return "Not signed in";
    return "Stopped by an error";
}

// A turn that an API error ended: the agent waits for the user.
void failed(Session& session, const Change& c) {
    runEnded(session, c);
    session.state = HUDState::needs;
    std::string text = shorten(c.event.lastMessage.value_or(""), kPhraseChars);
    session.message = text.empty() ? failureText(c.event.error.value_or("")) : std::move(text);
}

// Events that change the session they name, matched exactly. SessionEnd
// removes the session instead; any other event changes nothing.
using Effect = void (*)(Session&, const Change&);
constexpr std::pair<std::string_view, Effect> kEffects[] = {
    {"UserPromptSubmit", promptSubmitted},
    {"PreToolUse", toolStarting},
    {"PostToolUse", toolFinished},
    {"Notification", notified},
    {"Stop", stopped},
    {"PermissionRequest", permissionAsked},
    {"StopFailure", failed},
    {"Interrupt", interrupted},
};

// The session names the process of the agent that sent its last event, or
// none. A process already recorded under that pid is taken as known: the
// agent keeps its pid for its whole life, and a new process for the session
// starts with a prompt, which clears the record.
void recordSender(Session& session, const Sender& sender) {
    if (sender.pid && session.pid == sender.pid && session.pidStart && session.pidNs) return;
    std::optional<Liveness::ProcessId> process;
    if (sender.pid && sender.identify) process = sender.identify(*sender.pid);
    session.pid = process ? std::optional(process->pid) : std::nullopt;
    session.pidStart = process ? std::optional(process->start) : std::nullopt;
    session.pidNs = process ? std::optional(process->ns) : std::nullopt;
}

namespace od = JsonInput::od;

// The raw JSON text of a value, which is consumed.
std::optional<std::string_view> rawJson(od::value value) {
    od::json_type type;
    std::string_view text;
    if (value.type().get(type)) return std::nullopt;
    if (type == od::json_type::object) {
        od::object object;
        if (value.get_object().get(object) || object.raw_json().get(text)) return std::nullopt;
    } else if (type == od::json_type::array) {
        od::array array;
        if (value.get_array().get(array) || array.raw_json().get(text)) return std::nullopt;
    } else {
        text = value.raw_json_token();
    }
    return text;
}

// The phrase members of the `which`-th tool_input (counted from 1) of a
// validated document, read from the start again.
std::optional<json> phraseMembersOf(od::document& document, int which) {
    od::object root;
    if (document.rewind(), document.get_object().get(root)) return std::nullopt;
    for (auto member : root) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return std::nullopt;
        if (name != "tool_input" || --which > 0) continue;
        od::object input;
        if (field.value().get_object().get(input)) return std::nullopt;
        json phrase = json::object();
        for (auto inner : input) {
            od::field f;
            std::string_view key;
            if (std::move(inner).get(f) || f.unescaped_key().get(key)) return std::nullopt;
            if (!isPhraseMember(key)) continue;
            const std::string k(key);
            if (auto text = JsonInput::Reader::text(f.value()))
                phrase[k] = phraseText(k, *text);
            else
                phrase.erase(k);
        }
        return phrase;
    }
    return std::nullopt;
}

json phraseMembersOf(const json& input) {
    json phrase = json::object();
    for (std::string_view name : kPhraseMembers)
        if (const std::string* text = stringMember(input, std::string(name).c_str()))
            phrase[std::string(name)] = phraseText(name, *text);
    return phrase;
}

constexpr std::string_view kTaskNotification = "<task-notification>";

// Whether a prompt (any value) is a text that begins with kTaskNotification.
// Only a text with an escape near its start is unescaped: a prompt may be
// a pasted megabyte.
bool isTaskNotification(od::value& value) {
    od::json_type type;
    if (value.type().get(type) || type != od::json_type::string) return false;
    const std::string_view token = value.raw_json_token(); // from the opening quote
    const std::string_view start = token.substr(1, kTaskNotification.size());
    if (start.find('\\') == std::string_view::npos) return start == kTaskNotification;
    std::string_view text;
    return !value.get_string().get(text) && text.starts_with(kTaskNotification);
}

// The running entries of background_tasks; a value that is not a list has
// none, and entries that are not objects or not running do not count.
bool readBackground(od::value& value, Event& event) {
    event.backgroundRunning = 0; // a repeated member counts with its last value
    event.backgroundFirst.clear();
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type != od::json_type::array) return true;
    od::array tasks;
    if (value.get_array().get(tasks)) return false;
    for (auto element : tasks) {
        od::value task;
        if (std::move(element).get(task) || task.type().get(type)) return false;
        if (type != od::json_type::object) continue;
        od::object object;
        if (task.get_object().get(object)) return false;
        bool running = false;
        std::optional<std::string_view> description;
        for (auto member : object) {
            od::field field;
            std::string_view name;
            if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
            od::value& v = field.value();
            if (name != "status" && name != "description") continue;
            std::string_view text;
            const bool isText = !v.type().get(type) && type == od::json_type::string;
            if (isText && v.get_string().get(text)) return false;
            if (name == "status")
                running = isText && text == "running";
            else
                description = isText ? std::optional(text) : std::nullopt;
        }
        if (!running) continue;
        // Copied at once: the view lasts only until the document is read again.
        if (event.backgroundRunning++ == 0) event.backgroundFirst = description.value_or("");
    }
    return true;
}

} // namespace

std::string sessionKey(const Event& event) {
    return event.sessionId ? capId(*event.sessionId) : "default";
}

bool isTaskTool(std::string_view tool) {
    return tool == "TodoWrite" || tool == "TaskCreate" || tool == "TaskUpdate";
}

namespace {

// The bytes of a command's text that hold what the phrase reads of it (see
// phraseText): up to the space after its first word, where no escape comes
// before that space in the first kLongestWord bytes; else all of it.
std::size_t commandNeeds(std::string_view text) {
    constexpr std::size_t kLongestWord = 4096;
    bool inWord = false;
    for (std::size_t i = 0; i < std::min(text.size(), kLongestWord); ++i) {
        if (text[i] == '\\') break;
        if (text[i] != ' ')
            inWord = true;
        else if (inWord)
            return i + 1;
    }
    return JsonInput::kWhole;
}

// What the rules read of a string of an event (readEvent and what it calls),
// all of it unless it is known to be less: of a member's name, whether it is
// one they know (none is longer than kLongestName); of tool_input only the
// phrase's members (a command's first word), unless a task tool's, which is
// read whole again from the event itself; nothing of tool_response and the
// other members of background work; a prompt's beginning; whether agent_id
// is a text.
std::size_t readOf(const JsonInput::StringPlace& at, std::string_view text) {
    constexpr std::size_t kLongestName = 64;
    if (at.name) return kLongestName + 1;
    if (at.depth == 0) return 0;
    const std::string_view member = at.names[0];
    if (member == "tool_input" && at.depth >= 2) {
        if (at.depth > 2 || !isPhraseMember(at.names[1])) return 0;
        return at.names[1] == "command" ? commandNeeds(text) : JsonInput::kWhole;
    }
    if (member == "tool_response") return 0;
    if (member == "background_tasks" && at.depth >= 2)
        return at.depth == 3 && !at.names[1].data() &&
                       (at.names[2] == "status" || at.names[2] == "description")
                   ? JsonInput::kWhole
                   : 0;
    // Each byte of the beginning compared comes from at most six of the text.
    if (member == "prompt" && at.depth == 1) return 6 * kTaskNotification.size();
    if (member == "agent_id" && at.depth == 1) return 0;
    return JsonInput::kWhole;
}

std::optional<Event> readEvent(std::string_view input, std::size_t readable) {
    JsonInput::Reader reader;
    // The whole text is checked first: anything short of one valid JSON object
    // is not an event, wherever the fault hides.
    if (!reader.openObject(input, readable)) return std::nullopt;
    od::document& document = reader.document();
    od::json_type type;

    Event event;
    std::optional<std::string_view> toolInput, toolResponse; // raw JSON, last ones
    std::string_view lastMessage;                            // of a string member only
    bool hasLastMessage = false;
    int inputs = 0;
    bool inputIsObject = false;
    od::object object;
    if (document.get_object().get(object)) return std::nullopt;
    for (auto member : object) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return std::nullopt;
        od::value& value = field.value();
        if (name == "hook_event_name") {
            event.name = JsonInput::Reader::text(value);
        } else if (name == "session_id") {
            event.sessionId = JsonInput::Reader::text(value);
        } else if (name == "cwd") {
            event.cwd = JsonInput::Reader::text(value);
        } else if (name == "tool_name") {
            event.tool = JsonInput::Reader::text(value);
        } else if (name == "message") {
            event.message = JsonInput::Reader::text(value);
        } else if (name == "notification_type") {
            event.notificationType = JsonInput::Reader::text(value);
        } else if (name == "error") {
            event.error = JsonInput::Reader::text(value);
        } else if (name == "last_assistant_message") {
            // Unescaped in the parser's own buffer; copied below only for StopFailure.
            hasLastMessage =
                value.type().get(type) == simdjson::SUCCESS && type == od::json_type::string;
            if (hasLastMessage && value.get_string().get(lastMessage)) return std::nullopt;
        } else if (name == "tool_input") {
            ++inputs;
            inputIsObject =
                value.type().get(type) == simdjson::SUCCESS && type == od::json_type::object;
            if (!(toolInput = rawJson(value))) return std::nullopt;
        } else if (name == "tool_response") {
            if (!(toolResponse = rawJson(value))) return std::nullopt;
        } else if (name == "session_title") {
            event.sessionTitle = JsonInput::Reader::text(value);
        } else if (name == "transcript_path") {
            event.transcript = JsonInput::Reader::text(value);
        } else if (name == "agent_id") {
            event.fromSubagent =
                value.type().get(type) == simdjson::SUCCESS && type == od::json_type::string;
        } else if (name == "prompt") {
            event.taskNotification = isTaskNotification(value);
        } else if (name == "background_tasks") {
            if (!readBackground(value, event)) return std::nullopt;
        }
    }
    // Before anything reads the document again (which reuses that buffer).
    if (hasLastMessage && event.name == "StopFailure") event.lastMessage = std::string(lastMessage);
    if (event.tool && isTaskTool(*event.tool)) {
        // Task lists are small: the library's values serve the rules as they are.
        auto parse = [](std::string_view text) { return json::parse(text, nullptr, false); };
        if (inputIsObject) event.toolInput = parse(*toolInput);
        if (toolResponse) event.toolResponse = parse(*toolResponse);
        if (event.toolInput.is_discarded() ||
            (event.toolResponse && event.toolResponse->is_discarded()))
            return std::nullopt;
    } else if (inputIsObject) {
        auto phrase = phraseMembersOf(document, inputs);
        if (!phrase) return std::nullopt;
        event.toolInput = std::move(*phrase);
    }
    return event;
}

} // namespace

std::optional<Event> parseEvent(std::string_view input, std::size_t readable,
                                const Reading& reading) {
    if (input.size() >= reading.shortenFrom) {
        using Outcome = JsonInput::Shortened::Outcome;
        const auto shortened =
            JsonInput::shortened(input, readable, readOf, {.longFrom = reading.longFrom});
        if (shortened.outcome == Outcome::invalid) return std::nullopt;
        if (shortened.outcome == Outcome::shortened) {
            // As valid as the input, and what the rules read is all there,
            // but for a task tool's input and response.
            auto event = readEvent(shortened.text, 0);
            if (!event || !event->tool || !isTaskTool(*event->tool)) return event;
        }
    }
    return readEvent(input, readable);
}

Event eventFrom(const json& object) {
    auto text = [&](const char* name) -> std::optional<std::string> {
        const std::string* value = stringMember(object, name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    Event event;
    event.name = text("hook_event_name");
    event.sessionId = text("session_id");
    event.cwd = text("cwd");
    event.tool = text("tool_name");
    event.message = text("message");
    event.notificationType = text("notification_type");
    event.error = text("error");
    if (event.name == "StopFailure") event.lastMessage = text("last_assistant_message");
    const bool taskTool = event.tool && isTaskTool(*event.tool);
    if (const json* input = memberOf(object, "tool_input"); input && input->is_object())
        event.toolInput = taskTool ? *input : phraseMembersOf(*input);
    if (const json* response = memberOf(object, "tool_response"); response && taskTool)
        event.toolResponse = *response;
    event.sessionTitle = text("session_title");
    event.transcript = text("transcript_path");
    event.fromSubagent = stringMember(object, "agent_id") != nullptr;
    if (const std::string* prompt = stringMember(object, "prompt"))
        event.taskNotification = prompt->starts_with(kTaskNotification);
    if (const json* tasks = memberOf(object, "background_tasks"); tasks && tasks->is_array())
        for (const json& task : *tasks) {
            const std::string* status = stringMember(task, "status");
            if (!status || *status != "running") continue;
            if (event.backgroundRunning++ > 0) continue;
            if (const std::string* description = stringMember(task, "description"))
                event.backgroundFirst = *description;
        }
    return event;
}

void run() {
    // The agent treats exit status 2 as a veto and our output as model input:
    // whatever happens here must stay here. A file-size limit fails the write
    // (the old file stays) instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        if (auto input = Files::readPadded(STDIN_FILENO, JsonInput::kPadding))
            record(input->view(), input->size() + input->padding());
        else
            mwLog("hook: cannot read the event: " + input.error().message);
    } catch (...) {
    }
}

namespace {

// The texts of an event as a queue record has them, absent ones left out.
constexpr std::pair<const char*, std::optional<std::string> Event::*> kRecordTexts[] = {
    {"name", &Event::name},
    {"sessionId", &Event::sessionId},
    {"cwd", &Event::cwd},
    {"tool", &Event::tool},
    {"message", &Event::message},
    {"notificationType", &Event::notificationType},
    {"error", &Event::error},
    {"lastMessage", &Event::lastMessage},
    {"sessionTitle", &Event::sessionTitle},
    {"transcript", &Event::transcript},
};

// An event's change as it waits in the status queue: the event, the time it
// came, its sender's process as found now (only this process can tell its
// ancestors) and its place.
json queueRecord(const Event& event, double now, const Sender& sender,
                 const std::optional<Place>& place) {
    json record = {{"now", now}, {"toolInput", event.toolInput}};
    for (const auto& [name, member] : kRecordTexts)
        if (const auto& text = event.*member) record[name] = *text;
    if (event.toolResponse) record["toolResponse"] = *event.toolResponse;
    if (event.fromSubagent) record["fromSubagent"] = true;
    if (event.taskNotification) record["taskNotification"] = true;
    if (event.backgroundRunning) {
        record["backgroundRunning"] = event.backgroundRunning;
        record["backgroundFirst"] = event.backgroundFirst;
    }
    if (sender.pid) {
        record["pid"] = *sender.pid;
        if (const auto agent = sender.identify ? sender.identify(*sender.pid) : std::nullopt)
            record["agent"] = {agent->pid, agent->start, agent->ns};
    }
    if (place)
        for (std::size_t i = 0; i < Place::count; ++i)
            if (!place->values[i].empty())
                record["place"][std::string(Place::fields[i].name)] = place->values[i];
    return record;
}

// The change of a queue record, as the hook that wrote it would have made it.
void replayRecord(const json& record, StatusFile& status) {
    Event event;
    for (const auto& [name, member] : kRecordTexts)
        if (const std::string* text = stringMember(record, name)) event.*member = *text;
    if (const json* input = memberOf(record, "toolInput"); input && input->is_object())
        event.toolInput = *input;
    if (const json* response = memberOf(record, "toolResponse")) event.toolResponse = *response;
    auto flag = [&](const char* name) {
        const json* value = memberOf(record, name);
        return value && value->is_boolean() && value->get<bool>();
    };
    event.fromSubagent = flag("fromSubagent");
    event.taskNotification = flag("taskNotification");
    if (const json* running = memberOf(record, "backgroundRunning");
        running && running->is_number_integer())
        event.backgroundRunning = running->get<std::int64_t>();
    if (const std::string* first = stringMember(record, "backgroundFirst"))
        event.backgroundFirst = *first;
    const json* now = memberOf(record, "now");
    const json* pid = memberOf(record, "pid");
    std::optional<Liveness::ProcessId> agent;
    if (const json* a = memberOf(record, "agent");
        a && a->is_array() && a->size() == 3 && (*a)[0].is_number_integer() &&
        (*a)[1].is_number_integer() && (*a)[2].is_number_integer())
        agent = Liveness::ProcessId{(*a)[0].get<std::int64_t>(), (*a)[1].get<std::int64_t>(),
                                    (*a)[2].get<std::int64_t>()};
    Sender sender;
    if (pid && pid->is_number_integer()) sender.pid = pid->get<std::int64_t>();
    sender.identify = [agent](std::int64_t) { return agent; };
    std::optional<Place> place;
    if (const json* values = memberOf(record, "place"); values && values->is_object())
        for (const auto& [name, value] : values->items())
            if (const auto key = Place::keyOf(name); key && value.is_string())
                (place ? *place : place.emplace())[*key] = value.get<std::string>();
    applyEvent(status, event, now && now->is_number() ? now->get<double>() : nowSeconds(), sender,
               place);
}

} // namespace

void record(std::string_view input, std::size_t readable) {
    auto event = parseEvent(input, readable);
    if (!event) return;
    // Taken before the lock, so waiting for it does not shift the recorded times.
    const double now = nowSeconds();
    const Sender sender = thisEventsSender();
    const std::optional<Place> place = thisEventsPlace();
    // An event changes no session but the one it names; while another hook
    // holds the lock it waits in the queue instead, for that hook to make.
    const Store::Queued queued{[&] { return queueRecord(*event, now, sender, place); },
                               replayRecord};
    Store::updateSession(
        sessionKey(*event),
        [&](StatusFile& status) { applyEvent(status, *event, now, sender, place); }, nowSeconds,
        &queued);
}

Sender thisEventsSender() {
    // The agent names its own process in every hook's environment.
    const char* pid = std::getenv("CLAUDE_PID");
    // It starts the hook through a shell, so the process it names must be an
    // ancestor of ours: any other is not our agent.
    return {pid ? Liveness::parsePid(pid) : std::nullopt, Liveness::identifyAncestor};
}

namespace {
// A value too long to be real, or not UTF-8, is left out: cut or mended, it
// would name another place.
bool keptInPlace(std::string_view value) {
    if (value.size() > Place::kMaxBytes) return false;
    for (std::size_t i = 0; i < value.size();) {
        const CodePoint c = decodeAt(value, i);
        if (c.cp < 0) return false;
        i += c.len;
    }
    return true;
}
} // namespace

std::optional<Place> placeFrom(const std::function<const char*(const char*)>& lookup) {
    Place place;
    for (std::size_t i = 0; i < Place::count; ++i) {
        const char* value = lookup(Place::fields[i].variable.data());
        if (value && keptInPlace(value)) place.values[i] = value;
    }
    if (place.empty()) return std::nullopt;
    return place;
}

namespace {
constexpr std::uint32_t initialBit(char c) {
    return c >= 'A' && c <= 'Z' ? 1u << (c - 'A') : 0;
}
// The first letters of the variables a place reads: most of an environment
// is passed over on its first letter.
constexpr std::uint32_t kPlaceInitials = [] {
    std::uint32_t bits = 0;
    for (const auto& field : Place::fields)
        bits |= initialBit(field.variable[0]);
    return bits;
}();
} // namespace

std::optional<Place> thisEventsPlace() {
    // One pass over the environment rather than a search of it per name: the
    // names are few and mostly absent.
    Place place;
    for (char** entry = environ; *entry; ++entry) {
        const char* text = *entry;
        if (!(kPlaceInitials & initialBit(text[0]))) continue;
        const char* equals = std::strchr(text, '=');
        if (!equals) continue;
        const std::string_view name(text, static_cast<std::size_t>(equals - text));
        for (std::size_t i = 0; i < Place::count; ++i) {
            if (name != Place::fields[i].variable) continue;
            const std::string_view value(equals + 1);
            // As getenv would give it: the first of a repeated name.
            if (place.values[i].empty() && keptInPlace(value)) place.values[i] = value;
            break;
        }
    }
    if (place.empty()) return std::nullopt;
    return place;
}

void applyEvent(StatusFile& status, const json& event, double now, const Sender& sender,
                const std::optional<Place>& place) {
    applyEvent(status, eventFrom(event), now, sender, place);
}

void applyEvent(StatusFile& status, const Event& event, double now, const Sender& sender,
                const std::optional<Place>& place) {
    const std::string name = event.name.value_or("");
    const std::string sessionId = sessionKey(event);
    if (name == "SessionEnd") {
        status.sessions.erase(sessionId);
        return;
    }
    auto effect = std::find_if(std::begin(kEffects), std::end(kEffects),
                               [&](const auto& e) { return e.first == name; });
    if (effect == std::end(kEffects)) return;

    const std::string project = event.cwd && !event.cwd->empty()
                                    ? cap(Files::lastComponent(*event.cwd), kProjectChars)
                                    : "Claude";
    auto stored = status.sessions.find(sessionId);
    Session session = stored != status.sessions.end() ? std::move(stored->second)
                                                      : newSession(sessionId, project, now);
    const HUDState prior = session.state;
    session.project = project;
    // The session's name and transcript outlast a fresh record.
    std::optional<std::string> sessionName = std::move(session.name);
    std::optional<std::string> transcript = std::move(session.transcript);
    effect->second(session, Change{event, sessionId, project, prior, now});
    if (event.sessionTitle) {
        // The user's name for the session; an empty one takes it away.
        sessionName = shorten(*event.sessionTitle, kTitleChars);
        if (sessionName->empty()) sessionName.reset();
    }
    session.name = std::move(sessionName);
    if (event.transcript && event.transcript->size() <= kPathBytes)
        session.transcript = event.transcript;
    else
        session.transcript = std::move(transcript);
    if (session.state != HUDState::done) session.stopped = false;
    recordSender(session, sender);
    if (session.place != place) session.place = place;
    session.updatedAt = now;
    status.sessions.insert_or_assign(sessionId, std::move(session));
}

namespace {

// describe() before the cap: only a description is shortened already.
std::string phrase(std::string_view tool, const json& input) {
    auto fileName = [&](const char* member) -> std::optional<std::string> {
        const std::string* p = stringMember(input, member);
        if (!p || p->empty()) return std::nullopt;
        return Files::lastComponent(*p);
    };
    auto named = [](const char* verb, std::optional<std::string> name, const char* fallback) {
        return name ? std::string(verb) + *name : std::string(fallback);
    };
    if (tool == "Edit" || tool == "MultiEdit" || tool == "Write")
        return named("Editing ", fileName("file_path"), "Editing files");
    if (tool == "NotebookEdit")
        return named("Editing ", fileName("notebook_path"), "Editing a notebook");
    if (tool == "Read") return named("Reading ", fileName("file_path"), "Reading files");
    if (tool == "Bash") {
        const std::string* description = stringMember(input, "description");
        if (description && !description->empty()) return shorten(*description, kPhraseChars);
        const std::string* command = stringMember(input, "command");
        std::string_view cmd = command ? std::string_view(*command) : std::string_view();
        std::size_t start = cmd.find_first_not_of(' ');
        if (start == std::string_view::npos) return "Running a command";
        std::size_t end = cmd.find(' ', start);
        return "Running " +
               std::string(cmd.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - start));
    }
    if (tool == "Grep" || tool == "Glob" || tool == "LS") return "Searching the code";
    if (tool == "WebSearch" || tool == "WebFetch") return "Searching the web";
    if (tool == "Task" || tool == "Agent") return "Running a subagent";
    if (tool == "TodoWrite" || tool == "TaskCreate" || tool == "TaskUpdate") return "Planning";
    if (tool.starts_with("mcp__")) {
        std::string_view rest = tool.substr(5);
        return "Using " + std::string(rest.substr(0, rest.find("__")));
    }
    if (!tool.empty()) return "Using " + std::string(tool);
    return "Working";
}

} // namespace

std::string describe(std::string_view tool, const json& input) {
    return cap(phrase(tool, input), kPhraseChars);
}

std::string waitingPhrase(std::int64_t running, std::string_view first) {
    if (running > 1)
        return shorten("Waiting for " + std::to_string(running) + " background tasks",
                       kPhraseChars);
    const std::string_view what = trimSpace(first);
    if (what.empty()) return "Waiting for a background task";
    // Cut before it is copied: a description may be of any size.
    return shorten("Waiting for " + cap(what, kPhraseChars), kPhraseChars);
}

std::string shorten(std::string_view text, std::size_t max) {
    return cap(trimSpace(text), max);
}

std::string cap(std::string_view text, std::size_t max) {
    // No more bytes than the limit: no more characters either.
    if (text.size() <= max) return std::string(text);
    if (max == 0) return std::string();
    // A character may hold any number of code points (combining marks without
    // end): a budget of bytes bounds the result as well.
    constexpr std::string_view ellipsis = "\u2026";
    const std::size_t budget = max * kBytesPerChar;
    // Walk grapheme clusters; `keep` is where the last whole cluster that
    // leaves room for the ellipsis ends (at most max-1 of them).
    std::size_t clusters = 0;
    std::size_t keep = 0;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (std::size_t i = 0; i < text.size();) {
        CodePoint c = decodeAt(text, i);
        const bool startsCluster =
            previous < 0 || c.cp < 0 || utf8proc_grapheme_break_stateful(previous, c.cp, &state);
        if (startsCluster) {
            if (clusters < max && i + ellipsis.size() <= budget) keep = i;
            if (++clusters > max || i > budget) break;
        }
        previous = c.cp;
        if (c.cp < 0) state = 0;
        i += c.len;
    }
    if (clusters <= max && text.size() <= budget) return std::string(text);
    return std::string(text.substr(0, keep)) + std::string(ellipsis);
}

std::string capId(std::string_view id) {
    if (id.size() <= kIdBytes) return std::string(id);
    std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a, 64 bits
    for (unsigned char byte : id) {
        hash ^= byte;
        hash *= 0x100000001b3u;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    constexpr std::string_view mark = "\u2026";
    std::size_t keep = kIdBytes - mark.size() - 16;
    // Never within a UTF-8 sequence: the id stays valid text.
    while (keep > 0 && (static_cast<unsigned char>(id[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(id.substr(0, keep)) + std::string(mark) + digits;
}

std::string idText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) {
        const double value = v.get<double>();
        if (value == 0) return "0"; // and -0.0
        // The shortest digits that read back as the value, without an exponent.
        char digits[400];
        if (std::isfinite(value))
            return std::string(
                digits,
                std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr);
    }
    return compactText(v);
}

void applyTaskTool(Session& session, std::string_view tool, const json& input,
                   const json* response) {
    if (tool == "TodoWrite")
        applyTodoWrite(session, input);
    else if (tool == "TaskCreate")
        applyTaskCreate(session, input, response);
    else if (tool == "TaskUpdate")
        applyTaskUpdate(session, input);
}

std::optional<std::string> extractId(const json* response) {
    if (!response) return std::nullopt;
    if (response->is_object()) {
        for (const char* name : {"id", "taskId", "task_id"})
            if (const json* v = memberOf(*response, name)) return idText(*v);
        if (const json* task = memberOf(*response, "task"); task && task->is_object())
            if (const json* v = memberOf(*task, "id")) return idText(*v);
    }
    if (response->is_string()) return hashNumber(response->get_ref<const std::string&>());
    if (response->is_object() || response->is_array()) return hashNumber(compactText(*response));
    return std::nullopt;
}

} // namespace mw::Hook
