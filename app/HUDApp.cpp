// The application: being written.
#include "app/AppModule.h"

#include <cstdio>

// C linkage and default visibility let the loader find it as kHudModuleSymbol.
extern "C" __attribute__((visibility("default"))) int mothwatch_hud_main(int, char**, int) {
    std::fprintf(stderr, "mothwatch: the application is not available in this build yet\n");
    return 1;
}
