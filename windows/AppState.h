// SPDX-License-Identifier: MIT
#pragma once
// The connection and login state behind the settings and welcome windows:
// whether Claude Code's hooks point at this executable, whether the
// application opens at login, and the last message to show the user.
#include "platform/posix/Files.h"

#include <QObject>
#include <optional>
#include <string>

namespace mw {

class AppState : public QObject {
    Q_OBJECT
  public:
    explicit AppState(QObject* parent = nullptr);
    static AppState& shared();

    bool connected() const { return connected_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<std::string>& error() const { return error_; }
    // The windows store the answer of a connect or disconnect here (absent
    // clears an earlier message).
    void setError(std::optional<std::string> error);

    // Re-reads both states: Claude Code's settings (only when the file
    // changed since the last read: it can be large) and the autostart entry.
    void refresh();
    // Adds or removes the autostart entry, then refreshes.
    void setLaunchAtLogin(bool on);
    // Starts the three-agent demo on a background thread and returns at once.
    void playDemo();

  signals:
    void connectedChanged(bool connected);
    void launchAtLoginChanged(bool on);
    void errorChanged();
    // Any of the three changed.
    void changed();

  private:
    bool connected_ = false;
    bool launchAtLogin_ = false;
    std::optional<std::string> error_;
    Files::ChangeCheck settingsCheck_{/*followLinks=*/true}; // dotfiles are often links
};

} // namespace mw
