// protocol.hpp: the subset of the PostgreSQL frontend/backend protocol 3.0 this client speaks,
// as pure functions over byte strings. Nothing here touches a socket.
//
// Framing writes whole messages into a Buffer (the length is filled in afterwards); parsing is
// strict: ParseMessage says "need more bytes" (an empty optional) or fails on a bad length, and
// each body decoder fails on missing or leftover bytes.
//
// Example:
//   Buffer out;
//   WriteQuery("SELECT 1", out);                 // 'Q', length, text, NUL
//   auto framed = ParseMessage(received);        // Result<std::optional<Framed>>
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tallywise::pgwire {

// Buffer holds protocol bytes; std::string so that text and bytes share one type.
using Buffer = std::string;

inline constexpr std::int32_t kProtocolVersion = 3 << 16;  // 3.0

// The largest message accepted from a server. A length beyond it is treated as a corrupt
// stream rather than waited for. The application stores no text field longer than 4 KiB, so a
// row of its tables is a few KiB at most.
inline constexpr std::size_t kMaxMessageSize = std::size_t{8} << 20;  // 8 MiB

// The largest reply to one statement (all its messages together). A server that sends more,
// for instance rows without end, fails the statement instead of filling the memory. 8 MiB holds
// about 2,000 budgets with names of the largest length, tens of thousands with real names;
// it bounds what one listing holds while its page is written.
inline constexpr std::size_t kMaxReplySize = std::size_t{8} << 20;  // 8 MiB

// Message type bytes sent by the server.
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

// Message type bytes sent by this client.
namespace frontend {
inline constexpr char kPasswordMessage = 'p';
inline constexpr char kQuery = 'Q';
inline constexpr char kTerminate = 'X';
}  // namespace frontend

// Authentication request codes.
inline constexpr std::int32_t kAuthOK = 0;
inline constexpr std::int32_t kAuthCleartextPassword = 3;
inline constexpr std::int32_t kAuthMD5Password = 5;
inline constexpr std::int32_t kAuthSASL = 10;          // data: the mechanisms offered
inline constexpr std::int32_t kAuthSASLContinue = 11;  // data: the server-first-message
inline constexpr std::int32_t kAuthSASLFinal = 12;     // data: the server-final-message

// The SSLRequest code, sent in place of a protocol version before the startup message.
inline constexpr std::int32_t kSslRequestCode = (1234 << 16) | 5679;

// One message from the server; `body` points into the parsed input.
struct Message {
  char type = 0;
  std::string_view body;
};

// A message and the number of input bytes it took (type byte and length included).
struct Framed {
  Message message;
  std::size_t size = 0;
};

// The startup message: protocol 3.0 and exactly the parameters "user" and "database", in this
// order, each sent as given (also when empty). The caller ensures neither holds a NUL byte.
void WriteStartup(std::string_view user, std::string_view database, Buffer& out);
// A simple-query message carrying `sql`, which must hold no NUL byte.
void WriteQuery(std::string_view sql, Buffer& out);
// A password message carrying `password` (clear text or the "md5..." form), no NUL byte.
void WritePassword(std::string_view password, Buffer& out);
void WriteTerminate(Buffer& out);
// The SASLInitialResponse: the chosen mechanism and the client's first message.
void WriteSaslInitialResponse(std::string_view mechanism, std::string_view data, Buffer& out);
// The SASLResponse: the client's next message, as bytes (no terminating NUL).
void WriteSaslResponse(std::string_view data, Buffer& out);
// The SSLRequest: length 8 and kSslRequestCode, no type byte.
void WriteSslRequest(Buffer& out);

// ParseMessage frames the first message of `in`. An empty optional means `in` does not yet
// hold a whole message; an error means the stream is corrupt (length below 4 or above
// kMaxMessageSize).
[[nodiscard]] Result<std::optional<Framed>> ParseMessage(std::string_view in);

struct Authentication {
  std::int32_t code = 0;
  std::string_view data;  // the 4-byte salt for MD5; the SASL payload; empty for 0 and 3
};
// ParseAuthentication decodes an 'R' body. Codes 0 and 3 must carry nothing else, 5 exactly a
// 4-byte salt; other codes (the SASL ones among them) are returned with whatever they carry.
[[nodiscard]] Result<Authentication> ParseAuthentication(std::string_view body);

// ParseSaslMechanisms decodes the data of a kAuthSASL request: names, each NUL-terminated,
// then an empty name.
[[nodiscard]] Result<std::vector<std::string_view>> ParseSaslMechanisms(std::string_view data);

struct ParameterStatus {
  std::string_view name;
  std::string_view value;
};
[[nodiscard]] Result<ParameterStatus> ParseParameterStatus(std::string_view body);

// ParseRowDescription returns the column names of a 'T' body.
[[nodiscard]] Result<std::vector<std::string>> ParseRowDescription(std::string_view body);

// ParseDataRow fills `values` with the columns of a 'D' body; NULL (length -1) is nullopt.
// The views point into `body`.
[[nodiscard]] Status ParseDataRow(std::string_view body,
                                  std::vector<std::optional<std::string_view>>& values);

// ParseCommandComplete returns the row count of a 'C' body: the number after the tag's last
// space ("SELECT 2" gives 2, "INSERT 0 1" gives 1), 0 for a tag without one.
[[nodiscard]] Result<std::int64_t> ParseCommandComplete(std::string_view body);

// The fields of an ErrorResponse or NoticeResponse that this client reports.
struct ServerError {
  std::string severity;       // 'S', localised
  std::string severityPlain;  // 'V', never localised (may be empty on old servers)
  std::string code;           // 'C', the SQLSTATE
  std::string message;        // 'M'
  std::string constraint;     // 'n', the constraint a violation names (may be empty)
};
[[nodiscard]] Result<ServerError> ParseErrorResponse(std::string_view body);

// ParseReadyForQuery returns the transaction status byte ('I', 'T' or 'E').
[[nodiscard]] Result<char> ParseReadyForQuery(std::string_view body);

// Md5Password is the answer to an MD5 request: "md5" and the lower-case hex digits of
// MD5(hex(MD5(password + user)) + salt).
[[nodiscard]] std::string Md5Password(std::string_view user, std::string_view password,
                                      std::string_view salt);

// QuoteByte renders a byte as a quoted character literal: 'R', '\x00', '\n', 'é'.
[[nodiscard]] std::string QuoteByte(unsigned char c);
// QuoteString renders a text in double quotes with \" \\ and control bytes escaped.
[[nodiscard]] std::string QuoteString(std::string_view s);

}  // namespace tallywise::pgwire
