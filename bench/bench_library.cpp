/*
 * Prepares what the benchmarks measure: reads the run's size, sets the environment, pairs a phone
 * with a new library and runs prepared inserts. make_library keeps the phone's key bytes, payload
 * and device id after its server has stopped, and phone_on rebuilds the same phone from them for a
 * later server's port. The environment has to be set before a GxServe starts, since the child
 * inherits it.
 */
#include "bench/bench_library.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "bench/gx_serve_child.h"
#include "core/src/crypto.h"
#include "core/src/json.h"

namespace glimmerbox_bench {

namespace crypto = glimmerbox_core::crypto;
namespace json = glimmerbox_core::json;

RunSize read_run_size(std::string_view benchmark, std::string_view program, int argc, char** argv,
                      std::uint64_t min_items) {
  RunSize size;
  // Arguments go in pairs, so a flag without a value ends in the usage message. Text that isn't a
  // number reads as 0 and is then raised to the minimum.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 < argc && flag == "--rounds") {
      size.rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (i + 1 < argc && flag == "--items") {
      size.items = std::max<std::uint64_t>(min_items, std::strtoull(argv[i + 1], nullptr, 10));
    } else {
      fail(benchmark, fmt::format("usage: {} [--rounds N] [--items N]", program));
    }
  }
  return size;
}

OwnSurroundings::OwnSurroundings() {
  ::setenv("GLIMMERBOX_RELAY", "off", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
}

PhoneIdentity make_library(std::string_view benchmark, const std::filesystem::path& library,
                           const std::filesystem::path& log) {
  GxServe server(benchmark, library, log, /*create=*/true);
  (void)server.line();
  // The server's opening line has to be read before this; otherwise it would be taken for the
  // pairing payload below.
  server.send("pair Benchmark phone\n");
  PhoneIdentity identity;
  identity.payload = json::dump_compact(server.line());
  auto key = crypto::SecretKey::generate();
  if (!key) {
    fail(benchmark, "no key");
  }
  // Copied before the key is moved into the phone, since phone_on needs the same bytes.
  const auto bytes = key->bytes();
  identity.key.assign(bytes.begin(), bytes.end());
  glimmerbox_test::SimulatedPhone phone(*std::move(key));
  auto paired = phone.pair(identity.payload);
  if (!paired || paired->http.status != 200) {
    fail(benchmark, "pairing failed: " + (paired ? paired->body : paired.error()));
  }
  identity.device_id = phone.device_id();
  server.stop();
  return identity;
}

glimmerbox_test::SimulatedPhone phone_on(std::string_view benchmark, const PhoneIdentity& identity,
                                         std::uint16_t port) {
  auto key = crypto::SecretKey::from_bytes(identity.key);
  if (!key) {
    fail(benchmark, "the phone's key doesn't load");
  }
  glimmerbox_test::SimulatedPhone phone(*std::move(key));
  // GxServe passes port 0 at each start, so the port can differ from the one at pairing.
  if (auto became = phone.assume_paired(identity.payload, identity.device_id, port); !became) {
    fail(benchmark, "the phone couldn't reach gx-serve: " + became.error());
  }
  return phone;
}

Insert::Insert(std::string_view benchmark, glimmerbox_core::sqlite::Connection& conn,
               std::string_view sql)
    : benchmark_(benchmark) {
  auto prepared = conn.prepare(sql);
  if (!prepared) {
    fail(benchmark_, "couldn't prepare " + std::string(sql) + ": " + prepared.error().message);
  }
  statement_.emplace(*std::move(prepared));
}

void Insert::check(const glimmerbox_core::sqlite::Result<void>& done) const {
  if (!done) {
    fail(benchmark_, "a statement failed: " + done.error().message);
  }
}

}  // namespace glimmerbox_bench
