/*
 * Checks the announcement's names, its values and the two ways register_mdns fails, without
 * reaching a real Avahi daemon. Fixed inputs go through device_name_for_mdns_from, whose result
 * feeds mdns_instance_name_for; further tests read the same chain from environment variables. The
 * registration tests run a real Avahi client against a private bus path, once with nothing there
 * and once with a silent socket. Both share that path, so the silent test unlinks its socket when
 * it ends.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "core/src/platform/services.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using Env = glimmerbox_test::ScopedEnv;
using glimmerbox_test::TempDir;

// An empty optional stands for a name that isn't set. The inputs are views, so the text behind
// them must outlive the table, as sixty does in the test below.
struct NameCase {
  const char* label;
  std::optional<std::string_view> computer_name;
  std::optional<std::string_view> host_name;
  std::optional<std::string_view> system_name;
  std::string device_name;
  std::string instance_name;
};

TEST(MdnsNames, DeviceAndInstanceNames) {
  const std::string sixty(60, 'x');
  // Dashes inside a name are kept, not merged: in "Den PC #2" the second space and the # give the
  // double dash. A multi-byte character gives one dash at its lead byte and none for the rest, so
  // the three-byte last character of the "Caf" case becomes a single dash, which is then trimmed
  // together with the one from the space.
  const NameCase cases[] = {
      {"punctuation and space", "Den PC #2", std::nullopt, "ignored", "Den-PC--2",
       "Glimmerbox on Den-PC--2"},
      {"60 letters are cut to 63 bytes", sixty, std::nullopt, std::nullopt, sixty,
       "Glimmerbox on " + std::string(49, 'x')},
      {"only punctuation", "#!?.", std::nullopt, std::nullopt, "", "Glimmerbox on "},
      {"no names at all", std::nullopt, std::nullopt, std::nullopt, "this-computer",
       "Glimmerbox on this-computer"},
      {"HOSTNAME second", std::nullopt, "backup-box", "system", "backup-box",
       "Glimmerbox on backup-box"},
      {"invalid text is skipped", "\xFF\xFE", "den", std::nullopt, "den", "Glimmerbox on den"},
      {"system name third", std::nullopt, std::nullopt, "debian.lan", "debian-lan",
       "Glimmerbox on debian-lan"},
      {"empty system name", std::nullopt, std::nullopt, "", "this-computer",
       "Glimmerbox on this-computer"},
      {"one dash per character", "Caf\xC3\xA9s \xE2\x98\x95", std::nullopt, std::nullopt, "Caf-s",
       "Glimmerbox on Caf-s"},
      {"dashes trimmed at both ends", "--Den--", std::nullopt, std::nullopt, "Den",
       "Glimmerbox on Den"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string device =
        device_name_for_mdns_from(c.computer_name, c.host_name, c.system_name);
    EXPECT_EQ(device, c.device_name);
    EXPECT_EQ(mdns_instance_name_for(device), c.instance_name);
  }
  // The prefix takes 14 bytes, so 49 of the 60 letters fit within the 63-byte limit.
  EXPECT_EQ(mdns_instance_name_for(sixty).size(), 63u);
}

TEST(MdnsNames, FollowTheEnvironment) {
  Env env;
  env.set("COMPUTERNAME", "Den PC #2");
  env.set("HOSTNAME", "other");
  EXPECT_EQ(device_name_for_mdns(), "Den-PC--2");
  EXPECT_EQ(mdns_instance_name(), "Glimmerbox on Den-PC--2");

  env.set("COMPUTERNAME", nullptr);
  EXPECT_EQ(device_name_for_mdns(), "other");

  env.set("HOSTNAME", nullptr);
  // The zeroed last byte is kept out of gethostname's reach, because a truncated host name need
  // not come back terminated.
  char system_name[256] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  EXPECT_EQ(device_name_for_mdns(),
            device_name_for_mdns_from(std::nullopt, std::nullopt, system_name));
}

// The plain name, as an extra copy's marker records it: the same chain, unchanged, and none
// where the announcement falls back to "this computer".
TEST(ComputerName, TheChainUnchanged) {
  const std::optional<std::string> none;
  EXPECT_EQ(computer_name_from("Den PC #2", "other", "system"), "Den PC #2");
  EXPECT_EQ(computer_name_from(std::nullopt, "backup-box", "system"), "backup-box");
  EXPECT_EQ(computer_name_from("\xFF\xFE", std::nullopt, "debian.lan"), "debian.lan");
  // An empty system name counts as no name at all, so the caller gets none and has to choose its
  // own fallback.
  EXPECT_EQ(computer_name_from(std::nullopt, std::nullopt, ""), none);
  EXPECT_EQ(computer_name_from(std::nullopt, std::nullopt, std::nullopt), none);

  Env env;
  env.set("COMPUTERNAME", "Den PC #2");
  EXPECT_EQ(computer_name(), "Den PC #2");
  env.set("COMPUTERNAME", nullptr);
  env.set("HOSTNAME", "other");
  EXPECT_EQ(computer_name(), "other");
}

TEST(MdnsValues, WhatIsHandedToAvahi) {
  const MdnsValues values =
      mdns_values("0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6", 47821, std::string(60, 'x'));
  EXPECT_EQ(values.instance_name, "Glimmerbox on " + std::string(49, 'x'));
  EXPECT_EQ(values.service_type, "_glimmerbox._tcp");
  EXPECT_EQ(values.port, 47821);
  // Comparing whole vectors also pins the order of the TXT items, which publish keeps when it
  // builds Avahi's list.
  EXPECT_EQ(values.txt,
            (std::vector<std::string>{"id=0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6", "proto=1"}));
}

// The tests point the client at a system bus of their own, so that no real daemon can ever
// announce anything from here. The D-Bus library reads the bus address once per process, so
// every test uses the same one: missing, or a socket that never answers.
class MdnsRegistrationTest : public ::testing::Test {
 protected:
  MdnsRegistrationTest() {
    static const TempDir folder;
    bus_ = folder / "system_bus_socket";
    address_ = "unix:path=" + bus_.string();
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
  }

  std::filesystem::path bus_;
  std::string address_;
  Env env_;
};

TEST_F(MdnsRegistrationTest, WithoutADaemonFailsAtOnceWithAvahisReason) {
  const auto started = std::chrono::steady_clock::now();
  const auto registration = register_mdns("0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6", 47821);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(registration.has_value());
  EXPECT_EQ(registration.error(), "avahi_client_new failed (Daemon not running)");
  // The limit lies well below the 5 s of kMdnsAnswerTimeout: the failure reported from the poll's
  // thread must wake wait_for early, not be found when the time runs out.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(MdnsRegistrationTest, ABusThatNeverAnswersGivesUpAfterTheTimeLimit) {
  // Accepts connections into its backlog and never says a word.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, bus_.c_str(), sizeof where.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  // The kernel completes a connection as soon as it is queued, so the client connects without an
  // accept here and then waits for a reply. No outcome is reported, and wait_for runs its full
  // time.
  ASSERT_EQ(::listen(silent, 4), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto registration = register_mdns("0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6", 47821);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(registration.has_value());
  EXPECT_EQ(registration.error(), "Avahi's mDNS service didn't answer within 5 s");
  EXPECT_GE(took, kMdnsAnswerTimeout);
  // The upper bound shows that register_mdns doesn't wait for the session's teardown. The bus
  // socket is still open at this point, so stopping the poll's thread in the caller could block
  // well past the limit.
  EXPECT_LT(took, kMdnsAnswerTimeout + std::chrono::seconds(1));
  // Closing the bus makes the abandoned client fail, so its thread ends soon after.
  ::close(silent);
  ::unlink(bus_.c_str());
}

}  // namespace
}  // namespace glimmerbox_core::platform
