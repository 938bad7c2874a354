// SPDX-License-Identifier: MIT
// The settings and welcome windows on the offscreen platform: every control
// changes the preferences file, Claude Code's settings or the autostart entry,
// under a temporary HOME.
#include "core/Installer.h"
#include "model/Prefs.h"
#include "platform/dbus/ColorScheme.h"
#include "platform/qt/FitHeight.h"
#include "platform/xdg/Autostart.h"
#include "support/QtTestUtil.h"
#include "support/TestUtil.h"
#include "views/Contrast.h"
#include "windows/AppState.h"
#include "windows/SettingsView.h"
#include "windows/TrayAndWindows.h"
#include "windows/TrayLook.h"
#include "windows/WelcomeView.h"

#include <QAction>
#include <QApplication>
#include <QDBusVariant>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace mw;
namespace stdfs = std::filesystem;

namespace {

// Both windows' failure tests compare the error label with this whole text, so the settings and
// the welcome window must word a refused settings file alike. A change of wording in the program
// has to be made here too.
const char* kInvalid = "Claude Code's settings file (~/.claude/settings.json) isn't valid JSON, "
                       "so Mothwatch left it untouched.";

// Screenshots for the documentation may run on a real display. Offscreen,
// the first screen is the platform's own (800 x 800); beside it two of the
// laptops' common sizes, for the settings window on a short screen.
QApplication& app() {
    // Function-local statics are built on the first call, in this order, and last until the
    // process ends. The directory must come first because the next static writes the screen
    // description into it.
    static mwtest::TempDir dir;
    // The lambda writes the file once and hands back its path. The screens stand side by side
    // without overlapping: the second starts at x = 800, where the first ends, and the third at
    // 800 + 1280 = 2080.
    static const std::string screens = [] {
        mwtest::writeFile(dir / "screens.json", R"({"screens": [
            {"name": "square", "x": 0, "y": 0, "width": 800, "height": 800},
            {"name": "hd", "x": 800, "y": 0, "width": 1280, "height": 720},
            {"name": "wxga", "x": 2080, "y": 0, "width": 1366, "height": 768}]})");
        return dir / "screens.json";
    }();
    // The description has to be on disk by now, because the platform plugin gets its path as part
    // of the platform name. On another platform the laptop screens may be missing, which the test
    // that needs them answers by skipping.
    return mwtest::app({.platform = "offscreen:configfile=" + screens,
                        .environmentFirst = true,
                        .fontFamily = "DejaVu Sans",
                        .fontPointSize = 10});
}

// Matches the whole geometry exactly, so a 1280 x 800 screen doesn't count as 1280 x 720. Returns
// null when no screen has that size, and the caller must check.
QScreen* screenSized(int width, int height) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->geometry().size() == QSize(width, height)) return s;
    return nullptr;
}

// Searches the descendants at any depth for an exact match of the text and returns the first, or
// null. Hidden widgets are found too, so a hit says that the text exists, not that it can be seen;
// tests that care ask isVisible() as well.
template <typename T> T* findByText(QWidget* root, const QString& text) {
    for (T* w : root->findChildren<T*>())
        if (w->text() == text) return w;
    return nullptr;
}

// Looks the label up by its object name, so a test can follow it while its text changes. The
// result is null when there is no such label, and several tests use it without checking, which
// makes these names part of what the windows must keep.
QLabel* labelNamed(QWidget* root, const char* name) {
    return root->findChild<QLabel*>(QString::fromLatin1(name));
}

// The height the settings' content takes (the window may be shorter and scroll).
int shownHeight(SettingsView& view) {
    // Measures the widget named "content" at the window's fixed width. view.height() wouldn't do,
    // since it stops growing once the screen's limit is reached.
    return contentHeight(*view.findChild<QWidget*>(QStringLiteral("content")),
                         SettingsView::kWidth);
}

// Gives each test a home without Claude settings, autostart entry or preferences. The views are
// locals of the test bodies and hold on to state and prefs, so they are gone before these members
// are destroyed; a view that outlived its test body would break that.
class UiWindows : public ::testing::Test {
  protected:
    // The directory belongs to the process, not to one test, so whatever a test writes is still
    // there for the next one unless SetUp removes it.
    static mwtest::TempHome& home() { return mwtest::processHome(); }
    void SetUp() override {
        app();
        stdfs::remove_all(home() / ".claude");
        stdfs::remove_all(home() / "config");
        stdfs::remove_all(prefsPath());
        ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
        // Made here and not in a member initializer because the file left by the previous test has
        // to be removed first. With no file to read, the tests start from the default preferences.
        prefs = std::make_unique<Prefs>(prefsPath());
    }
    // The TrayIcon tests below run in the same process without this fixture, so the variable
    // mustn't stay set.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
    static std::string prefsPath() { return home() / "prefs.json"; }
    // Reads the file afresh on each call, so a check sees what has reached the disk and not what
    // Prefs holds in memory. Parsing throws when there is no valid file, which fails the test;
    // where nothing may have been written yet, check fileExists first.
    static nlohmann::json prefsFile() {
        return nlohmann::json::parse(mwtest::readFile(prefsPath()));
    }
    // Lets tests look for the autostart file itself, independently of what Autostart::isEnabled()
    // reports.
    static std::string entry() { return home() / "config/autostart/app.mothwatch.desktop"; }

    AppState state;
    std::unique_ptr<Prefs> prefs;
};

// Goes through one full round, connected to disconnected and back, with the same button. The label
// and button are checked against Installer, so a display that changes without the settings file
// changing fails.
TEST_F(UiWindows, SettingsConnectionButtonFollowsTheHooks) {
    ASSERT_EQ(Installer::connect(), std::nullopt);
    // state was built before the hooks were written, so it has to read them again before the view
    // is made from it.
    state.refresh();
    // Planted so that the first click has something to clear: a successful action must take away
    // an older message.
    state.setError(std::string("an earlier message"));
    SettingsView view(state, *prefs, [] {});
    view.show();
    EXPECT_TRUE(findByText<QLabel>(&view, "Connected"));
    // The pointer is kept for the whole test, so the view has to relabel this button and may not
    // replace it.
    QPushButton* button = findByText<QPushButton>(&view, "Disconnect");
    ASSERT_TRUE(button);
    EXPECT_TRUE(labelNamed(&view, "error")->isVisible());

    button->click();
    EXPECT_FALSE(Installer::hooksInstalled());
    EXPECT_TRUE(findByText<QLabel>(&view, "Not connected"));
    EXPECT_EQ(button->text(), "Connect");
    EXPECT_FALSE(labelNamed(&view, "error")->isVisible());

    button->click();
    EXPECT_TRUE(Installer::hooksInstalled());
    EXPECT_EQ(button->text(), "Disconnect");
    // Connecting from the settings leaves the login item alone.
    EXPECT_FALSE(mwtest::fileExists(entry()));
}

TEST_F(UiWindows, SettingsFailedConnectShowsTheMessageInRedUntilItWorks) {
    mwtest::writeFile(Installer::settingsPath(), "{ not json");
    SettingsView view(state, *prefs, [] {});
    view.show();
    // Taken while no message shows. The end of the test expects exactly this height again, so a
    // hidden message may not leave a gap behind.
    const int heightBefore = shownHeight(view);
    findByText<QPushButton>(&view, "Connect")->click();
    QLabel* error = labelNamed(&view, "error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), kInvalid);
    EXPECT_TRUE(findByText<QLabel>(&view, "Not connected"));
    const QColor red = error->palette().color(QPalette::WindowText);
    // Loose bounds that accept different shades of red, but not a grey or the normal text color:
    // red must be above 150 and green below 120.
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 120);
    // The content's height follows what it shows.
    EXPECT_GT(shownHeight(view), heightBefore);
    // The width is fixed, so a long message has to wrap and make the content taller.
    EXPECT_EQ(view.width(), 460);

    // An empty object is valid JSON without hooks. The button still reads "Connect" after the
    // failure, so the same click can be tried again.
    mwtest::writeFile(Installer::settingsPath(), "{}");
    findByText<QPushButton>(&view, "Connect")->click();
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(findByText<QLabel>(&view, "Connected"));
    EXPECT_EQ(shownHeight(view), heightBefore);
}

// The list of remote machines: Add takes one destination ssh may be given and
// refuses anything else in words under the field; Remove takes it out; the
// preferences file follows, and the window's height follows the rows.
TEST_F(UiWindows, SettingsRemoteMachinesAddAndRemove) {
    SettingsView view(state, *prefs, [] {});
    view.show();
    ASSERT_TRUE(findByText<QLabel>(&view, "Remote machines"));
    auto* field = view.findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    auto* add = findByText<QPushButton>(&view, "Add");
    ASSERT_TRUE(add);
    QLabel* error = labelNamed(&view, "remoteError");
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->isVisible());
    // Collects the destinations from the row widgets in child order, so comparing with a list
    // checks the order of the rows along with their number.
    auto rows = [&] {
        std::vector<std::string> out;
        for (QWidget* row : view.findChildren<QWidget*>("remote"))
            out.push_back(row->property("destination").toString().toStdString());
        return out;
    };
    // A missing file and a missing "remotes" key both count as an empty list. Nothing needs to
    // have been saved before the first destination is accepted, and parsing a file that doesn't
    // exist would throw.
    auto stored = [&] {
        return mwtest::fileExists(prefsPath()) && prefsFile().contains("remotes")
                   ? prefsFile()["remotes"].get<std::vector<std::string>>()
                   : std::vector<std::string>{};
    };
    // The height with no rows and no message. The refusals must exceed it, and the emptied list at
    // the end must come back to it exactly.
    const int emptyHeight = shownHeight(view);

    // Pairs of input and expected message. The third text has a leading dash and also a space, and
    // the dash is what gets reported, so that rule is checked first. ssh would take a destination
    // with a leading dash for an option.
    const std::pair<const char*, const char*> refused[] = {
        {"", "No destination given"},
        {"   ", "No destination given"},
        {"-oProxyCommand=touch /tmp/x", "A destination can't start with \"-\""},
        {"ann@devbox ls", "A destination can't contain spaces or control characters"},
        {"dev\tbox", "A destination can't contain spaces or control characters"},
    };
    for (const auto& [text, words] : refused) {
        SCOPED_TRACE(text);
        field->setText(QString::fromUtf8(text));
        add->click();
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text().toStdString(), words);
        EXPECT_EQ(field->text(), QString::fromUtf8(text)) << "kept for correcting";
        EXPECT_TRUE(stored().empty());
        EXPECT_GT(shownHeight(view), emptyHeight);
    }
    // Typing again takes the message away.
    QTest::keyClick(field, Qt::Key_A);
    // The typed letter stays in the field behind the refused text, which does no harm because the
    // next setText replaces the whole content.
    EXPECT_FALSE(error->isVisible());

    // Blanks around a destination are trimmed, while a blank inside one was refused above: "
    // ann@devbox " is stored as "ann@devbox".
    field->setText(" ann@devbox ");
    add->click();
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(stored(), std::vector<std::string>{"ann@devbox"});
    EXPECT_EQ(rows(), std::vector<std::string>{"ann@devbox"});
    const int oneHeight = shownHeight(view);
    EXPECT_GT(oneHeight, emptyHeight);
    // Return in the field adds as well.
    field->setText("buildbox");
    // Sent as a real key press to the field, so this covers the path from the keyboard, not just
    // the button's click.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(stored(), (std::vector<std::string>{"ann@devbox", "buildbox"}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"ann@devbox", "buildbox"}));
    EXPECT_GT(shownHeight(view), oneHeight);

    field->setText("buildbox");
    add->click();
    // A duplicate is refused by name and the stored list keeps its two entries.
    EXPECT_EQ(error->text().toStdString(), "buildbox is already in the list");
    EXPECT_EQ(stored().size(), 2u);

    // Remove, in the first row.
    QWidget* first = view.findChildren<QWidget*>("remote").at(0);
    // Searched for inside the row, because every row has its own Remove button and a search from
    // the window could return another row's.
    findByText<QPushButton>(first, "Remove")->click();
    EXPECT_EQ(stored(), std::vector<std::string>{"buildbox"});
    // No event loop runs between the click and this check. A removed row waiting for deferred
    // deletion would still be found by name, so the view must take it out of its children, or
    // otherwise out of this search, at once.
    EXPECT_EQ(rows(), std::vector<std::string>{"buildbox"});
    // A change made elsewhere shows in the list.
    PrefsData d = prefs->data();
    d.remotes = {};
    // Goes past the view's own controls: the rows must follow the preferences' change, not just
    // clicks on Add and Remove.
    prefs->setData(d);
    EXPECT_TRUE(rows().empty());
    // The message about the duplicate could still be adding to the height. A key press is what
    // takes a message away, as shown above, so one is sent before measuring.
    field->clear();
    QTest::keyClick(field, Qt::Key_B);
    EXPECT_EQ(shownHeight(view), emptyHeight);
}

// Each switch starts on, since there is no preferences file yet, and is clicked twice: off, then
// on again. The file is read right after each click, so a save that is put off until later fails
// here.
TEST_F(UiWindows, SettingsSwitchesWriteThePreferencesFile) {
    SettingsView view(state, *prefs, [] {});
    view.show();
    const struct {
        const char* text;
        const char* key;
    } switches[] = {
        {"Chime when an agent finishes", "doneSound"},
        {"Ping when an agent needs you", "needsSound"},
        {"Green glow around the screen when an agent finishes", "glow"},
    };
    for (const auto& s : switches) {
        auto* sw = findByText<QAbstractButton>(&view, s.text);
        ASSERT_TRUE(sw) << s.text;
        EXPECT_TRUE(sw->isChecked()) << s.text;
        // Sends press and release to the middle of the widget, so the switch's own mouse handling
        // takes part, which a call to click() would bypass.
        QTest::mouseClick(sw, Qt::LeftButton);
        EXPECT_FALSE(sw->isChecked()) << s.text;
        EXPECT_EQ(prefsFile()[s.key], false) << s.text;
        QTest::mouseClick(sw, Qt::LeftButton);
        EXPECT_EQ(prefsFile()[s.key], true) << s.text;
    }
    // A change made elsewhere shows in the switch.
    PrefsData d = prefs->data();
    // Changes the data behind the view's back, to prove that the switch listens to the preferences
    // as well as writing to them.
    d.glow = false;
    prefs->setData(d);
    EXPECT_FALSE(findByText<QAbstractButton>(&view, switches[2].text)->isChecked());
}

// The slider counts in thousandths: position 333 is stored as 0.333, and the maximum as 0.8. The
// file must hold the new value as soon as the position changes, without waiting for a mouse
// release.
TEST_F(UiWindows, SettingsDarkenSliderStoresItsValueAtOnce) {
    SettingsView view(state, *prefs, [] {});
    view.show();
    auto* slider = view.findChild<QSlider*>();
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->value(), 0);
    slider->setValue(slider->maximum());
    EXPECT_DOUBLE_EQ(prefsFile()["tint"].get<double>(), 0.8);
    slider->setValue(slider->minimum());
    EXPECT_DOUBLE_EQ(prefsFile()["tint"].get<double>(), 0.0);
    // No steps: values between the ends are kept as they are.
    slider->setValue(333);
    EXPECT_DOUBLE_EQ(prefsFile()["tint"].get<double>(), 0.333);
    // The End key jumps to the maximum. The value before it was 333, so finding 0.8 shows that a
    // change from the keyboard is stored too.
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_DOUBLE_EQ(prefsFile()["tint"].get<double>(), 0.8);
}

// The switch has to show what the autostart entry really is, not what was last clicked. It is
// turned on and off for real, then made to fail.
TEST_F(UiWindows, SettingsLoginSwitchShowsTheRealState) {
    SettingsView view(state, *prefs, [] {});
    view.show();
    auto* sw = findByText<QAbstractButton>(&view, "Open Mothwatch at login");
    ASSERT_TRUE(sw);
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_TRUE(sw->isChecked());
    EXPECT_TRUE(Autostart::isEnabled());
    QTest::mouseClick(sw, Qt::LeftButton);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(mwtest::fileExists(entry()));

    // Refused: the switch flips back and the reason shows under the connection.
    stdfs::remove_all(home() / "config/autostart");
    // An ordinary file now sits where the autostart directory belongs, so the entry can't be
    // created below it. The system reports that as "Not a directory", which is the reason quoted
    // in the message.
    mwtest::writeFile(home() / "config/autostart", "");
    QTest::mouseClick(sw, Qt::LeftButton);
    // The click itself has already flipped the button, so the view must set it back after the
    // failure.
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(labelNamed(&view, "error")->text(),
              "Couldn't change the login item: Not a directory");
    EXPECT_TRUE(labelNamed(&view, "error")->isVisible());
}

// Quitting goes through the callback given to the view, which lets the test count the calls
// without ending its own process. Exactly one call is expected for one click.
TEST_F(UiWindows, SettingsVersionAndQuit) {
    int quits = 0;
    SettingsView view(state, *prefs, [&] { ++quits; });
    view.show();
    EXPECT_TRUE(findByText<QLabel>(&view, "Version"));
    // Not the installed application.
    EXPECT_EQ(labelNamed(&view, "version")->text(), "dev");
    findByText<QPushButton>(&view, "Quit Mothwatch")->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(UiWindows, SettingsTextsAndSectionsInOrder) {
    SettingsView view(state, *prefs, [] {});
    const char* texts[] = {
        "Claude Code",
        "Alerts",
        "Appearance",
        "General",
        "Darken",
        "New Claude Code sessions pick up the connection. Sessions that are already open need "
        "restarting.",
        "Adds a dark wash behind the text, for when the pill sits over a bright page.",
        "Mothwatch keeps running in the background after you close this window. To come back "
        "here without the tray icon, open Mothwatch from your application menu again."};
    // Starts below zero so that a heading at y = 0 would still pass. The comparison is strict, so
    // two headings at the same height fail.
    int lastY = -1;
    for (const char* t : {"Claude Code", "Remote machines", "Alerts", "Appearance", "General"}) {
        QLabel* l = findByText<QLabel>(&view, t);
        ASSERT_TRUE(l) << t;
        const int y = l->mapTo(&view, QPoint(0, 0)).y();
        EXPECT_GT(y, lastY) << t;
        lastY = y;
    }
    for (const char* t : texts)
        EXPECT_TRUE(findByText<QLabel>(&view, t)) << t;
    EXPECT_TRUE(findByText<QPushButton>(&view, "Play Demo"));
}

// Taller than the screen's free area (two remote machines), the window stops
// at its bottom and the content scrolls to the last section; no switch's label
// is cut short; the two switches of the quiet alerts keep their preferences.
TEST_F(UiWindows, SettingsFitTheScreenScrollAndCutNoLabel) {
    // Set before the view is built, so that its first layout already includes the two rows that
    // push it past the limit.
    PrefsData d = prefs->data();
    d.remotes = {"ann@devbox", "buildbox"};
    prefs->setData(d);
    SettingsView view(state, *prefs, [] {});
    view.show();
    const QRect free = view.screen()->availableGeometry();
    // Stops the test here if the content would fit, since the scrolling checks below would then
    // prove nothing. With 800 free pixels the window may be at most 752 tall.
    ASSERT_GT(shownHeight(view), free.height() - 48) << "content that needs scrolling";
    EXPECT_LE(view.height(), free.height() - 48);
    auto* scroll = view.findChild<QScrollArea*>(QStringLiteral("scroll"));
    ASSERT_TRUE(scroll);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // Goes to the very end; the pending events then have to run so that the content has moved
    // before the button's position is read.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QApplication::processEvents();
    QPushButton* quit = findByText<QPushButton>(&view, "Quit Mothwatch");
    // The button's rectangle in the viewport's coordinates. The viewport must contain all of it,
    // so a button that is half cut off fails.
    const QRect quitInViewport(quit->mapTo(scroll->viewport(), QPoint(0, 0)), quit->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(quitInViewport));

    for (UI::Switch* sw : view.findChildren<UI::Switch*>()) {
        SCOPED_TRACE(sw->text().toStdString());
        // The width left for the text once 36, 12 and 1 are taken off: a switch 400 wide leaves
        // 351. These numbers repeat the switch's own layout and have to change together with it.
        const int room = sw->width() - 36 - 12 - 1;
        // The huge height keeps the wrapping from being limited vertically. Lines break between
        // words, so one word wider than the room makes the result too wide and fails the next
        // check.
        const QRect wrapped = sw->fontMetrics().boundingRect(QRect(0, 0, room, 1 << 20),
                                                             Qt::TextWordWrap, sw->text());
        EXPECT_LE(wrapped.width(), room);
        EXPECT_GE(sw->height(), wrapped.height());
    }

    // The apostrophe is the typographic one, U+2019. The search compares texts exactly, so a plain
    // one here would find nothing.
    UI::Switch* looking =
        findByText<UI::Switch>(&view, "Alert me even when I\u2019m looking at the agent");
    UI::Switch* dnd = findByText<UI::Switch>(&view, "Silent while Do Not Disturb is on");
    ASSERT_TRUE(looking && dnd);
    // The two defaults differ: one alert switch starts off and the other on, so one click on each
    // covers both directions.
    EXPECT_FALSE(looking->isChecked());
    EXPECT_TRUE(dnd->isChecked());
    looking->click();
    dnd->click();
    // The fallback values are the opposite of what is expected, so a key missing from the file
    // fails the check and can't pass by luck.
    EXPECT_TRUE(prefsFile().value("alertWhenLooking", false));
    EXPECT_FALSE(prefsFile().value("silentInDoNotDisturb", true));
    // Under the other alerts, before Play Demo.
    const auto y = [&](QWidget* w) { return w->mapTo(&view, QPoint(0, 0)).y(); };
    // The content is scrolled down by now, so these positions may be negative. That doesn't
    // matter, because they are shifted by the same amount and only their order is compared.
    EXPECT_LT(
        y(findByText<UI::Switch>(&view, "Green glow around the screen when an agent finishes")),
        y(looking));
    EXPECT_LT(y(dnd), y(findByText<QPushButton>(&view, "Play Demo")));
}

// On a laptop's short screen (1280 x 720, 1366 x 768) with two remote
// machines, the window opened there fits the screen's free height, its
// content scrolls to the last button, and at the window's own width no text
// is cut short: each label, button and switch has the room its text needs.
TEST_F(UiWindows, SettingsFitShortScreensAndCutNoText) {
    PrefsData d = prefs->data();
    d.remotes = {"ann@devbox", "buildbox"};
    prefs->setData(d);
    for (const QSize size : {QSize(1280, 720), QSize(1366, 768)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        QScreen* screen = screenSized(size.width(), size.height());
        // Skipping returns from the whole test, not just from this round of the loop.
        if (!screen) GTEST_SKIP() << "needs the offscreen platform's screens of this test";
        // A new view for each screen, because the height limit is checked for a window that opens
        // there.
        SettingsView view(state, *prefs, [] {});
        // Set before showing, so that the window's first size can already be worked out for this
        // screen and not for the 800 x 800 one.
        view.setScreen(screen);
        const QRect free = screen->availableGeometry();
        // Centered across, 24 pixels from the top. With the height limited to the free height less
        // 48, 24 pixels stay free below as well: on the 720 screen the window may take 672, from
        // 24 to 696.
        view.move(free.center().x() - view.width() / 2, free.top() + 24);
        view.show();
        QApplication::processEvents();
        // If the window had ended up on another screen, the checks that follow would compare it
        // with the wrong free height.
        ASSERT_EQ(view.screen(), screen);
        ASSERT_GT(shownHeight(view), free.height() - 48) << "content that needs scrolling";
        EXPECT_LE(view.height(), free.height() - 48);
        EXPECT_TRUE(free.contains(view.geometry())) << view.geometry().y() << "+" << view.height();
        auto* scroll = view.findChild<QScrollArea*>(QStringLiteral("scroll"));
        ASSERT_TRUE(scroll);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QApplication::processEvents();
        QPushButton* quit = findByText<QPushButton>(&view, "Quit Mothwatch");
        ASSERT_TRUE(quit);
        EXPECT_TRUE(scroll->viewport()->rect().contains(
            QRect(quit->mapTo(scroll->viewport(), QPoint(0, 0)), quit->size())));

        EXPECT_EQ(view.width(), SettingsView::kWidth);
        // What the viewport cuts off at either side is cut short too.
        const auto inside = [&](QWidget* w) {
            // Looks at the horizontal edges alone. Above and below, a widget may well lie outside
            // the viewport, since the content scrolls that way.
            const int left = w->mapTo(scroll->viewport(), QPoint(0, 0)).x();
            return left >= 0 && left + w->width() <= scroll->viewport()->width();
        };
        // Counts the texts checked, so that the loops can't pass merely because they found
        // nothing.
        int texts = 0;
        for (QLabel* label : view.findChildren<QLabel*>()) {
            // isVisibleTo() stays true for a label that is scrolled out of sight but false for one
            // that is hidden, such as an unused error label. So the whole content gets checked
            // without scrolling through it.
            if (!label->isVisibleTo(&view) || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().toStdString());
            ++texts;
            EXPECT_TRUE(inside(label));
            const QRect room = label->contentsRect();
            // A wrapping label needs enough height for its lines at its present width; a
            // single-line label needs enough width for its text within its contents rectangle.
            if (label->wordWrap())
                EXPECT_LE(label->heightForWidth(label->width()), label->height());
            else
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), room.width());
        }
        for (QPushButton* button : view.findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(&view)) continue;
            SCOPED_TRACE(button->text().toStdString());
            ++texts;
            EXPECT_TRUE(inside(button));
            // The size hint covers the button's frame and padding as well as its text, so a button
            // at least that wide shows its text in full.
            EXPECT_LE(button->sizeHint().width(), button->width());
        }
        for (UI::Switch* sw : view.findChildren<UI::Switch*>()) {
            SCOPED_TRACE(sw->text().toStdString());
            ++texts;
            EXPECT_TRUE(inside(sw));
            // As with the wrapping labels, the height needed at the present width is compared with
            // the height the layout gave.
            EXPECT_LE(sw->heightForWidth(sw->width()), sw->height());
        }
        EXPECT_GT(texts, 20) << "the window's texts were found";
    }
}

// Walks through the whole first run with the Return key alone: one press connects and turns on the
// login item, the next finishes.
TEST_F(UiWindows, WelcomeFlowConnectsTurnsOnLoginAndFinishesWithReturn) {
    int closes = 0;
    WelcomeView view(state, *prefs, [&] { ++closes; });
    view.show();
    view.activateWindow();
    // Activation comes asynchronously from the window system, so the test waits for it before
    // sending keys to the window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    EXPECT_EQ(labelNamed(&view, "title")->text(), "Welcome to Mothwatch");
    EXPECT_TRUE(labelNamed(&view, "text")->text().startsWith("Mothwatch shows what Claude Code"));
    EXPECT_EQ(view.defaultButton()->text(), "Connect to Claude Code");
    EXPECT_TRUE(view.defaultButton()->isVisible());

    // The key goes to the window and not to a button, so it works only if the window passes it on
    // to its default button.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_TRUE(Installer::hooksInstalled());
    EXPECT_TRUE(Autostart::isEnabled());
    EXPECT_EQ(labelNamed(&view, "title")->text(), "You're all set");
    EXPECT_TRUE(labelNamed(&view, "text")->text().startsWith("Start a task in Claude Code"));
    EXPECT_EQ(view.defaultButton()->text(), "Done");
    EXPECT_TRUE(findByText<QPushButton>(&view, "Play Demo")->isVisible());
    // The button of the first page is still among the children, just hidden, so the search finds
    // it and its visibility can be checked.
    EXPECT_FALSE(findByText<QPushButton>(&view, "Connect to Claude Code")->isVisible());
    // Connecting doesn't save anything to the preferences. Being onboarded is recorded on Done, so
    // a run broken off on this page still counts as unfinished.
    EXPECT_FALSE(mwtest::fileExists(prefsPath()));

    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(prefsFile()["onboarded"], true);
    EXPECT_EQ(closes, 1);
}

TEST_F(UiWindows, WelcomeFailedConnectShowsTheMessage) {
    // Well-formed JSON, but an array at the top level where the settings need an object. It is
    // refused with the same message as broken text.
    mwtest::writeFile(Installer::settingsPath(), "[1, 2]");
    WelcomeView view(state, *prefs, [] {});
    view.show();
    findByText<QPushButton>(&view, "Connect to Claude Code")->click();
    QLabel* error = labelNamed(&view, "error");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), kInvalid);
    EXPECT_EQ(labelNamed(&view, "title")->text(), "Welcome to Mothwatch");
    // Nothing connected, so the login item stays off.
    EXPECT_FALSE(mwtest::fileExists(entry()));
}

TEST_F(UiWindows, WelcomeOpensOnAllSetWhenAlreadyConnected) {
    ASSERT_EQ(Installer::connect(), std::nullopt);
    // The view picks its first page from state, which has to read the hooks just written before
    // the view is built.
    state.refresh();
    WelcomeView view(state, *prefs, [] {});
    view.show();
    EXPECT_EQ(labelNamed(&view, "title")->text(), "You're all set");
    EXPECT_EQ(view.defaultButton()->text(), "Done");
}

TEST_F(UiWindows, WelcomeGeometry) {
    WelcomeView view(state, *prefs, [] {});
    view.show();
    EXPECT_EQ(view.width(), 420);
    QLabel* icon = labelNamed(&view, "icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size(), QSize(84, 84));
    EXPECT_EQ(icon->geometry().top(), 32);
    EXPECT_EQ(view.layout()->spacing(), 18);
    EXPECT_EQ(view.layout()->contentsMargins(), QMargins(32, 32, 32, 32));
    // The top margin, the icon's height and one spacing: 32 + 84 + 18 = 134. Changing one of them
    // in the view moves the title and has to be repeated here.
    EXPECT_EQ(labelNamed(&view, "title")->geometry().top(), 32 + 84 + 18);
    EXPECT_EQ(labelNamed(&view, "title")->font().pixelSize(), 24);
    EXPECT_TRUE(labelNamed(&view, "title")->font().bold());
    EXPECT_EQ(labelNamed(&view, "text")->font().pixelSize(), 13);
    // The text is never cut: its label is as tall as its wrapped lines.
    QLabel* text = labelNamed(&view, "text");
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
}

// Runs the start twice on the same preferences object, first not onboarded and then onboarded.
// Neither run may create the settings window, which is made on demand.
TEST_F(UiWindows, StartShowsTheWelcomeOnlyBeforeOnboarding) {
    for (bool onboarded : {false, true}) {
        PrefsData d;
        d.onboarded = onboarded;
        prefs->setData(d);
        TrayAndWindows ui(state, *prefs);
        // Asked before start(), when there is no tray button to report yet.
        EXPECT_EQ(ui.trayReport(), "menu bar: no button");
        ui.start();
        if (onboarded) {
            EXPECT_EQ(ui.welcomeWindow(), nullptr);
        } else {
            ASSERT_NE(ui.welcomeWindow(), nullptr);
            EXPECT_TRUE(ui.welcomeWindow()->isVisible());
            EXPECT_EQ(ui.welcomeWindow()->windowTitle(), "Welcome to Mothwatch");
        }
        EXPECT_EQ(ui.settingsWindow(), nullptr);
    }
}

TEST_F(UiWindows, StartRewritesTheHooksOnlyWhenConnected) {
    PrefsData d;
    d.onboarded = true;
    prefs->setData(d);
    // Tells whether a file was replaced, even by one with the same content: a rewrite by the
    // program is expected to leave a new file, with a new inode, at the path. A file that can't be
    // read by stat counts as 0.
    const auto inode = [](const std::string& path) {
        // The word struct is needed because a function named stat hides the type of the same name.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Not connected: the file is not touched.
    mwtest::writeFile(Installer::settingsPath(), "{\"model\": \"x\"}");
    const auto before = inode(Installer::settingsPath());
    {
        // The inner scope destroys the windows before the file is looked at, so a write during
        // destruction would show as well.
        TrayAndWindows ui(state, *prefs);
        ui.start();
    }
    EXPECT_EQ(inode(Installer::settingsPath()), before);
    EXPECT_EQ(mwtest::readFile(Installer::settingsPath()), "{\"model\": \"x\"}");

    // Connected: the entries are written afresh for this executable (here a
    // second copy of one goes), and a file already as it should be is left
    // as it is.
    ASSERT_EQ(Installer::connect(), std::nullopt);
    // The text that Installer itself writes. Both runs below have to end with exactly these bytes.
    const std::string connected = mwtest::readFile(Installer::settingsPath());
    auto doubled = Installer::Json::parse(connected);
    // Appends a copy of the first "Stop" entry, which leaves the hooks in place but the file
    // different from what connecting would write.
    doubled["hooks"]["Stop"].push_back(doubled["hooks"]["Stop"][0]);
    mwtest::writeFile(Installer::settingsPath(), doubled.dump(2) + "\n");
    for (int run = 0; run < 2; ++run) {
        const auto previous = inode(Installer::settingsPath());
        {
            TrayAndWindows ui(state, *prefs);
            ui.start();
        }
        // Run 0 has the doubled entry to remove, so the inode must change and the comparison give
        // false. Run 1 finds the file as it should be, so the inode must stay and the comparison
        // give true.
        EXPECT_EQ(inode(Installer::settingsPath()) == previous, run == 1) << run;
        EXPECT_EQ(mwtest::readFile(Installer::settingsPath()), connected);
        EXPECT_TRUE(Installer::hooksInstalled());
    }
}

TEST_F(UiWindows, MenuItemsShortcutsAndTheSettingsWindowMadeOnce) {
    PrefsData d;
    d.onboarded = true;
    prefs->setData(d);
    TrayAndWindows ui(state, *prefs);
    ui.start();
    ASSERT_NE(ui.menu(), nullptr);
    const QList<QAction*> actions = ui.menu()->actions();
    // Stops here when the number is wrong, because the checks below index the list.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Settings…");
    EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(actions[1]->text(), "Play Demo");
    EXPECT_TRUE(actions[1]->shortcut().isEmpty());
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Quit Mothwatch");
    EXPECT_EQ(actions[3]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // There may be no tray icon, depending on the desktop. The menu exists either way, so just
    // this check is conditional.
    if (ui.trayIcon()) {
        EXPECT_EQ(ui.trayIcon()->contextMenu(), ui.menu());
    }

    actions[0]->trigger();
    // Kept so that the second showing can be compared with it: the same pointer means that the
    // window was reused.
    QWidget* settings = ui.settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowTitle(), "Mothwatch Settings");
    EXPECT_TRUE(findByText<QLabel>(settings, "Not connected"));

    // Closing hides; the next showing brings back the same window where it
    // was, with the connection read again.
    settings->move(settings->pos() + QPoint(37, 21));
    // Read back after the move, not calculated, since the window system may place a window
    // differently from what was asked. The odd offset makes sure that centering the window again
    // would be noticed.
    const QPoint placed = settings->pos();
    settings->close();
    EXPECT_FALSE(settings->isVisible());
    // Connects without telling state, so the label can say "Connected" below only if
    // showSettings() reads the hooks again.
    ASSERT_EQ(Installer::connect(), std::nullopt);
    ui.showSettings();
    EXPECT_EQ(ui.settingsWindow(), settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->pos(), placed);
    EXPECT_TRUE(findByText<QLabel>(settings, "Connected"));
}

TEST_F(UiWindows, WelcomeDoneClosesTheWindowOfTheUi) {
    TrayAndWindows ui(state, *prefs);
    ui.start();
    ASSERT_TRUE(ui.welcomeWindow());
    findByText<QPushButton>(ui.welcomeWindow(), "Connect to Claude Code")->click();
    findByText<QPushButton>(ui.welcomeWindow(), "Done")->click();
    // The window is hidden but not deleted, so its pointer stays valid and showWelcome() can bring
    // the same one back.
    EXPECT_FALSE(ui.welcomeWindow()->isVisible());
    EXPECT_TRUE(prefs->data().onboarded);
    // Shown again (a reopen before the first run ended, say): the same window.
    QWidget* first = ui.welcomeWindow();
    ui.showWelcome();
    EXPECT_EQ(ui.welcomeWindow(), first);
}

TEST(TrayIcon, MonochromeCupFollowsThePanel) {
    // Drawing into pixmaps needs a running application object, and without the fixture nothing
    // else creates it.
    app();
    const struct {
        QColor window;
        bool lightIcon;
    } cases[] = {{QColor(30, 30, 30), true}, {QColor(240, 240, 240), false}};
    for (const auto& c : cases) {
        // With nothing but the palette's window color given, that color alone decides between the
        // light and the dark cup.
        const QColor cup = TrayLook::cupColor({.paletteWindow = c.window});
        const QIcon icon = TrayAndWindows::cupIcon(cup);
        // Hosts that show icons by name get the symbolic one.
        EXPECT_EQ(icon.name(), QStringLiteral("mothwatch-symbolic"));
        const QImage img = icon.pixmap(22, 22).toImage();
        ASSERT_FALSE(img.isNull());
        int opaque = 0;
        QSet<QRgb> colors;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor px = img.pixelColor(x, y);
                // Pixels on the smoothed edges are partly transparent, and rounding can alter
                // their color a little. Fully opaque ones keep the exact color, so those alone are
                // collected.
                if (px.alpha() < 255) continue;
                ++opaque;
                colors.insert(px.rgb());
            }
        // Guards against a blank icon, which would have no wrong colors either: more than 40 of
        // the 22 x 22 = 484 pixels must be solid.
        EXPECT_GT(opaque, 40);
        // One color only, light on a dark panel and dark on a light one.
        EXPECT_EQ(colors.size(), 1);
        if (!colors.isEmpty()) {
            // Lightness runs from 0 to 255, so 128 separates a light cup from a dark one.
            EXPECT_EQ(QColor(*colors.begin()).lightness() > 128, c.lightIcon);
        }
    }
    EXPECT_TRUE(TrayAndWindows::drawCup(0, Qt::white).isNull());
    EXPECT_FALSE(TrayAndWindows::letterIcon(Qt::white).isNull());
}

// The symbolic icon installed for hosts that show icons by name is the cup
// the tray draws: the same shape at the tray's sizes, in the one grey of
// symbolic icons (rendered by librsvg, as GTK-based panels do).
TEST(TrayIcon, SymbolicIconIsTheCup) {
    app();
    // "command -v" is built into the shell, so it has to be run through sh. A nonzero status means
    // that the tool wasn't found.
    if (mwtest::run({"sh", "-c", "command -v rsvg-convert"}).status != 0)
        GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
    const std::string svg = std::string(MW_SOURCE_DIR) + "/packaging/icons/mothwatch-symbolic.svg";
    mwtest::TempDir dir;
    for (int size : {16, 22, 32, 64}) {
        SCOPED_TRACE(size);
        const std::string png = dir / (std::to_string(size) + ".png");
        const auto r = mwtest::run({"rsvg-convert", "-w", std::to_string(size), "-h",
                                    std::to_string(size), svg, "-o", png});
        ASSERT_EQ(r.status, 0) << r.err;
        const QImage symbolic =
            QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_ARGB32);
        // Drawn in black because just the alpha channel of this image is compared; the color of
        // the installed icon is checked separately below.
        const QImage cup =
            TrayAndWindows::drawCup(size, Qt::black).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(symbolic.size(), cup.size());
        // Counts the pixels set in both images and those set in at least one. Their ratio is 1 for
        // equal shapes and drops for pixels extra on either side: with 100 in either image, at
        // most 10 may differ.
        int both = 0, either = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                // Half transparent or more counts as part of the shape, which turns the smoothed
                // edges into a clear yes or no.
                const bool a = qAlpha(symbolic.pixel(x, y)) > 127,
                           b = qAlpha(cup.pixel(x, y)) > 127;
                both += a && b;
                either += a || b;
                if (qAlpha(symbolic.pixel(x, y)) == 255) {
                    EXPECT_EQ(QColor(symbolic.pixel(x, y)), QColor(0xbe, 0xbe, 0xbe));
                }
            }
        // Rules out two nearly blank images agreeing with each other, and a division by zero. At
        // size 16 more than 256 / 5 = 51 pixels are needed.
        ASSERT_GT(either, size * size / 5);
        // Rounding at 16 pixels moves an edge by a pixel here and there.
        EXPECT_GE(double(both) / either, 0.9);
    }
}

// The cases fix the order in which hints count: the tray's own color, then the panel's background,
// then the color scheme, with GNOME's dark bar as an exception in the light scheme, and the
// palette last. Many cases add a contradicting weaker hint, which must lose.
TEST(TrayIcon, CupColorFromWhatIsKnownOfThePanel) {
    using TrayLook::PanelHints;
    const QColor light = TrayLook::lightCup, dark = TrayLook::darkCup;
    // By the WCAG formula, even pure white reaches just under 4:1 against the middle grey while
    // pure black reaches about 5.3:1, which is why the dark cup is expected there.
    const QColor darkGrey(0x20, 0x20, 0x20), paleGrey(0xf0, 0xf0, 0xf0), midGrey(0x80, 0x80, 0x80);
    const struct {
        const char* what;
        PanelHints hints;
        QColor cup;
    } cases[] = {
        {"the tray's own colour wins",
         {.foreground = QColor(10, 200, 30), .background = darkGrey},
         QColor(10, 200, 30)},
        {"dark panel", {.background = darkGrey, .scheme = ColorScheme::preferLight}, light},
        {"light panel", {.background = paleGrey, .scheme = ColorScheme::preferDark}, dark},
        {"mid grey: the better of the two", {.background = midGrey}, dark},
        {"light panel under GNOME", {.background = paleGrey, .gnome = true}, dark},
        {"dark scheme", {.scheme = ColorScheme::preferDark, .paletteWindow = paleGrey}, light},
        {"light scheme", {.scheme = ColorScheme::preferLight, .paletteWindow = darkGrey}, dark},
        {"GNOME's bar is dark in the light scheme",
         {.scheme = ColorScheme::preferLight, .gnome = true},
         light},
        {"no preference: the palette",
         {.scheme = ColorScheme::noPreference, .paletteWindow = darkGrey},
         light},
        {"nothing known: a light palette", {.paletteWindow = paleGrey}, dark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayLook::cupColor(c.hints), c.cup) << c.what;
    // Either cup stands out at least 3:1 from the panel it is chosen for.
    for (int v = 0; v < 256; v += 5) {
        // Steps through 52 greys from black (0) to white (255), including the middle ones, where
        // both cups have the least contrast.
        const QColor panel(v, v, v);
        EXPECT_GE(contrastRatio(TrayLook::cupColor({.background = panel}), panel), 3.0) << v;
    }
}

TEST(TrayIcon, PanelColorBehindTheCup) {
    app();
    // An empty image has no pixels to judge by, so the result is no color at all and not some
    // default.
    EXPECT_FALSE(TrayLook::panelColor(QImage()));
    // An embedder as a tray shows it: the panel, and the cup on it in the
    // icon's window, any size.
    for (int size : {16, 22, 24, 48}) {
        // On the first two panels the cup is the one that stands out least, so its pixels lie
        // close to the panel's tone. The answer must still be the panel's exact color, not a blend
        // of the two.
        for (const auto& [panel, cup] : {std::pair{QColor(0x20, 0x20, 0x20), TrayLook::darkCup},
                                         std::pair{QColor(0xf0, 0xf0, 0xf0), TrayLook::lightCup},
                                         std::pair{QColor(40, 90, 160), TrayLook::darkCup}}) {
            // Two pixels larger than the cup, which leaves a border one pixel wide around it.
            QImage embedder(size + 2, size + 2, QImage::Format_RGB32);
            embedder.fill(panel);
            // The painter is a temporary that ends with this statement, so it no longer holds the
            // image when the pixels are set directly below.
            QPainter(&embedder).drawImage(1, 1, TrayAndWindows::drawCup(size, cup));
            // A one-pixel line of another colour along the top edge is outvoted.
            for (int x = 0; x < embedder.width(); ++x)
                embedder.setPixelColor(x, 0, Qt::white);
            // At size 16 the image is 18 x 18 with 68 border pixels. The white line takes 18 of
            // them, which leaves 50 in the panel's color.
            EXPECT_EQ(TrayLook::panelColor(embedder), panel) << size;
        }
    }
}

TEST(TrayIcon, ColorSchemeSettingAsThePortalSendsIt) {
    // Separates two kinds of unusable value: a number outside the known range still is an answer
    // and means no preference, while a value of another type, or none, gives nullopt. D-Bus
    // variants are unwrapped as deep as they go here, up to two layers.
    const struct {
        QVariant value;
        std::optional<ColorScheme> scheme;
    } cases[] = {
        {QVariant(uint(0)), ColorScheme::noPreference},
        {QVariant(uint(1)), ColorScheme::preferDark},
        {QVariant(uint(2)), ColorScheme::preferLight},
        {QVariant(uint(7)), ColorScheme::noPreference}, // unknown values mean none
        {QVariant::fromValue(QDBusVariant(uint(1))), ColorScheme::preferDark},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(uint(2))))),
         ColorScheme::preferLight}, // wrapped twice by older portals
        {QVariant(QStringLiteral("dark")), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(colorSchemeFrom(c.value), c.scheme) << c.value.toString().toStdString();
}

} // namespace
