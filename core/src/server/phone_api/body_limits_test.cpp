// Bodies measured before they are read: each sealed route refuses a body declared longer than
// its own limit as soon as its head has come, whatever the body holds.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/server/phone_api/routes.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::RequestOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

// Far beyond every route's limit and the whole router's: the server closes the connection after
// its answer instead of reading on. Only a byte of it is ever sent, so an answer at all shows
// that nothing waited for the rest.
constexpr std::string_view kDeclared = "1073741824";

// A server whose phones' debug logs are on, kept in a folder of its own.
ServerConfig with_phone_logs(const glimmerbox_test::TempDir& logs) {
  ServerConfig config;
  config.phone_logs_dir = logs.path();
  return config;
}

RequestOptions declaring(std::string_view length) {
  return with<RequestOptions>([&](auto& o) {
    o.content_length = std::string(length);
    o.raw_body = "x";
  });
}

TEST(BodyLimits, ABodyDeclaredBeyondItsRoutesLimitIsRefusedBeforeItIsRead) {
  const glimmerbox_test::TempDir logs;
  ServedLibrary served(with_phone_logs(logs));
  SimulatedPhone phone = served.paired_phone();
  const std::string key(64, 'a');
  const std::string id = "6f1c0a52-7d1e-4a57-9a3c-3a4f5c6d7e8f";
  const struct {
    std::string method;
    std::string path;
    std::string message;
  } cases[] = {
      {"PUT", "/v2/uploads/" + id + "/chunks/0", "request body too large"},
      {"PUT", "/v2/uploads/" + id + "/seal", "request body too large"},
      {"PUT", "/v2/assets/" + key, "manifest exceeds max_manifest_bytes"},
      {"PUT", "/v2/assets/" + key + "/derived/thumb",
       "a derived file may be at most 2097152 bytes"},
      {"POST", "/v2/assets/status", "request body too large"},
      {"POST", "/v2/library/changes", "request body too large"},
      {"POST", "/v2/library/thumbs", "request body too large"},
      {"PUT", "/v2/library/albums/" + id, "request body too large"},
      {"POST", "/v2/library/albums/" + id + "/items", "request body too large"},
      {"PUT", "/v2/verifications/" + id, "request body too large"},
      {"POST", "/v2/verifications/" + id + "/cancel", "request body too large"},
      {"POST", "/v2/assets/freed", "request body too large"},
      {"POST", "/v2/debug/logs", "log batch too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = phone.request(c.method, c.path, "", declaring(kDeclared));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), 413) << answer->body;
    const auto error = answer->api_error();
    ASSERT_TRUE(error) << answer->body;
    EXPECT_EQ(error->code, "too_large");
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(BodyLimits, WithDebugLogsOffAHugeBatchIsToldSoUnread) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  auto answer = phone.request("POST", "/v2/debug/logs", "", declaring(kDeclared));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status(), 404) << answer->body;
  const auto error = answer->api_error();
  ASSERT_TRUE(error) << answer->body;
  EXPECT_EQ(error->message, "debug logging is disabled");
}

TEST(BodyLimits, ManyLogBatchesDeclaredHugeAtOnceAreEachAnsweredUnread) {
  const glimmerbox_test::TempDir logs;
  ServedLibrary served(with_phone_logs(logs));
  constexpr int kBatches = 48;
  // 48 MiB each, more than 2 GiB together, had they been read.
  const std::string declared = std::to_string(48ull * 1024 * 1024);
  // One phone on kBatches connections: the same key and device id on each.
  auto key = crypto::SecretKey::generate();
  ASSERT_TRUE(key);
  std::vector<SimulatedPhone> phones;
  phones.emplace_back(*crypto::SecretKey::from_bytes(key->bytes()));
  const std::string payload = served.payload();
  auto paired = phones.front().pair(payload);
  ASSERT_TRUE(paired && paired->http.status == 200);
  for (int i = 1; i < kBatches; ++i) {
    phones.emplace_back(*crypto::SecretKey::from_bytes(key->bytes()));
    ASSERT_TRUE(phones.back().assume_paired(payload, phones.front().device_id(), served.port()));
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (SimulatedPhone& phone : phones) {
    senders.emplace_back([&] {
      auto answer = phone.request("POST", "/v2/debug/logs", "", declaring(declared));
      if (!answer || answer->status() != 413) {
        return;
      }
      const auto error = answer->api_error();
      refused += error && error->code == "too_large" ? 1 : 0;
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  EXPECT_EQ(refused.load(), kBatches);
}

}  // namespace
}  // namespace glimmerbox_core::server
