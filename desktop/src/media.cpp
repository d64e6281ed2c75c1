/*
 * Turns a media path and an optional Range value into a finished answer: a status, headers and
 * either bytes in memory or an open file. window_protocol takes the served library from the app
 * state and passes it to route_media, which splits the path, checks the key, asks the library for
 * a file record and hands the result to serve_window_file by way of answer_lookup. Without a
 * usable range the open descriptor leaves inside a FileBody, which the transport drains through
 * read_body_piece; a range is read into the answer at once. Lookup, open and read failures come
 * back as plain-text answers.
 */
#include "desktop/src/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/src/log.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"

namespace glimmerbox_desktop::media {

namespace server = glimmerbox_core::server;
using server::browse::WindowFile;

namespace {

// Makes the browser take the declared Content-Type as it stands. Files of an unknown kind go out
// as application/octet-stream, and sniffing could turn their bytes into some other type.
constexpr std::string_view kNoSniff = "nosniff";

// Folds A to Z only and ignores the locale, so bytes of a UTF-8 file name pass through unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// The space counts as visible here, and an empty text passes. Bytes above 127 fail whether char is
// signed (they are negative) or unsigned (they exceed 0x7e).
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// An unsigned 64-bit decimal number with an optional single leading "+" and at least one digit.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Only one sign is taken off: "+5" gives 5, "++5" fails on the second sign, and "+" alone is
  // caught by the empty check below.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits and gives exactly kMax, while a digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Callers pass errno straight after the failed call, before another call can overwrite it.
std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// The recorded type, when it is one the window may show: a picture, video or audio type that is
// not SVG (whose scripts would run in the window's origin were it ever opened as a document),
// written only in visible ASCII.
std::optional<std::string> trusted_recorded_type(const std::optional<std::string>& mime) {
  if (!mime || !is_visible_ascii(*mime)) {
    return std::nullopt;
  }
  std::string type = lower(*mime);
  const bool media =
      type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
  // The type is compared without its parameters, so "image/svg+xml; charset=utf-8" is refused just
  // like the bare type. With no ';' the find gives npos and the whole text is kept.
  const std::string_view essence = trim_blanks(std::string_view(type).substr(0, type.find(';')));
  if (!media || essence == "image/svg+xml") {
    return std::nullopt;
  }
  return type;
}

// Looks only at the last extension, lower-cased, so "IMG.JPG" gives image/jpeg. A name without an
// extension gives an empty string, which matches no row and falls through to the generic type. The
// views returned point at literals and never dangle.
std::string_view type_of_extension(const std::filesystem::path& path) {
  const std::string extension = lower(path.extension().string());
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTable[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"},       {".heic", "image/heic"},
      {".heif", "image/heic"}, {".dng", "image/x-adobe-dng"}, {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},   {".mov", "video/quicktime"},   {".3gp", "video/3gpp"},
  };
  for (const Entry& entry : kTable) {
    if (entry.extension == extension) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

// A field value HTTP accepts: visible ASCII, blanks and bytes above 127, never a control.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes above 127 would be negative where char is signed and would be
    // mistaken for controls.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The characters HTTP allows in a header name; an empty name is refused, as all_of alone would
// accept it.
bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

// An empty result makes serve_window_file answer 416; it doesn't fall back to the whole file. The
// checks go from the unit to the shape to the numbers, and the cut to the maximum length comes
// last so that it applies to both forms.
std::optional<Span> parse_range(std::string_view value, std::uint64_t size) {
  value = trim_blanks(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) {
    return std::nullopt;
  }
  const std::string_view spec = value.substr(kUnit.size());
  // A list of ranges isn't split up but refused whole. An empty file has no byte to serve, and
  // letting size 0 through would wrap size - 1 below.
  if (spec.find(',') != std::string_view::npos || size == 0) {
    return std::nullopt;
  }
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view before = spec.substr(0, dash);
  const std::string_view after = spec.substr(dash + 1);
  const std::uint64_t last = size - 1;
  Span span;
  if (before.empty()) {
    const std::optional<std::uint64_t> suffix = parse_number(after);
    if (!suffix || *suffix == 0) {
      return std::nullopt;
    }
    // The suffix counts bytes from the end. On 1000 bytes "-200" gives 800 to 999, and "-5000" is
    // first cut to 1000 and gives 0 to 999 instead of wrapping below zero.
    span = {size - std::min(*suffix, size), last};
  } else {
    const std::optional<std::uint64_t> start = parse_number(before);
    if (!start) {
      return std::nullopt;
    }
    std::uint64_t end = last;
    if (!after.empty()) {
      const std::optional<std::uint64_t> given = parse_number(after);
      if (!given) {
        return std::nullopt;
      }
      // An end past the file is cut, not refused: "900-5000" on 1000 bytes becomes 900 to 999.
      end = std::min(*given, last);
    }
    // Refuses a start past the file, such as "1000-" on 1000 bytes, and a reversed pair such as
    // "500-400". The span therefore holds at least one byte from here on.
    if (*start > last || *start > end) {
      return std::nullopt;
    }
    span = {*start, end};
  }
  // Both ends are included, hence the minus one: "0-" on 20000000 bytes becomes 0 to 8388607. The
  // client learns of the cut from Content-Range and can ask for the rest.
  span.end = std::min(span.end, span.start + (kMaxRangeBytes - 1));
  return span;
}

namespace {

// Reads exactly buffer.size() bytes at offset; an early end is a failure too.
std::expected<void, std::string> read_exactly(int fd, std::uint64_t offset,
                                              std::span<char> buffer) {
  std::size_t done = 0;
  // pread may give fewer bytes than asked, so the loop goes on from where the last call stopped.
  // It doesn't move the descriptor's own position, so reads at different offsets don't depend on
  // each other.
  while (done < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal interrupted the call before any byte came; the same read is tried again.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_text(errno));
    }
    // End of file before the buffer is full: the file is now shorter than the size the caller
    // worked from.
    if (got == 0) {
      return std::unexpected(std::string(kEndedEarly));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

void log_read_failure(const std::filesystem::path& path, std::string_view error) {
  glimmerbox_core::log::warn(kLogTarget, kReadFailedLog, {{"path", path}, {"error", error}});
}

// What a lookup found, as an answer.
MediaAnswer answer_lookup(const std::expected<std::optional<WindowFile>, server::ApiError>& found,
                          const std::optional<std::string>& range, std::string_view cache_control) {
  // The outer layer says whether the lookup itself worked (503 if not), the inner one whether it
  // found a record (404 if not). Only then is the file opened.
  if (!found) {
    return error_answer(503, found.error().message());
  }
  if (!*found) {
    return no_such_file();
  }
  return serve_window_file(**found, range, cache_control);
}

}  // namespace

// For a file this is the size taken when it was opened, which becomes the Content-Length; it isn't
// measured again.
std::uint64_t MediaAnswer::body_length() const {
  if (const auto* file = std::get_if<FileBody>(&body)) {
    return file->length;
  }
  return std::get<std::string>(body).size();
}

// 405, 407 and 431 are used by the listener. A new status needs a case here, or its status line
// reads "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Fills in the answer directly, without protocol_response, because that function falls back on
// this one when it refuses a header.
MediaAnswer error_answer(int status, std::string_view text) {
  MediaAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", std::string(kTextType)}};
  answer.body = std::string(text);
  return answer;
}

MediaAnswer no_such_file() {
  return error_answer(404, kNoSuchFile);
}

MediaAnswer file_read_failed(const std::filesystem::path& path, std::string_view error) {
  log_read_failure(path, error);
  return error_answer(503, fmt::format(fmt::runtime(kCouldntRead), error));
}

// The result is the refusal, so an empty optional means the key may be used. Since the path is
// never decoded, a key with '%' or '.' in it ends here.
std::optional<MediaAnswer> check_item_key(std::string_view key) {
  const bool fits =
      !key.empty() && key.size() <= kMaxKeyChars && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  if (fits) {
    return std::nullopt;
  }
  return error_answer(400, kNotAnItem);
}

std::string content_type_of(const WindowFile& file) {
  std::string type =
      trusted_recorded_type(file.mime).value_or(std::string(type_of_extension(file.path)));
  // Applies to a type from either source: "clip.MOV" with nothing recorded gets video/quicktime
  // from the table and leaves as video/mp4.
  if (type == "video/quicktime") {
    type = "video/mp4";
  }
  return type;
}

MediaAnswer protocol_response(int status, Headers headers,
                              std::variant<std::string, FileBody> body) {
  for (const auto& [name, value] : headers) {
    // A line break inside a value would end the header early and shift the rest of the head, so
    // one bad field replaces the whole answer. The text names the field but leaves out its value.
    if (!is_token(name) || !is_field_value(value)) {
      return error_answer(500, fmt::format("invalid HTTP header value for {}", name));
    }
  }
  MediaAnswer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

MediaAnswer serve_window_file(const WindowFile& file, const std::optional<std::string>& range,
                              std::string_view cache_control) {
  glimmerbox_core::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return file_read_failed(file.path, errno_text(errno));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    return file_read_failed(file.path, errno_text(errno));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  Headers headers = {{"Content-Type", content_type_of(file)},
                     {"Accept-Ranges", "bytes"},
                     {"Cache-Control", std::string(cache_control)}};
  // A value with any byte beyond visible ASCII and tabs counts as no Range at all.
  const bool usable = range && std::all_of(range->begin(), range->end(), [](char c) {
                        return (c >= 0x20 && c <= 0x7e) || c == '\t';
                      });
  // The descriptor moves into the body and stays open until the transport is done with the answer.
  // Nothing has been read yet, so a later read failure can no longer change the status.
  if (!usable) {
    headers.emplace_back("X-Content-Type-Options", kNoSniff);
    return protocol_response(200, std::move(headers), FileBody{std::move(fd), size, file.path});
  }
  const std::optional<Span> span = parse_range(*range, size);
  if (!span) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    headers.emplace_back("X-Content-Type-Options", kNoSniff);
    return protocol_response(416, std::move(headers), std::string());
  }
  // Both ends are included, so 0 to 8388607 needs 8388608 bytes; parse_range keeps it from growing
  // beyond that.
  std::string bytes(span->end - span->start + 1, '\0');
  // The range is read before the answer is built, so a failure here can still be reported as a
  // 503.
  if (auto read = read_exactly(fd.get(), span->start, bytes); !read) {
    return file_read_failed(file.path, read.error());
  }
  headers.emplace_back("Content-Range",
                       fmt::format("bytes {}-{}/{}", span->start, span->end, size));
  headers.emplace_back("X-Content-Type-Options", kNoSniff);
  return protocol_response(206, std::move(headers), std::move(bytes));
}

MediaAnswer route_media(const std::expected<server::ServerState, std::string>& served,
                        const MediaRequest& request) {
  if (!served) {
    return error_answer(503, served.error());
  }
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  std::vector<std::string_view> pieces;
  // Splits at each slash and keeps empty pieces. "thumb/ab/" gives three pieces and is refused as
  // an unknown address, "file/ab/" fails on its empty number, and an empty path gives one empty
  // piece and a 404. The pieces are views into request.path.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    pieces.push_back(
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  const server::ServerState& state = *served;
  if (pieces.size() == 2) {
    const std::string_view kind = pieces[0];
    if (kind != "thumb" && kind != "preview" && kind != "removed-thumb") {
      return error_answer(404, kNoSuchAddress);
    }
    if (auto refused = check_item_key(pieces[1])) {
      return *std::move(refused);
    }
    const auto found = kind == "removed-thumb" ? state.removed_item_thumb(pieces[1])
                                               : state.derived_file(pieces[1], kind);
    // Pictures looked up by key alone may be kept for good, while a library file by number, below,
    // is cached for an hour.
    return answer_lookup(found, request.range, kCacheForever);
  }
  if (pieces.size() == 3) {
    if (pieces[0] != "file") {
      return error_answer(404, kNoSuchAddress);
    }
    // The number is read before the key is checked.
    const std::optional<std::uint64_t> n = parse_number(pieces[2]);
    if (!n) {
      return error_answer(400, kNotAFileNumber);
    }
    if (auto refused = check_item_key(pieces[1])) {
      return *std::move(refused);
    }
    return answer_lookup(state.item_file(pieces[1], *n), request.range, kCacheHour);
  }
  return error_answer(404, kNoSuchAddress);
}

MediaAnswer window_protocol(host::App& app, const MediaRequest& request) {
  const std::shared_ptr<host::AppState> state = host::app_state(app);
  if (!state) {
    // Before start-up registered the state there is no library either.
    return error_answer(503, "No library is being served.");
  }
  // The local shared pointer keeps the state alive until the answer is built.
  return route_media(host::served_library(*state), request);
}

std::expected<std::size_t, std::string> read_body_piece(const FileBody& body, std::uint64_t offset,
                                                        std::span<char> buffer) {
  // Besides marking the end, this keeps the subtraction below from wrapping.
  if (offset >= body.length) {
    return 0;
  }
  // With a length of 2500000 and a buffer of 1048576, the piece at offset 2097152 is 402848 bytes.
  // The buffer mustn't be empty, or the 0 returned would look like the end.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), body.length - offset));
  if (auto read = read_exactly(body.fd.get(), offset, buffer.first(want)); !read) {
    log_read_failure(body.path, read.error());
    return std::unexpected(read.error());
  }
  return want;
}

}  // namespace glimmerbox_desktop::media
