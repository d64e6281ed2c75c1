// The update manifest as the update endpoint (or whoever answers in its place) might send it:
// reading it gives a newer release for this platform, none, or one of the reader's errors,
// whatever the bytes; a release it gives has a version newer than the running one, compared either
// way round.
//
// Input: the running version, a line feed, then the manifest's text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/src/updates_manifest.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;
using namespace glimmerbox_desktop::updates;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  const std::string_view running = text.substr(0, line_end);
  const std::string_view manifest = text.substr(line_end + 1);

  const auto read = read_manifest(manifest, running);
  if (!read || !*read) {
    return 0;
  }
  const Release& release = **read;
  const std::optional<SemanticVersion> offered = SemanticVersion::parse(release.version);
  check(offered.has_value());
  if (const std::optional<SemanticVersion> now = SemanticVersion::parse(running)) {
    check(*offered > *now);
    check(*now < *offered);
    check(!(*offered == *now));
  }
  return 0;
}
