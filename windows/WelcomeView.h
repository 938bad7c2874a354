// SPDX-License-Identifier: MIT
#pragma once
// The first-run window's content: connect to Claude Code, then finish.
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace mw {

class AppState;
class Prefs;

class WelcomeView : public QWidget {
    Q_OBJECT
  public:
    // `close` closes the welcome window (after "Done").
    WelcomeView(AppState& state, Prefs& prefs, std::function<void()> close,
                QWidget* parent = nullptr);

    static constexpr int kWidth = 420;
    static constexpr int kMargin = 32;
    static constexpr int kSpacing = 18;
    static constexpr int kIconSize = 84;

    // The button Return presses in the current state.
    QPushButton* defaultButton() const;

  private:
    void syncFromModels();

    AppState& state_;
    Prefs& prefs_;
    std::function<void()> close_;

    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* connectRow_ = nullptr;
    QWidget* doneRow_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace mw
