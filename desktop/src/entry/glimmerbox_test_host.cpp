// The program with a test context, for tests only: the updater's public key and the update
// task's timings come from GLIMMERBOX_TEST_UPDATE_KEY and GLIMMERBOX_TEST_UPDATE_TIMING
// ("first,every,tick" in milliseconds). Everything else is the program's; the program itself
// reads none of these variables. Its folder dialog is the program's own.

#include <cstdlib>
#include <memory>
#include <sstream>

#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/main.h"
#include "desktop/src/updates.h"

namespace {

namespace updates = glimmerbox_desktop::updates;

void prepare_test_host(glimmerbox_desktop::host::App& app) {
  glimmerbox_desktop::commands::use_program_dialog(app);
  updates::Updater updater = updates::program_updater(app);
  if (const char* key = std::getenv("GLIMMERBOX_TEST_UPDATE_KEY")) {
    updater.settings.public_key = key;
  }
  if (const char* timing = std::getenv("GLIMMERBOX_TEST_UPDATE_TIMING")) {
    std::istringstream parts(timing);
    long first = 0;
    long every = 0;
    long tick = 0;
    char comma = 0;
    if (parts >> first >> comma >> every >> comma >> tick) {
      updater.timing = {std::chrono::milliseconds(first), std::chrono::milliseconds(every),
                        std::chrono::milliseconds(tick)};
    }
  }
  app.state().manage(std::make_shared<updates::Updater>(std::move(updater)));
}

}  // namespace

int main(int argc, char** argv) {
  glimmerbox_desktop::host::run_program(argc, argv, glimmerbox_desktop::commands::invoke_from_page,
                                        prepare_test_host);
}
