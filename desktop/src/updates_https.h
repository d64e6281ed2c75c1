#pragma once
// The updater's HTTPS client, on libcurl: one blocking GET, https only (the first address, each
// redirect and so each download), trusting the system's certificate store as OpenSSL's default
// verify paths give it (SSL_CERT_FILE and SSL_CERT_DIR included), with the peer and its host name
// verified and no request header of ours. Run it on the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_desktop::updates {

inline constexpr std::string_view kNotHttps = "the update address must start with https://: {}";
inline constexpr std::string_view kTooLarge = "the update is larger than {} bytes";
// A few redirects, no more.
inline constexpr long kMaxRedirects = 5;

// So that a server that accepts and never answers, or stops sending, can't keep a check running.
struct HttpsLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // The manifest must arrive whole within this.
  std::chrono::milliseconds whole_answer{std::chrono::seconds(60)};
  // A download slower than low_speed_bytes a second for low_speed_time is abandoned.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

enum class Fetch {
  // A small answer, which must arrive whole within whole_answer.
  Whole,
  // A large one, which may take long while it moves.
  Download,
};

// GET of `url`. Answers with any status; fails with kNotHttps for an address that isn't https,
// kTooLarge past `max_bytes`, or the transfer's error text.
[[nodiscard]] std::expected<HttpsAnswer, std::string> https_get(std::string_view url,
                                                                std::size_t max_bytes, Fetch kind,
                                                                const HttpsLimits& limits = {});

// Whether the text starts with the scheme "https://" (the scheme in any case).
[[nodiscard]] bool is_https(std::string_view url);

}  // namespace glimmerbox_desktop::updates
