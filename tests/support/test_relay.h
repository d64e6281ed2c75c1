#pragma once
// A relay service of our own for tests: WebSocket over TLS on 127.0.0.1 (and in plain on a
// second port, for a relay "on this PC"), with a certificate made at start for IP 127.0.0.1 and
// the name localhost (or the names a test asks for) and written to a file that the test names in
// SSL_CERT_FILE. It speaks what the desktop's relay connection expects of the service: the path
// /v1/desktop/{library id}, the bearer secret and the x-gx-invite and x-gx-account fields, the
// refusal statuses, "ping" and "pong", create_code and withdraw_code, "withdrawn", the code
// answers and the close codes, the tunnel's binary frames (a test sends requests or any bytes and
// reads the answers per stream) and the one-shot exchanges at /v1/accounts, scripted. It is written on its own, never from the desktop's relay code, so
// that a mistake in one can't hide in the other.
//
// Each connection follows a script (queued by the test, else the default one) and can be driven
// while it stands. Every wait here is bounded; the relay stops with its object.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

// How long a test waits for the relay to see something before it calls it a failure.
inline constexpr std::chrono::seconds kTestRelayWait{20};

inline constexpr std::string_view kTestCodeAnswer =
    R"({"type":"code","code":"482913","expires_at":"2026-12-27T10:00:00Z"})";

// How the relay answers one exchange at /v1/accounts.
struct AccountScript {
  enum class Mode {
    Answer,  // the answer text follows the request
    Silent,  // the request is read and never answered
  };
  Mode mode = Mode::Answer;
  std::string answer = R"({"type":"code","expires_at":"2026-12-27T10:00:00Z"})";
  // A WebSocket ping and a binary message go out before the answer.
  bool ping_and_binary_first = false;
};

// The stream ids and piece size a tunnelled request goes with.
inline constexpr std::size_t kTestRelayPieceSize = 256 * 1024;

// One tunnelled answer as the relay put it back together from the desktop's frames.
struct TunnelAnswer {
  // A failure frame came instead of an answer.
  bool failed = false;
  // The head frame's payload, byte for byte.
  std::string head;
  std::string body;
  // The kinds and payload sizes of the frames in the order they came.
  std::vector<std::pair<std::uint8_t, std::size_t>> frames;
};

// How the relay treats one connection.
struct RelayScript {
  enum class Mode {
    Accept,     // the upgrade succeeds and the connection stands
    Refuse,     // the upgrade is answered with refuse_status
    SilentTls,  // TCP is accepted and nothing is ever answered, TLS included
  };
  Mode mode = Mode::Accept;
  unsigned refuse_status = 403;
  // Answer every "ping" with "pong".
  bool answer_pings = true;
  // The text sent in answer to each create_code; none leaves it unanswered.
  std::optional<std::string> code_answer = std::string(kTestCodeAnswer);
};

// One connection as the relay saw it, and the test's handle on it while it stands.
class RelayConnection {
 public:
  struct Upgrade {
    std::string target;
    // The request's fields in the order they came.
    std::vector<std::pair<std::string, std::string>> fields;
    [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
  };

  // The upgrade request, once it came (bounded wait); none for a connection without one.
  [[nodiscard]] std::optional<Upgrade> upgrade();
  // The text messages received so far, in order.
  [[nodiscard]] std::vector<std::string> texts();
  // Waits until `count` texts have come; false when they didn't in time.
  [[nodiscard]] bool wait_for_texts(std::size_t count);
  // Waits until the connection has ended; false when it didn't in time.
  [[nodiscard]] bool wait_closed();
  // The close code of the close frame received from the desktop, once the connection ended
  // with one.
  [[nodiscard]] std::optional<std::uint16_t> close_received();

  void send_text(std::string text);
  // Any binary message, as it is.
  void send_binary(std::string message);
  // A tunnelled request on the stream: a head frame with the Head JSON text, the body in pieces
  // of `piece_size` bytes (none for an empty body) and an end frame.
  void send_request(std::uint32_t stream_id, std::string head_json, std::string_view body,
                    std::size_t piece_size = kTestRelayPieceSize);
  // The answer on the stream, once its end or failure frame came; none when it didn't in time.
  [[nodiscard]] std::optional<TunnelAnswer> wait_for_answer(std::uint32_t stream_id);
  // Whether an end or failure frame came for the stream so far (no wait).
  [[nodiscard]] bool answered(std::uint32_t stream_id);
  // Every binary message received so far, in order.
  [[nodiscard]] std::vector<std::string> binary_received();
  // A phone's HTTP request sent as a phone's request through the relay: the method, target and
  // headers as the Head (a Content-Length with the body's size added as the phone's HTTP client
  // adds it), the body in pieces, on a new stream id; the answer put back together as the phone
  // would receive it. The error says what went wrong in the tunnel.
  [[nodiscard]] std::expected<HttpResponse, std::string> exchange(
      const HttpRequest& request, std::size_t piece_size = kTestRelayPieceSize);
  // A close frame with this code and reason.
  void close(std::uint16_t code, std::string reason);
  // The connection cut without a close frame.
  void drop();

  struct Shared;
  explicit RelayConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

class TestRelay {
 public:
  struct Options {
    // The names in the certificate, besides IP 127.0.0.1 when `ip`.
    std::vector<std::string> dns_names = {"localhost"};
    bool ip = true;
  };

  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "https://127.0.0.1:{port}" and "http://127.0.0.1:{port}".
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] std::string plain_endpoint() const;
  [[nodiscard]] std::uint16_t tls_port() const;
  [[nodiscard]] std::uint16_t plain_port() const;
  // The certificate in PEM, for SSL_CERT_FILE.
  [[nodiscard]] const std::filesystem::path& certificate_file() const;

  // The script of the next connection not yet scripted; the default script serves the rest.
  void script(RelayScript script);
  void set_default_script(RelayScript script);

  // The n-th connection accepted, counting from 1, once it came (bounded wait).
  [[nodiscard]] std::shared_ptr<RelayConnection> connection(std::size_t n);
  // The exchanges at /v1/accounts follow their own scripts, queued and default.
  void script_accounts(AccountScript script);
  // The request texts that the exchanges at /v1/accounts sent, in order.
  [[nodiscard]] std::vector<std::string> account_requests() const;
  // Waits until `count` account requests have come; false when they didn't in time.
  [[nodiscard]] bool wait_for_account_requests(std::size_t count);

  // The pairing payload (compact JSON) of the create_code that the relay answered with this
  // code, as a phone would fetch it by the code.
  [[nodiscard]] std::optional<std::string> payload_for_code(std::string_view code) const;

  // Connections accepted so far (account exchanges included), and how many of them sent an
  // upgrade request.
  [[nodiscard]] std::size_t connections() const;
  [[nodiscard]] std::size_t upgrades() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox_test
