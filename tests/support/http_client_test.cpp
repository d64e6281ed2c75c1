/*
 * Runs the client against loopback servers whose handlers return scripted replies, then checks
 * both ends: what the server received and what the client made of the answer. The tests cover
 * request framing, the ways a body can end, connection reuse, failures and raw bytes. Where a
 * server takes several requests, its recorded list is read by index, so the order of the sends
 * matters.
 */
#include "tests/support/http_client.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_http_server.h"

namespace glimmerbox_test {
namespace {

LoopbackHttpServer::Reply ok_reply(const ReceivedRequest&) {
  return {http_reply(200, {}, "ok")};
}

TEST(HttpClient, SendsHeadersAsGivenAndFramesTheBodyAsAsked) {
  LoopbackHttpServer server(ok_reply);
  HttpClient client(server.port());
  struct Case {
    HttpRequest request;
    std::optional<std::string> content_length;
    bool chunked;
  };
  // In order: a GET without a body gets no length, a 6-byte body gets "6", an empty PUT still gets
  // "0", chunked coding replaces the length, and a lower-case length header given by the test is
  // found and not added twice.
  const std::vector<Case> cases = {
      {{"GET", "/v2/info", {{"X-GX-Device", "abc"}}, "", BodyFraming::kContentLength},
       std::nullopt,
       false},
      {{"POST", "/v2/pair", {}, "sealed", BodyFraming::kContentLength}, "6", false},
      {{"PUT", "/v2/x", {}, "", BodyFraming::kContentLength}, "0", false},
      {{"PUT", "/v2/x", {}, "chunked body", BodyFraming::kChunked}, std::nullopt, true},
      {{"POST", "/v2/x?q", {{"content-length", "3"}}, "abc", BodyFraming::kContentLength},
       "3",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = client.send(cases[i].request);
    ASSERT_TRUE(answer) << i << ": " << answer.error();
    EXPECT_EQ(answer->status, 200);
    // Each send must reach the server exactly once for index i to match its case; all cases share
    // one client and server.
    const auto received = server.requests().at(i);
    EXPECT_EQ(received.method, cases[i].request.method) << i;
    EXPECT_EQ(received.target, cases[i].request.target) << i;
    EXPECT_EQ(received.body, cases[i].request.body) << i;
    EXPECT_EQ(received.header("content-length"), cases[i].content_length) << i;
    EXPECT_EQ(received.chunked, cases[i].chunked) << i;
    EXPECT_EQ(received.header("host"), "127.0.0.1:" + std::to_string(server.port())) << i;
    for (const auto& [name, value] : cases[i].request.headers) {
      EXPECT_EQ(received.header(name), value) << i << " " << name;
    }
  }
  // A header given twice goes out twice; the case of its name is kept.
  ASSERT_TRUE(client.send({"GET", "/", {{"X-A", "1"}, {"x-a", "2"}}, "", BodyFraming::kNone}));
  const auto last = server.requests().back();
  // Three fields because the client puts its own Host at index 0, ahead of the two given.
  ASSERT_EQ(last.headers.size(), 3u);
  EXPECT_EQ(last.headers[1], (std::pair<std::string, std::string>{"X-A", "1"}));
  EXPECT_EQ(last.headers[2], (std::pair<std::string, std::string>{"x-a", "2"}));
}

TEST(HttpClient, ReadsStatusHeadersAndBodyInEveryFraming) {
  struct Case {
    std::string reply;
    int status;
    std::string body;
  };
  // The body ends in turn by length, by the zero chunk, by length after a skipped interim head,
  // and by the connection closing. The chunked case also carries a chunk extension and a trailer,
  // neither of which may end up in the body "abcde". The retry header changes case and padding
  // between replies to test the lookup.
  const std::vector<Case> cases = {
      {"HTTP/1.1 201 Created\r\nX-GX-Retry: later\r\nContent-Length: 5\r\n\r\nhello", 201, "hello"},
      {"HTTP/1.1 200 OK\r\nX-GX-Retry: later\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n",
       200, "abcde"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nx-gx-retry: later\r\n"
       "Content-Length: 2\r\n\r\n{}",
       503, "{}"},
      {"HTTP/1.1 404 Not Found\r\nX-GX-RETRY:   later  \r\nConnection: close\r\n\r\nto the end",
       404, "to the end"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const ReceivedRequest&) {
      // The true closes the connection after the reply; the last case needs it, as nothing else
      // marks the end of its body.
      return LoopbackHttpServer::Reply{c.reply, true};
    });
    HttpClient client(server.port());
    auto answer = client.send({});
    ASSERT_TRUE(answer) << c.reply << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->header("x-gx-retry"), "later") << c.reply;
    EXPECT_EQ(answer->header("X-Gx-Retry"), "later") << c.reply;
    // A name that was not sent must come back empty, not as a near match.
    EXPECT_FALSE(answer->header("retry-after"));
  }
}

TEST(HttpClient, ReusesTheConnectionUntilTheServerClosesIt) {
  // Declared before the server, so the counter outlives the handler that refers to it.
  int served = 0;
  LoopbackHttpServer server([&](const ReceivedRequest&) {
    ++served;
    // The second answer closes the connection without saying so; the fourth says so.
    if (served == 4) {
      return LoopbackHttpServer::Reply{http_reply(200, {{"Connection", "close"}}, "x"), true};
    }
    // Only the second reply closes without a Connection header, so the client has to notice it by
    // itself when it sends the third request.
    return LoopbackHttpServer::Reply{http_reply(200, {}, "x"), served == 2};
  });
  HttpClient client(server.port());
  for (int i = 0; i < 5; ++i) {
    auto answer = client.send({});
    ASSERT_TRUE(answer) << i << ": " << answer.error();
  }
  // Requests 1-2 on one connection, 3-4 on a second, 5 on a third.
  EXPECT_EQ(server.connections(), 3);
  // The client's own count must agree with the server's, which shows that no extra connection was
  // opened along the way.
  EXPECT_EQ(client.connections_opened(), 3);
  // Indexes start at 0 and connection numbers at 1, so at(1) is the second request, still on the
  // first connection.
  EXPECT_EQ(server.requests().at(1).connection, 1);
  EXPECT_EQ(server.requests().at(3).connection, 2);
  EXPECT_EQ(server.requests().at(4).connection, 3);
}

TEST(HttpClient, FailsInsteadOfHangingOrAcceptingABrokenAnswer) {
  {
    LoopbackHttpServer silent([](const ReceivedRequest&) { return LoopbackHttpServer::Reply{}; });
    // The short deadline keeps the test quick, and the 5-second bound below lies under the
    // 15-second default, so it also shows that the given timeout is the one used.
    HttpClient client(silent.port(), std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.send({});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("in time"), std::string::npos) << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // In order: a body cut off at 5 of 10 bytes, a status that is not a number, another protocol's
  // greeting, a header line without a colon, 5 bytes beyond the stated length, a chunk size that
  // is not hex, and no answer at all. The last fails on a new connection, so send() doesn't try
  // again.
  const std::vector<std::string> broken = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
      "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
      "SMTP ready\r\n\r\n",
      "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabEXTRA",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "",
  };
  for (const auto& reply : broken) {
    LoopbackHttpServer server([&](const ReceivedRequest&) {
      return LoopbackHttpServer::Reply{reply, true};
    });
    HttpClient client(server.port());
    EXPECT_FALSE(client.send({})) << reply;
  }
  // Relies on nothing listening on port 1 of the local machine. Constructing the client doesn't
  // connect, so the failure appears only at the first send.
  HttpClient nobody(1);
  auto refused = nobody.send({});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("couldn't connect"), std::string::npos) << refused.error();
}

TEST(HttpClient, SendRawWritesTheBytesAsTheyAre) {
  LoopbackHttpServer server(ok_reply);
  HttpClient client(server.port());
  // The doubled space after "X-Odd:" is sent as written; the server's lookup below returns the
  // value without it.
  auto answer =
      client.send_raw("PUT /v2/x HTTP/1.1\r\nContent-Length: 2\r\nX-Odd:  spaced\r\n\r\nhi");
  ASSERT_TRUE(answer) << answer.error();
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.body, "hi");
  // send() would have added a Host here, so its absence shows that the raw path adds nothing.
  EXPECT_FALSE(received.header("host"));
  EXPECT_EQ(received.header("x-odd"), "spaced");
}

}  // namespace
}  // namespace glimmerbox_test
