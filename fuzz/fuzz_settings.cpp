// SPDX-License-Identifier: MIT
// Claude Code's settings: any bytes either are refused, or give a document
// that connecting and disconnecting edit without losing anything of the
// user's, and that is written and read back unchanged, numbers as written.
#include "core/Installer.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using mw::Installer::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed =
        mw::Installer::parseSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Json& settings = *parsed;
    const auto hooks = settings.contains("hooks") && settings["hooks"].is_object()
                           ? settings["hooks"]
                           : Json::object();
    const std::string command = mw::Installer::hookCommand("/home/ann/.mothwatch/mothwatch");

    const Json merged = mw::Installer::mergeHooks(hooks, command);
    if (mw::Installer::mergeHooks(merged, command) != merged) std::abort(); // connecting twice
    const Json stripped = mw::Installer::stripHooks(merged);
    // What disconnecting leaves is what the user had, whether connected or not.
    if (stripped != mw::Installer::stripHooks(hooks)) std::abort();
    if (mw::Installer::stripHooks(stripped) != stripped) std::abort();
    for (const auto& event : mw::Installer::events()) {
        const Json& list = merged.at(event);
        const Json& last = list.back();
        if (!last.is_object() || last.at("hooks").at(0).at("command") != command) std::abort();
        if (stripped.contains(event) && stripped[event].empty()) std::abort();
    }

    // Written as the edit writes it, and read back; written again, the same
    // bytes, every number as it came.
    Json connected = settings;
    connected["hooks"] = merged;
    auto text = mw::Installer::settingsText(connected);
    if (!text) return 0; // text that is not UTF-8: the edit refuses it
    auto again = mw::Installer::parseSettings(*text);
    if (!again || *again != connected) std::abort();
    auto rewritten = mw::Installer::settingsText(*again);
    if (!rewritten || *rewritten != *text) std::abort();
    return 0;
}
