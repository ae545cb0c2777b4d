// response.hpp: the writer of one HTTP/1.x answer, and the byte transport under it.
//
// A ResponseWriter holds the status, the headers and the first kBufferSize bytes of the body.
// When the handler ends, Finish sends the whole answer at once with a Content-Length. When the
// body outgrows the buffer, the headers go out and the body is streamed (chunked for HTTP/1.1,
// up to the connection's end for HTTP/1.0). Written() is true exactly when bytes have gone out:
// until then the status and the headers may still change, and the buffered body may be dropped.
//
// Example:
//   ResponseWriter w(transport);
//   w.Reset(ResponseWriter::Request{.head = false, .http11 = true, .keepAlive = true});
//   (void)w.SetHeader("Content-Type", "text/plain");
//   w.Write("hello");
//   w.Finish();   // "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: ...\r\n
//                 //  Content-Length: 5\r\n\r\nhello"
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "server/response/bodywriter.hpp"

namespace tallywise::server {

// NetworkError is a failed read or write on a connection. what() reads like Go's net.OpError:
//   "write tcp 127.0.0.1:1323->127.0.0.1:40000: write: broken pipe"
// and SyscallText() is its last part, the system call's name and the error text ("write: broken
// pipe"), which the recovery inspects to tell a client that has gone.
class NetworkError : public std::system_error {
 public:
  // `op` and `syscall` are usually both "write"; `local` and `remote` are "host:port" texts.
  NetworkError(std::error_code code, std::string_view op, std::string_view local,
               std::string_view remote, std::string_view syscall);
  [[nodiscard]] const char* what() const noexcept override;
  [[nodiscard]] std::string_view SyscallText() const noexcept;

 private:
  std::shared_ptr<const std::string> text_;  // shared so that copying cannot throw
  std::size_t syscallAt_ = 0;                // where SyscallText begins in text_
};

// Transport moves the bytes of one connection. Used by one thread at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // ReadSome reads at most `size` bytes into `data` and returns how many; 0 at the end of the
  // stream or on a failure (the connection is over either way).
  [[nodiscard]] virtual std::size_t ReadSome(char* data, std::size_t size) = 0;
  // ReadUnlessStopped reads like ReadSome, but while no byte has arrived it also watches
  // `stopFd` (a StopSignal's descriptor): once that polls readable it returns 0 without
  // waiting for the client. The default only reads.
  [[nodiscard]] virtual std::size_t ReadUnlessStopped(char* data, std::size_t size, int stopFd) {
    (void)stopFd;
    return ReadSome(data, size);
  }
  // Write sends every byte of `parts`, in order, with as few system calls as it can. Throws
  // NetworkError when the connection fails.
  virtual void Write(std::span<const std::string_view> parts) = 0;
};

class ResponseWriter final : public BodyWriter {
 public:
  // The body bytes held back before the answer starts streaming.
  static constexpr std::size_t kBufferSize = 4096;

  // What the writer must know of the request it answers.
  struct Request {
    bool head = false;       // HEAD: headers only, never a body
    bool http11 = true;      // HTTP/1.1 (else 1.0: no chunked body, "HTTP/1.0" status line)
    bool keepAlive = true;   // the client allows another request on the connection
  };

  // `transport` must outlive the writer, and so must `clock`, which dates the answers.
  explicit ResponseWriter(Transport& transport, const base::Clock& clock = base::SystemClock());
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Reset starts a new answer: status 200, no headers, nothing buffered. Keeps the memory.
  void Reset(const Request& request);

  // The status to send; SetStatus has no effect on the wire once Written(), but Status()
  // reports the last value set (the access log shows it).
  [[nodiscard]] int Status() const { return status_; }
  void SetStatus(int code) { status_ = code; }

  // SetHeader replaces every value of `name`, AddHeader adds one more. Both refuse (return
  // false, change nothing) a name that is no HTTP token or a value holding CR, LF or NUL.
  // Names are stored in canonical form ("content-type" -> "Content-Type"). After Written()
  // headers no longer reach the client.
  [[nodiscard]] bool SetHeader(std::string_view name, std::string_view value);
  [[nodiscard]] bool AddHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);
  // The first value of `name` (any letter case), or empty; HasHeader tells empty from absent.
  [[nodiscard]] std::string_view GetHeader(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;

  // Write appends body bytes (see the file comment). Throws NetworkError when sending fails;
  // after a failure every further Write throws again and Finish sends nothing.
  void Write(std::string_view bytes) override;

  // SendBody sends the answer now, with Content-Length the sum of `parts` (unless the header
  // is set) and the parts gathered straight from where they are, without copying. Only valid
  // while nothing has been written or buffered. HEAD answers get the headers alone.
  void SendBody(std::span<const std::string_view> parts);

  // DiscardBody drops the buffered body bytes (before Written() only).
  void DiscardBody();

  // Abandon ends an answer that has started streaming and cannot be completed: the bytes still
  // held go out, but the body is not terminated and the connection closes, so the client sees
  // a cut-off answer rather than a complete-looking one. Does nothing before Written().
  void Abandon();

  // Finish completes the answer: sends everything still held, or the end of a streamed body.
  // Throws NetworkError when sending fails.
  void Finish();

  // Written is true when bytes of this answer have gone out.
  [[nodiscard]] bool Written() const { return headersSent_; }
  // Failed is true once a write to the connection failed.
  [[nodiscard]] bool Failed() const { return failed_; }
  // KeepAlive says whether the connection may serve another request after Finish.
  [[nodiscard]] bool KeepAlive() const { return keepAlive_ && !failed_; }
  // The body bytes accepted so far, sent or held.
  [[nodiscard]] std::uint64_t BodySize() const { return bodySize_; }

 private:
  struct Field {
    std::string name, value;
  };
  bool bodyAllowed() const;
  std::size_t findHeader(std::string_view name, std::size_t from = 0) const;
  // Builds the status line and the headers into head_. `contentLength` < 0: none.
  void buildHead(std::int64_t contentLength, bool chunked);
  void startStreaming();
  void send(std::span<const std::string_view> parts);

  Transport& transport_;
  const base::Clock& clock_;
  Request request_;
  int status_ = 200;
  std::vector<Field> fields_;   // the first fieldCount_ are in use; the rest keep their memory
  std::size_t fieldCount_ = 0;
  std::vector<std::uint16_t> order_;  // scratch for sorting the headers
  std::string head_;
  std::string buffer_;
  std::uint64_t bodySize_ = 0;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool keepAlive_ = true;
  std::exception_ptr failure_;  // the first failed write, rethrown by later writes
};

// AppendHTTPDate appends `unixSeconds` in the Date header's form "Mon, 02 Jan 2006 15:04:05 GMT".
void AppendHTTPDate(std::string& out, std::int64_t unixSeconds);

// BodyAllowedForStatus is false for 1xx, 204 and 304, whose answers never carry a body.
[[nodiscard]] bool BodyAllowedForStatus(int code);

}  // namespace tallywise::server
