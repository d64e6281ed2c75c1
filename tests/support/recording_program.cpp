/*
 * Writes a shell script under the given name into a temporary folder, puts its folder first on
 * PATH and reads back the files the script leaves. Each call appends its arguments and process
 * number to files, then writes one byte to a FIFO. wait_for_launches counts those bytes, so it
 * sleeps in poll instead of rereading the record. Data for the optional behaviours also passes
 * through files in the folder, and a file's mere existence releases waiting calls.
 */
#include "tests/support/recording_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace glimmerbox_test {

namespace {

// A path put between single quotes in the stand-in's script.
std::string quoted(const std::filesystem::path& path) {
  // Between single quotes the shell takes everything literally except a single quote, so spaces
  // and '$' in a path need no escaping.
  if (path.native().find('\'') != std::string::npos) {
    throw std::invalid_argument("a test folder holds a quote: " + path.native());
  }
  return "'" + path.native() + "'";
}

// One line per call: each argument as hex digits (so that spaces, newlines and empty arguments
// come back as they were) followed by a space. The line is appended before the signal byte is
// written, so a test that has read n signal bytes finds n lines.
std::string script(const std::filesystem::path& record, const std::filesystem::path& signal,
                   const std::filesystem::path& folder, const RecordingProgram::Behaviour& how) {
  std::string keep;
  // The empty loop leaves the last argument in `last`. The copy is made before the signal byte is
  // written, so it is there once wait_for_launches has counted the call.
  if (how.keep_last_file) {
    keep =
        "for last in \"$@\"; do :; done\n"
        "cp \"$last\" " +
        quoted(folder / "kept") +
        "\n"
        "stat -c %a \"$last\" > " +
        quoted(folder / "kept-mode") +
        "\n"
        "stat -c %a \"$(dirname \"$last\")\" > " +
        quoted(folder / "kept-folder-mode") + "\n";
  }
  std::string wait;
  if (how.wait_for_release) {
    // Bounded: 600 naps of 50 ms, as kWaitLimit.
    wait = "i=0\nwhile [ ! -e " + quoted(folder / "release") +
           " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
  }
  // These steps run after the signal byte, so a counted call may still be reading its input;
  // kept_input() is complete only once the call has ended.
  std::string after_wait;
  if (how.keep_input) {
    after_wait += "cat > " + quoted(folder / "kept-input") + "\n";
  }
  if (!how.answer.empty()) {
    after_wait += "cat " + quoted(folder / "answer") + "\n";
  }
  // The arguments "a b" and "" give "612062" followed by two spaces, and a call without arguments
  // gives an empty line. od needs -v, or it would shorten repeated rows to "*". The process number
  // is also written before the signal byte.
  return "#!/bin/sh\n"
         "line=\n"
         "for argument in \"$@\"; do\n"
         "  line=\"$line$(printf '%s' \"$argument\" | od -An -v -tx1 | tr -d ' \\n') \"\n"
         "done\n"
         "printf '%s\\n' \"$line\" >> " +
         quoted(record) + "\n" + keep + "echo $$ >> " + quoted(folder / "pids") + "\n" +
         "printf x > " + quoted(signal) + "\n" + wait + after_wait + "exit " +
         std::to_string(how.exit_status) + "\n";
}

// Takes two digits per byte, so "6120" gives "a" and a space.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace

RecordingProgram::RecordingProgram(std::string name)
    : RecordingProgram(std::move(name), Behaviour{}) {}

RecordingProgram::RecordingProgram(std::string name, Behaviour behaviour)
    : bin_(dir_ / "bin"), record_(dir_ / "launches"), signal_(dir_ / "signal") {
  std::filesystem::create_directories(bin_);
  const std::filesystem::path program = bin_ / name;
  write_file(program, script(record_, signal_, dir_.path(), behaviour));
  if (!behaviour.answer.empty()) {
    write_file(dir_ / "answer", behaviour.answer + "\n");
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Has to exist before a call can run; otherwise the script's redirection would create a plain
  // file at this path.
  if (::mkfifo(signal_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed for " + signal_.native());
  }
  // Held open for reading and writing, so that the stand-in's write never waits for a reader.
  signal_fd_ = ::open(signal_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (signal_fd_ < 0) {
    throw std::runtime_error("can't open " + signal_.native());
  }
  // The old entries stay behind the new folder, because the script itself finds od, tr, cat and
  // others through PATH.
  const char* path = std::getenv("PATH");
  const std::string search = bin_.native() + (path != nullptr ? ":" + std::string(path) : "");
  env_.set("PATH", search.c_str());
}

RecordingProgram::~RecordingProgram() {
  ::close(signal_fd_);
}

std::vector<RecordingProgram::Launch> RecordingProgram::launches() const {
  std::vector<Launch> out;
  std::istringstream lines(read_file(record_));
  std::string line;
  while (std::getline(lines, line)) {
    Launch launch;
    std::size_t start = 0;
    // Each space ends one argument, so two spaces in a row give an empty one, and an empty line
    // gives a launch without arguments.
    for (std::size_t space = line.find(' '); space != std::string::npos;
         space = line.find(' ', start)) {
      launch.push_back(from_hex(std::string_view(line).substr(start, space - start)));
      start = space + 1;
    }
    out.push_back(std::move(launch));
  }
  return out;
}

// Reading takes the bytes out of the FIFO, so signalled_ keeps the total across calls. `count`
// therefore means launches since construction, not since the last wait.
std::vector<RecordingProgram::Launch> RecordingProgram::wait_for_launches(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (signalled_ < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd waiting{signal_fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // An interrupted poll isn't a failure: the read below finds what there is, and the loop works
    // out the time left again.
    if (ready < 0 && errno != EINTR) {
      break;
    }
    char bytes[64];
    // Doesn't block, as the FIFO is open with O_NONBLOCK. One read may take several bytes, each
    // standing for one call.
    const ssize_t got = ::read(signal_fd_, bytes, sizeof bytes);
    if (got > 0) {
      signalled_ += static_cast<std::size_t>(got);
    }
  }
  return launches();
}

// The file stays, so calls that start later don't wait either.
void RecordingProgram::release() {
  write_file(dir_ / "release", "");
}

std::vector<int> RecordingProgram::pids() const {
  std::vector<int> out;
  std::istringstream lines(read_file(dir_ / "pids"));
  for (int pid = 0; lines >> pid;) {
    out.push_back(pid);
  }
  return out;
}

std::string RecordingProgram::kept_input() const {
  return read_file(dir_ / "kept-input");
}

std::string RecordingProgram::kept_file() const {
  return read_file(dir_ / "kept");
}

std::string RecordingProgram::kept_mode() const {
  std::string mode = read_file(dir_ / "kept-mode");
  // stat ends its output with a newline, which would spoil a comparison with "600".
  while (!mode.empty() && mode.back() == '\n')
    mode.pop_back();
  return mode;
}

std::string RecordingProgram::kept_folder_mode() const {
  std::string mode = read_file(dir_ / "kept-folder-mode");
  while (!mode.empty() && mode.back() == '\n')
    mode.pop_back();
  return mode;
}

}  // namespace glimmerbox_test
