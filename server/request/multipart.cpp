// multipart.cpp: multipart/form-data bodies: delimiter lines, part headers, contents, and the
// memory budget that keeps one body's cost bounded.
#include <cstdint>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "server/base/httptoken.hpp"
#include "server/request/internal/formparser.hpp"
#include "server/request/internal/mediatype.hpp"
#include "server/request/limits.hpp"

namespace tallywise::server {
namespace {

constexpr std::string_view kErrTooLarge = "multipart: message too large";

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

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
  std::int64_t size = kMultipartHeaderBlockOverhead;  // the memory a stored block is charged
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
      if (lines == 0) return Fail("malformed MIME header initial line: " + QuoteForError(line));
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
    if (!validKey) return Fail("malformed MIME header line: " + QuoteForError(line));
    std::string_view value = line.substr(colon + 1);
    value = base::Trim(value, base::kHttpBlanks);
    headers.size += static_cast<std::int64_t>(key.size() + value.size()) + kMultipartEntryOverhead;
    if (headers.size > memory) return Fail(std::string(kErrTooLarge));
    if (headers.disposition.data() == nullptr && EqualFold(key, "Content-Disposition")) {
      headers.disposition = value;
    }
  }
}

// The delimiter lines of one body. Lines end in CR LF, or in a bare LF when the first delimiter
// line ends so (some clients send those).
class Delimiters {
 public:
  explicit Delimiters(std::string_view boundary)
      : dash_("--" + std::string(boundary)), dashDash_(dash_ + "--"), nlDash_(nl_ + dash_) {}

  // "--boundary--", then blanks and a line end or nothing.
  [[nodiscard]] bool IsFinal(std::string_view line) const {
    if (!line.starts_with(dashDash_)) return false;
    std::string_view rest = base::TrimLeft(line.substr(dashDash_.size()), base::kHttpBlanks);
    return rest.empty() || rest == nl_;
  }
  // "--boundary", then blanks and a line end. The `first` delimiter line decides the line end.
  [[nodiscard]] bool IsDelimiter(std::string_view line, bool first) {
    if (!line.starts_with(dash_)) return false;
    std::string_view rest = base::TrimLeft(line.substr(dash_.size()), base::kHttpBlanks);
    if (first && rest == "\n") {
      nl_ = "\n";
      nlDash_ = nl_ + dash_;
    }
    return rest == nl_;
  }
  [[nodiscard]] const std::string& dash() const { return dash_; }
  [[nodiscard]] const std::string& nl() const { return nl_; }
  [[nodiscard]] const std::string& nlDash() const { return nlDash_; }

 private:
  std::string dash_, dashDash_;
  std::string nl_ = "\r\n";
  std::string nlDash_;  // the line end before a delimiter belongs to the delimiter
};

// Moves `pos` past the next delimiter line, skipping the preamble before the `first` part.
// True when a part follows, false at the final delimiter.
Result<bool> SeekPart(std::string_view body, std::size_t& pos, Delimiters& delimiters,
                      bool first) {
  bool expectNewPart = false;
  while (true) {
    std::size_t end = body.find('\n', pos);
    std::string_view line =
        end == std::string_view::npos ? body.substr(pos) : body.substr(pos, end + 1 - pos);
    if (end == std::string_view::npos) {
      if (delimiters.IsFinal(line)) return false;
      return Fail("multipart: NextPart: EOF");
    }
    pos = end + 1;
    if (delimiters.IsDelimiter(line, first)) return true;
    if (delimiters.IsFinal(line)) return false;
    if (expectNewPart) {
      return Fail("multipart: expecting a new Part; got line " + QuoteForError(line));
    }
    if (first) continue;
    if (line == delimiters.nl()) {
      expectNewPart = true;
      continue;
    }
    return Fail("multipart: unexpected line in Next(): " + QuoteForError(line));
  }
}

// Where the content that starts at `pos` ends: at the next delimiter that is followed by blanks
// and a line end, "--", or the end of the body.
Result<std::size_t> ContentEnd(std::string_view body, std::size_t pos,
                               const Delimiters& delimiters) {
  const std::string& dash = delimiters.dash();
  if (body.substr(pos).starts_with(dash) && MatchAfterPrefix(body, pos, dash.size()) > 0) {
    return pos;
  }
  const std::string& nlDash = delimiters.nlDash();
  for (std::size_t from = pos;;) {
    std::size_t i = body.find(nlDash, from);
    if (i == std::string_view::npos) return Fail("unexpected EOF");
    if (MatchAfterPrefix(body, i, nlDash.size()) > 0) return i;
    from = i + 1;
  }
}

// What one body may still take: parts, header lines, and memory for fields and bookkeeping.
struct Budget {
  int parts = kMaxMultipartParts;
  int headerLines = kMaxMultipartHeaderLines;
  std::int64_t fileMemory = kMaxMultipartFileMemory;  // file contents held in memory
  std::int64_t memory = static_cast<std::int64_t>(kMaxMultipartMemory);  // everything else
};

// A part's field name and file name (nullptr when it has none) from its Content-Disposition.
// Parts that are not named form-data, like those whose disposition does not parse, get an empty
// name; a disposition past the parameter cap fails, as it makes the whole body malformed.
// `disposition` is scratch space reused from part to part; `filename` points into it.
Status NameOf(const PartHeaders& headers, MediaType& disposition, std::string_view& name,
              const std::string*& filename) {
  name = {};
  filename = nullptr;
  if (headers.disposition.data() == nullptr) return {};
  Status parsed = ParseMediaType(headers.disposition, disposition);
  if (disposition.tooLarge) return parsed;
  if (parsed && EqualFold(disposition.type, "form-data")) {
    if (const std::string* n = disposition.Param("name")) name = *n;
    filename = disposition.Param("filename");
  }
  return {};
}

// Charges a named part against `budget`. True when the part is a text field to keep; a file
// part is not a field, and only its bookkeeping, and its content while it would have been kept
// in memory, count.
Result<bool> Charge(Budget& budget, std::string_view name, const std::string* filename,
                    const PartHeaders& headers, std::size_t contentSize) {
  const auto size = static_cast<std::int64_t>(contentSize);
  budget.memory -= static_cast<std::int64_t>(name.size()) + kMultipartEntryOverhead;
  if (budget.memory < 0) return Fail(std::string(kErrTooLarge));
  if (filename != nullptr && !filename->empty()) {
    budget.memory -= headers.size + kMultipartEntryOverhead + kMultipartFileHeaderOverhead;
    if (budget.memory < 0) return Fail(std::string(kErrTooLarge));
    if (size <= budget.fileMemory) {
      budget.fileMemory -= size;
      budget.memory -= size;
    }
    return false;
  }
  budget.memory -= size;
  if (budget.memory < 0) return Fail(std::string(kErrTooLarge));
  return true;
}

}  // namespace

Status FormParser::Multipart(std::string_view body, std::string_view boundary) {
  Delimiters delimiters(boundary);
  Budget budget;
  MediaType disposition;
  std::size_t pos = 0;
  for (bool first = true;; first = false) {
    Result<bool> found = SeekPart(body, pos, delimiters, first);
    if (!found) return Fail(std::move(found.error()));
    if (!*found) return {};

    PartHeaders headers;
    if (Status read = ReadPartHeaders(body, pos, budget.headerLines, budget.memory, headers);
        !read) {
      return read;
    }
    Result<std::size_t> end = ContentEnd(body, pos, delimiters);
    if (!end) return Fail(std::move(end.error()));
    std::string_view content = body.substr(pos, *end - pos);
    pos = *end;

    if (budget.parts <= 0) return Fail(std::string(kErrTooLarge));
    --budget.parts;
    std::string_view name;
    const std::string* filename = nullptr;
    if (Status named = NameOf(headers, disposition, name, filename); !named) return named;
    if (name.empty()) continue;
    Result<bool> keep = Charge(budget, name, filename, headers, content.size());
    if (!keep) return Fail(std::move(keep.error()));
    if (*keep) fields_.push_back({Store(name), content});
  }
}

}  // namespace tallywise::server
