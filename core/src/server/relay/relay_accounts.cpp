/*
 * Carries account requests to the relay, each over a WebSocket connection of its own, apart from
 * the standing one. The two user-level functions build a JSON request and hand it to the blocking
 * relay_request, which runs one coroutine on a private io_context until it finishes or the time
 * limit passes. The coroutine resolves, connects, does TLS where the address asks for it, sends
 * one text and takes the first text back. Failures travel as a code and a message, which
 * relay_error_text turns into the user's words. Signing up must save the account before it wakes
 * the standing connection.
 */
#include "core/src/server/relay/relay_accounts.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/src/base/fd.h"
#include "core/src/log.h"
#include "core/src/platform/services.h"
#include "core/src/server/relay/relay_connection.h"
#include "core/src/server/relay/relay_keys.h"

namespace glimmerbox_core::server {

namespace relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Result = std::expected<json::Json, RelayRequestError>;

// Shared by unreachable() and the first test in relay_error_text, so the two can't drift apart.
constexpr std::string_view kUnreachable = "unreachable";

// The message ends up inside "Couldn't reach Glimmerbox's relay: {}.", so callers pass a fragment
// without a final full stop.
RelayRequestError unreachable(std::string message) {
  return RelayRequestError{std::string(kUnreachable), std::move(message)};
}

// Sends the text and reads messages until the first text; binary messages are skipped (Beast
// answers pings and drops pongs itself).
template <typename Ws>
asio::awaitable<Result> exchange(Ws& ws, const RelayUrl& url, std::string text) {
  error_code error;
  co_await ws.async_handshake(url.authority, url.target,
                              asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::unexpected(
        unreachable(fmt::format("can't reach the relay: {}", error.message())));
  }
  ws.text(true);
  // The buffer only refers to the bytes. They stay valid while the write is suspended because text
  // is a by-value parameter, kept in the coroutine's frame.
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::unexpected(
        unreachable(fmt::format("sending to the relay failed: {}", error.message())));
  }
  // Has no limit of its own: a relay that sends nothing but binary messages is cut off by the time
  // limit in relay_request.
  while (true) {
    // A new buffer each round, since async_read appends: the bytes of a skipped binary message
    // would otherwise stand in front of the answer.
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    // Three ways for the relay to go away before any text: a close frame, the end of the TCP
    // stream, and a TLS stream cut without its closing alert. They share one message, while other
    // errors keep their own text.
    if (error == websocket::error::closed || error == asio::error::eof ||
        error == asio::ssl::error::stream_truncated) {
      co_return std::unexpected(unreachable("the relay closed without answering"));
    }
    if (error) {
      co_return std::unexpected(
          unreachable(fmt::format("relay connection error: {}", error.message())));
    }
    if (!ws.got_text()) {
      continue;
    }
    co_return read_relay_answer(beast::buffers_to_string(buffer.data()));
  }
}

// Every way out, exceptions included, fills `out` first, so an `out` still empty tells
// relay_request that the time limit came first. `io` and `out` are references to the caller's
// locals and must outlive the coroutine.
asio::awaitable<void> run_request(asio::io_context& io, RelayUrl url, std::string text,
                                  std::optional<Result>& out) {
  // The coroutine is spawned detached, so an exception leaving it would come out of io.run_for in
  // the caller. The catch below makes it an ordinary error answer instead.
  try {
    tcp::resolver resolver(io);
    error_code error;
    const auto found = co_await resolver.async_resolve(
        url.host, url.port, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      out = std::unexpected(unreachable(fmt::format("can't reach the relay: {}", error.message())));
      co_return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
      // Without TLS the request crosses the wire as it is: only to this PC.
      if (url.secure || entry.endpoint().address().is_loopback()) {
        endpoints.push_back(entry.endpoint());
      }
    }
    if (endpoints.empty()) {
      out = std::unexpected(unreachable(fmt::format(
          "can't reach the relay: {} isn't on this PC, and ws:// is only for a relay on this PC",
          url.host)));
      co_return;
    }
    if (!url.secure) {
      websocket::stream<beast::tcp_stream> ws(io);
      // Tries the endpoints in turn until one connects; `error` is set only when none did.
      co_await beast::get_lowest_layer(ws).async_connect(
          endpoints, asio::redirect_error(asio::use_awaitable, error));
      // Asio opens the socket without close-on-exec: no program started from here may hold it.
      set_close_on_exec(beast::get_lowest_layer(ws).socket().native_handle());
      if (error) {
        out =
            std::unexpected(unreachable(fmt::format("can't reach the relay: {}", error.message())));
        co_return;
      }
      out = co_await exchange(ws, url, std::move(text));
      co_return;
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths(error);
    // Makes the handshake fail on a certificate that doesn't chain to a trusted root. Whether it
    // belongs to this host is a separate check, set up below.
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    SSL* ssl = ws.next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    // Ties the certificate to the host, which must be set before the handshake. An IP address is
    // matched against the certificate's addresses and sent without SNI, which carries only DNS
    // names. A name is sent as SNI and matched as a host name; the length 0 tells OpenSSL that the
    // string ends at its NUL.
    const bool named = url.host_is_ip
                           ? X509_VERIFY_PARAM_set1_ip_asc(check, url.host.c_str()) == 1
                           : (SSL_set_tlsext_host_name(ssl, url.host.c_str()) == 1 &&
                              X509_VERIFY_PARAM_set1_host(check, url.host.c_str(), 0) == 1);
    if (!named) {
      out = std::unexpected(
          unreachable(fmt::format("can't reach the relay: can't check {}", url.host)));
      co_return;
    }
    co_await beast::get_lowest_layer(ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, error));
    set_close_on_exec(beast::get_lowest_layer(ws).socket().native_handle());
    // The handshake runs only on a connected socket, and leaves its result in the same `error`, so
    // the one check below covers both steps.
    if (!error) {
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, error));
    }
    if (error) {
      out = std::unexpected(unreachable(fmt::format("can't reach the relay: {}", error.message())));
      co_return;
    }
    out = co_await exchange(ws, url, std::move(text));
  } catch (const std::exception& e) {
    out = std::unexpected(unreachable(fmt::format("relay connection error: {}", e.what())));
  }
}

}  // namespace

// A malformed endpoint returns here as bad_request, before any connection is tried.
Result relay_request(std::string_view endpoint, const json::Json& request,
                     const RelayTiming& timing) {
  const std::string address = GX_TRY(relay_accounts_url(endpoint));
  auto url = parse_relay_url(address);
  if (!url) {
    return std::unexpected(unreachable(fmt::format("can't reach the relay: {}", url.error())));
  }
  // Declared outside the block because the coroutine holds a reference to it, and a suspended
  // coroutine is destroyed only together with `io`.
  std::optional<Result> out;
  {
    // Everything of the exchange lives in this context: when the limit comes first, destroying
    // it drops the connection wherever it was, without a close handshake.
    asio::io_context io;
    // Only queues the coroutine: it runs on the calling thread, inside run_for.
    asio::co_spawn(io, run_request(io, *std::move(url), json::dump_compact(request), out),
                   asio::detached);
    // Returns as soon as the coroutine has ended and no work is left, otherwise when the limit is
    // reached (30 s by default).
    io.run_for(timing.account_request_limit);
  }
  if (!out) {
    return std::unexpected(unreachable("the relay didn't answer in time"));
  }
  return *std::move(out);
}

// The codes "unknown_code" and "bad_code" have fixed texts that drop the relay's message; the
// others that are matched wrap it.
std::string relay_error_text(const RelayRequestError& error) {
  if (error.code == kUnreachable) {
    return fmt::format("Couldn't reach Glimmerbox's relay: {}.", error.message);
  }
  if (error.code == "rate_limited") {
    return fmt::format("Too many tries for now: {}.", error.message);
  }
  if (error.code == "bad_request") {
    return fmt::format("That doesn't look right: {}.", error.message);
  }
  if (error.code == "unknown_code") {
    return "That code has expired or was already used. Ask for a new one.";
  }
  if (error.code == "bad_code") {
    return "That code isn't right. Check the email and try again.";
  }
  // Any other code shows its message as it stands, such as "not_saved" from sign_up. An error
  // without a message gives an empty text.
  return error.message;
}

std::string sign_up_device_name() {
  return platform::computer_name().value_or(std::string(kDeviceNameFallback));
}

}  // namespace relay

std::expected<std::string, RelayRequestError> ask_for_account_code(
    const ServerState& state, std::string_view email, const relay::RelayTiming& timing) {
  // With no relay in use this returns the error at once and nothing is sent.
  const std::string endpoint = GX_TRY(state.require_relay());
  json::Json request;
  request["email"] = std::string(email);
  request["type"] = "code";
  const json::Json answer = GX_TRY(relay::relay_request(endpoint, request, timing));
  return relay::code_answer_expiry(answer);
}

std::expected<bool, RelayRequestError> sign_up(const ServerState& state, std::string_view email,
                                               std::string_view code,
                                               const relay::RelayTiming& timing) {
  const std::string device_name = relay::sign_up_device_name();
  const std::string endpoint = GX_TRY(state.require_relay());
  json::Json request;
  request["code"] = std::string(code);
  request["device_name"] = device_name;
  request["email"] = std::string(email);
  request["type"] = "verify";
  const json::Json answer = GX_TRY(relay::relay_request(endpoint, request, timing));
  // An answer without a well-formed token ends here, so no account is saved and the standing
  // connection is left alone.
  const relay::SignUpAnswer signed_up = GX_TRY(relay::read_sign_up_answer(answer));
  const bool created = signed_up.created;
  const relay::Account account{std::string(email), signed_up.account_token};
  // By now the relay has already accepted the sign-up, so the message says so. Returning here also
  // skips the reconnect, which would have no new account to present.
  if (auto saved = relay::save_account(opened_library(state), account); !saved) {
    return std::unexpected(RelayRequestError{
        "not_saved", fmt::format("signed up, but the account couldn't be saved on this PC: {}",
                                 saved.error().display())});
  }
  // The reconnect command carries no token, so it is only of use after the save above. Without a
  // started relay task the cell is empty and there is nothing to wake.
  if (const std::optional<RelayHandle> handle = state.relay->handle()) {
    relay::reconnect_relay(*handle);
  }
  // Logs only whether the account is new, never the address or the token.
  log::info("glimmerbox_core::server", "signed up on the relay", {{"created", created}});
  return created;
}

}  // namespace glimmerbox_core::server
