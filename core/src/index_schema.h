#pragma once
// The index's schema as a list of migration scripts. Script N brings an index from schema version
// N - 1 to N; an index written by any earlier build must open, be upgraded in place and keep
// every row, so a script that has shipped is never edited: changes go into a new script.

#include <array>
#include <cstdint>
#include <string_view>

namespace glimmerbox_core::index {

// The newest schema version, which is also the number of scripts.
inline constexpr std::int64_t kSchemaVersion = 11;

// kMigrations[i] is the script of migration i + 1, one batch of statements without a
// transaction of its own (the caller runs each in its own transaction).
extern const std::array<std::string_view, kSchemaVersion> kMigrations;

}  // namespace glimmerbox_core::index
