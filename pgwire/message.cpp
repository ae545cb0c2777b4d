// message.cpp: framing and decoding of protocol messages.
#include "pgwire/protocol.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>

#include "base/ascii.hpp"

namespace tallywise::pgwire {

namespace {

// Writes the high byte first, which is network order. The cast to unsigned keeps the bit pattern
// of a negative value, so -1 goes out as ff ff ff ff, the null marker WriteBind relies on.
void PutInt32(std::int32_t v, Buffer& out) {
  auto u = static_cast<std::uint32_t>(v);
  out.push_back(static_cast<char>(u >> 24));
  out.push_back(static_cast<char>(u >> 16));
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u));
}

// The NUL is the only end marker, so `s` must not contain one: the receiver would end the string
// there and read the remaining bytes as the next field.
void PutCString(std::string_view s, Buffer& out) {
  out.append(s);
  out.push_back('\0');
}

// FillLength writes the length of everything from `at` to the end into the 4 bytes at `at`.
void FillLength(std::size_t at, Buffer& out) {
  // The count includes the 4 length bytes themselves but not a type byte, which lies before `at`.
  // WriteSync thus sends 4, and WriteQuery of "SELECT 1" sends 4 + 8 + 1 = 13.
  auto n = static_cast<std::uint32_t>(out.size() - at);
  out[at] = static_cast<char>(n >> 24);
  out[at + 1] = static_cast<char>(n >> 16);
  out[at + 2] = static_cast<char>(n >> 8);
  out[at + 3] = static_cast<char>(n);
}

// Reserves the length field and returns its offset, to be given to FillLength once the body is
// complete. An offset stays valid when later appends reallocate the buffer; a pointer would not.
std::size_t BeginMessage(char type, Buffer& out) {
  out.push_back(type);
  std::size_t at = out.size();
  out.append(4, '\0');
  return at;
}

// Does no bounds check: the caller must have at least 4 bytes. Going through unsigned char stops a
// byte of 0x80 or more from being sign-extended over the higher bytes.
std::uint32_t GetUint32(std::string_view in) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(in[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(in[3]));
}

// Reader takes a body apart; every shortfall becomes one error naming the message.
class Reader {
 public:
  // Keeps only a view and a pointer, so both `body` and `what` must outlive the reader, and `body`
  // must outlive any views it hands out.
  Reader(std::string_view body, const char* what) : rest_(body), what_(what) {}

  // Like the other reads, it checks the size before consuming, so a failed read leaves the
  // position where it was.
  Result<std::int32_t> Int32() {
    if (rest_.size() < 4) return Short();
    auto v = static_cast<std::int32_t>(GetUint32(rest_));
    rest_.remove_prefix(4);
    return v;
  }
  // The result is signed: ff ff reads as -1. A caller whose field is an unsigned count has to cast
  // it back, as ParseParameterDescription does.
  Result<std::int16_t> Int16() {
    if (rest_.size() < 2) return Short();
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(rest_[0]) << 8 |
                                       static_cast<unsigned char>(rest_[1]));
    rest_.remove_prefix(2);
    return v;
  }
  // The NUL is consumed but left out of the view. An empty string is a valid result, which
  // ParseSaslMechanisms uses as its end marker; only a missing NUL is an error.
  Result<std::string_view> CString() {
    auto nul = rest_.find('\0');
    if (nul == std::string_view::npos) return Short();
    auto s = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    return s;
  }
  Result<std::string_view> Bytes(std::size_t n) {
    if (rest_.size() < n) return Short();
    auto s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  // Called after the last field, so that a body longer than its layout is rejected instead of
  // having its tail silently ignored.
  Status End() const {
    if (!rest_.empty()) {
      return Fail(fmt::format("pg: {} has {} unexpected trailing bytes", what_, rest_.size()));
    }
    return {};
  }
  bool Empty() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }

 private:
  // Returns the bare std::unexpected, which converts to the Result of whichever read failed.
  std::unexpected<Error> Short() const { return Fail(fmt::format("pg: {} is truncated", what_)); }

  std::string_view rest_;
  const char* what_;
};

}  // namespace

void WriteStartup(std::string_view user, std::string_view database, Buffer& out) {
  // The startup message has no type byte: the length comes first.
  std::size_t at = out.size();
  out.append(4, '\0');
  PutInt32(kProtocolVersion, out);
  PutCString("user", out);
  PutCString(user, out);
  PutCString("database", out);
  PutCString(database, out);
  // An empty name closes the list of name and value pairs. For user "a" and database "b" the
  // length comes to 4 + 4 + 5 + 2 + 9 + 2 + 1 = 27.
  out.push_back('\0');
  FillLength(at, out);
}

void WriteQuery(std::string_view sql, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kQuery, out);
  PutCString(sql, out);
  FillLength(at, out);
}

void WritePassword(std::string_view password, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kPasswordMessage, out);
  PutCString(password, out);
  FillLength(at, out);
}

void WriteTerminate(Buffer& out) {
  std::size_t at = BeginMessage(frontend::kTerminate, out);
  FillLength(at, out);
}

void WriteSaslInitialResponse(std::string_view mechanism, std::string_view data, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kPasswordMessage, out);
  PutCString(mechanism, out);
  // `data` carries its own length because it follows a C string and has no terminator, so it may
  // hold any bytes.
  PutInt32(static_cast<std::int32_t>(data.size()), out);
  out.append(data);
  FillLength(at, out);
}

// Unlike the initial response, `data` has no length of its own here: it runs to the end of the
// message.
void WriteSaslResponse(std::string_view data, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kPasswordMessage, out);
  out.append(data);
  FillLength(at, out);
}

void WriteSslRequest(Buffer& out) {
  // The message has a fixed size and no type byte: 8 covers this length field and the request code
  // after it, so FillLength is not needed.
  PutInt32(8, out);
  PutInt32(kSslRequestCode, out);
}

namespace {

// Keeps the low 16 bits of a wider argument, so counts up to 65535 can be written although the
// signed 16-bit range ends at 32767.
void PutInt16(std::int32_t v, Buffer& out) {
  auto u = static_cast<std::uint32_t>(v);
  out.push_back(static_cast<char>(u >> 8));
  out.push_back(static_cast<char>(u));
}

}  // namespace

void WriteParse(std::string_view name, std::string_view sql, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kParse, out);
  PutCString(name, out);
  PutCString(sql, out);
  PutInt16(0, out);  // no parameter types: the server infers them
  FillLength(at, out);
}

void WriteBind(std::string_view portal, std::string_view statement,
               std::span<const Param> values, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kBind, out);
  PutCString(portal, out);
  PutCString(statement, out);
  PutInt16(0, out);  // no format codes: every value is text
  PutInt16(static_cast<std::int32_t>(values.size()), out);
  for (const Param& param : values) {
    const auto& v = param.Value();
    // Null is length -1 with no bytes after it, which keeps it apart from an empty text, sent as
    // length 0. The text "42" goes out as 00 00 00 02 and then its two characters.
    if (!v) {
      PutInt32(-1, out);
      continue;
    }
    PutInt32(static_cast<std::int32_t>(v->size()), out);
    out.append(*v);
  }
  PutInt16(0, out);  // no result format codes: every column comes as text
  FillLength(at, out);
}

void WriteDescribePortal(std::string_view portal, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kDescribe, out);
  // The byte after the header says what the name refers to: 'P' for a portal here, 'S' for a
  // prepared statement in WriteCloseStatement.
  out.push_back('P');
  PutCString(portal, out);
  FillLength(at, out);
}

void WriteExecute(std::string_view portal, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kExecute, out);
  PutCString(portal, out);
  PutInt32(0, out);  // no row limit
  FillLength(at, out);
}

void WriteCloseStatement(std::string_view name, Buffer& out) {
  std::size_t at = BeginMessage(frontend::kClose, out);
  out.push_back('S');
  PutCString(name, out);
  FillLength(at, out);
}

void WriteSync(Buffer& out) {
  std::size_t at = BeginMessage(frontend::kSync, out);
  FillLength(at, out);
}

Result<std::vector<std::uint32_t>> ParseParameterDescription(std::string_view body) {
  Reader r(body, "parameter description");
  auto n = r.Int16();
  if (!n) return Fail(n.error());
  // Int16 delivers a count above 32767 as a negative number; the cast restores it, for example -1
  // to 65535.
  const auto count = static_cast<std::uint16_t>(*n);  // the server counts up to 65535
  std::vector<std::uint32_t> types;
  types.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto oid = r.Int32();
    if (!oid) return Fail(oid.error());
    types.push_back(static_cast<std::uint32_t>(*oid));
  }
  if (auto end = r.End(); !end) return Fail(end.error());
  return types;
}

// For messages whose body must have no bytes: End on a fresh reader fails if there is even one.
Status ParseEmpty(std::string_view body, const char* what) {
  return Reader(body, what).End();
}

Result<std::optional<Framed>> ParseMessage(std::string_view in) {
  // The type byte and the length take 5 bytes. An empty optional means that more input is needed
  // and is not an error; the caller tries again with a longer `in`.
  if (in.size() < 5) return std::optional<Framed>();
  std::uint32_t length = GetUint32(in.substr(1));
  // Checked before waiting for the body, so a bad length fails at once instead of making the
  // caller buffer towards it. The lower bound also keeps `length - 4` below from wrapping.
  if (length < 4 || length > kMaxMessageSize) {
    return Fail(fmt::format("pg: message {} has invalid length {}",
                            QuoteByte(static_cast<unsigned char>(in[0])), length));
  }
  // The length does not count the type byte. For 'Z' 00 00 00 05 'I' the length is 5, the size to
  // consume is 6 and the body is the single byte 'I'. The body is a view into `in`, so it is valid
  // only while those bytes stay in place.
  std::size_t size = std::size_t{length} + 1;
  if (in.size() < size) return std::optional<Framed>();
  return Framed{Message{in[0], in.substr(5, length - 4)}, size};
}

// `data` is the 4-byte salt for MD5, stays empty for the two codes without a payload, and for any
// other code is everything after the code, with no check of its layout. It points into `body`.
Result<Authentication> ParseAuthentication(std::string_view body) {
  Reader r(body, "authentication request");
  auto code = r.Int32();
  if (!code) return Fail(code.error());
  Authentication auth{*code, {}};
  switch (*code) {
    case kAuthOK:
    case kAuthCleartextPassword:
      break;
    case kAuthMD5Password: {
      auto salt = r.Bytes(4);
      if (!salt) return Fail(salt.error());
      auth.data = *salt;
      break;
    }
    default:
      auth.data = r.Rest();  // refused by the caller; its contents do not matter
      return auth;
  }
  if (auto end = r.End(); !end) return Fail(end.error());
  return auth;
}

Result<std::vector<std::string_view>> ParseSaslMechanisms(std::string_view data) {
  Reader r(data, "SASL mechanism list");
  std::vector<std::string_view> names;
  for (;;) {
    auto name = r.CString();
    if (!name) return Fail(name.error());
    // The list ends with an empty name, so "A\0B\0\0" gives two names and a lone NUL gives an
    // empty vector. Without the end marker the next CString call fails as truncated.
    if (name->empty()) break;
    names.push_back(*name);
  }
  if (auto end = r.End(); !end) return Fail(end.error());
  return names;
}

Result<ParameterStatus> ParseParameterStatus(std::string_view body) {
  Reader r(body, "parameter status");
  auto name = r.CString();
  if (!name) return Fail(name.error());
  auto value = r.CString();
  if (!value) return Fail(value.error());
  if (auto end = r.End(); !end) return Fail(end.error());
  return ParameterStatus{*name, *value};
}

Result<std::vector<std::string>> ParseRowDescription(std::string_view body) {
  Reader r(body, "row description");
  auto count = r.Int16();
  if (!count) return Fail(count.error());
  if (*count < 0) return Fail("pg: row description has a negative column count");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(*count));
  for (int i = 0; i < *count; ++i) {
    auto name = r.CString();
    if (!name) return Fail(name.error());
    // table oid, attribute number, type oid, type size, type modifier, format code
    if (auto rest = r.Bytes(4 + 2 + 4 + 2 + 4 + 2); !rest) return Fail(rest.error());
    // Copied into an owned string, so the names remain usable after the message buffer is reused,
    // unlike the views ParseDataRow gives out.
    names.emplace_back(*name);
  }
  if (auto end = r.End(); !end) return Fail(end.error());
  return names;
}

Status ParseDataRow(std::string_view body,
                    std::vector<std::optional<std::string_view>>& values) {
  // The caller's vector is reused from row to row, which saves an allocation each time. Its values
  // are views into `body`, and after an error it may hold the first part of the row.
  values.clear();
  Reader r(body, "data row");
  auto count = r.Int16();
  if (!count) return Fail(count.error());
  if (*count < 0) return Fail("pg: data row has a negative column count");
  for (int i = 0; i < *count; ++i) {
    auto length = r.Int32();
    if (!length) return Fail(length.error());
    // Must come before the negative check: -1 is the one negative length allowed and means null,
    // while 0 is an empty text.
    if (*length == -1) {
      values.emplace_back(std::nullopt);
      continue;
    }
    if (*length < 0) return Fail(fmt::format("pg: data row has invalid value length {}", *length));
    auto value = r.Bytes(static_cast<std::size_t>(*length));
    if (!value) return Fail(value.error());
    values.emplace_back(*value);
  }
  return r.End();
}

Result<std::int64_t> ParseCommandComplete(std::string_view body) {
  Reader r(body, "command completion");
  auto tag = r.CString();
  if (!tag) return Fail(tag.error());
  if (auto end = r.End(); !end) return Fail(end.error());
  // The count is the last word of the tag: "INSERT 0 5" gives 5 and "SELECT 3" gives 3. A one-word
  // tag such as "BEGIN" has no space and counts as 0 rows.
  auto space = tag->rfind(' ');
  if (space == std::string_view::npos) return std::int64_t{0};
  std::string_view number = tag->substr(space + 1);
  std::int64_t rows = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), rows);
  // The pointer test requires the whole word to be a number, so "12x" is not taken as 12. A number
  // too large for 64 bits sets `ec` and also yields 0.
  if (ec != std::errc() || ptr != number.data() + number.size() || rows < 0) {
    return std::int64_t{0};  // a tag whose last word is not a count, such as "CREATE TABLE"
  }
  return rows;
}

// The body is a run of fields, each a code byte and a C string, closed by a zero byte where the
// next code would stand. Fields with other codes are still read, to keep the position right, and
// then dropped. A field that is absent leaves its member as ServerError initialises it.
Result<ServerError> ParseErrorResponse(std::string_view body) {
  Reader r(body, "error response");
  ServerError e;
  for (;;) {
    auto field = r.Bytes(1);
    if (!field) return Fail(field.error());
    if ((*field)[0] == '\0') break;
    auto value = r.CString();
    if (!value) return Fail(value.error());
    switch ((*field)[0]) {
      case 'S': e.severity = *value; break;
      case 'V': e.severityPlain = *value; break;
      case 'C': e.code = *value; break;
      case 'M': e.message = *value; break;
      case 'n': e.constraint = *value; break;
      default: break;
    }
  }
  if (auto end = r.End(); !end) return Fail(end.error());
  return e;
}

// Accepts only the three transaction states: 'I' idle, 'T' inside a transaction, 'E' inside a
// failed one.
Result<char> ParseReadyForQuery(std::string_view body) {
  if (body.size() != 1) return Fail("pg: ready-for-query message has a wrong length");
  if (body[0] != 'I' && body[0] != 'T' && body[0] != 'E') {
    return Fail(fmt::format("pg: ready-for-query message has unknown status {}",
                            QuoteByte(static_cast<unsigned char>(body[0]))));
  }
  return body[0];
}

namespace {

// An MD5 digest is 16 bytes, so the result is 32 hex digits.
std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) AppendLowerHex(hex, digest[i]);
  return hex;
}

}  // namespace

std::string Md5Password(std::string_view user, std::string_view password,
                        std::string_view salt) {
  // The order of the parts matters, since the server computes the same value: password then user
  // are hashed first, then the hex text of that hash followed by the raw salt bytes. With the
  // "md5" prefix the result is 35 characters.
  std::string inner(password);
  inner.append(user);
  std::string outer = Md5Hex(inner);
  outer.append(salt);
  return "md5" + Md5Hex(outer);
}

namespace {

// Escape appends the escaped form of byte `c` inside a literal quoted by `quote`; false when
// the byte is not plain printable ASCII and needs other treatment.
bool EscapeAscii(unsigned char c, char quote, std::string& out) {
  switch (c) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    case '\\': out += "\\\\"; return true;
    default: break;
  }
  // Only the quote that surrounds the literal is escaped; the other kind falls through to the
  // printable case, so QuoteString leaves ' as it is.
  if (c == static_cast<unsigned char>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return true;
  }
  if (c >= 0x20 && c < 0x7f) {
    out.push_back(static_cast<char>(c));
    return true;
  }
  // What is left below 0x80 are the control characters without a short form, and 0x7f: a NUL
  // becomes \x00.
  if (c < 0x80) {
    out += fmt::format("\\x{:02x}", c);
    return true;
  }
  return false;
}

}  // namespace

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  if (!EscapeAscii(c, '\'', out)) {
    // A byte above 0x7f stands for the Latin-1 character of that code.
    if (c <= 0xa0 || c == 0xad) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      // Two-byte UTF-8 form of the code: the top two bits go into the first byte and the low six
      // into the second. 0xe9 becomes c3 a9, which displays as é.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  out.push_back('\'');
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are escaped one by one and not decoded as UTF-8, so c3 a9 becomes
    // \xc3\xa9. The result is plain ASCII even when `s` is not valid UTF-8.
    if (!EscapeAscii(c, '"', out)) out += fmt::format("\\x{:02x}", c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tallywise::pgwire
