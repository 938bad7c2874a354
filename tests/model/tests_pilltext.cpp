// SPDX-License-Identifier: MIT
// The pill's texts and colors for each state, the texts of agents made safe
// to draw, and the animation curve.
#include "model/PillModel.h"
#include "model/PillText.h"
#include "model/Untrusted.h"

#include <gtest/gtest.h>

using namespace mw;

namespace {

// Checks what the pill shows for a session, how text from agents is cleaned, and the animation
// curve, by comparing pure functions with tables of expected values. A Spec goes through make to
// become a Session, content turns that into prefix, label, color and meta, and labelRuns splits
// the result into the colored pieces to draw. The clock is passed in as a fixed number, so elapsed
// times come out the same on every run. The tests share no changing state and can run in any
// order.
constexpr double kNow = 1765000000.0;

// Rows in the tables fill this by position, so a field inserted or moved shifts the values after
// it. For example {W::done, "T", {}, {}, 2, 2, 900, 0, 200} is title T, no action or message, 2 of
// 2 done, started 900 s ago, updated just now and ended 200 s after its start.
struct Spec {
    HUDState state = HUDState::working;
    std::optional<std::string> title, action, message;
    std::int64_t done = 0, total = 0;
    // A negative value puts the start after now, which the row started in the future uses: its
    // clock has to stay at 0:00.
    double startedAgo = 0;                 // startedAt = now - this
    double updatedAgo = 0;                 // updatedAt = now - this
    // Counted from the start, not from now: with startedAgo 900 and 200 here, the run ended 700 s
    // before kNow.
    std::optional<double> endedAfterStart; // endedAt = startedAt + this
    std::string project = "garden";
    bool stopped = false;
};

// The id is the same for each session made here, so a test that needs several must overwrite it.
// Name, origin and background keep the defaults of Session.
Session make(const Spec& spec) {
    Session s;
    s.id = "s";
    s.project = spec.project;
    s.state = spec.state;
    s.title = spec.title;
    s.action = spec.action;
    s.message = spec.message;
    s.done = spec.done;
    s.total = spec.total;
    s.startedAt = kNow - spec.startedAgo;
    s.updatedAt = kNow - spec.updatedAgo;
    // Needs startedAt to be set already. Without a value endedAt stays unset, and content then
    // measures a finished run up to updatedAt.
    if (spec.endedAfterStart) s.endedAt = s.startedAt + *spec.endedAfterStart;
    s.stopped = spec.stopped;
    return s;
}

} // namespace

TEST(PillContent, TextsAndColorsPerState) {
    using W = HUDState;
    struct Case {
        const char* why;
        Spec spec;
        std::string label;
        Rgb color;
        // No value means that content must give no meta at all, which is not the same as an empty
        // text.
        std::optional<std::string> meta;
    };
    // A title or message counts as present even when it is empty, so "" hides the fallback.
    // Progress shows once total is above zero: 0/3 appears, 0 of 0 does not. Hours join only from
    // 3600 s on, so 3599 gives 59:59 and 3600 gives 1:00:00. Finished runs ignore the clock:
    // started 100 s ago and updated 39 s ago is 61 s, hence 1:01.
    const Case cases[] = {
        {"title wins over action, progress and elapsed",
         {W::working, "Fix the bug", "Reading main.cpp", {}, 2, 5, 65},
         "Fix the bug",
         white,
         "2/5 \u00B7 1:05"},
        {"action when no title",
         {W::working, {}, "Reading main.cpp", {}, 0, 0, 5},
         "Reading main.cpp",
         white,
         "0:05"},
        {"nothing known", {W::working, {}, {}, {}, 0, 0, 3599}, "Working", white, "59:59"},
        {"empty title is used as it is",
         {W::working, "", "Reading", {}, 0, 0, 0},
         "",
         white,
         "0:00"},
        {"progress not started yet",
         {W::working, {}, {}, {}, 0, 3, 3600},
         "Working",
         white,
         "0/3 \u00B7 1:00:00"},
        {"started in the future", {W::working, {}, {}, {}, 0, 0, -30}, "Working", white, "0:00"},
        {"needs with message",
         {W::needs, {}, {}, "Allow Bash?", 1, 2, 10},
         "Allow Bash?",
         hudAmberText,
         std::nullopt},
        {"needs without message",
         {W::needs, "T", "A", {}, 0, 0, 10},
         "Waiting for you",
         hudAmberText,
         std::nullopt},
        {"needs with empty message",
         {W::needs, {}, {}, "", 0, 0, 10},
         "",
         hudAmberText,
         std::nullopt},
        {"done measured to endedAt",
         {W::done, "T", {}, {}, 2, 2, 900, 0, 200},
         "Done in 3:20 \u00B7 click to go to tmux 2:1",
         hudGreenText,
         std::nullopt},
        {"done without endedAt measured to updatedAt",
         {W::done, {}, {}, {}, 0, 0, 100, 39},
         "Done in 1:01 \u00B7 click to go to tmux 2:1",
         hudGreenText,
         std::nullopt},
        {"stopped, measured to endedAt",
         {W::done, "T", "A", {}, 1, 3, 900, 0, 42, "garden", true},
         "Stopped after 0:42 \u00B7 click to go to tmux 2:1",
         hudMeta,
         std::nullopt},
        {"stopped without endedAt measured to updatedAt",
         {W::done, {}, {}, {}, 0, 0, 3700, 0, {}, "garden", true},
         "Stopped after 1:01:40 \u00B7 click to go to tmux 2:1",
         hudMeta,
         std::nullopt},
        {"stopped means nothing while working",
         {W::working, {}, {}, {}, 0, 0, 5, 0, {}, "garden", true},
         "Working",
         white,
         "0:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // No other sessions are passed, so the prefix stays the project. The click phrase goes to
        // each row, which also proves that working and needs labels leave it out.
        PillContent got = content(make(c.spec), kNow, {}, "click to go to tmux 2:1");
        EXPECT_EQ(got.prefix, "garden");
        EXPECT_EQ(got.label, c.label);
        EXPECT_EQ(got.labelColor, c.color);
        EXPECT_EQ(got.meta, c.meta);
    }
}

// The line starts with the session's project; with its name instead when
// another shown session has the same project and it has a name, so that two
// agents in one project can be told apart (a remote's keeps its machine).
// Chips call a session by its name, tooltips by name and project.
TEST(PillContent, NamesTellSessionsOfOneProjectApart) {
    // State and action are the same for each session, so the label must stay "Running tests" while
    // only the prefix varies.
    auto session = [](std::string id, std::string project, std::optional<std::string> name,
                      std::string origin = "") {
        Session s = make({HUDState::working, {}, "Running tests"});
        s.id = std::move(id);
        s.project = std::move(project);
        s.name = std::move(name);
        s.origin = std::move(origin);
        return s;
    };
    const Session named = session("a", "garden", "Fix login flow");
    struct Case {
        const char* why;
        Session main;
        std::vector<Session> others;
        std::string prefix;
    };
    // Another session counts when its project is equal and its id or origin differs; whether that
    // other one has a name does not matter. The list may therefore contain the main session itself
    // without changing its prefix. In the last row the project is "garden · devbox", and the part
    // after the separator is carried over to the name.
    const Case cases[] = {
        {"alone", named, {}, "garden"},
        {"beside another project", named, {session("b", "larkspur", "Other")}, "garden"},
        {"beside another of its project",
         named,
         {session("b", "garden", std::nullopt)},
         "Fix login flow"},
        {"without a name",
         session("a", "garden", std::nullopt),
         {session("b", "garden", "Other")},
         "garden"},
        {"the same id on another machine is another session",
         named,
         {session("a", "garden", "Fix login flow", "devbox")},
         "Fix login flow"},
        {"itself is no other", named, {named}, "garden"},
        {"a remote's keeps its machine",
         session("devbox a", "garden \u00B7 devbox", "Fix login flow", "ann@devbox"),
         {session("devbox b", "garden \u00B7 devbox", std::nullopt, "ann@devbox")},
         "Fix login flow \u00B7 devbox"},
    };
    for (const auto& c : cases) {
        const PillContent shown = content(c.main, kNow, c.others);
        EXPECT_EQ(shown.prefix, c.prefix) << c.why;
        EXPECT_EQ(shown.label, "Running tests") << c.why;
        // The separator stands outside the isolate, so the direction of the prefix's letters
        // cannot move it.
        EXPECT_EQ(labelRuns(shown)[0].text, Untrusted::isolate(c.prefix) + kSeparator) << c.why;
    }
    // Unlike the prefix, shortName looks at no other sessions: it takes the name if there is one,
    // else the project. fullName isolates name and project separately and drops the separator
    // along with a missing name.
    EXPECT_EQ(shortName(named), "Fix login flow");
    EXPECT_EQ(shortName(session("a", "garden", std::nullopt)), "garden");
    EXPECT_EQ(fullName(named), "\u2068Fix login flow\u2069 \u00B7 \u2068garden\u2069");
    EXPECT_EQ(fullName(session("a", "garden", std::nullopt)), "\u2068garden\u2069");
}

// What a session waits for while its background work runs shows as its
// phrase, white, with the run's clock going on.
TEST(PillContent, AWaitForBackgroundWorkIsWork) {
    // The phrase arrives as the action, and 75 s since the start reads 1:15.
    Session s =
        make({HUDState::working, {}, "Waiting for Run slow job in background", {}, 0, 0, 75});
    s.background = 1;
    const PillContent shown = content(s, kNow);
    EXPECT_EQ(shown.label, "Waiting for Run slow job in background");
    EXPECT_EQ(shown.labelColor, white);
    EXPECT_EQ(shown.meta, "1:15");
    EXPECT_EQ(markOf(s), Mark::working);
}

// Until it is known where a click goes, the done label names no click.
TEST(PillContent, DoneLabelWithoutAClickPhrase) {
    // With the last argument left out, the separator before the phrase has to go too, so nothing
    // trails the time.
    EXPECT_EQ(content(make({HUDState::done, {}, {}, {}, 0, 0, 900, 0, 200}), kNow).label,
              "Done in 3:20");
    EXPECT_EQ(
        content(make({HUDState::done, {}, {}, {}, 0, 0, 900, 0, 42, "garden", true}), kNow).label,
        "Stopped after 0:42");
}

TEST(PillContent, DoneRunTimeDoesNotMoveWithTheClock) {
    Session s = make({HUDState::done, {}, {}, {}, 0, 0, 300, 0, 200});
    // Compares the whole content, so neither label nor meta may depend on now once endedAt is set.
    EXPECT_EQ(content(s, kNow), content(s, kNow + 1000));
}

TEST(PillContent, LabelRunsColorPrefixAndSeparatorAsMeta) {
    Spec spec;
    spec.project = "";
    spec.state = HUDState::needs;
    PillContent c = content(make(spec), kNow);
    auto runs = labelRuns(c);
    // Stops the test here if the count is wrong, since the lines below index both runs.
    ASSERT_EQ(runs.size(), 2u);
    // An empty project leaves the line starting with the separator.
    EXPECT_EQ(runs[0], (TextRun{" \u00B7 ", hudMeta}));
    EXPECT_EQ(runs[1], (TextRun{"\u2068Waiting for you\u2069", hudAmberText}));
    // The identity is the bare label, without the isolate characters that the drawn run has.
    EXPECT_EQ(labelIdentity(c), "Waiting for you");
    // Each text between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE.
    spec.project = "\u05D2\u05DF";
    // The project and message now hold right-to-left letters. Each text is closed off by its own
    // pair, so the separator keeps its place between them.
    spec.message = "Allow \u05E7?";
    runs = labelRuns(content(make(spec), kNow));
    EXPECT_EQ(runs[0].text, "\u2068\u05D2\u05DF\u2069 \u00B7 ");
    EXPECT_EQ(runs[1].text, "\u2068Allow \u05E7?\u2069");
}

TEST(UntrustedText, ControlsGoLongTextsAreCutAtACharacter) {
    struct Case {
        const char* name;
        // A std::string, because one row holds a NUL: its literal has nine characters and the
        // length 10 takes in the terminator, which must be removed like the other controls. The
        // "c" is added separately, as it would otherwise be read as a further hex digit of \x7f.
        std::string in;
        // Counted in characters, not bytes, and including the ellipsis: "abcdefg" with 6 keeps
        // five letters and adds the ellipsis.
        std::size_t max;
        std::string out;
    };
    // PDF closes the embeddings and overrides (LRE, RLE, LRO, RLO), PDI closes the isolates (LRI,
    // RLI, FSI).
    const std::string lre = "\u202A", rle = "\u202B", pdf = "\u202C", lro = "\u202D",
                      rlo = "\u202E", lri = "\u2066", rli = "\u2067", fsi = "\u2068",
                      pdi = "\u2069";
    // Directional characters count towards the cap even if they are dropped later. An RLO before
    // "abcdef" with a cap of 4 leaves RLO, a, b and the ellipsis; the closer is lost in the cut,
    // so the RLO goes as well and "ab…" remains. A PDI also ends whatever was opened inside its
    // isolate, so an RLE in there may stay without a PDF.
    const std::vector<Case> cases = {
        {"plain", "garden", 16, "garden"},
        {"line breaks and tabs become spaces", "a\nb\r\tc", 16, "a b  c"},
        {"other controls go", std::string("a\x07\x1b[31mb\x7f", 10) + "c", 16, "a[31mbc"},
        {"C1 controls and line separators go", "a\u0085b\u009bc\u2028d", 16, "abcd"},
        {"invalid UTF-8 is replaced", "a\xff\xc3", 16, "a\uFFFD\uFFFD"},
        {"exactly the cap", "abcdef", 6, "abcdef"},
        {"one over the cap", "abcdefg", 6, "abcde\u2026"},
        {"cut between characters", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {"emoji count as one", "\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
        // Directional controls: kept where they close again, else gone.
        {"an override left open goes", rlo + "garden", 16, "garden"},
        {"every opener left open goes", lre + rle + lro + lri + rli + fsi + "x", 16, "x"},
        {"closers that close nothing go", "a" + pdf + "b" + pdi + "c", 16, "abc"},
        {"a closed override stays", "a" + rlo + "bc" + pdf + "d", 16, "a" + rlo + "bc" + pdf + "d"},
        {"a closed isolate stays", rli + "ab" + pdi, 16, rli + "ab" + pdi},
        {"PDF cannot close past an isolate", rlo + "a" + lri + "b" + pdf + pdi + pdf, 16,
         rlo + "a" + lri + "b" + pdi + pdf},
        {"PDI closes the embeddings inside its isolate", fsi + rle + "a" + pdi + pdi, 16,
         fsi + rle + "a" + pdi},
        {"an opener whose closer was cut off goes", rlo + "abcdef" + pdf, 4, "ab\u2026"},
        {"the cap's ellipsis may take an opener's place", "ab" + rlo + "cd" + pdf, 3, "ab\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Untrusted::cleanText(c.in, c.max), c.out) << c.name;
}

TEST(UntrustedText, IsolateWrapsAllButTheEmptyText) {
    EXPECT_EQ(Untrusted::isolate("garden"), "\u2068garden\u2069");
    // An empty text gets no pair around it, which is why a line with an empty project starts
    // directly with the separator.
    EXPECT_EQ(Untrusted::isolate(""), "");
}

TEST(PillContent, ProgressAndStateColors) {
    Session s = make({});
    // A total of zero yields no value instead of a division by zero.
    EXPECT_FALSE(progressOf(s));
    s.done = 3;
    s.total = 4;
    EXPECT_DOUBLE_EQ(*progressOf(s), 0.75);
    EXPECT_EQ(stateColor(HUDState::working), (Rgb{0.3, 0.55, 1.0}));
    EXPECT_EQ(stateColor(HUDState::needs), (Rgb{0.96, 0.65, 0.14}));
    EXPECT_EQ(stateColor(HUDState::done), (Rgb{0.19, 0.82, 0.35}));
    EXPECT_EQ(hudMeta, (Rgb{0.64, 0.64, 0.64}));

    // The mark: a stopped run apart from a finished one, in a neutral grey.
    const std::pair<Spec, Mark> marks[] = {
        {{HUDState::working}, Mark::working},
        {{HUDState::needs}, Mark::needs},
        {{HUDState::done}, Mark::done},
        {{HUDState::done, {}, {}, {}, 0, 0, 0, 0, 1, "garden", true}, Mark::stopped},
        {{HUDState::needs, {}, {}, {}, 0, 0, 0, 0, 1, "garden", true}, Mark::needs},
    };
    // The stopped flag changes the mark only together with done; a session that needs an answer
    // keeps its needs mark even with the flag set.
    for (const auto& [spec, mark] : marks)
        EXPECT_EQ(markOf(make(spec)), mark) << toString(spec.state) << spec.stopped;
    // Ties the two color functions together: changing a state's color in one of them alone fails
    // here.
    for (HUDState state : {HUDState::working, HUDState::needs, HUDState::done})
        EXPECT_EQ(markColor(markOf(make({state}))), stateColor(state));
    const Rgb gray = markColor(Mark::stopped);
    // Red and green must match exactly, while blue may differ by up to 0.05, so a slightly tinted
    // grey still passes.
    EXPECT_EQ(gray.r, gray.g);
    EXPECT_NEAR(gray.b, gray.g, 0.05);
}

TEST(MotionCurve, EndsFixedMonotonicAndFastStarting) {
    EXPECT_EQ(Motion::curve(0), 0);
    EXPECT_EQ(Motion::curve(1), 1);
    // Input outside 0 to 1 is clamped to the nearer end.
    EXPECT_EQ(Motion::curve(-1), 0);
    EXPECT_EQ(Motion::curve(2), 1);
    double previous = 0;
    // Equal neighbours are allowed, a step back or a value above 1 is not.
    for (int i = 1; i <= 1000; ++i) {
        double v = Motion::curve(i / 1000.0);
        EXPECT_GE(v, previous) << i;
        EXPECT_LE(v, 1.0) << i;
        previous = v;
    }
    // Points on the curve, computed from its parametric form: at parameter s
    // x = 0.48 s(1-s)^2 + 0.9 s^2(1-s) + s^3 and y = 1 - (1-s)^3.
    for (double s : {0.05, 0.1, 0.25, 0.5, 0.8}) {
        const double u = 1 - s;
        const double x = 0.48 * s * u * u + 0.9 * s * s * u + s * s * s;
        EXPECT_NEAR(Motion::curve(x), 1 - u * u * u, 1e-9) << s;
    }
    // A strong ease-out: most of the way is done early.
    EXPECT_GT(Motion::curve(0.2), 0.75);
}
