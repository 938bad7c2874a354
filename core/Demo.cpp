// SPDX-License-Identifier: MIT
#include "core/Demo.h"

#include "core/Status.h"
#include "core/Store.h"

#include <unistd.h>

namespace mw {
namespace {

void waitSeconds(unsigned seconds) {
    // sleep() may return early on a signal; finish the wait.
    for (unsigned left = seconds; left > 0;)
        left = ::sleep(left);
}

// run() indexes this with k from 0 to 3 and sets total to 4, so the array length, the loop bound
// and the total must change together.
const char* const kSingleTasks[] = {"Reading the exercise catalog", "Working out real swaps",
                                    "Drawing six Quill designs", "Rendering the sheet"};
// Picked by i % 4, so tick 1 shows "Fixing a failing test" and tick 4 comes back to the first
// entry.
const char* const kMultiTasks[] = {"Running the tests", "Fixing a failing test",
                                   "Updating the docs", "Building the settings screen"};
const std::string kDemoId = "demo";

// One locked update of the "demo" session; every timestamp of the step is the
// same clock reading.
template <typename Change> void setDemo(Change change) {
    // Read before the update starts, so a wait for the store's lock does not shift the recorded
    // time.
    const double now = nowSeconds();
    Store::update([&](StatusFile& status) {
        auto it = status.sessions.find(kDemoId);
        // The stored session is moved out, changed, then put back under the same key below. If it
        // has been removed between two steps, the next step starts again from a fresh one.
        Session s =
            it != status.sessions.end() ? std::move(it->second) : newSession(kDemoId, "Demo", now);
        change(s, now);
        s.updatedAt = now;
        status.sessions.insert_or_assign(kDemoId, std::move(s));
    });
}

// Plays tick i of the script that add() starts, both agents in one locked update. A session that
// is gone is skipped, not recreated, so one removed early stays away.
void multiTick(int i) {
    const double now = nowSeconds();
    Store::update([&](StatusFile& status) {
        // Once tick 12 has set the state to done, later ticks pass this session by, and its
        // endedAt and updatedAt keep their values.
        if (auto it = status.sessions.find("demo-larkspur");
            it != status.sessions.end() && it->second.state == HUDState::working) {
            Session& s = it->second;
            // Tick 9 sets a title here and clears it again below; from then on the background
            // count keeps this line from bringing one back.
            if (!s.background) s.title = kMultiTasks[i % 4];
            if (i == 6) s.done = 4;
            if (i == 9) {
                // The turn ends with the suite still running in the background:
                // the run goes on, quietly, until the agent reports back.
                say("larkspur waits for its background tests");
                s.done = 5;
                s.title.reset();
                s.action = "Waiting for Run the full test suite";
                s.background = 1;
            }
            if (i == 12) {
                say("larkspur finished (chime + glow)");
                s.state = HUDState::done;
                s.title.reset();
                s.action.reset();
                s.background = 0;
                s.endedAt = now;
            }
            s.updatedAt = now;
        }
        // No test of the state here: updatedAt moves on at each tick, even while the session waits
        // for the user.
        if (auto it = status.sessions.find("demo-site"); it != status.sessions.end()) {
            Session& s = it->second;
            if (i == 8) {
                say("mothwatch-site is working again");
                s.state = HUDState::working;
                s.title = "Deploying the preview";
                s.message.reset();
            }
            if (i == 14 && s.state == HUDState::working) {
                // A turn that an API error ends, as the agent words it.
                say("mothwatch-site stopped on an API error (Ping)");
                s.state = HUDState::needs;
                s.message = "API Error: Repeated 529 Overloaded errors.";
                // An end time together with needs marks a turn that is over, as the hook records a
                // failed one; a question in mid-run leaves endedAt unset.
                s.endedAt = now;
            }
            s.updatedAt = now;
        }
    });
}

} // namespace

namespace Demo {

void run() {
    // setDemo() reuses a stored session, so one left by an earlier run would carry its endedAt and
    // counts into this one.
    Store::update([](StatusFile& status) { status.sessions.erase(kDemoId); });
    say("Working\u2026");
    setDemo([](Session& s, double) { s.action = "Thinking"; });
    waitSeconds(2);
    for (int k = 0; k < 4; ++k) {
        setDemo([k](Session& s, double) {
            s.title = kSingleTasks[k];
            // Counts the tasks before the current one: the fourth title shows 3 of 4, and only the
            // final step sets 4.
            s.done = k;
            s.total = 4;
        });
        waitSeconds(2);
    }
    say("Needs you\u2026 (Ping)");
    setDemo([](Session& s, double) {
        s.state = HUDState::needs;
        s.message = "Claude has a question for you";
    });
    waitSeconds(3);
    setDemo([](Session& s, double) {
        s.state = HUDState::working;
        s.message.reset();
    });
    waitSeconds(2);
    say("Done (Glass chime). Click the pill to dismiss.");
    // The finished session stays in the store when run() returns; MultiDemo::clear() also removes
    // it.
    setDemo([](Session& s, double now) {
        s.state = HUDState::done;
        s.done = 4;
        s.title.reset();
        s.endedAt = now;
    });
}

} // namespace Demo

namespace MultiDemo {

// These must match the ids written in add() and looked up in multiTick(), since clear() erases by
// this list.
const std::vector<std::string>& ids() {
    static const std::vector<std::string> v{"demo-larkspur", "demo-site", "demo-docs"};
    return v;
}

void add() {
    const double now = nowSeconds();
    Store::update([&](StatusFile& status) {
        // Two agents in one project, each named by its user: the chips and
        // tooltips tell them apart, and the line names the one it shows.
        Session larkspur = newSession("demo-larkspur", "larkspur", now - 256);
        larkspur.name = "Fix the flaky tests";
        larkspur.title = "Running the tests";
        larkspur.done = 3;
        larkspur.total = 5;
        Session site = newSession("demo-site", "mothwatch-site", now - 120);
        site.state = HUDState::needs;
        site.message = "Claude's plan is ready for review";
        site.done = 1;
        site.total = 4;
        Session docs = newSession("demo-docs", "larkspur", now - 400);
        docs.name = "Release notes";
        // Stopped by its user (Esc): finished, but no chime.
        docs.state = HUDState::done;
        docs.stopped = true;
        docs.done = 4;
        docs.total = 4;
        docs.endedAt = now;
        for (Session* s : {&larkspur, &site, &docs}) {
            s->updatedAt = now;
            // Copied first, so that the key does not refer into the session which the same call
            // moves from.
            const std::string id = s->id;
            status.sessions.insert_or_assign(id, std::move(*s));
        }
    });
    say("Added 3 demo agents. They run for 45 seconds, then remove themselves: click the bars "
        "under the pill to try the chips.");
    // Blocks the caller: 20 ticks of 2 seconds and the 5 seconds below make the 45 announced.
    for (int i = 1; i <= 20; ++i) {
        waitSeconds(2);
        multiTick(i);
    }
    waitSeconds(5);
    clear();
    say("Removed the demo agents.");
}

void clear() {
    Store::update([](StatusFile& status) {
        for (const auto& id : ids())
            status.sessions.erase(id);
        // Erasing an absent key does nothing, so this works whichever demos have run.
        status.sessions.erase(kDemoId);
    });
}

} // namespace MultiDemo
} // namespace mw
