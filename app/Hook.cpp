#include "app/Hook.h"
// Being written: see the hook recorder work in progress.
#include <nlohmann/json.hpp>
namespace mw::Hook {
void run() {}
} // namespace mw::Hook
