#include "tests/support/fake_mounts.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/src/platform/drives.h"

namespace glimmerbox_test {

namespace platform = glimmerbox_core::platform;

struct FakeMounts::State {
  std::mutex mutex;
  std::vector<platform::Mount> mounts;
};

FakeMounts::FakeMounts() : state_(std::make_shared<State>()) {
  platform::set_mount_table_hook([state = state_](std::vector<platform::Mount> table) {
    std::lock_guard lock(state->mutex);
    table.insert(table.end(), state->mounts.begin(), state->mounts.end());
    return table;
  });
}

FakeMounts::~FakeMounts() {
  platform::set_mount_table_hook({});
}

void FakeMounts::mount(const std::filesystem::path& folder, std::string fs_type,
                       std::optional<std::string> uuid,
                       std::optional<std::string> superblock_type) {
  platform::Mount mount;
  // The table holds mount points as the kernel sees them, links resolved.
  mount.mount_point = std::filesystem::canonical(folder);
  mount.fs_type = fs_type;
  mount.source = "fake";
  // Each a file system of its own, as a real mount's device number says; a major number that
  // no real device uses here.
  static std::atomic<unsigned> next_minor{0};
  mount.major = 4095;
  mount.minor = ++next_minor;
  mount.volume =
      platform::VolumeFacts{superblock_type.value_or(std::move(fs_type)), std::move(uuid)};
  std::lock_guard lock(state_->mutex);
  state_->mounts.push_back(std::move(mount));
}

void FakeMounts::unmount(const std::filesystem::path& folder) {
  const auto place = std::filesystem::weakly_canonical(folder);
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->mounts, [&](const auto& mount) { return mount.mount_point == place; });
}

}  // namespace glimmerbox_test
