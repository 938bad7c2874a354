// SPDX-License-Identifier: MIT
// The update of one session (the hook's) against the update of the whole
// status: for every file and every change of that session the same status,
// and for a file as update() writes it the same bytes (the others are copied
// as they stand).
#include "core/Status.h"
#include "core/Store.h"
#include "support/TestUtil.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace mw;

namespace {

constexpr double kClock = 1765000000.0;

std::string session(const std::string& id, double updatedAt, const std::string& extra = "") {
    return "{\"id\":\"" + id + R"(","project":"p","state":"done","done":1,"total":2,)" +
           "\"startedAt\":" + std::to_string(updatedAt - 5) +
           ",\"updatedAt\":" + std::to_string(updatedAt) + extra + "}";
}

} // namespace

TEST(StatusUpdate, OneSessionWritesWhatTheWholeUpdateWrites) {
    mwtest::TempHome home;
    std::filesystem::create_directories(home.mothwatchDir());
    const std::string tasks =
        R"(,"tasks":{"b":{"title":"B","status":"pending"},"a":{"status":"completed","title":"A\u00e9"},"b":{"title":"B2","status":"in_progress"}},"taskOrder":["b","a"])";
    // Files as we write them, and as others might: unordered and repeated keys,
    // white space, escapes, unknown members, nulls, stale sessions.
    const std::string files[] = {
        "",
        "not json",
        R"({"sessions":{}})",
        "{\"sessions\":{\"a\":" + session("a", kClock - 10) +
            ",\"s\":" + session("s", kClock - 20, tasks) + "}}",
        "{\"sessions\":{\"z\":" + session("z", kClock - 1) +
            ",\"s\":" + session("s", kClock - 30000) + ",\"a\":" + session("a", kClock - 21600) +
            ",\"z\":" + session("z", kClock - 2, R"(,"title":null,"x":[1,{"y":2}])") + "}}",
        " { \"sessions\" : { \"m\\u00e9\" : " + session("m\\u00e9", kClock - 3, tasks) +
            " , \"s\" : " + session("s", kClock - 4, R"(,"message":"tab\there \"q\"")") +
            " } , \"other\" : 1 } ",
        "{\"sessions\":{\"s\":" + session("s", kClock - 5, R"(,"endedAt":1.5e9)") +
            "},\"sessions\":{\"t\":" + session("t", kClock - 6) + "}}",
        "{\"sessions\":{\"k\":" +
            session("k", kClock - 7,
                    R"(,"stopped":true,"pidStart":123456,"pid":4242,"pidNs":4026531836)") +
            ",\"s\":" + session("s", kClock - 8, R"(,"pid":null,"stopped":false,"pidNs":1)") + "}}",
        // Places out of order, repeated, emptied, with unknown and escaped members.
        "{\"sessions\":{\"p\":" +
            session(
                "p", kClock - 9,
                R"(,"place":{ "windowId" : "41", "tmux":"/t,1,0","x":[{}],"tmux":"/u\"v,2,0"})") +
            ",\"q\":" + session("q", kClock - 10, R"(,"place":{"display":""},"place":{})") +
            ",\"r\":" + session("r", kClock - 11, R"(,"place":{"display":":1","display":""})") +
            ",\"s\":" + session("s", kClock - 12, R"(,"place":{"swaySock":"/run/s"})") + "}}",
        // Background work, names and transcripts: escaped, repeated, null.
        "{\"sessions\":{\"n\":" +
            session(
                "n", kClock - 13,
                R"(,"name":"Fix \u00e9","background":2,"transcript":"/h/.claude/projects/x.jsonl")") +
            ",\"s\":" +
            session("s", kClock - 14,
                    R"(,"background":null,"name":"a","name":null,"background":1)") +
            "}}",
    };
    Session fresh = newSession("s", "garden", kClock - 1);
    fresh.action = "Thinking \u2026";
    const std::pair<const char*, std::function<void(StatusFile&)>> changes[] = {
        {"nothing", [](StatusFile&) {}},
        {"remove", [](StatusFile& f) { f.sessions.erase("s"); }},
        {"replace", [&](StatusFile& f) { f.sessions["s"] = fresh; }},
        {"touch",
         [](StatusFile& f) {
             if (f.sessions.count("s")) f.sessions["s"].updatedAt = kClock;
         }},
        {"make stale",
         [&](StatusFile& f) {
             f.sessions["s"] = fresh;
             f.sessions["s"].updatedAt = kClock - 21600;
         }},
    };
    for (const auto& file : files) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(file + " / " + name);
            auto write = [&](auto update) {
                std::filesystem::remove(home.statusPath());
                if (!file.empty()) mwtest::writeFile(home.statusPath(), file);
                update();
                return mwtest::readFile(home.statusPath());
            };
            const std::string whole = write([&] { Store::update(change, [] { return kClock; }); });
            const std::string one =
                write([&] { Store::updateSession("s", change, [] { return kClock; }); });
            ASSERT_TRUE(decodeStatus(one)) << one;
            EXPECT_EQ(decodeStatus(one), decodeStatus(whole));
            // A file as update() writes it is copied as update() writes it.
            auto again = [&](auto update) {
                mwtest::writeFile(home.statusPath(), whole);
                update();
                return mwtest::readFile(home.statusPath());
            };
            EXPECT_EQ(again([&] { Store::updateSession("s", change, [] { return kClock; }); }),
                      again([&] { Store::update(change, [] { return kClock; }); }));
        }
    }
}
