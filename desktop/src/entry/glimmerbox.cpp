// The desktop program.

#include "desktop/src/main.h"

int main(int argc, char** argv) {
  glimmerbox_desktop::host::run_program(argc, argv);
}
