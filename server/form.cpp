// form.cpp: URL-encoded and multipart form bodies.
//
// Both decoders work on the whole body in memory. Field keys and values view the body where
// decoding leaves the bytes as they are, and FormValues::storage_ otherwise. storage_ is
// reserved to the body's size before parsing, and decoded text is never longer than its
// source, so appending never moves earlier views.
#include "server/form.hpp"

#include "server/ascii.hpp"

#include <fmt/format.h>

namespace tallywise::server {

void FormValues::Clear() {
  fields_.clear();
  storage_.clear();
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


int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view ConsumeToken(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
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

// Decodes an extended parameter value "charset'language'percent-encoded" (utf-8 or
// us-ascii only).
bool Decode2231(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string_view charset = v.substr(0, q1);
  if (!EqualFold(charset, "utf-8") && !EqualFold(charset, "us-ascii")) return false;
  std::string_view encoded = v.substr(q2 + 1);
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return false;
      int hi = HexValue(encoded[i + 1]);
      int lo = HexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return true;
}

// Parses "type/subtype; key=value; ..." the way the framework always has. On a malformed
// parameter the type is kept (and the error returned); on a malformed type or a duplicate
// parameter with another value the type is emptied too.
Status ParseMediaType(std::string_view v, MediaType& mt) {
  mt.params.clear();
  std::size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  mt.type = TrimSpace(base);
  {
    std::string_view rest = mt.type;
    if (ConsumeToken(rest).empty()) {
      mt.type = {};
      return Fail("mime: no media type");
    }
    if (!rest.empty()) {
      if (rest[0] != '/') {
        mt.type = {};
        return Fail("mime: expected slash after first token");
      }
      rest.remove_prefix(1);
      if (ConsumeToken(rest).empty()) {
        mt.type = {};
        return Fail("mime: expected token after slash");
      }
      if (!rest.empty()) {
        mt.type = {};
        return Fail("mime: unexpected content after media subtype");
      }
    }
  }
  if (semi == std::string_view::npos) return {};
  std::vector<MediaParam> extended;  // keys holding '*', stitched together below
  std::string_view rest = v.substr(semi);
  std::string value;
  while (true) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    std::string_view before = rest;
    bool ok = false;
    std::string key;
    if (rest[0] == ';') {
      std::string_view r = TrimLeftSpace(rest.substr(1));
      std::string_view k = ConsumeToken(r);
      r = TrimLeftSpace(r);
      if (!k.empty() && !r.empty() && r[0] == '=') {
        r = TrimLeftSpace(r.substr(1));
        if (ConsumeValue(r, value)) {
          for (char c : k) key.push_back(AsciiLower(c));
          rest = r;
          ok = true;
        }
      }
    }
    if (!ok) {
      if (TrimSpace(before) == ";") break;  // a trailing semicolon is fine
      mt.params.clear();
      return Fail("mime: invalid media parameter");
    }
    std::vector<MediaParam>& into =
        key.find('*') != std::string::npos ? extended : mt.params;
    bool seen = false;
    for (const MediaParam& p : into) {
      if (p.key == key) {
        if (p.value != value) {
          mt.type = {};
          mt.params.clear();
          return Fail("mime: duplicate parameter name");
        }
        seen = true;
      }
    }
    if (!seen) into.push_back(MediaParam{std::move(key), value});
  }
  // Extended parameters: "key*" (encoded), or pieces "key*0", "key*1*", ... in order.
  for (const MediaParam& e : extended) {
    std::string base = e.key.substr(0, e.key.find('*'));
    auto find = [&](const std::string& k) -> const MediaParam* {
      for (const MediaParam& p : extended) {
        if (p.key == k) return &p;
      }
      return nullptr;
    };
    bool done = false;
    for (const MediaParam& p : mt.params) done = done || p.key == base;
    if (done) continue;
    std::string decoded;
    if (const MediaParam* single = find(base + "*")) {
      if (Decode2231(single->value, decoded)) mt.params.push_back({base, decoded});
      continue;
    }
    bool valid = false;
    std::string joined;
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", base, n);
      if (const MediaParam* p = find(simple)) {
        valid = true;
        joined += p->value;
        continue;
      }
      const MediaParam* p = find(simple + "*");
      if (p == nullptr) break;
      valid = true;
      if (n == 0) {
        if (Decode2231(p->value, decoded)) joined += decoded;
      } else if (Decode2231("''" + p->value, decoded)) {
        joined += decoded;
      }
    }
    if (valid) mt.params.push_back({base, joined});
  }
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
      int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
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

    // The part's header block, up to an empty line.
    PartHeaders headers;
    bool firstLine = true;
    while (true) {
      std::size_t end = body.find('\n', pos);
      if (end == std::string_view::npos) return Fail("unexpected EOF");
      std::string_view line = body.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (IsLWSP(line[0])) {
        if (firstLine) return Fail("malformed MIME header initial line: " + Quote(line));
        headers.size += static_cast<std::int64_t>(line.size());
        continue;  // a folded continuation; only Content-Disposition matters and it is not
                   // folded by any sender we know, so continuations add nothing but size
      }
      firstLine = false;
      if (--headerLines < 0) return Fail(std::string(kErrTooLarge));
      std::size_t colon = line.find(':');
      std::string_view key = colon == std::string_view::npos ? std::string_view{}
                                                             : line.substr(0, colon);
      bool validKey = !key.empty();
      for (char c : key) validKey = validKey && IsTokenChar(c);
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
    // skipped.
    std::string_view name;
    const std::string* filename = nullptr;
    if (headers.disposition.data() != nullptr &&
        ParseMediaType(headers.disposition, disposition) &&
        EqualFold(disposition.type, "form-data")) {
      if (const std::string* n = disposition.Param("name")) name = *n;
      filename = disposition.Param("filename");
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
