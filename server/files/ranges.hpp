// ranges.hpp: planning the answer to a file request with an optional Range header.
//
// The plan says which status and headers to send and lists the file slices the body is made
// of, then a tail. The file itself is never copied, and the part headers of a multipart answer
// are not held: the sender writes each one just before its slice.
//
// Example:
//   RangePlan plan = PlanRanges(c.Header("Range"), file.size(), type);
//   // status, Content-Type (plan.contentType), Content-Range when not empty, Content-Length
//   std::string header;
//   for (std::size_t i = 0; i < plan.slices.size(); ++i) {
//     PartHeader(plan, i, header);  // empty unless multipart
//     send(header);
//     send(file.substr(plan.slices[i].start, plan.slices[i].length));
//   }
//   send(plan.tail);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/files/limits.hpp"

namespace tallywise::server {

struct ByteRange {
  std::int64_t start, length;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangePlan {
  int status = 200;          // 200, 206 or 416
  std::string contentType;   // the answer's Content-Type
  std::string contentRange;  // the Content-Range value, or empty for none
  std::int64_t contentLength = 0;  // the body's length: all parts and the tail
  std::vector<ByteRange> slices;   // the file's bytes the body holds, in order
  std::string tail;          // the multipart closing delimiter, or the 416 error text
  // Multipart answers only: what PartHeader writes.
  std::string delimiter;     // "--" and the boundary; empty for a single part
  std::string partType;      // the file's type
  std::int64_t size = 0;     // the file's size
};

// ParseRange reads a Range header against a file of `size` bytes. Returns the ranges in the
// order given (possibly none, for an empty header or one holding only empty items); an error
// text of "invalid range" for a malformed header, or "invalid range: failed to overlap" when no
// range starts inside the file (a suffix range of length 0 included). A well-formed header of
// more than kMaxRanges ranges returns none of them and sets `tooMany`.
struct ParsedRanges {
  std::vector<ByteRange> ranges;
  std::string_view error;  // empty when the header was understood
  bool tooMany = false;
};
[[nodiscard]] ParsedRanges ParseRange(std::string_view rangeHeader, std::int64_t size);

// PlanRanges plans the answer for `rangeHeader` (may be empty) and a file of `size` bytes whose
// type is `contentType`:
//   - 200 with the whole file: no header, no ranges, more than kMaxRanges ranges, ranges whose
//     lengths add up to more than the file, or overlapping or unordered ranges whose multipart
//     answer would be longer than the file (so a flood is answered once, and cheaply);
//   - 206 with one range: Content-Range "bytes a-b/size", the file's type;
//   - 206 "multipart/byteranges; boundary=B" with a part per range, each headed by its
//     Content-Range and the file's Content-Type;
//   - 416 "text/plain; charset=utf-8" with the error text and a line feed as the body, and
//     Content-Range "bytes */size" when no range overlaps the file.
// The boundary is 60 random hex digits. Thread-safe.
[[nodiscard]] RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                                   std::string_view contentType);
// The same with a given multipart boundary (for tests and callers with their own randomness).
[[nodiscard]] RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                                   std::string_view contentType, std::string_view boundary);

// PartHeader replaces `out` by the bytes that go before `plan.slices[i]`: for a multipart plan
// the part's delimiter (after a line end, except for the first), Content-Range and
// Content-Type; otherwise nothing.
void PartHeader(const RangePlan& plan, std::size_t i, std::string& out);

}  // namespace tallywise::server
