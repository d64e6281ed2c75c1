/*
 * Plays both sides of the single-instance claim in one process. The first claim keeps a listening
 * socket; a later claim connects, sends its message and returns without waiting for an accept, so
 * a test can claim first and call wait_for_show afterwards on the same thread. The fixture points
 * XDG_RUNTIME_DIR at a temporary folder, which keeps the socket and lock files away from those of
 * a real session.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using namespace std::chrono_literals;
using Env = glimmerbox_test::ScopedEnv;
using glimmerbox_test::TempDir;

constexpr std::string_view kId = "com.velmorrow.glimmerbox.desktop";

// The claim's listener when this copy came first; a failure of the test otherwise.
std::optional<FirstCopy> first_copy(OsResult<SingleInstanceClaim> claim) {
  if (!claim) {
    ADD_FAILURE() << claim.error().path << ": " << claim.error().error.message();
    return std::nullopt;
  }
  if (!std::holds_alternative<FirstCopy>(*claim)) {
    ADD_FAILURE() << "another copy was found";
    return std::nullopt;
  }
  // FirstCopy can be moved but not copied, so the claim is taken by value and its listener moved
  // out.
  return std::get<FirstCopy>(std::move(*claim));
}

// A failed claim also gives false, so an OS error can't pass for a running copy. When this is true
// the claim has already sent its message, which stays queued until a wait_for_show takes it.
bool found_another(const OsResult<SingleInstanceClaim>& claim) {
  return claim && std::holds_alternative<AnotherCopyRunning>(*claim);
}

class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() { env_.set("XDG_RUNTIME_DIR", runtime_.path().c_str()); }

  // Declared before env_ and so destroyed after it: the folder outlasts the object that set the
  // variable to it.
  TempDir runtime_;
  Env env_;
};

TEST_F(SingleInstance, ALaterCopyFindsTheFirstAndTellsItToShow) {
  EXPECT_EQ(single_instance_socket_path(kId), runtime_ / "com.velmorrow.glimmerbox.desktop.sock");
  std::optional<FirstCopy> first = first_copy(claim_single_instance(kId));
  ASSERT_TRUE(first);

  EXPECT_TRUE(found_another(claim_single_instance(kId)));
  EXPECT_EQ(first->wait_for_show(2s), true);
  EXPECT_TRUE(found_another(claim_single_instance(kId)));
  EXPECT_EQ(first->wait_for_show(2s), true);
  // Nothing more was sent.
  EXPECT_EQ(first->wait_for_show(50ms), false);
}

TEST_F(SingleInstance, OtherMessagesAreIgnored) {
  std::optional<FirstCopy> first = first_copy(claim_single_instance(kId));
  ASSERT_TRUE(first);
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, single_instance_socket_path(kId).c_str(), sizeof where.sun_path - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  // Six bytes fit in one read and exceed the four of "show", so the reading loop stops and the
  // comparison fails. wait_for_show then goes on waiting for what is left of the 100 ms and
  // answers false.
  ASSERT_EQ(::send(peer, "showme", 6, MSG_NOSIGNAL), 6);
  ::close(peer);
  EXPECT_EQ(first->wait_for_show(100ms), false);
}

TEST_F(SingleInstance, AStaleSocketFileIsTakenOver) {
  // What a copy that crashed leaves behind: a bound socket file that nobody listens on.
  const std::filesystem::path path = single_instance_socket_path(kId);
  const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  // Binding creates the file, and closing the socket doesn't remove it. Without a listen,
  // connecting gives ECONNREFUSED, the one error on which a claim unlinks the path and binds anew.
  ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  ::close(dead);
  ASSERT_TRUE(std::filesystem::exists(path));

  std::optional<FirstCopy> first = first_copy(claim_single_instance(kId));
  ASSERT_TRUE(first);
  EXPECT_TRUE(found_another(claim_single_instance(kId)));
  EXPECT_EQ(first->wait_for_show(2s), true);
}

TEST_F(SingleInstance, TheFirstCopyEndingFreesTheClaim) {
  const std::filesystem::path path = single_instance_socket_path(kId);
  {
    std::optional<FirstCopy> first = first_copy(claim_single_instance(kId));
    ASSERT_TRUE(first);
    FirstCopy moved = std::move(*first);  // the moved-from copy must not remove the socket
  }
  // The moved object is destroyed first, closing the listener and unlinking the path; the emptied
  // one then has no valid listener and returns early.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::optional<FirstCopy> again = first_copy(claim_single_instance(kId));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SingleInstance, WithoutARuntimeFolderUsesAPrivateFolderOfItsOwn) {
  TempDir cache;
  env_.set("XDG_RUNTIME_DIR", nullptr);
  env_.set("XDG_CACHE_HOME", cache.path().c_str());
  const std::filesystem::path folder = cache / "Glimmerbox";
  EXPECT_EQ(single_instance_socket_path(kId), folder / "com.velmorrow.glimmerbox.desktop.sock");

  {
    // This claim has to make the folder; the one below meets EEXIST from mkdir and must accept the
    // folder as it stands.
    std::optional<FirstCopy> first = first_copy(claim_single_instance(kId));
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(found_another(claim_single_instance(kId)));
  }

  // A folder that others may enter could let them pose as the first copy.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // 0755 & 077 leaves 055, so the folder is refused before any lock or socket is opened, and the
  // error names the folder, not the socket.
  const auto claim = claim_single_instance(kId);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().path, folder);
  EXPECT_EQ(claim.error().error, std::errc::operation_not_permitted);
}

}  // namespace
}  // namespace glimmerbox_core::platform
