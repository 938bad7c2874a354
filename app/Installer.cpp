/*
 * Defines install and uninstall with empty bodies; calling either changes nothing.
 */
#include "app/Installer.h"
namespace mw::Installer {
void install() {}
void uninstall() {}
} // namespace mw::Installer
