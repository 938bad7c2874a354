#include "app/Demo.h"
namespace mw::Demo {
void run() {}
} // namespace mw::Demo
namespace mw::MultiDemo {
void add() {}
void clear() {}
} // namespace mw::MultiDemo
