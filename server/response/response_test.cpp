/*
 * Checks ResponseWriter by comparing the exact bytes it hands to an in-memory transport. Most
 * answers are described in one table, where a handler acts on a fresh writer, Finish follows and
 * the recorded text is compared with its date masked. The separate tests cover what needs several
 * steps or a look at the state in between: when bytes first leave, reuse after Reset, a failing
 * connection and the clock. The date format is tested directly through AppendHTTPDate.
 */
#include "server/response/response.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fakes.hpp"

namespace tallywise::server {
namespace {

// Records what goes out; can be told to fail like a connection whose client has gone.
class RecordingTransport final : public Transport {
 public:
  std::size_t ReadSome(char*, std::size_t) override { return 0; }
  void Write(std::span<const std::string_view> parts) override {
    // Throws before anything is recorded, so `out` and `writes` show successful writes alone.
    if (fail) {
      throw NetworkError(std::make_error_code(std::errc::broken_pipe), "write", "127.0.0.1:1323",
                         "127.0.0.1:40000", "write");
    }
    ++writes;
    // Joins the parts as a client would receive them; how they were split shows nowhere but in
    // `writes`, which counts calls.
    for (std::string_view part : parts) out.append(part);
  }
  std::string out;
  int writes = 0;
  bool fail = false;
};

// The Date header's value changes every second; the rest is compared byte for byte.
std::string withoutDate(std::string text) {
  const std::size_t at = text.find("Date: ");
  if (at == std::string::npos) return text;
  const std::size_t end = text.find("\r\n", at);
  // Replaces just the value: "Date: " is six characters long, and the line break stays. A text
  // without the header comes back unchanged.
  return text.replace(at + 6, end - at - 6, "*");
}

// One row of the table: `handler` does what a request handler would between Reset and Finish, and
// `expected` has "*" for the date.
struct Case {
  const char* name;
  ResponseWriter::Request request;
  std::function<void(ResponseWriter&)> handler;
  std::string expected;
};

TEST(ResponseWriter, AnswersOnTheWire) {
  // Exactly fills the buffer, so one more byte is what starts streaming. The handlers capture it
  // by reference, which works because they run inside this test.
  const std::string full(ResponseWriter::kBufferSize, 'a');
  const Case cases[] = {
      {"small body has a length", {}, [](ResponseWriter& w) {
         (void)w.SetHeader("content-type", "text/plain");
         w.Write("hi");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 2\r\n\r\nhi"},
      {"nothing written is 200 with length 0", {}, [](ResponseWriter&) {},
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"a full buffer still has a length", {}, [&](ResponseWriter& w) { w.Write(full); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 4096\r\n\r\n" + full},
      {"one byte more streams chunked", {}, [&](ResponseWriter& w) {
         w.Write(full);
         // This byte overflows the buffer: 4096 + 1 = 4097, or 1001 in hex, goes out as one chunk.
         // The "c" after it is held until Finish, which sends it as a chunk of 1 together with the
         // last chunk.
         w.Write("b");
         w.Write("c");
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + full +
           "b\r\n1\r\nc\r\n0\r\n\r\n"},
      {"headers sorted, repeated values in order", {}, [](ResponseWriter& w) {
         (void)w.AddHeader("Set-Cookie", "b=2");
         (void)w.SetHeader("Location", "/x");
         (void)w.AddHeader("Set-Cookie", "a=1");
         // Location moves ahead of the cookies by sorting, while "b=2" stays before "a=1" as
         // added. Date comes last of the three names because the writer adds its own headers after
         // the handler's.
         w.SetStatus(307);
       },
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
       "Date: *\r\nContent-Length: 0\r\n\r\n"},
      {"SetHeader replaces every value", {}, [](ResponseWriter& w) {
         (void)w.AddHeader("X-A", "1");
         (void)w.AddHeader("x-a", "2");
         (void)w.SetHeader("X-a", "3");
       },
       "HTTP/1.1 200 OK\r\nX-A: 3\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"values with line breaks and bad names are refused", {}, [](ResponseWriter& w) {
         // If accepted, the line break would start a second header line of the value's choosing.
         EXPECT_FALSE(w.SetHeader("X-A", "1\r\nSet-Cookie: evil"));
         EXPECT_FALSE(w.AddHeader("X-B", "1\n"));
         EXPECT_FALSE(w.AddHeader("Bad Name", "1"));
         EXPECT_FALSE(w.AddHeader("", "1"));
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD states the length written but sends no body", {.head = true},
       [](ResponseWriter& w) { w.Write("hello"); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n\r\n"},
      {"HEAD with nothing written states no length", {.head = true}, [](ResponseWriter&) {},
       "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n"},
      {"204 carries no body and no length", {}, [](ResponseWriter& w) {
         w.SetStatus(204);
         // Accepted into the buffer without complaint, then left out by Finish because the status
         // is 204.
         w.Write("dropped");
       },
       "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {"unknown status has a made-up reason", {}, [](ResponseWriter& w) { w.SetStatus(599); },
       "HTTP/1.1 599 status code 599\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 streams to the end of the connection", {.http11 = false, .keepAlive = true},
       [&](ResponseWriter& w) {
         w.Write(full);
         // HTTP/1.0 has no chunks and the length is unknown, so the connection's end marks the
         // body's end. That is why no "Connection: keep-alive" appears although the request allows
         // it.
         w.Write("b");
       },
       "HTTP/1.0 200 OK\r\nDate: *\r\n\r\n" + full + "b"},
      {"HTTP/1.0 keep-alive with a length says so", {.http11 = false, .keepAlive = true},
       [](ResponseWriter& w) { w.Write("x"); },
       "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx"},
      {"closing HTTP/1.1 says so", {.keepAlive = false}, [](ResponseWriter& w) { w.Write("x"); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {"SendBody gathers the parts under one length", {}, [](ResponseWriter& w) {
         // The empty part adds nothing to the length: 2 + 0 + 3 = 5. The Finish that the loop
         // calls afterwards must add nothing either.
         const std::string_view parts[] = {"ab", "", "cde"};
         w.SendBody(parts);
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\n\r\nabcde"},
      {"SendBody keeps a length set by the handler", {.head = true}, [](ResponseWriter& w) {
         (void)w.SetHeader("Content-Length", "3");
         const std::string_view parts[] = {"abc"};
         w.SendBody(parts);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: *\r\n\r\n"},
      {"discarded body leaves the headers", {}, [](ResponseWriter& w) {
         (void)w.SetHeader("Content-Type", "text/html");
         w.Write("half a page");
         // The 11 bytes are still held, so they can be dropped and the status changed; the
         // Content-Type set earlier stays.
         w.DiscardBody();
         w.SetStatus(500);
       },
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nDate: *\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"abandoned stream has no last chunk", {}, [&](ResponseWriter& w) {
         w.Write(full);
         w.Write("b");
         // Held after the first chunk has gone out; Abandon flushes it as a chunk of 4 with no "0"
         // chunk behind it.
         w.Write("tail");
         w.Abandon();
         EXPECT_FALSE(w.KeepAlive());
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + full +
           "b\r\n4\r\ntail\r\n"},
  };
  for (const Case& c : cases) {
    RecordingTransport transport;
    // A new transport and writer for each row, so no row depends on what another left behind.
    ResponseWriter writer(transport);
    writer.Reset(c.request);
    c.handler(writer);
    writer.Finish();
    EXPECT_EQ(withoutDate(transport.out), c.expected) << c.name;
  }
}

TEST(ResponseWriter, WrittenOnlyOnceBytesHaveGoneOut) {
  RecordingTransport transport;
  ResponseWriter writer(transport);
  writer.Reset({});
  // Fills the buffer to its limit without passing it, so nothing may reach the transport yet.
  writer.Write(std::string(ResponseWriter::kBufferSize, 'a'));
  EXPECT_FALSE(writer.Written());
  EXPECT_EQ(transport.writes, 0);
  writer.Write("b");
  EXPECT_TRUE(writer.Written());
  EXPECT_EQ(transport.writes, 1);  // headers and the first chunk together
}

TEST(ResponseWriter, ResetForgetsTheLastAnswer) {
  RecordingTransport transport;
  ResponseWriter writer(transport);
  // The first answer differs in connection, header, status and body, so anything that survived the
  // second Reset would show.
  writer.Reset({.keepAlive = false});
  (void)writer.SetHeader("X-Old", "1");
  writer.SetStatus(404);
  writer.Write("old");
  writer.Finish();
  // Drops the first answer's bytes, so that the comparison sees the second one alone.
  transport.out.clear();
  writer.Reset({});
  writer.Write("new");
  writer.Finish();
  EXPECT_EQ(withoutDate(transport.out),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\nnew");
  EXPECT_TRUE(writer.KeepAlive());
}

TEST(ResponseWriter, FailedWriteThrowsANetworkErrorAndKeepsFailing) {
  RecordingTransport transport;
  ResponseWriter writer(transport);
  writer.Reset({});
  transport.fail = true;
  // One byte more than the buffer holds, so Write reaches the failing transport at once and not in
  // Finish.
  const std::string big(ResponseWriter::kBufferSize + 1, 'a');
  try {
    writer.Write(big);
    FAIL() << "no exception";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "write tcp 127.0.0.1:1323->127.0.0.1:40000: write: broken pipe");
    EXPECT_EQ(e.SyscallText(), "write: broken pipe");
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
  }
  EXPECT_TRUE(writer.Failed());
  EXPECT_FALSE(writer.KeepAlive());
  // Four bytes would normally just be buffered; the throw shows that the stored failure is
  // repeated.
  EXPECT_THROW(writer.Write("more"), NetworkError);
  // With the transport working again, an empty `out` proves that the writer itself holds back.
  transport.fail = false;
  writer.Finish();  // sends nothing on a dead connection
  EXPECT_EQ(transport.out, "");
}

// The Date header comes from the writer's clock and follows it from one second to the next.
TEST(ResponseWriter, DatesAnswersByItsClock) {
  // Starts one millisecond before the next second, so the first Advance is enough to change the
  // date.
  base::FakeClock clock(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(999));
  RecordingTransport transport;
  ResponseWriter writer(transport, clock);
  std::vector<std::string> dates;
  for (int i = 0; i < 3; ++i) {
    transport.out.clear();
    writer.Reset({});
    writer.Finish();
    const std::size_t at = transport.out.find("Date: ") + 6;
    dates.push_back(transport.out.substr(at, transport.out.find("\r\n", at) - at));
    // Steps of 1 ms and then one hour take the date from 22:13:20 to 22:13:21 and on to 23:13:21.
    // The step after the third answer affects nothing.
    clock.Advance(std::chrono::milliseconds(i == 0 ? 1 : 3600'000));
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"Tue, 14 Nov 2023 22:13:20 GMT",
                                             "Tue, 14 Nov 2023 22:13:21 GMT",
                                             "Tue, 14 Nov 2023 23:13:21 GMT"}));
}

TEST(HTTPDate, Format) {
  std::string out;
  // The epoch itself checks the zero padding of the day and the time.
  AppendHTTPDate(out, 0);
  EXPECT_EQ(out, "Thu, 01 Jan 1970 00:00:00 GMT");
  out.clear();
  AppendHTTPDate(out, 1709210096);  // a leap day
  EXPECT_EQ(out, "Thu, 29 Feb 2024 12:34:56 GMT");
}

}  // namespace
}  // namespace tallywise::server
