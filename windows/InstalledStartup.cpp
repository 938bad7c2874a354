// SPDX-License-Identifier: MIT
#include "windows/InstalledStartup.h"

#include "core/Installer.h"
#include "model/Prefs.h"
#include "platform/dbus/ReopenListener.h"
#include "platform/posix/Files.h"
#include "windows/TrayAndWindows.h"

namespace mw {

bool isInstalledApplication() {
    const std::string exe = Installer::executable();
    if (exe.empty() || Files::lastComponent(exe) != "mothwatch") return false;
    const std::string bin = Files::parentPath(exe);
    if (Files::lastComponent(bin) != "bin") return false;
    const std::string prefix = Files::parentPath(bin);
    return Files::exists(Files::join(prefix, "share/applications/app.mothwatch.desktop"));
}

void startInstalledApplication(QObject* owner, RemoteLinks* remotes) {
    // The application's own autostart entry takes the place of the
    // command-line install's login agents.
    Installer::removeOldLoginItems();

    auto* ui = new AppUI(owner);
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
