/*
 * Performs one blocking GET through libcurl and returns the status and body, or an error text.
 * https_get turns away other schemes, then configures a handle of its own whose callbacks do the
 * rest: trust_default_paths loads the root certificates into the TLS context, and collect gathers
 * the body in a Sink on the caller's stack up to the size limit. Calls share nothing here but the
 * one-time curl initialisation.
 */
#include "desktop/src/updates_https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace glimmerbox_desktop::updates {

namespace {

constexpr const char* kOnlyHttps = "https";

struct EasyFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // The body never outgrows max_bytes, so the subtraction can't wrap, as a sum with n might. With
  // a limit of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and is refused whole.
  if (n > sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// The system's store, as OpenSSL finds it, in place of curl's own CA file.
CURLcode trust_default_paths(CURL*, void* ssl_ctx, void*) {
  // The cast holds only while libcurl uses OpenSSL for TLS, because ssl_ctx is that backend's own
  // context. A failure here fails the transfer.
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  // The length test comes first because std::equal reads eight characters of url without checking
  // its end.
  return url.size() >= kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

std::expected<HttpsAnswer, std::string> https_get(std::string_view url, std::size_t max_bytes,
                                                  Fetch kind, const HttpsLimits& limits) {
  if (!is_https(url)) {
    return std::unexpected(fmt::format(fmt::runtime(kNotHttps), url));
  }
  init_curl_once();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected(std::string("couldn't start an HTTPS request"));
  }
  CURL* h = easy.get();
  const std::string address(url);
  Sink sink;
  sink.max_bytes = max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kOnlyHttps);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kOnlyHttps);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, trust_default_paths);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Refuses an answer whose announced length is over the limit; collect enforces it when no length
  // is announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (kind == Fetch::Whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_answer.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  }
  const CURLcode done = curl_easy_perform(h);
  // Tested before the general failure, since a refusal by collect would otherwise surface only as
  // curl's write error.
  if (sink.too_large || done == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format(fmt::runtime(kTooLarge), max_bytes));
  }
  if (done != CURLE_OK) {
    return std::unexpected(
        std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(done)));
  }
  HttpsAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace glimmerbox_desktop::updates
