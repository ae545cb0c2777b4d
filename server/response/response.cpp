/*
 * Builds HTTP/1.x answers and sends them through a Transport, holding small bodies back so that
 * their length can be stated. After Reset, the header calls fill reused slots of fields_, and
 * Write collects bytes in buffer_ until they no longer fit. Then startStreaming fixes the headers
 * through buildHead and the body leaves in pieces; otherwise Finish sends headers and body
 * together. SendBody bypasses the buffer, and Abandon ends a stream without its end mark. Output
 * passes through send, which records a failure in state that later calls check.
 */
#include "server/response/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "base/ascii.hpp"
#include "server/base/httptoken.hpp"
#include "server/response/status.hpp"

namespace tallywise::server {

namespace {

bool validValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The Date header changes once a second; each thread keeps the last one it wrote.
std::string_view currentDate(const base::Clock& clock) {
  // The text depends on the second alone, so writers with different clocks can share this cache
  // within a thread. The returned view holds until a call on the same thread sees another second.
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  const std::int64_t now = clock.UnixSeconds();
  if (now != cachedSecond) {
    cached.clear();
    AppendHTTPDate(cached, now);
    cachedSecond = now;
  }
  return cached;
}

constexpr std::string_view kCRLF = "\r\n";

// The size line of a chunk of `size` bytes ("1a2\r\n"), built in `digits`.
std::string_view chunkSizeLine(char (&digits)[24], std::size_t size) {
  // Stopping at 20 leaves four bytes of the array free for CR and LF; a 64-bit size needs at most
  // 16 hex digits. A size of 4097 gives "1001\r\n".
  auto end = std::to_chars(digits, digits + 20, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  // The view points into the caller's array, which therefore has to live until the send is done.
  return std::string_view(digits, static_cast<std::size_t>(end - digits));
}
// A chunk of size zero and an empty trailer, which mark a chunked body as complete.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

void AppendHTTPDate(std::string& out, std::int64_t unixSeconds) {
  // Indexed by tm_wday, which counts from Sunday as 0. Fixed English names keep the header
  // independent of the process's locale.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // The reentrant form fills the local `tm`, so threads formatting dates at once do not share a
  // result.
  gmtime_r(&t, &tm);
  auto two = [&out](int n) {
    out.push_back(static_cast<char>('0' + n / 10));
    out.push_back(static_cast<char>('0' + n % 10));
  };
  out.append(kDays[static_cast<std::size_t>(tm.tm_wday)]);
  out.append(", ");
  two(tm.tm_mday);
  out.push_back(' ');
  out.append(kMonths[static_cast<std::size_t>(tm.tm_mon)]);
  out.push_back(' ');
  appendNumber(out, static_cast<std::uint64_t>(tm.tm_year + 1900));
  out.push_back(' ');
  two(tm.tm_hour);
  out.push_back(':');
  two(tm.tm_min);
  out.push_back(':');
  two(tm.tm_sec);
  out.append(" GMT");
}

bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

NetworkError::NetworkError(std::error_code code, std::string_view op, std::string_view local,
                           std::string_view remote, std::string_view syscall)
    : std::system_error(code) {
  std::string text;
  text.append(op).append(" tcp ");
  text.append(local);
  if (!remote.empty()) text.append("->").append(remote);
  text.append(": ");
  const std::size_t at = text.size();
  text.append(syscall).append(": ");
  // The system's texts start with a capital ("Broken pipe"); the log writes them in lower case.
  std::string message = code.message();
  AsciiLowerInPlace(message);
  text.append(message);
  text_ = std::make_shared<const std::string>(std::move(text));
  syscallAt_ = at;
}

const char* NetworkError::what() const noexcept { return text_->c_str(); }

std::string_view NetworkError::SyscallText() const noexcept {
  // A view into the shared text, valid as long as this exception or a copy of it lives.
  return std::string_view(*text_).substr(syscallAt_);
}

ResponseWriter::ResponseWriter(Transport& transport, const base::Clock& clock)
    : transport_(transport), clock_(clock) {
  buffer_.reserve(kBufferSize);
}

void ResponseWriter::Reset(const Request& request) {
  request_ = request;
  status_ = 200;
  // The Field objects stay in fields_, so that AddHeader can reuse the memory of their strings.
  fieldCount_ = 0;
  buffer_.clear();
  bodySize_ = 0;
  headersSent_ = false;
  chunked_ = false;
  finished_ = false;
  failed_ = false;
  failure_ = nullptr;
  keepAlive_ = request.keepAlive;
  // Keep what a normal answer needs; give back what one large answer took.
  if (fields_.size() > 64) fields_.resize(64);
  // Swapping with an empty string gives the memory back, which clear() would not do.
  if (head_.capacity() > 16 * 1024) std::string().swap(head_);
  if (buffer_.capacity() > 2 * kBufferSize) {
    std::string().swap(buffer_);
    buffer_.reserve(kBufferSize);
  }
}

std::size_t ResponseWriter::findHeader(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < fieldCount_; ++i) {
    if (EqualFold(fields_[i].name, name)) return i;
  }
  // fieldCount_ stands for "not found"; slots from there on may still hold headers of an earlier
  // answer and must not be searched.
  return fieldCount_;
}

bool ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  // Checked before the delete, so a refused value leaves the existing headers as they were.
  if (!IsToken(name) || !validValue(value)) return false;
  DeleteHeader(name);
  return AddHeader(name, value);
}

bool ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || !validValue(value)) return false;
  if (fieldCount_ == fields_.size()) fields_.emplace_back();
  Field& field = fields_[fieldCount_++];
  field.name.assign(name);
  CanonicalizeHeaderKeyInPlace(field.name);
  field.value.assign(value);
  return true;
}

// Moves the kept fields to the front in their order. Deleting A from A, B, A, C gives B, C, A, A
// with fieldCount_ 2; swapping, not overwriting, keeps the removed strings' memory for reuse.
void ResponseWriter::DeleteHeader(std::string_view name) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (EqualFold(fields_[i].name, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  fieldCount_ = out;
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  const std::size_t i = findHeader(name);
  return i < fieldCount_ ? std::string_view(fields_[i].value) : std::string_view();
}

bool ResponseWriter::HasHeader(std::string_view name) const {
  return findHeader(name) < fieldCount_;
}

// Stricter than BodyAllowedForStatus: a HEAD answer may state a Content-Length and yet carries no
// body.
bool ResponseWriter::bodyAllowed() const { return !request_.head && BodyAllowedForStatus(status_); }

// Besides building head_, this settles keepAlive_, which can go from true to false here but not
// back. A negative `contentLength` also covers the case where the handler set the header itself.
void ResponseWriter::buildHead(std::int64_t contentLength, bool chunked) {
  head_.clear();
  head_.append(request_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  // A negative status is written as 0, since the unsigned cast would turn it into a huge number.
  appendNumber(head_, static_cast<std::uint64_t>(status_ < 0 ? 0 : status_));
  head_.push_back(' ');
  const std::string_view reason = StatusText(status_);
  if (reason.empty()) {
    head_.append("status code ");
    appendNumber(head_, static_cast<std::uint64_t>(status_ < 0 ? 0 : status_));
  } else {
    head_.append(reason);
  }
  head_.append(kCRLF);

  // The handler's headers sorted by name (values of one name in the order added); the few the
  // writer owns come after them.
  order_.resize(fieldCount_);
  for (std::size_t i = 0; i < fieldCount_; ++i) order_[i] = static_cast<std::uint16_t>(i);
  for (std::size_t i = 1; i < order_.size(); ++i) {
    const std::uint16_t moving = order_[i];
    std::size_t j = i;
    // A strict comparison keeps equal names in the order added. For Set-Cookie b, Location,
    // Set-Cookie a, order_ becomes 1, 0, 2. Sorting indices leaves fields_ untouched.
    while (j > 0 && fields_[order_[j - 1]].name > fields_[moving].name) {
      order_[j] = order_[j - 1];
      --j;
    }
    order_[j] = moving;
  }
  for (std::uint16_t i : order_) {
    const Field& field = fields_[i];
    // The writer states these two itself, so a handler's copy could contradict the framing in use.
    // The handler's Connection value is still read below.
    if (field.name == "Connection" || field.name == "Transfer-Encoding") continue;
    if (field.name == "Content-Length" && !BodyAllowedForStatus(status_)) continue;
    head_.append(field.name).append(": ").append(field.value).append(kCRLF);
  }
  if (!HasHeader("Date")) head_.append("Date: ").append(currentDate(clock_)).append(kCRLF);
  if (contentLength >= 0) {
    head_.append("Content-Length: ");
    appendNumber(head_, static_cast<std::uint64_t>(contentLength));
    head_.append(kCRLF);
  }
  // Only "close" has an effect: a handler can end the connection but cannot keep one open that the
  // request would close.
  const bool handlerCloses = EqualFold(GetHeader("Connection"), "close");
  if (handlerCloses) keepAlive_ = false;
  // A client can tell where the answer ends from a length, from chunks or from the absence of a
  // body.
  const bool lengthKnown = contentLength >= 0 || HasHeader("Content-Length") ||
                           chunked || !bodyAllowed();
  if (!lengthKnown) keepAlive_ = false;  // the body ends where the connection does
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so the header is written just
  // for the departure from each default.
  if (request_.http11) {
    if (!keepAlive_) head_.append("Connection: close\r\n");
  } else if (keepAlive_) {
    head_.append("Connection: keep-alive\r\n");
  }
  if (chunked) head_.append("Transfer-Encoding: chunked\r\n");
  head_.append(kCRLF);
}

void ResponseWriter::send(std::span<const std::string_view> parts) {
  try {
    transport_.Write(parts);
  } catch (...) {
    // Stored before rethrowing: later Writes repeat this exception, while Finish, SendBody and
    // Abandon return without sending.
    failure_ = std::current_exception();
    failed_ = true;
    keepAlive_ = false;
    throw;
  }
}

void ResponseWriter::startStreaming() {
  const bool explicitLength = HasHeader("Content-Length");
  // Without chunks the body is delimited by the handler's Content-Length or by the end of the
  // connection.
  chunked_ = bodyAllowed() && !explicitLength && request_.http11;
  buildHead(-1, chunked_);
  headersSent_ = true;
}

void ResponseWriter::Write(std::string_view bytes) {
  // The connection is gone; repeat the failure rather than pretend the bytes were sent.
  if (failed_) std::rethrow_exception(failure_);
  if (finished_ || bytes.empty()) return;
  // Counted before the body is known to be allowed, so BodySize includes bytes that a HEAD or 204
  // answer drops.
  bodySize_ += bytes.size();
  if (!headersSent_) {
    // A total of exactly kBufferSize is still held, so a 4096-byte body can go out with a
    // Content-Length.
    if (buffer_.size() + bytes.size() <= kBufferSize) {
      buffer_.append(bytes);
      return;
    }
    startStreaming();
    // The headers still go out once the buffer would overflow; later writes then add to bodySize_
    // and nothing else.
    if (!bodyAllowed()) {
      buffer_.clear();
      const std::string_view parts[] = {head_};
      send(parts);
      return;
    }
    char size[24];
    // One chunk covers the held bytes and the new ones: 4096 held plus 1 gives "1001". Empty views
    // stand for the pieces an unchunked body does not need.
    const std::string_view sizeLine =
        chunked_ ? chunkSizeLine(size, buffer_.size() + bytes.size()) : std::string_view();
    const std::string_view parts[] = {head_, sizeLine, buffer_, bytes,
                                      chunked_ ? kCRLF : std::string_view()};
    send(parts);
    // Cleared after the send, because `parts` points into the buffer.
    buffer_.clear();
    return;
  }
  if (!bodyAllowed()) return;
  // Small writes are collected during streaming too, which saves a chunk and a transport write for
  // each.
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return;
  }
  char size[24];
  const std::string_view sizeLine =
      chunked_ ? chunkSizeLine(size, buffer_.size() + bytes.size()) : std::string_view();
  const std::string_view parts[] = {sizeLine, buffer_, bytes,
                                    chunked_ ? kCRLF : std::string_view()};
  send(parts);
  buffer_.clear();
}

void ResponseWriter::SendBody(std::span<const std::string_view> parts) {
  if (headersSent_ || finished_ || failed_) return;
  std::uint64_t total = 0;
  for (std::string_view part : parts) total += part.size();
  bodySize_ = total;
  buffer_.clear();
  const bool explicitLength = HasHeader("Content-Length");
  // No length is passed when the handler set one, which would otherwise appear twice, or when the
  // status forbids a body.
  buildHead(explicitLength || !BodyAllowedForStatus(status_) ? -1
                                                             : static_cast<std::int64_t>(total),
            false);
  headersSent_ = true;
  // Set before sending, so a following Finish does nothing and later Writes are ignored.
  finished_ = true;
  if (!bodyAllowed()) {
    const std::string_view head[] = {head_};
    send(head);
    return;
  }
  // Headers and body in one gathered write; the parts stay where they are.
  std::array<std::string_view, 64> small;
  std::vector<std::string_view> large;
  std::span<std::string_view> all;
  // One slot is for the headers, so up to 63 parts need no allocation.
  if (parts.size() + 1 <= small.size()) {
    all = std::span<std::string_view>(small.data(), parts.size() + 1);
  } else {
    large.resize(parts.size() + 1);
    all = large;
  }
  all[0] = head_;
  std::copy(parts.begin(), parts.end(), all.begin() + 1);
  send(all);
}

void ResponseWriter::DiscardBody() {
  // Once the headers are out, bytes may have been sent, and the count must keep them.
  if (headersSent_) return;
  buffer_.clear();
  bodySize_ = 0;
}

void ResponseWriter::Abandon() {
  if (!headersSent_ || finished_ || failed_) return;
  finished_ = true;
  keepAlive_ = false;
  if (!bodyAllowed() || buffer_.empty()) return;
  char size[24];
  const std::string_view sizeLine =
      chunked_ ? chunkSizeLine(size, buffer_.size()) : std::string_view();
  // The held bytes form a whole chunk, but kLastChunk is left out, so a chunked client sees that
  // the body is incomplete.
  const std::string_view parts[] = {sizeLine, buffer_, chunked_ ? kCRLF : std::string_view()};
  try {
    send(parts);
  } catch (const NetworkError&) {
    // The client is gone as well; the connection closes either way.
  }
  buffer_.clear();
}

void ResponseWriter::Finish() {
  if (finished_ || failed_) return;
  // Set first, so a second call cannot send the end of the body again.
  finished_ = true;
  if (!headersSent_) {
    std::int64_t length = -1;
    // Go's rule: a HEAD answer whose handler wrote nothing states no length.
    if (BodyAllowedForStatus(status_) && !HasHeader("Content-Length") &&
        !(request_.head && buffer_.empty())) {
      length = static_cast<std::int64_t>(buffer_.size());
    }
    buildHead(length, false);
    headersSent_ = true;
    // For HEAD the buffer has served its purpose by giving the length, and its bytes are not sent.
    const std::string_view parts[] = {head_, bodyAllowed() ? std::string_view(buffer_)
                                                           : std::string_view()};
    send(parts);
    buffer_.clear();
    return;
  }
  if (!bodyAllowed()) return;
  if (chunked_) {
    char size[24];
    // An empty buffer must not get a size line: "0\r\n" would itself announce the last chunk.
    const std::string_view sizeLine =
        buffer_.empty() ? std::string_view() : chunkSizeLine(size, buffer_.size());
    const std::string_view parts[] = {sizeLine, buffer_,
                                      buffer_.empty() ? std::string_view() : kCRLF, kLastChunk};
    send(parts);
    buffer_.clear();
    return;
  }
  if (!buffer_.empty()) {
    const std::string_view parts[] = {buffer_};
    send(parts);
    buffer_.clear();
  }
}

}  // namespace tallywise::server
