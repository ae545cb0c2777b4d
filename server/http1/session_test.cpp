/*
 * Feeds raw request bytes to a Session through an in-memory transport, then checks the bytes it
 * wrote back and how many requests reached the handler. The handler puts the parsed record into
 * the answer's body, and the raw output is cut back into "STATUS BODY" strings, so one comparison
 * covers parsing, order and framing. Every case builds its own handler, output string, transport
 * and session, in that order, because the session refers to the objects made before it.
 */
#include "server/http1/session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http1/limits.hpp"
#include "server/http1/memorytransport.hpp"
#include "server/http1/stop.hpp"

namespace tallywise::server {
namespace {

// Answers every request with what the session parsed: "METHOD PATH?QUERY HOST BODY", so that
// a test sees the record as the session filled it, without any engine.
class Echo final : public RequestHandler {
 public:
  // The same record is handed out for each request, so it is reset first; otherwise the body of
  // one pipelined request could show up in the echo of the next.
  ParsedRequest& NextRequest() override {
    request_.Reset();
    return request_;
  }
  void Handle(ResponseWriter& w) override {
    // Counted apart from the output, so that a test can tell an answer of the session's own from
    // one the handler gave.
    ++handled;
    (void)w.SetHeader("Content-Type", "text/plain");
    w.Write(request_.method + " " + request_.path + "?" + std::string(request_.rawQuery) + " " +
            std::string(request_.FindHeader("host")) + " " + request_.body + " " +
            std::string(request_.peerIP));
  }
  int handled = 0;

 private:
  ParsedRequest request_;
};

// The answers in `raw`, each as "STATUS BODY", the Date header and the rest of the head left
// out; a streamed or cut answer shows as what is left.
std::vector<std::string> answers(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    // Bytes that do not form a complete head are kept whole as the last item, so unexpected output
    // fails the comparison instead of vanishing.
    if (!raw.starts_with("HTTP/1.") || headEnd == std::string_view::npos) {
      out.emplace_back(raw);
      break;
    }
    const std::string_view head = raw.substr(0, headEnd);
    std::size_t length = 0;
    if (const std::size_t at = head.find("Content-Length: "); at != std::string_view::npos) {
      // 16 is the length of "Content-Length: ". If this is the head's last line, the inner find
      // gives npos, and substr clamps the resulting huge count to the end of the head.
      length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
    }
    // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9. The session's
    // own error bodies repeat the code, hence expectations such as "400 400 Bad Request".
    out.push_back(std::string(head.substr(9, 3)) + " " +
                  std::string(raw.substr(headEnd + 4, length)));
    raw.remove_prefix(headEnd + 4 + length);
  }
  return out;
}

// Where input follows a refused or closing request, the single expected answer also proves that
// the rest was left unserved. The request cut short expects an empty list: no answer at all, not
// even an error.
TEST(Session, HandsEachParsedRequestToItsHandler) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    int handled;
  } kCases[] = {
      {"one request, decoded path and raw query",
       "GET /a%20b?x=%41 HTTP/1.1\r\nHost: t\r\n\r\n",
       {"200 GET /a b?x=%41 t  10.0.0.1"}, 1},
      {"pipelined requests in order, the second with a body",
       "GET /1 HTTP/1.1\r\nHost: t\r\n\r\n"
       "POST /2 HTTP/1.1\r\nHost: u\r\nContent-Length: 3\r\n\r\nabc",
       {"200 GET /1? t  10.0.0.1", "200 POST /2? u abc 10.0.0.1"}, 2},
      {"a chunked body is joined",
       "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       {"200 POST /c? t abc 10.0.0.1"}, 1},
      {"not HTTP: 400, and the connection ends", "NOT HTTP\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"400 400 Bad Request"}, 0},
      {"HTTP/1.1 without Host: 400", "GET / HTTP/1.1\r\n\r\n",
       {"400 400 Bad Request: missing required Host header"}, 0},
      {"a folded header line: 400", "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n",
       {"400 400 Bad Request"}, 0},
      {"a transfer coding other than chunked: 501",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"501 501 Not Implemented: Unsupported transfer encoding"}, 0},
      {"Connection: close ends after the answer",
       "GET /1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n",
       {"200 GET /1? t  10.0.0.1"}, 1},
      {"a request cut short is not handled", "GET / HTTP/1.1\r\nHost: t\r\nX-A", {}, 0},
  };
  for (const auto& c : kCases) {
    Echo handler;
    std::string out;
    MemoryTransport transport(c.input, out);
    Session session(handler, transport, "10.0.0.1", true, nullptr);
    (void)session.Serve();
    EXPECT_EQ(answers(out), c.want) << c.name;
    EXPECT_EQ(handler.handled, c.handled) << c.name;
  }
}

// The filler alone is as long as the header limit, so the request line and Host push the head over
// it whatever its value. The second case sends no body bytes: the announced length, one over the
// limit, must be enough for the refusal.
TEST(Session, OversizedHeadAndBodyAreRefused) {
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } kCases[] = {
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       "431 431 Request Header Fields Too Large"},
      {"body announced over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
           "\r\n\r\n",
       "413 413 Request Entity Too Large"},
  };
  for (const auto& c : kCases) {
    Echo handler;
    std::string out;
    MemoryTransport transport(c.input, out);
    Session session(handler, transport, "10.0.0.1", true, nullptr);
    EXPECT_TRUE(session.Serve()) << c.name;  // closed gracefully: the answer may be in flight
    EXPECT_EQ(answers(out), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(handler.handled, 0) << c.name;
  }
}

// The stop is raised before Serve begins, with both requests already in the input. The first is
// still answered; a count of 1 shows that the pipelined second is not.
TEST(Session, RaisedStopMakesTheAnswerTheLast) {
  StopSignal stop;
  stop.Raise();
  Echo handler;
  std::string out;
  MemoryTransport transport("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n",
                            out);
  Session session(handler, transport, "10.0.0.1", true, &stop);
  (void)session.Serve();
  EXPECT_EQ(handler.handled, 1);
  // The count alone would also pass if the answer had let the client expect a reusable connection,
  // so the header is checked too.
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tallywise::server
