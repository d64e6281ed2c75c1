#pragma once
// Albums in the index, as far as the store itself needs them: the display-name rule that albums
// and phones share, an album's change number, and moving an item's album memberships to another
// item when two records of one file are merged.
//
// The edits open no transaction: they run inside the caller's, which rolls back on failure.
// Everything here requires the store lock.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::browse {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::browse";

// Subjects and largest lengths (in characters) of the names that check_name checks.
inline constexpr std::string_view kAlbumNameSubject = "An album";
inline constexpr std::size_t kAlbumNameMaxChars = 100;
inline constexpr std::string_view kPhoneNameSubject = "A phone";
inline constexpr std::size_t kPhoneNameMaxChars = 60;

// The name as it is stored: without white space at either end, not empty, at most `max_chars`
// Unicode scalar values, and with no control character (U+0000 to U+001F, U+007F to U+009F).
// Each refusal is bad_request naming the subject.
[[nodiscard]] ApiResult<std::string> check_name(std::string_view name, std::size_t max_chars,
                                                std::string_view subject);

// Gives the album the next change number, so phones see that it changed. An id that no album
// has changes nothing (the number is used up all the same).
[[nodiscard]] ApiResult<void> touch_album(sqlite::Connection& conn, std::string_view album_id);

// Inside the caller's transaction: every album that holds `from` or has it as its cover holds
// `to` instead (a copied membership keeps its added_at; an album that already holds `to` keeps
// its own row), has `to` as its cover in place of `from`, and gets a new change number.
[[nodiscard]] ApiResult<void> move_album_memberships(sqlite::Connection& conn,
                                                     std::string_view from, std::string_view to);

}  // namespace glimmerbox_core::server::browse
