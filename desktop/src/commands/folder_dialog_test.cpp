#include "desktop/src/commands/folder_dialog.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

namespace glimmerbox_desktop::commands {
namespace {

// A place the user picked through a portal or a network location may have no path here: the
// dialog answers that it isn't on this PC, naming it, rather than a folder.
TEST(ChosenFolder, APathIsTheFolderAndAPlaceWithoutOneIsRefusedByItsUri) {
  GFile* local = g_file_new_for_path("/srv/photos");
  EXPECT_EQ(chosen_folder(local), FolderChoice(std::filesystem::path("/srv/photos")));
  g_object_unref(local);

  GFile* remote = g_file_new_for_uri("sftp://nas.local/photos");
  EXPECT_EQ(chosen_folder(remote),
            FolderChoice(std::unexpected(
                std::string("the chosen folder isn't on this PC: sftp://nas.local/photos"))));
  g_object_unref(remote);

  EXPECT_EQ(chosen_folder(nullptr), FolderChoice(std::nullopt));
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
