// The per-user key that protects key files in place of a system key store.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

namespace {

constexpr const char* kUserKeyName = "user.key";
// Temporary names for a key being made: a few tries against leftovers of a crashed process.
constexpr int kTemporaryNameTries = 16;

OsError errno_at(const std::filesystem::path& path) {
  return OsError{path, std::error_code(errno, std::generic_category())};
}

OsResult<void> fill_random(std::span<std::uint8_t> out, const std::filesystem::path& for_path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_at(for_path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads the key file. ENOENT when there is none yet.
OsResult<UserKey> read_key(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    return std::unexpected(errno_at(path));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(errno_at(path));
  }
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kUserKeySize)) {
    return std::unexpected(OsError{path, PlatformErrc::UserKeyDamaged});
  }
  std::array<std::uint8_t, kUserKeySize> bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::explicit_bzero(bytes.data(), bytes.size());
      return std::unexpected(n < 0 ? errno_at(path) : OsError{path, PlatformErrc::UserKeyDamaged});
    }
    done += static_cast<std::size_t>(n);
  }
  UserKey key(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return key;
}

// The key's folder, private; the folders above it are the user's own and follow the umask.
OsResult<void> make_key_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) {
    return std::unexpected(OsError{folder.parent_path(), error});
  }
  return make_private_folder(folder);
}

// Writes a new key under a temporary name and links it in as the key file. The link fails when
// another process put its key there first; that key is then read and answered, so that every
// process ends up with the same key.
OsResult<UserKey> make_key(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  GX_TRY(make_key_folder(folder));
  std::array<std::uint8_t, kUserKeySize> bytes{};
  GX_TRY(fill_random(bytes, path));
  UserKey key(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());

  UniqueFd fd;
  std::filesystem::path temporary;
  for (int attempt = 0; attempt < kTemporaryNameTries && !fd.valid(); ++attempt) {
    std::array<std::uint8_t, 8> nonce{};
    GX_TRY(fill_random(nonce, path));
    std::string name = std::string(kUserKeyName) + ".";
    for (const auto byte : nonce) {
      constexpr const char* kHex = "0123456789abcdef";
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 15]);
    }
    temporary = folder / (name + ".tmp");
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         kPrivateFileMode));
    if (!fd.valid() && errno != EEXIST) {
      return std::unexpected(errno_at(temporary));
    }
  }
  if (!fd.valid()) {
    return std::unexpected(errno_at(temporary));
  }
  const auto fail = [&](OsError error) -> OsResult<UserKey> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  const auto key_bytes = key.bytes();
  if (::write(fd.get(), key_bytes.data(), key_bytes.size()) !=
          static_cast<ssize_t>(key_bytes.size()) ||
      ::fsync(fd.get()) != 0 || fd.close() != 0) {
    return fail(errno_at(temporary));
  }
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) {
      return fail(errno_at(path));
    }
    ::unlink(temporary.c_str());
    return read_key(path);
  }
  ::unlink(temporary.c_str());
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid() || ::fsync(folder_fd.get()) != 0) {
    return std::unexpected(errno_at(folder));
  }
  return key;
}

// Takes other accounts' rights away from a key file and folder that have them. Nothing when
// neither had any, or when they can't be looked at (the key was just read, so that is a race
// with whoever removed it).
std::optional<LooseUserKey> tighten_key(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat file_info {};
  struct stat folder_info {};
  if (!file.valid() || !folder.valid() || ::fstat(file.get(), &file_info) != 0 ||
      ::fstat(folder.get(), &folder_info) != 0) {
    return std::nullopt;
  }
  LooseUserKey loose{file_info.st_mode & 07777u, folder_info.st_mode & 07777u, {}};
  if ((loose.file_mode & 077) == 0 && (loose.folder_mode & 077) == 0) {
    return std::nullopt;
  }
  for (const auto& [fd, mode] :
       {std::pair{file.get(), loose.file_mode}, std::pair{folder.get(), loose.folder_mode}}) {
    if ((mode & 077) != 0 && ::fchmod(fd, static_cast<mode_t>(mode & ~077u)) != 0 && !loose.error) {
      loose.error = std::error_code(errno, std::generic_category());
    }
  }
  return loose;
}

}  // namespace

UserKey::UserKey(std::span<const std::uint8_t, kUserKeySize> bytes) {
  std::memcpy(bytes_.data(), bytes.data(), kUserKeySize);
}

UserKey::~UserKey() {
  ::explicit_bzero(bytes_.data(), bytes_.size());
}

UserKey::UserKey(UserKey&& other) noexcept : bytes_(other.bytes_) {
  ::explicit_bzero(other.bytes_.data(), other.bytes_.size());
}

UserKey& UserKey::operator=(UserKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    ::explicit_bzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

std::filesystem::path user_key_path() {
  return user_data_dir() / kUserKeyName;
}

OsResult<UserKeyFound> user_key() {
  const auto path = user_key_path();
  auto key = read_key(path);
  if (!key && key.error().error == std::errc::no_such_file_or_directory) {
    UserKey made = GX_TRY(make_key(path));
    return UserKeyFound{std::move(made), std::nullopt};
  }
  UserKey read = GX_TRY(std::move(key));
  return UserKeyFound{std::move(read), tighten_key(path)};
}

}  // namespace glimmerbox_core::platform
