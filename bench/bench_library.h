#pragma once
// What the benchmarks that fill a large library share: a new library with one paired phone made
// through gx-serve, that phone again on a later server, and the statement runner that writes the
// library's rows in SQL. A failure ends the benchmark with a message that names it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/sqlite.h"
#include "tests/support/env.h"
#include "tests/support/simulated_phone.h"

namespace glimmerbox_bench {

// The size of a run, from "--rounds N" (at least 1) and "--items N" (at least `min_items`); any
// other argument ends the benchmark with the usage of `program`.
struct RunSize {
  int rounds = 3;
  std::uint64_t items = 100'000;
};
[[nodiscard]] RunSize read_run_size(std::string_view benchmark, std::string_view program, int argc,
                                    char** argv, std::uint64_t min_items);

// While it lives: per-user folders of the benchmark's own, the relay off, and no system bus, so
// that nothing outside is touched.
class OwnSurroundings {
 public:
  OwnSurroundings();

 private:
  glimmerbox_test::UserDirs dirs_;
};

// The phone that the library was filled for, and what it needs to find the server again.
struct PhoneIdentity {
  std::vector<std::uint8_t> key;
  std::string payload;
  std::string device_id;
};

// A new library at `library` with one paired phone; gx-serve logs to `log` and is stopped after.
[[nodiscard]] PhoneIdentity make_library(std::string_view benchmark,
                                         const std::filesystem::path& library,
                                         const std::filesystem::path& log);

// The phone of `identity`, talking to the server on `port`.
[[nodiscard]] glimmerbox_test::SimulatedPhone phone_on(std::string_view benchmark,
                                                       const PhoneIdentity& identity,
                                                       std::uint16_t port);

// One statement run again and again with new values.
class Insert {
 public:
  Insert(std::string_view benchmark, glimmerbox_core::sqlite::Connection& conn,
         std::string_view sql);
  template <typename... Values>
  void run(const Values&... values) {
    statement_->reset();
    int index = 0;
    (bind(++index, values), ...);
    check(statement_->run());
  }

 private:
  void bind(int index, const std::string& text) { check(statement_->bind(index, text)); }
  void bind(int index, const char* text) { check(statement_->bind(index, text)); }
  void bind(int index, std::uint64_t number) {
    check(statement_->bind(index, static_cast<std::int64_t>(number)));
  }
  void check(const glimmerbox_core::sqlite::Result<void>& done) const;

  std::string benchmark_;
  std::optional<glimmerbox_core::sqlite::Statement> statement_;
};

}  // namespace glimmerbox_bench
