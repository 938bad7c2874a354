// SPDX-License-Identifier: MIT
#include "windows/InstalledStartup.h"

#include "core/Installer.h"
#include "core/Status.h"
#include "model/Prefs.h"
#include "platform/dbus/ReopenListener.h"
#include "windows/TrayAndWindows.h"

#include <string>

namespace mw {

void startInstalledApplication(QObject* owner, RemoteLinks* remotes) {
    // The application's own autostart entry takes the place of the
    // command-line install's login agents.
    Installer::removeOldLoginItems();

    const bool welcome = !Prefs::shared().data().onboarded;
    auto* ui = new TrayAndWindows(owner);
    ui->setRemoteLinks(remotes);
    ui->start();
    // For a start from a terminal (scripts/run.sh, or by hand): what runs,
    // where to find it and how to stop it.
    say(std::string("Mothwatch is running: ") +
        (welcome ? "its welcome window is open, and its" : "its") +
        " cup is in the tray (the pill shows under the top edge of the screen while an agent "
        "works).");
    say("Start it again for its settings; quit it from the tray menu or the settings, or with "
        "Ctrl+C in its terminal.");

    auto* listener = new ReopenListener(owner);
    QObject::connect(listener, &ReopenListener::reopen, ui, [ui] {
        if (Prefs::shared().data().onboarded)
            ui->showSettings();
        else
            ui->showWelcome();
    });
}

} // namespace mw
