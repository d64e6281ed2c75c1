/*
 * Builds one text line from a message and its fields and passes it through a spdlog logger kept
 * per target. The loggers share one distributing sink, which feeds the current writer and whatever
 * Capture sinks are registered at that moment. Installing a file or stdout writer swaps the sink
 * behind that distributor, so loggers handed out earlier follow without being touched. The Hub
 * holding all this is built on first use, with standard error as its writer.
 */
#include "core/src/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/src/base/fd.h"

namespace glimmerbox_core::log {

namespace {

// The level as the log's readers expect it: INFO, WARN, ERROR.
class LevelText : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text = "INFO";
    if (msg.level == spdlog::level::warn) {
      text = "WARN";
    } else if (msg.level >= spdlog::level::err) {
      text = "ERROR";
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // pattern_formatter clones its custom flags when it is cloned itself. This class has no state,
  // so a new object is as good as a copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelText>();
  }
};

// The flag has to be registered before set_pattern, which compiles the pattern and looks '*' up
// then. UTC goes with the literal Z in the timed pattern. The %^ and %$ marks bound the coloured
// part, here just the level.
std::unique_ptr<spdlog::formatter> make_formatter(bool with_time) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelText>('*');
  formatter->set_pattern(with_time ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v" : "%* %n: %v");
  return formatter;
}

// Lines appended to a file opened close-on-exec (spdlog's own file writer opens its file without
// it, so every program this one starts would hold the log open), one write a line: every line is
// flushed as it is logged anyway.
class AppendingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendingSink(UniqueFd fd) : fd_(std::move(fd)) {}

 protected:
  // base_sink calls this with its mutex held, so two threads' lines can't mix even when one line
  // takes several writes.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // A write may take part of the line: with 100 bytes left and 60 written, the loop goes on at
      // byte 60 with 40 left. An interrupted call is repeated from the same place.
      const ssize_t n = ::write(fd_.get(), at, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // A log that can't be written loses the line; nothing else can be told about it.
      if (n <= 0) {
        return;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing is buffered here: sink_it_ has already handed the bytes to the kernel.
  void flush_() override {}

 private:
  UniqueFd fd_;
};

// The one writer of the process and the loggers that feed it, one per target.
class Hub {
 public:
  Hub() : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    const bool no_color = std::getenv("NO_COLOR") != nullptr;
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    console->set_formatter(make_formatter(true));
    writer_ = console;
    dist_->add_sink(writer_);
  }

  // Finds or creates the target's logger under the lock. The reference stays good after the lock
  // is released, because loggers are never erased and each lives in its own allocation.
  spdlog::logger& logger(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto found = loggers_.find(target);
    if (found == loggers_.end()) {
      // The logger gets the distributor, not the writer; that is what lets replace_writer reach
      // loggers that already exist.
      auto logger = std::make_unique<spdlog::logger>(std::string(target), dist_);
      logger->set_level(spdlog::level::info);
      logger->flush_on(spdlog::level::info);
      found = loggers_.emplace(std::string(target), std::move(logger)).first;
    }
    return *found->second;
  }

  void replace_writer(spdlog::sink_ptr writer) {
    // The formatter is set before the sink is attached, so no line reaches it in spdlog's default
    // layout.
    writer->set_formatter(make_formatter(true));
    // Guards writer_, which must name the sink now in dist_: the next replacement removes exactly
    // that one.
    std::lock_guard lock(mutex_);
    dist_->remove_sink(writer_);
    writer_ = std::move(writer);
    dist_->add_sink(writer_);
  }

  void add(const spdlog::sink_ptr& sink) { dist_->add_sink(sink); }
  void remove(const spdlog::sink_ptr& sink) { dist_->remove_sink(sink); }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  spdlog::sink_ptr writer_;
  // std::less<> lets find take a string_view without building a string for each logged line.
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers_;
};

Hub& hub() {
  static Hub instance;
  return instance;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  for (const char c : value) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
    // force quotes on ordinary accented text.
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
      return true;
    }
  }
  return false;
}

// Escapes exist only inside quotes. The value a"b becomes "a\"b", while a\b has nothing that calls
// for quotes and is written unchanged.
void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  // Reached only by a value cast to Level from outside its enumerators; such an event is logged as
  // an error.
  return spdlog::level::err;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string text(message);
  // Just a capacity hint; longer fields make the string grow as usual.
  text.reserve(message.size() + fields.size() * 24);
  for (const Field& field : fields) {
    text += ' ';
    text += field.key;
    text += '=';
    append_value(text, field.value);
  }
  // The text is passed as a finished value, not as a format string, so braces in a message or
  // field stay as they are.
  hub().logger(target).log(to_spdlog(level), std::string_view(text));
}

CoreResult<void> install_file_writer(const std::filesystem::path& file) {
  // The log is this user's alone whatever the umask: made so before anything is appended to it,
  // and an existing one closed to others.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    // Both error returns come before replace_writer, so a failed call leaves the current writer in
    // use.
    return std::unexpected(io_error_at(file, std::error_code(errno, std::generic_category())));
  }
  // A file system without Unix modes refuses; its log still is written.
  if (::fchmod(fd.get(), 0600) != 0 && errno != EPERM && errno != EROFS && errno != ENOTSUP) {
    return std::unexpected(io_error_at(file, std::error_code(errno, std::generic_category())));
  }
  hub().replace_writer(std::make_shared<AppendingSink>(std::move(fd)));
  return {};
}

void install_stdout_writer() {
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset here. Colour is forced on otherwise, even when standard
  // output is not a terminal.
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  hub().replace_writer(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never));
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;

  // Takes the mutex base_sink holds around sink_it_, so the copy is never made while a line is
  // being added.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    std::string line(buffer.data(), buffer.size());
    // The formatter ends each line with the platform's line ending; stripping it lets tests
    // compare bare text.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

// The sink joins the distributor beside the writer, and only once its formatter is set. The
// untimed pattern keeps captured lines the same from run to run.
Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(make_formatter(false));
  hub().add(sink_);
}

Capture::~Capture() {
  hub().remove(sink_);
}

std::vector<std::string> Capture::lines() const {
  return sink_->snapshot();
}

// Searches line by line, so a text spanning two lines isn't found. An empty text matches as soon
// as one line was captured.
bool Capture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace glimmerbox_core::log
