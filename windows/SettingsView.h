// SPDX-License-Identifier: MIT
#pragma once
// The settings window's content: the connection to Claude Code, the remote
// machines with the state of each link, the alert switches, the "Darken"
// slider, the login item and the version. Every control writes straight into
// the preferences or the connection state.
#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace mw {

class AppState;
class Prefs;
class RemoteLinks;

namespace UI {

// An on/off switch with its label on the left, as settings forms show them.
class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint&) const override { return true; }
};

// Shared look of the two windows.
QColor secondaryTextColor(const QPalette& palette);
QColor errorTextColor(const QPalette& palette);
QFont sizedFont(int pixelSize, bool bold = false);
// The application's icon (from the resources), for the welcome window.
QIcon applicationIcon();
// "dev" unless this is the installed application, which shows its version.
QString versionText();

} // namespace UI

class SettingsView : public QWidget {
    Q_OBJECT
  public:
    // `quit` ends the application; tests pass their own. `remotes` (may be
    // null: no states shown) must outlive the view.
    SettingsView(AppState& state, Prefs& prefs, std::function<void()> quit = {},
                 RemoteLinks* remotes = nullptr, QWidget* parent = nullptr);

    static constexpr int kWidth = 460;

  protected:
    // Shown on a screen, or moved to another: as tall as that screen allows.
    void showEvent(QShowEvent* event) override;

  private:
    // The window as tall as its content, or as the screen's free height
    // allows (the content then scrolls).
    void fitToScreen();
    void syncFromModels();
    // Rebuilds the machines' rows when the list changed, then their states.
    void syncRemotes();
    void addRemote();

    AppState& state_;
    Prefs& prefs_;
    std::function<void()> quit_;

    QLabel* connectionLabel_ = nullptr;
    QPushButton* connectionButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    UI::Switch* doneSound_ = nullptr;
    UI::Switch* needsSound_ = nullptr;
    UI::Switch* glow_ = nullptr;
    UI::Switch* alertWhenLooking_ = nullptr;
    UI::Switch* silentInDoNotDisturb_ = nullptr;
    QWidget* content_ = nullptr; // everything, inside the scrolling area
    QSlider* tint_ = nullptr;
    UI::Switch* launchAtLogin_ = nullptr;

    RemoteLinks* remotes_ = nullptr;
    QWidget* remoteRows_ = nullptr; // one row per machine
    std::vector<std::string> shownRemotes_;
    QLineEdit* remoteField_ = nullptr;
    QLabel* remoteError_ = nullptr;
};

} // namespace mw
