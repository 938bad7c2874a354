// SPDX-License-Identifier: MIT
#pragma once
// The installed application: the executable started from <prefix>/bin beside
// its desktop entry. Only that form takes over the login items, shows the tray icon and
// the first-run window, and answers a second start.
#include <QObject>

namespace mw {

class RemoteLinks;

// The last launch step of an installed application: removes the old login
// agents, starts the tray and the first-run window, and listens for the
// reopen signal of a second start. The objects it makes are children of
// `owner`; the settings window shows the states of `remotes`, which must
// outlive them. Call once, on the main thread, after the application object
// exists.
void startInstalledApplication(QObject* owner, RemoteLinks* remotes = nullptr);

} // namespace mw
