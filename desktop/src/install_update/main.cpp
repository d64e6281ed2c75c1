/*
 * Passes standard input and output to run with the default Places and exits with its status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "desktop/src/install_update/install_update.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return glimmerbox_desktop::install_update::run({}, arguments, STDIN_FILENO, STDOUT_FILENO);
}
