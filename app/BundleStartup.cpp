/*
 * Judges from the running executable's own path whether it belongs to an installed tree, walking
 * up from the binary through bin to the prefix.
 */
#include "app/BundleStartup.h"

#include "platform/posix/Files.h"

namespace mw {

bool isInstalledApplication() {
    const std::string exe = fs::executablePath();
    if (exe.empty() || fs::lastComponent(exe) != "mothwatch") return false;
    const std::string bin = fs::parentPath(exe);
    if (fs::lastComponent(bin) != "bin") return false;
    const std::string prefix = fs::parentPath(bin);
    // For /usr/bin/mothwatch the prefix is /usr, and the desktop entry must exist under
    // /usr/share/applications.
    return fs::exists(fs::join(prefix, "share/applications/app.mothwatch.desktop"));
}

void startInstalledApplication(QObject* owner) {
    (void)owner;
}

} // namespace mw
