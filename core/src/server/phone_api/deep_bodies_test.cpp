// Bodies nested far deeper, or far wider, than any record of the protocol, sent as a phone sends
// them: every JSON body a phone can send is refused by the JSON reader itself in time linear in
// its length, and the server stays up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/json.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/routes.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/simulated_phone.h"

namespace glimmerbox_core::server {
namespace {

using glimmerbox_test::PairOptions;
using glimmerbox_test::SimulatedPhone;
using glimmerbox_test::with;

// Deep enough that copying or writing out the parsed value overflows a thread's stack.
constexpr std::size_t kDeep = 100'000;
constexpr std::string_view kOpening = R"({"x":)";

// An object whose one member, which no reader looks at, nests `levels` arrays deep.
std::string deep_object(std::size_t levels) {
  return std::string(kOpening) + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The reader's text for deep_object: the object is level 1, so the bracket that opens the level
// beyond the limit is the limit's count of '[' in.
std::string depth_fault() {
  return fmt::format("nested deeper than {} levels at line 1 column {}", json::kMaxDepth,
                     kOpening.size() + json::kMaxDepth);
}

// A derived-image pack: the header's length in 4 bytes, big-endian, the header, the JPEG.
std::string pack(std::string_view header, std::string_view jpeg) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(header).append(jpeg);
}

struct Refusal {
  int status = 0;
  std::string code;
  std::string message;
};

struct Case {
  std::string name;
  std::function<Refusal(ServedLibrary&, SimulatedPhone&)> send;
  std::string message;
};

Refusal sealed(SimulatedPhone& phone, std::string_view method, const std::string& path,
               const std::string& body) {
  auto answer = phone.request(method, path, body);
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return {};
  }
  auto error = answer->api_error();
  return Refusal{answer->status(), error ? error->code : "", error ? error->message : answer->body};
}

TEST(DeepBodies, AreRefusedByTheReaderAndTheServerAnswersTheNextRequest) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  const std::string key(64, 'a');
  const std::string upload_id = "6f1c0a52-7d1e-4a57-9a3c-3a4f5c6d7e8f";
  const std::string deep = deep_object(kDeep);
  ASSERT_LT(deep.size(), kKeyListBodyMax);
  // Routes of small records: as deep as their limit lets a body be.
  const std::string small_deep = deep_object((kSmallBodyMax - kOpening.size() - 1) / 2);
  // The pairing body is the smallest: as deep as its sealed plaintext can be.
  const std::size_t pair_levels =
      (kPairBodyLimit - crypto::kEnvelopeOverhead - kOpening.size() - 1) / 2;

  const std::vector<Case> cases = {
      {"pairing request",
       [&](ServedLibrary& library, SimulatedPhone&) {
         SimulatedPhone stranger;
         auto answer = stranger.pair(library.payload(), with<PairOptions>([&](auto& o) {
                                       o.request_json = deep_object(pair_levels);
                                     }));
         if (!answer) {
           ADD_FAILURE() << answer.error();
           return Refusal{};
         }
         return Refusal{answer->http.status, answer->error ? answer->error->code : "",
                        answer->error ? answer->error->message : answer->body};
       },
       "invalid JSON: " + depth_fault()},
      {"seal",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "PUT", "/v2/uploads/" + upload_id + "/seal", small_deep);
       },
       "invalid JSON: " + depth_fault()},
      {"manifest",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "PUT", "/v2/assets/" + key, deep);
       },
       "invalid JSON: " + depth_fault()},
      {"asset status",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "POST", "/v2/assets/status", deep);
       },
       "invalid JSON: " + depth_fault()},
      {"new album",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "PUT", "/v2/library/albums/" + upload_id, deep);
       },
       "invalid JSON: " + depth_fault()},
      {"album items",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "POST", "/v2/library/albums/" + upload_id + "/items", deep);
       },
       "invalid JSON: " + depth_fault()},
      {"changes",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "POST", "/v2/library/changes", small_deep);
       },
       "invalid JSON: " + depth_fault()},
      {"thumbnails",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "POST", "/v2/library/thumbs", deep);
       },
       "invalid JSON: " + depth_fault()},
      {"derived-image pack header",
       [&](ServedLibrary&, SimulatedPhone& p) {
         return sealed(p, "PUT", "/v2/assets/" + key + "/derived/thumb",
                       pack(deep, "\xff\xd8\xff\xe0 a small picture"));
       },
       "invalid input: the pack's JSON: " + depth_fault()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal refusal = c.send(served, phone);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.code, "bad_request");
    EXPECT_EQ(refusal.message, c.message);
    auto info = phone.request("GET", "/v2/info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status(), 200) << info->body;
  }
}

// An array of `element` repeated to about `bytes` bytes.
std::string wide_array(std::string_view element, std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + element.size() + 2);
  while (text.size() < bytes) {
    if (text.size() > 1) {
      text += ',';
    }
    text += element;
  }
  return text + "]";
}

TEST(WideBodies, AreReadInTimeLinearInTheirLengthWhileAnotherPhoneIsAnswered) {
  constexpr std::size_t kSmall = 1024 * 1024;
  constexpr std::size_t kLarge = 8 * kSmall;
  // The manifest route reads whatever JSON it is given before looking at it; its limit is raised
  // so that the wide bodies reach the reader.
  ServerConfig config;
  config.max_manifest_bytes = 2 * kLarge;
  ServedLibrary served(std::move(config));
  SimulatedPhone sender = served.paired_phone();
  SimulatedPhone other = served.paired_phone();
  const std::string path = "/v2/assets/" + std::string(64, 'a');

  // The least of two sends, so that a moment's load on the machine counts less.
  const auto seconds_to_refuse = [&](const std::string& body) {
    double best = 1e9;
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Refusal refusal = sealed(sender, "PUT", path, body);
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(refusal.status, 400) << refusal.message;
      EXPECT_TRUE(refusal.message.starts_with("invalid JSON: ")) << refusal.message;
    }
    return best;
  };

  for (const std::string_view element : {"{}", "[]"}) {
    SCOPED_TRACE(element);
    const double small = seconds_to_refuse(wide_array(element, kSmall));
    auto large = std::async(std::launch::async,
                            [&] { return seconds_to_refuse(wide_array(element, kLarge)); });
    // Answered while the large bodies are being read.
    while (large.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      auto info = other.request("GET", "/v2/info");
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->status(), 200) << info->body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double ratio = large.get() / small;
    // Eight times the length: about eight times the time when linear, sixty-four when quadratic.
    EXPECT_LT(ratio, 24.0) << "1 MiB took " << small << " s";
  }
}

TEST(WideBodies, ANulByteOrTextAfterTheValueIsRefused) {
  ServedLibrary served;
  SimulatedPhone phone = served.paired_phone();
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {std::string("{\"since\":0}\0x", 13),
       "invalid JSON: syntax error while parsing value - unexpected NUL byte at line 1 column 12"},
      {"{\"since\":0} x",
       "invalid JSON: syntax error while parsing value - invalid literal; last read: '0} x'; "
       "expected end of input at line 1 column 13"},
  };
  for (const auto& c : cases) {
    const Refusal refusal = sealed(phone, "POST", "/v2/library/changes", c.body);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.code, "bad_request");
    EXPECT_EQ(refusal.message, c.message);
  }
}

}  // namespace
}  // namespace glimmerbox_core::server
