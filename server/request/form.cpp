// form.cpp: URL-encoded and multipart form bodies.
//
// Both decoders work on the whole body in memory. Field keys and values view the body where
// decoding leaves the bytes as they are, and FormValues::storage_ otherwise. storage_ is
// reserved to the body's size before parsing, and decoded text is never longer than its
// source, so appending never moves earlier views.
#include "server/request/form.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "server/base/httptoken.hpp"

namespace tallywise::server {

void FormValues::Clear() {
  fields_.clear();
  storage_.clear();
}

bool FormValues::ReleaseLarge() {
  Clear();
  bool released = false;
  if (fields_.capacity() > kKeptFields) {
    std::vector<Field>().swap(fields_);
    released = true;
  }
  if (storage_.capacity() > kKeptStorage) {
    std::string().swap(storage_);
    released = true;
  }
  return released;
}

std::optional<std::string_view> FormValues::Get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kErrTooLarge = "multipart: message too large";
constexpr int kMaxParts = 1000;
constexpr int kMaxHeaderLines = 10000;
// Bookkeeping each stored part costs against the memory budget, beside its bytes.
constexpr std::int64_t kEntryOverhead = 200;
constexpr std::int64_t kFileHeaderOverhead = 100;


bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Quotes `s` for an error text, escaping what would not print.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- media types (Content-Type, Content-Disposition) ----

// The separators of MIME (RFC 2045 tspecials); a backslash in a quoted string escapes only these.
bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && IsMimeTokenByte(v[i])) ++i;
  std::string_view token = v.substr(0, i);
  v.remove_prefix(i);
  return token;
}

struct MediaParam {
  std::string key;  // lower case
  std::string value;
};

struct MediaType {
  std::string_view type;  // trimmed; compare with EqualFold
  std::vector<MediaParam> params;
  bool tooLarge = false;  // more parameters than kMaxMediaTypeParams

  const std::string* Param(std::string_view key) const {
    for (const MediaParam& p : params) {
      if (p.key == key) return &p.value;
    }
    return nullptr;
  }
};

// A parameter value: a token, or a quoted string. False when neither is there.
bool ConsumeValue(std::string_view& v, std::string& value) {
  value.clear();
  if (v.empty()) return false;
  if (v[0] != '"') {
    std::string_view token = ConsumeToken(v);
    value.assign(token);
    return !token.empty();
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // A backslash escapes only a special character; before anything else it is a literal
    // backslash, as in the unescaped Windows paths some browsers send as file names.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

// Decodes the %XX escapes of `encoded` into `out`; false on a malformed escape.
bool PercentDecode(std::string_view encoded, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return false;
      int hi = HexDigitValue(encoded[i + 1]);
      int lo = HexDigitValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return true;
}

// Decodes an extended parameter value "charset'language'percent-encoded" (utf-8 or
// us-ascii only).
bool Decode2231(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string_view charset = v.substr(0, q1);
  if (!EqualFold(charset, "utf-8") && !EqualFold(charset, "us-ascii")) return false;
  return PercentDecode(v.substr(q2 + 1), out);
}

// Checks "type" or "type/subtype" (already trimmed).
Status CheckBaseType(std::string_view rest) {
  if (ConsumeToken(rest).empty()) return Fail("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return Fail("mime: expected slash after first token");
  rest.remove_prefix(1);
  if (ConsumeToken(rest).empty()) return Fail("mime: expected token after slash");
  if (!rest.empty()) return Fail("mime: unexpected content after media subtype");
  return {};
}

// Reads one "; key=value" from the front of `rest`; false (and `rest` unchanged) when it is
// not there.
bool ConsumeParam(std::string_view& rest, MediaParam& param) {
  if (rest.empty() || rest[0] != ';') return false;
  std::string_view r = TrimLeftSpace(rest.substr(1));
  std::string_view k = ConsumeToken(r);
  r = TrimLeftSpace(r);
  if (k.empty() || r.empty() || r[0] != '=') return false;
  r = TrimLeftSpace(r.substr(1));
  if (!ConsumeValue(r, param.value)) return false;
  param.key.clear();
  for (char c : k) param.key.push_back(AsciiLower(c));
  rest = r;
  return true;
}

// The positions of `params` ordered by key, equal keys in their given order. Sorting instead of
// comparing every pair keeps the cost of a long parameter list near linear.
std::vector<std::uint16_t> OrderByKey(const std::vector<MediaParam>& params) {
  std::vector<std::uint16_t> order(params.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return params[a].key < params[b].key;
  });
  return order;
}

// Drops repeats of a parameter with the same value, keeping the first; fails when a name
// repeats with another value.
Status DropRepeats(std::vector<MediaParam>& params) {
  const std::vector<std::uint16_t> order = OrderByKey(params);
  std::vector<bool> repeat(params.size(), false);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const MediaParam& earlier = params[order[i - 1]];
    const MediaParam& p = params[order[i]];
    if (p.key != earlier.key) continue;
    if (p.value != earlier.value) return Fail("mime: duplicate parameter name");
    repeat[order[i]] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) params[kept] = std::move(params[i]);
    ++kept;
  }
  params.resize(kept);
  return {};
}

// Joins the extended parameters (keys holding '*') into plain ones: "key*" (encoded), or the
// pieces "key*0", "key*1*", ... in order. A plain parameter of the same name wins.
void StitchExtended(std::vector<MediaParam>& extended, std::vector<MediaParam>& params) {
  if (extended.empty()) return;
  std::sort(extended.begin(), extended.end(),
            [](const MediaParam& a, const MediaParam& b) { return a.key < b.key; });
  auto find = [&](std::string_view key) -> const MediaParam* {
    auto at = std::lower_bound(extended.begin(), extended.end(), key,
                               [](const MediaParam& p, std::string_view k) { return p.key < k; });
    return at != extended.end() && at->key == key ? &*at : nullptr;
  };
  // Copies, not views: the joined parameters are appended to `params`, which may move its keys.
  std::vector<std::string> plain;
  plain.reserve(params.size());
  for (const MediaParam& p : params) plain.push_back(p.key);
  std::sort(plain.begin(), plain.end());
  std::vector<std::string> bases;  // each base once: all its keys sort next to each other
  for (const MediaParam& e : extended) {
    std::string_view base = std::string_view(e.key).substr(0, e.key.find('*'));
    if (bases.empty() || bases.back() != base) bases.emplace_back(base);
  }
  std::string decoded, key;
  for (const std::string& base : bases) {
    if (std::binary_search(plain.begin(), plain.end(), base)) continue;
    if (const MediaParam* single = find(base + "*")) {
      if (Decode2231(single->value, decoded)) params.push_back({base, decoded});
      continue;
    }
    bool valid = false;
    std::string joined;
    for (std::size_t n = 0; n < extended.size(); ++n) {
      key = fmt::format("{}*{}", base, n);
      if (const MediaParam* p = find(key)) {
        valid = true;
        joined += p->value;
        continue;
      }
      key += '*';
      const MediaParam* p = find(key);
      if (p == nullptr) break;
      valid = true;
      // Only the first piece names the character set; the later ones are escapes alone.
      if (n == 0 ? Decode2231(p->value, decoded) : PercentDecode(p->value, decoded)) {
        joined += decoded;
      }
    }
    if (valid) params.push_back({base, std::move(joined)});
  }
}

// Parses "type/subtype; key=value; ..." the way the framework always has. On a malformed
// parameter the type is kept (and the error returned); on a malformed type, a duplicate
// parameter with another value, or more than kMaxMediaTypeParams parameters the type is
// emptied too. Costs time in proportion to the text (times the log of the parameter count).
Status ParseMediaType(std::string_view v, MediaType& mt) {
  mt.params.clear();
  mt.tooLarge = false;
  std::size_t semi = v.find(';');
  mt.type = TrimSpace(v.substr(0, semi));
  if (Status base = CheckBaseType(mt.type); !base) {
    mt.type = {};
    return base;
  }
  if (semi == std::string_view::npos) return {};
  std::vector<MediaParam> extended;  // keys holding '*', stitched together below
  std::string_view rest = v.substr(semi);
  MediaParam param;
  bool malformed = false;
  for (std::size_t count = 0;; ++count) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::string_view before = rest;
    if (!ConsumeParam(rest, param)) {
      malformed = TrimSpace(before) != ";";  // a trailing semicolon is fine
      break;
    }
    if (count == kMaxMediaTypeParams) {
      mt.type = {};
      mt.params.clear();
      mt.tooLarge = true;
      return Fail("mime: too many media parameters");
    }
    (param.key.find('*') != std::string::npos ? extended : mt.params).push_back(param);
  }
  // A name repeated with another value is an error even before a malformed parameter.
  if (!DropRepeats(mt.params) || !DropRepeats(extended)) {
    mt.type = {};
    mt.params.clear();
    return Fail("mime: duplicate parameter name");
  }
  if (malformed) {
    mt.params.clear();
    return Fail("mime: invalid media parameter");
  }
  StitchExtended(extended, mt.params);
  return {};
}

}  // namespace

// Fills FormValues; a friend so it can use the object's storage directly.
class FormParser {
 public:
  explicit FormParser(FormValues& out) : fields_(out.fields_), storage_(out.storage_) {}

  // Makes room for everything decoding `size` body bytes can store, so views stay put.
  void Reserve(std::size_t size) { storage_.reserve(size); }
  Status URLEncoded(std::string_view body);
  Status Multipart(std::string_view body, std::string_view boundary);

 private:
  // Unescapes a query component; a view into the body when nothing changes. nullopt (and the
  // offending escape in `bad`) on a malformed escape.
  std::optional<std::string_view> Unescape(std::string_view in, std::string_view& bad);
  std::string_view Store(std::string_view bytes) {
    std::size_t at = storage_.size();
    storage_.append(bytes);
    return std::string_view(storage_).substr(at);
  }

  std::vector<FormValues::Field>& fields_;
  std::string& storage_;
};

std::optional<std::string_view> FormParser::Unescape(std::string_view in,
                                                     std::string_view& bad) {
  std::size_t special = 0;
  while (special < in.size() && in[special] != '%' && in[special] != '+') ++special;
  if (special == in.size()) return in;
  std::size_t at = storage_.size();
  storage_.append(in.substr(0, special));
  for (std::size_t i = special; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 2 < in.size() ? HexDigitValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        bad = in.substr(i, 3);
        storage_.resize(at);
        return std::nullopt;
      }
      storage_.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      storage_.push_back(' ');
    } else {
      storage_.push_back(c);
    }
  }
  return std::string_view(storage_).substr(at);
}

Status FormParser::URLEncoded(std::string_view body) {
  if (body.size() > kMaxURLEncodedBody) return Fail("http: POST too large");
  std::optional<Error> first;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error{"invalid semicolon separator in query"};
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string_view bad;
    std::size_t mark = storage_.size();
    auto key = Unescape(rawKey, bad);
    std::optional<std::string_view> value;
    if (key) value = Unescape(rawValue, bad);
    if (!key || !value) {
      storage_.resize(mark);
      if (!first) first = Error{"invalid URL escape " + Quote(bad)};
      continue;
    }
    if (fields_.size() == kMaxURLEncodedFields) {
      fields_.clear();
      storage_.clear();
      return Fail("http: too many form fields");
    }
    fields_.push_back({*key, *value});
  }
  if (first) return Fail(std::move(*first));
  return {};
}

namespace {

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  return s;
}

// What follows a boundary candidate at `at` of `prefix.size()` bytes: +1 it ends the part,
// -1 it is data.
int MatchAfterPrefix(std::string_view buf, std::size_t at, std::size_t prefixSize) {
  std::size_t after = at + prefixSize;
  if (after == buf.size()) return +1;  // the body ends with the delimiter
  char c = buf[after];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-' && after + 1 < buf.size() && buf[after + 1] == '-') return +1;
  return -1;
}

struct PartHeaders {
  std::string_view disposition;  // the first Content-Disposition
  std::int64_t size = 400;       // the memory a stored header block is charged
};

// The next line of a part's header block at `pos`, without its line end; advances `pos` past
// it. Fails for a line longer than kMaxPartHeaderLine (found without looking further into the
// body) or a body that ends first.
Status NextHeaderLine(std::string_view body, std::size_t& pos, std::string_view& line) {
  const std::string_view window = body.substr(pos, kMaxPartHeaderLine + 2);  // room for CR LF
  const std::size_t end = window.find('\n');
  if (end == std::string_view::npos) {
    if (window.size() < kMaxPartHeaderLine + 2) return Fail("unexpected EOF");
    return Fail(std::string(kErrTooLarge));
  }
  line = window.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxPartHeaderLine) return Fail(std::string(kErrTooLarge));
  pos += end + 1;
  return {};
}

// Reads a part's header block at `pos`, up to and past its empty line. At most
// kMaxPartHeaderLines lines (folded continuations included) per part, and `headerLines` for
// the whole body, which this counts down; the block's size is charged against `memory`.
Status ReadPartHeaders(std::string_view body, std::size_t& pos, int& headerLines,
                       std::int64_t memory, PartHeaders& headers) {
  std::string_view line;
  for (std::size_t lines = 0;; ++lines) {
    if (Status read = NextHeaderLine(body, pos, line); !read) return read;
    if (line.empty()) return {};
    if (lines == kMaxPartHeaderLines) return Fail(std::string(kErrTooLarge));
    if (IsLWSP(line[0])) {
      if (lines == 0) return Fail("malformed MIME header initial line: " + Quote(line));
      headers.size += static_cast<std::int64_t>(line.size());
      continue;  // a folded continuation; only Content-Disposition matters and it is not
                 // folded by any sender we know, so continuations add nothing but size
    }
    if (--headerLines < 0) return Fail(std::string(kErrTooLarge));
    std::size_t colon = line.find(':');
    std::string_view key = colon == std::string_view::npos ? std::string_view{}
                                                           : line.substr(0, colon);
    bool validKey = !key.empty();
    for (char c : key) validKey = validKey && IsMimeTokenByte(c);
    if (!validKey) return Fail("malformed MIME header line: " + Quote(line));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsLWSP(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsLWSP(value.back())) value.remove_suffix(1);
    headers.size += static_cast<std::int64_t>(key.size() + value.size()) + kEntryOverhead;
    if (headers.size > memory) return Fail(std::string(kErrTooLarge));
    if (headers.disposition.data() == nullptr && EqualFold(key, "Content-Disposition")) {
      headers.disposition = value;
    }
  }
}

}  // namespace

Status FormParser::Multipart(std::string_view body, std::string_view boundary) {
  const std::string dashBoundary = "--" + std::string(boundary);
  const std::string dashBoundaryDash = dashBoundary + "--";
  std::string nl = "\r\n";
  std::string nlDashBoundary = nl + dashBoundary;

  std::int64_t fileMemory = 32 << 20;                          // file contents held in memory
  std::int64_t memory = static_cast<std::int64_t>(kMaxMultipartMemory);  // everything else
  int parts = kMaxParts;
  int headerLines = kMaxHeaderLines;
  int partsRead = 0;
  std::size_t pos = 0;
  MediaType disposition;

  auto isFinalBoundary = [&](std::string_view line) {
    if (!line.starts_with(dashBoundaryDash)) return false;
    std::string_view rest = SkipLWSP(line.substr(dashBoundaryDash.size()));
    return rest.empty() || rest == nl;
  };
  auto isDelimiter = [&](std::string_view line) {
    if (!line.starts_with(dashBoundary)) return false;
    std::string_view rest = SkipLWSP(line.substr(dashBoundary.size()));
    // Some clients end lines with a bare LF; the first delimiter line decides.
    if (partsRead == 0 && rest == "\n") {
      nl = "\n";
      nlDashBoundary = nl + dashBoundary;
    }
    return rest == nl;
  };

  while (true) {
    // Find the next delimiter line, skipping the preamble before the first one.
    bool expectNewPart = false;
    while (true) {
      std::size_t end = body.find('\n', pos);
      std::string_view line = end == std::string_view::npos
                                  ? body.substr(pos)
                                  : body.substr(pos, end + 1 - pos);
      if (end == std::string_view::npos) {
        if (isFinalBoundary(line)) return {};
        return Fail("multipart: NextPart: EOF");
      }
      pos = end + 1;
      if (isDelimiter(line)) break;
      if (isFinalBoundary(line)) return {};
      if (expectNewPart) {
        return Fail("multipart: expecting a new Part; got line " + Quote(line));
      }
      if (partsRead == 0) continue;
      if (line == nl) {
        expectNewPart = true;
        continue;
      }
      return Fail("multipart: unexpected line in Next(): " + Quote(line));
    }
    ++partsRead;

    PartHeaders headers;
    if (Status read = ReadPartHeaders(body, pos, headerLines, memory, headers); !read) {
      return read;
    }

    // The part's content: up to the next delimiter, which must be followed by blanks and a
    // line end, "--", or the end of the body.
    std::size_t contentEnd;
    std::string_view rest = body.substr(pos);
    if (rest.starts_with(dashBoundary) && MatchAfterPrefix(rest, 0, dashBoundary.size()) > 0) {
      contentEnd = pos;
    } else {
      std::size_t from = pos;
      while (true) {
        std::size_t i = body.find(nlDashBoundary, from);
        if (i == std::string_view::npos) return Fail("unexpected EOF");
        if (MatchAfterPrefix(body, i, nlDashBoundary.size()) > 0) {
          contentEnd = i;
          break;
        }
        from = i + 1;
      }
    }
    std::string_view content = body.substr(pos, contentEnd - pos);
    pos = contentEnd;

    if (parts <= 0) return Fail(std::string(kErrTooLarge));
    --parts;
    // Parts that are not named form-data, like those whose disposition does not parse, are
    // skipped; a disposition past the parameter cap makes the whole body malformed.
    std::string_view name;
    const std::string* filename = nullptr;
    if (headers.disposition.data() != nullptr) {
      Status parsed = ParseMediaType(headers.disposition, disposition);
      if (disposition.tooLarge) return parsed;
      if (parsed && EqualFold(disposition.type, "form-data")) {
        if (const std::string* n = disposition.Param("name")) name = *n;
        filename = disposition.Param("filename");
      }
    }
    if (name.empty()) continue;
    memory -= static_cast<std::int64_t>(name.size()) + kEntryOverhead;
    if (memory < 0) return Fail(std::string(kErrTooLarge));
    if (filename != nullptr && !filename->empty()) {
      // A file: not a field. Only its bookkeeping, and its content while it would have been
      // kept in memory, count against the budget.
      memory -= headers.size + kEntryOverhead + kFileHeaderOverhead;
      if (memory < 0) return Fail(std::string(kErrTooLarge));
      auto n = static_cast<std::int64_t>(content.size());
      if (n <= fileMemory) {
        fileMemory -= n;
        memory -= n;
      }
      continue;
    }
    memory -= static_cast<std::int64_t>(content.size());
    if (memory < 0) return Fail(std::string(kErrTooLarge));
    fields_.push_back({Store(name), content});
  }
}

Status ParseFormBody(std::string_view contentType, std::string_view body, FormValues& out) {
  out.Clear();
  if (contentType.empty()) return {};
  MediaType mt;
  Status parsed = ParseMediaType(contentType, mt);
  if (mt.tooLarge) return parsed;  // a malformed body: no fields, and the error reported
  FormParser parser(out);
  if (EqualFold(mt.type, "application/x-www-form-urlencoded")) {
    // A malformed media-type parameter does not stop the body from being read; its error is
    // reported unless the body has one of its own.
    if (body.size() <= kMaxURLEncodedBody) parser.Reserve(body.size());
    Status s = parser.URLEncoded(body);
    if (!parsed) return parsed;
    return s;
  }
  if (!parsed || !EqualFold(mt.type, "multipart/form-data")) return {};
  const std::string* boundary = mt.Param("boundary");
  if (boundary == nullptr) return Fail("no multipart boundary param in Content-Type");
  parser.Reserve(body.size());
  Status s = parser.Multipart(body, *boundary);
  if (!s) out.Clear();
  return s;
}

}  // namespace tallywise::server
