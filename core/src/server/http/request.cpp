/*
 * Serves request bodies from memory and looks up path parameters. A body is its bytes and a
 * position that never passes their end; reads and drains advance it, and replace starts again at
 * 0.
 */
#include "core/src/server/http/request.h"

#include <algorithm>

#include <fmt/format.h>

namespace glimmerbox_core::server::http {

Task<std::expected<std::string, BodyError>> MemoryBody::read_all(std::uint64_t limit) {
  const std::size_t rest = bytes_.size() - position_;
  if (rest > limit) {
    co_return std::unexpected(
        BodyError{BodyError::Kind::TooLarge,
                  fmt::format("the body of {} bytes is over the limit of {} bytes", rest, limit)});
  }
  // Moves the buffer when nothing was read yet, and copies the rest otherwise. Clearing afterwards
  // matters because a moved-from string has unspecified contents.
  std::string out = position_ == 0 ? std::move(bytes_) : bytes_.substr(position_);
  bytes_.clear();
  position_ = 0;
  co_return out;
}

Task<std::expected<std::size_t, BodyError>> MemoryBody::read_some(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.data() + position_, n, reinterpret_cast<char*>(out.data()));
  position_ += n;
  co_return n;
}

Task<void> MemoryBody::drain(std::uint64_t max) {
  // The minimum is taken in 64 bits before the cast, so a huge max can't be cut short where size_t
  // is narrower.
  position_ += static_cast<std::size_t>(std::min<std::uint64_t>(max, bytes_.size() - position_));
  co_return;
}

void MemoryBody::replace(std::string bytes) {
  bytes_ = std::move(bytes);
  position_ = 0;
}

std::optional<std::string_view> PathParams::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

void PathParams::add(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

}  // namespace glimmerbox_core::server::http
