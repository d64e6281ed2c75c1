// The desktop program.

#include "desktop/src/commands/commands.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/main.h"

// run_program's result isn't used, and falling off main's end exits with 0, so failure must exit
// inside it.
int main(int argc, char** argv) {
  glimmerbox_desktop::host::run_program(argc, argv, glimmerbox_desktop::commands::invoke_from_page,
                                        glimmerbox_desktop::commands::use_program_dialog);
}
