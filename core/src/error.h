#pragma once
// The core library's one error type. Every operation of the library store, the index, the key
// files and the platform helpers that can fail returns its result or a CoreError.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace glimmerbox_core {

// Failures of the hashing and cryptographic helpers; carried inside CoreError as its last case.
enum class CryptoError {
  InvalidPublicKey,
  InvalidPrivateKey,
  EnvelopeDoesNotOpen,
  RandomFailed,
};

[[nodiscard]] std::string_view display(CryptoError error);

class CoreError {
 public:
  struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
  };
  // Whole sentences meant for the window, shown unchanged.
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };
  struct AlreadyLibrary {
    std::filesystem::path path;
    bool operator==(const AlreadyLibrary&) const = default;
  };
  struct NewerFormat {
    std::int64_t found;
    std::int64_t supported;
    bool operator==(const NewerFormat&) const = default;
  };
  struct IndexDamaged {
    std::string text;
    bool operator==(const IndexDamaged&) const = default;
  };
  struct NoSpace {
    std::uint64_t needed;
    std::uint64_t available;
    bool operator==(const NoSpace&) const = default;
  };
  struct InvalidInput {
    std::string text;
    bool operator==(const InvalidInput&) const = default;
  };
  // An operating-system error never travels without the path it happened at.
  struct Io {
    std::filesystem::path path;
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // An SQLite failure: its extended result code and its message.
  struct Database {
    int code;
    std::string message;
    bool operator==(const Database&) const = default;
  };
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  struct Crypto {
    CryptoError error;
    bool operator==(const Crypto&) const = default;
  };

  using Value = std::variant<Unavailable, Refused, AlreadyLibrary, NewerFormat, IndexDamaged,
                             NoSpace, InvalidInput, Io, Database, Json, Crypto>;

  template <typename Case>
  requires std::is_constructible_v<Value, Case&&> CoreError(Case&& value)
      : value_(std::forward<Case>(value)) {}  // NOLINT: cases convert

  static CoreError unavailable(std::string text) { return Unavailable{std::move(text)}; }
  static CoreError refused(std::string text) { return Refused{std::move(text)}; }
  static CoreError already_library(std::filesystem::path path) {
    return AlreadyLibrary{std::move(path)};
  }
  static CoreError newer_format(std::int64_t found, std::int64_t supported) {
    return NewerFormat{found, supported};
  }
  static CoreError index_damaged(std::string text) { return IndexDamaged{std::move(text)}; }
  static CoreError no_space(std::uint64_t needed, std::uint64_t available) {
    return NoSpace{needed, available};
  }
  static CoreError invalid_input(std::string text) { return InvalidInput{std::move(text)}; }
  static CoreError database(int code, std::string message) {
    return Database{code, std::move(message)};
  }
  static CoreError json(std::string message) { return Json{std::move(message)}; }
  static CoreError crypto(CryptoError error) { return Crypto{error}; }

  template <typename Case>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Case>(value_);
  }
  // The case's payload; only valid when is<Case>().
  template <typename Case>
  [[nodiscard]] const Case& as() const {
    return std::get<Case>(value_);
  }
  [[nodiscard]] const Value& value() const { return value_; }

  // The display text of the case, as shown to users and written into logs.
  [[nodiscard]] std::string display() const;

  bool operator==(const CoreError&) const = default;

 private:
  Value value_;
};

// Ties an operating-system error to the path it happened at.
[[nodiscard]] CoreError io_error_at(const std::filesystem::path& path, std::error_code error);

// The same, for the calling thread's current errno.
[[nodiscard]] CoreError io_error_at_errno(const std::filesystem::path& path);

template <typename T>
using CoreResult = std::expected<T, CoreError>;

// A path as text for messages: bytes that are not valid UTF-8 are replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace glimmerbox_core
