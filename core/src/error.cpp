/*
 * Turns the core library's errors into the text people read, and builds the errors that carry an
 * operating-system code. CoreError::display visits the stored variant with Display, whose overload
 * for the held case formats that case's payload. A cryptography error goes one level deeper,
 * through the free display function, and paths go through path_text.
 */
#include "core/src/error.h"

#include <cerrno>

#include <fmt/core.h>

#include "core/src/base/utf8.h"

namespace glimmerbox_core {

std::string_view display(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidPublicKey:
      return "not a valid P-256 public key";
    case CryptoError::InvalidPrivateKey:
      return "not a valid P-256 private key";
    case CryptoError::EnvelopeDoesNotOpen:
      return "the envelope doesn't open";
    case CryptoError::RandomFailed:
      return "the operating system's random number generator failed";
  }
  // The switch has no default, so a compiler can warn about an unhandled enumerator. A value cast
  // from outside the enum lands here.
  return "unknown cryptography error";
}

std::string path_text(const std::filesystem::path& path) {
  return utf8::to_valid(path.native());
}

namespace {

// std::visit needs a call for every alternative of CoreError::Value, so a new case without an
// overload here doesn't compile.
struct Display {
  std::string operator()(const CoreError::Unavailable& e) const {
    return fmt::format("library unavailable: {}", e.text);
  }
  std::string operator()(const CoreError::Refused& e) const { return e.text; }
  std::string operator()(const CoreError::AlreadyLibrary& e) const {
    return fmt::format("{} is already a Glimmerbox library", path_text(e.path));
  }
  std::string operator()(const CoreError::NewerFormat& e) const {
    return fmt::format("library format version {} is newer than this app supports ({})", e.found,
                       e.supported);
  }
  std::string operator()(const CoreError::IndexDamaged& e) const {
    return fmt::format("the library's index is damaged ({}); restore it from one of its backups",
                       e.text);
  }
  std::string operator()(const CoreError::NoSpace& e) const {
    return fmt::format("not enough free space on the library drive: need {} bytes, {} available",
                       e.needed, e.available);
  }
  std::string operator()(const CoreError::InvalidInput& e) const {
    return fmt::format("invalid input: {}", e.text);
  }
  std::string operator()(const CoreError::Io& e) const {
    return fmt::format("I/O error at {}: {}", path_text(e.path), e.error.message());
  }
  std::string operator()(const CoreError::Database& e) const {
    // The SQLite code stays out of the text; callers that need it read it from the payload.
    return fmt::format("database error: {}", e.message);
  }
  std::string operator()(const CoreError::Json& e) const {
    return fmt::format("JSON error: {}", e.message);
  }
  std::string operator()(const CoreError::Crypto& e) const {
    return fmt::format("cryptography error: {}", display(e.error));
  }
};

}  // namespace

std::string CoreError::display() const {
  return std::visit(Display{}, value_);
}

CoreError io_error_at(const std::filesystem::path& path, std::error_code error) {
  return CoreError::Io{path, error};
}

CoreError io_error_at_errno(const std::filesystem::path& path) {
  // errno belongs to the last failing call, so call this before anything else that may overwrite
  // it.
  return CoreError::Io{path, std::error_code(errno, std::generic_category())};
}

}  // namespace glimmerbox_core
