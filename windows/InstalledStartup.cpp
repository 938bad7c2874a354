// SPDX-License-Identifier: MIT
#include "windows/InstalledStartup.h"

#include "core/Installer.h"
#include "model/Prefs.h"
#include "platform/dbus/ReopenListener.h"
#include "windows/TrayAndWindows.h"

namespace mw {

void startInstalledApplication(QObject* owner, RemoteLinks* remotes) {
    // The application's own autostart entry takes the place of the
    // command-line install's login agents.
    Installer::removeOldLoginItems();

    auto* ui = new TrayAndWindows(owner);
    ui->setRemoteLinks(remotes);
    ui->start();

    auto* listener = new ReopenListener(owner);
    QObject::connect(listener, &ReopenListener::reopen, ui, [ui] {
        if (Prefs::shared().data().onboarded)
            ui->showSettings();
        else
            ui->showWelcome();
    });
}

} // namespace mw
