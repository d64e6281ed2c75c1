#pragma once
// The store's tests: a real library folder with its index, opened as the server opens it, and
// the few steps that most tests share. For the *_test.cpp files of this folder only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/src/removed_phones.h"
#include "core/src/server/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server::store {

// A moment from its RFC 3339 text.
inline UtcTime at(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return UtcTime{parsed->seconds} + std::chrono::nanoseconds{parsed->nanos};
}

// A phone's key as it sends it: "04" and 128 hex digits (the store doesn't look inside).
inline std::string phone_key(char digit) {
  return "04" + std::string(128, digit);
}

// The value of a store operation that must succeed.
template <typename T>
T ok(ApiResult<T> result) {
  EXPECT_TRUE(result) << (result ? std::string() : result.error().message());
  return result ? *std::move(result) : T{};
}

inline const UtcTime kNoon = at("2024-06-01T12:00:00Z");

class StoreTest : public ::testing::Test {
 protected:
  [[nodiscard]] ServerConfig config() const {
    ServerConfig config;
    config.index_backups_dir = pc_ / "index-backups";
    return config;
  }
  [[nodiscard]] ApiResult<Store> open(std::uint8_t key_seed = 1) const {
    return Store::open(library_.layout(), config(),
                       glimmerbox_test::TestLibrary::mac_key(key_seed));
  }
  // The open store, opened on first use.
  Store& store() {
    if (!store_) {
      auto opened = open();
      if (!opened) {
        ADD_FAILURE() << "the store didn't open: " << opened.error().message();
        std::abort();
      }
      store_.emplace(*std::move(opened));
    }
    return *store_;
  }
  // Closes the store, so that the index can be handled as files.
  void close() { store_.reset(); }
  void reopen() {
    close();
    (void)store();
  }

  // A phone paired by QR code (or by code: then it waits to be allowed).
  Uuid pair(std::string_view key, bool by_code = false, std::string_view name = "Anna's phone") {
    auto token = store().create_pairing_token(std::nullopt, by_code, std::nullopt, kNoon);
    EXPECT_TRUE(token) << token.error().message();
    auto outcome = store().complete_pairing(*token, key, name, "ios", kNoon);
    EXPECT_TRUE(outcome && *outcome) << (outcome ? "refused" : outcome.error().message());
    return (*outcome)->device_id;
  }

  // Runs SQL on the store's connection, as a hand edit of the index would.
  void run_sql(std::string_view sql) {
    auto ran = store().conn().execute(sql);
    ASSERT_TRUE(ran) << ran.error().message;
  }
  std::int64_t count(std::string_view sql) {
    auto value = store().conn().query_int64(sql);
    EXPECT_TRUE(value) << value.error().message;
    return value.value_or(-1);
  }
  std::optional<std::string> text(std::string_view sql) {
    auto value = store().conn().query_text(sql);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  [[nodiscard]] std::filesystem::path removed_phones_file() const {
    return index_backup::removed_phones_path(library_.layout());
  }
  [[nodiscard]] index_backup::RemovedPhonesRead read_removed_phones(
      std::uint8_t key_seed = 1) const {
    return index_backup::read_removed_phones(library_.layout(),
                                             glimmerbox_test::TestLibrary::mac_key(key_seed));
  }

  glimmerbox_test::TestLibrary library_;
  glimmerbox_test::TempDir pc_;
  std::optional<Store> store_;
};

}  // namespace glimmerbox_core::server::store
