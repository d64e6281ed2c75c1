#pragma once
// The server's tests: a real library served over HTTP on 127.0.0.1 from a state opened as the
// desktop opens it, with per-user folders of its own, and the few steps most tests share. For the
// *_test.cpp files of this folder only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/server/http/runtime.h"
#include "core/src/server/http/server.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/routes.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/state.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server {

using RouterMaker = std::function<http::Router(const ServerState&)>;

class ServedLibrary {
 public:
  explicit ServedLibrary(ServerConfig config = {}, RouterMaker make_router = build_router) {
    auto state = open_server_state(runtime_, library_.layout(), std::move(config));
    if (!state) {
      ADD_FAILURE() << "couldn't open the server state: " << state.error().message();
      return;
    }
    state_.emplace(*std::move(state));
    start(make_router);
  }
  ~ServedLibrary() {
    if (server_) {
      server_->stop();
    }
    runtime_.stop();
  }

  [[nodiscard]] ServerState& state() { return *state_; }
  [[nodiscard]] std::uint16_t port() const { return server_ ? server_->port() : 0; }
  [[nodiscard]] const glimmerbox_test::TestLibrary& library() const { return library_; }
  [[nodiscard]] http::Runtime& runtime() { return runtime_; }

  // Serves a router built anew from the state (a test that swapped a part of the state first), on
  // the given port (0: a free one).
  void start(const RouterMaker& make_router, std::uint16_t port = 0) {
    if (server_) {
      server_->stop();
    }
    http::ServerOptions options;
    options.port = port;
    auto server = http::Server::start(runtime_, make_router(*state_), std::move(options));
    ASSERT_TRUE(server) << server.error().message;
    server_ = *std::move(server);
    state_->listening_port->store(server_->port());
  }

  // The payload of a new offer, listing this server's loopback address. A code token is one the
  // phone may use only once the desktop has allowed it.
  [[nodiscard]] std::string payload(bool by_code = false) {
    auto guard = lock_store(*state_);
    EXPECT_TRUE(guard);
    auto token = store_of(*guard).create_pairing_token(std::nullopt, by_code, std::nullopt,
                                                       std::chrono::system_clock::now());
    EXPECT_TRUE(token) << token.error().message();
    return pairing_qr_text(state_->library_id, state_->public_key_hex(), token.value_or(""),
                           {fmt::format("127.0.0.1:{}", port())}, std::nullopt);
  }

  // A phone paired from a fresh offer.
  [[nodiscard]] glimmerbox_test::SimulatedPhone paired_phone(bool by_code = false) {
    glimmerbox_test::SimulatedPhone phone;
    auto answer = phone.pair(payload(by_code));
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      EXPECT_EQ(answer->http.status, 200) << answer->body;
    }
    return phone;
  }

  // Stops serving and closes the library, runs `while_closed` (which may change the library as a
  // program other than the server would), then opens and serves it again, as the desktop does
  // around an index restore, on the same port. Upload checks must have ended.
  void reopen(const std::function<void()>& while_closed, ServerConfig config = {}) {
    const std::uint16_t same_port = port();
    server_->stop();
    server_.reset();
    close_library(LibraryAvailability{});
    state_.reset();
    while_closed();
    auto state = open_server_state(runtime_, library_.layout(), std::move(config));
    ASSERT_TRUE(state) << "couldn't open the server state again: " << state.error().message();
    state_.emplace(*std::move(state));
    start(build_router, same_port);
  }

  // Closes the store as a lost drive or a disconnect does.
  void close_library(LibraryAvailability availability) {
    std::lock_guard lock(state_->slot->mutex);
    state_->slot->slot.store.reset();
    devices_not_current(*state_);
    state_->slot->slot.availability = std::move(availability);
  }

 private:
  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::TestLibrary library_;
  http::Runtime runtime_;
  std::optional<ServerState> state_;
  std::unique_ptr<http::Server> server_;
};

// A configuration whose chunks are `chunk` bytes, so that small test files span several.
inline ServerConfig small_chunks(std::uint64_t chunk) {
  ServerConfig config;
  config.chunk_size_min = chunk;
  config.chunk_size_default = chunk;
  return config;
}

// Bytes that differ from seed to seed and within a file.
inline std::string content(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

}  // namespace glimmerbox_core::server
