// SPDX-License-Identifier: MIT
#include "windows/AppState.h"

#include "core/Demo.h"
#include "core/Installer.h"
#include "platform/xdg/Autostart.h"

#include <thread>

namespace mw {

AppState::AppState(QObject* parent) : QObject(parent) {}

AppState& AppState::shared() {
    // Lives as long as the process; never torn down.
    static AppState* instance = new AppState;
    return *instance;
}

void AppState::setError(std::optional<std::string> error) {
    error_ = std::move(error);
    emit errorChanged();
    emit changed();
}

void AppState::refresh() {
    if (settingsCheck_.changed(Installer::settingsPath())) {
        settingsCheck_.noteRead();
        connected_ = Installer::hooksInstalled();
    }
    emit connectedChanged(connected_);
    launchAtLogin_ = Autostart::isEnabled();
    emit launchAtLoginChanged(launchAtLogin_);
    emit changed();
}

void AppState::setLaunchAtLogin(bool on) {
    const auto failure = on ? Autostart::enable(Installer::executable()) : Autostart::disable();
    if (failure)
        setError("Couldn't change the login item: " + failure->message);
    else
        setError(std::nullopt);
    refresh();
}

void AppState::playDemo() {
    // The demo only writes the status file through its locked update.
    std::thread([] { MultiDemo::add(); }).detach();
}

} // namespace mw
