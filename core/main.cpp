// SPDX-License-Identifier: MIT
// Process entry: the first argument chooses a command; none (or "run") starts
// the application, one instance per user.
#include "core/AppModule.h"
#include "core/Demo.h"
#include "core/Hook.h"
#include "core/Installer.h"
#include "core/Status.h"
#include "core/StatusFeed.h"
#include "platform/dbus/Reopen.h"
#include "platform/posix/Descriptor.h"
#include "platform/posix/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace {

using mw::say;

void* openHudModule(std::string* why) {
    const std::string exeDir = mw::Files::parentPath(mw::Installer::executable());
    for (const auto& path : hudModulePlaces(exeDir)) {
        if (!mw::Files::exists(path)) continue;
        if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
        if (const char* e = dlerror()) *why = e;
        return nullptr;
    }
    *why =
        "the application module " + std::string(kHudModuleFile) + " was not found beside " + exeDir;
    return nullptr;
}

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether the application has a desktop to show on: an X display or a
// Wayland compositor, unless Qt is told to draw somewhere else (offscreen, a
// VNC server).
bool desktopSession() {
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return true;
    const std::string qpa = isSet("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    return !qpa.empty() && qpa.rfind("xcb", 0) != 0 && qpa.rfind("wayland", 0) != 0;
}

int startApplication(int argc, char** argv) {
    if (auto error = mw::Paths::makeDir())
        mw::mwLog("cannot make " + mw::Paths::dir() + ": " + error->message);
    // Close-on-exec: a program we launch must not keep the instance lock alive.
    auto lock = mw::FileLock::acquire(mw::Paths::appLock(), mw::FileLock::Wait::no);
    if (lock) {
        if (!desktopSession()) {
            std::fprintf(stderr, "mothwatch: no desktop session here (DISPLAY and WAYLAND_DISPLAY "
                                 "are unset): start Mothwatch on your desktop, from its "
                                 "application menu or a terminal there\n");
            return 1;
        }
        std::string why;
        void* lib = openHudModule(&why);
        auto entry =
            lib ? reinterpret_cast<MothwatchHudMain>(dlsym(lib, kHudModuleSymbol)) : nullptr;
        if (!entry) {
            std::fprintf(stderr, "mothwatch: cannot start the application: %s\n",
                         why.empty() ? "the module has no entry point" : why.c_str());
            return 1;
        }
        // The application holds the lock for the rest of the process.
        return entry(argc, argv, lock->release());
    }
    // Only a lock held by the running instance is a second start.
    if (lock.error().code != EWOULDBLOCK) {
        const std::string why = "cannot take the application lock: " + mw::Paths::appLock() + ": " +
                                lock.error().message;
        mw::mwLog(why);
        std::fprintf(stderr, "mothwatch: %s\n", why.c_str());
        return 1;
    }
    if (auto error = mw::Reopen::post()) mw::mwLog("reopen not sent: " + error->message);
    say("Mothwatch is already running.");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hook") {
        mw::Hook::run();
        return 0;
    }
    if (command == "install") return mw::Installer::install();
    if (command == "uninstall") return mw::Installer::uninstall();
    if (command == "connect") return mw::Installer::connectCommand();
    if (command == "disconnect") return mw::Installer::disconnectCommand();
    if (command == "status") {
        const std::string option = argc > 2 ? argv[2] : "";
        if (option.empty() || option == "--follow")
            return mw::StatusFeed::run(option == "--follow");
    }
    if (command == "demo") {
        mw::Demo::run();
        return 0;
    }
    if (command == "demo-multi") {
        mw::MultiDemo::add();
        return 0;
    }
    if (command == "demo-clear") {
        mw::MultiDemo::clear();
        say("Removed the demo agents.");
        return 0;
    }
    if (command.empty() || command == "run") return startApplication(argc, argv);
    say("Usage: mothwatch [install | uninstall | connect | disconnect | status [--follow] | demo | "
        "demo-multi | demo-clear | hook]");
    return 1;
}
