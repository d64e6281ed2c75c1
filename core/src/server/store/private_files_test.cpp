// The modes of what an open library writes: its metadata folder and the index backups kept on
// this PC are this user's alone whatever the umask; the library folder follows the umask.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/core.h>

#include "core/src/identity.h"
#include "core/src/removed_phones.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/store.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

using glimmerbox_test::mode_of;

// Every entry below the folder whose mode isn't the private one (0700 for folders, 0600 for
// files), with the mode it has.
std::map<std::string, unsigned> not_private(const fs::path& folder) {
  std::map<std::string, unsigned> loose;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const bool is_folder = entry.is_directory() && !entry.is_symlink();
    if (const unsigned mode = mode_of(entry.path()); mode != (is_folder ? 0700u : 0600u)) {
      loose[entry.path().lexically_relative(folder).string()] = mode;
    }
  }
  return loose;
}

TEST(PrivateFiles, TheMetadataAndTheBackupsAreThisUsersWhateverTheUmask) {
  for (const unsigned mask : {0000u, 0022u}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    const glimmerbox_test::ScopedUmask umask(mask);
    const glimmerbox_test::UserDirs user_dirs;  // the identity key's protection
    const glimmerbox_test::TestLibrary library;
    const glimmerbox_test::TempDir pc;
    const auto off_drive = pc / "state" / "index-backups";
    ServerConfig config;
    config.index_backups_dir = off_drive;
    auto store =
        Store::open(library.layout(), std::move(config), glimmerbox_test::TestLibrary::mac_key());
    ASSERT_TRUE(store) << store.error().message();
    const auto backup = back_up_index_now(*store);
    ASSERT_TRUE(backup) << backup.error().message();
    ASSERT_TRUE(index_backup::write_removed_phones(
        library.layout(), glimmerbox_test::TestLibrary::mac_key(),
        {index_backup::RemovedPhone{"phone", "2024-06-01T12:00:00Z"}}));
    ASSERT_TRUE(identity::ensure_identity_key(library.layout()));

    const auto metadata = layout::metadata_dir(library.root());
    // While the store is open, SQLite's own files are there too.
    for (const auto* name : {"library.json", "library.db", "library.db-wal", "library.db-shm",
                             "identity.key", "removed-phones.json"}) {
      EXPECT_TRUE(fs::exists(metadata / name)) << name;
    }
    EXPECT_TRUE(fs::exists(metadata / "backups" / backup->name));
    EXPECT_EQ(not_private(metadata), (std::map<std::string, unsigned>{}));

    EXPECT_EQ(mode_of(off_drive), 0700u);
    EXPECT_TRUE(fs::exists(off_drive / uuid_text(library.layout().library_id) / backup->name));
    EXPECT_EQ(not_private(off_drive), (std::map<std::string, unsigned>{}));

    // The user's own folders follow the umask, as the library folder does.
    EXPECT_EQ(mode_of(library.root()), 0777 & ~mask);
    EXPECT_EQ(mode_of(pc / "state"), 0777 & ~mask);
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::store
