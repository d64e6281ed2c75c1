#pragma once
// The large index that bench/feed and bench/window read: stored items of ten phones (one to
// three media files each, an adjustment file on some, a thumbnail and a preview on nine in ten),
// 200 albums holding 20,000 memberships, 2,000 removed items and 50 deleted albums, written in SQL
// in one transaction into a library made by make_library. A failure ends the benchmark.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmerbox_bench {

constexpr std::uint64_t kPhones = 10;
constexpr std::uint64_t kAlbums = 200;
constexpr std::uint64_t kMemberships = 20'000;
constexpr std::uint64_t kRemovedItems = 2'000;
constexpr std::uint64_t kDeletedAlbums = 50;
// Nine items in ten have a thumbnail and a preview.
constexpr std::uint64_t kWithoutDerivedEvery = 10;

// The rows, in one transaction. Change numbers: items 1 to N in order, then the removed items,
// then the albums, then the deleted albums.
void fill_feed_index(std::string_view benchmark, const std::filesystem::path& root,
                     const std::string& paired_device, std::uint64_t items);

}  // namespace glimmerbox_bench
