#pragma once
// UUIDs: written as lowercase hyphenated text. Ids that the system hands out (devices, uploads,
// albums, libraries) are read back strictly in that form only; where any common spelling must be
// accepted, `parse_uuid` takes hyphenated, 32 digits, braced or URN text in either case.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "core/src/error.h"

namespace glimmerbox_core {

using Uuid = boost::uuids::uuid;

// A fresh random (version 4) UUID from the operating system's random generator.
[[nodiscard]] std::expected<Uuid, CryptoError> new_uuid();

// A version 4 UUID made from 16 random bytes (its version and variant bits are set here).
[[nodiscard]] Uuid uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& random);

// Lowercase hyphenated text: "67e55044-10b1-426f-9247-bb680e5fe0c8".
[[nodiscard]] std::string uuid_text(const Uuid& id);

// Only the lowercase hyphenated form.
[[nodiscard]] std::optional<Uuid> parse_uuid_strict(std::string_view text);

// Hyphenated, 32 hex digits, "{hyphenated}" or "urn:uuid:hyphenated", hex in either case.
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace glimmerbox_core
