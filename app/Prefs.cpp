// Preferences: being written.
namespace mw {}
