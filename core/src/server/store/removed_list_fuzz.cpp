// Removed-items lists as a drive might hold them, damaged or written by anyone: the reader gives
// the file's records or an error text, and a list it reads and whose MAC checks comes back the
// same when it is written again, whatever the file held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/identity.h"
#include "core/src/json.h"
#include "core/src/server/store/removal.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;
using namespace glimmerbox_core;
namespace removal = glimmerbox_core::server::removal;

// The key the seeds were signed with: 32 bytes of 0x3c.
const identity::IndexMacKey& mac_key() {
  static const identity::IndexMacKey key = [] {
    std::array<std::uint8_t, crypto::kKeySize> bytes{};
    bytes.fill(0x3c);
    return identity::IndexMacKey(crypto::Key32(bytes));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = json::parse_as<removal::RemovedItemsFile>(text);
  if (!file) {
    check(!file.error().empty());
    return 0;
  }
  const std::string mac_input = removal::removed_list_mac(file->items);
  if (file->format != removal::kRemovedItemsFormat ||
      !identity::mac_checks(mac_key(), mac_input, file->mac)) {
    return 0;
  }
  const std::string written = removal::removed_list_file(mac_key(), file->items);
  auto again = json::parse_as<removal::RemovedItemsFile>(written);
  check(again.has_value());
  check(again->items == removal::sort_removed_list(file->items));
  check(identity::mac_checks(mac_key(), removal::removed_list_mac(again->items), again->mac));
  return 0;
}
