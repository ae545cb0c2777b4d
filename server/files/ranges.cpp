#include "server/files/ranges.hpp"

#include <charconv>
#include <algorithm>
#include <limits>
#include <optional>
#include <array>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/trim.hpp"

namespace tallywise::server {
namespace {

constexpr std::string_view kInvalid = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// A decimal number with an optional sign, the whole text; nullopt when it is not one or
// overflows.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

void AppendInt(std::string& out, std::int64_t value) {
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

void AppendContentRange(std::string& out, const ByteRange& r, std::int64_t size) {
  out += "bytes ";
  AppendInt(out, r.start);
  out += '-';
  AppendInt(out, r.start + r.length - 1);
  out += '/';
  AppendInt(out, size);
}

std::string ContentRange(const ByteRange& r, std::int64_t size) {
  std::string out;
  AppendContentRange(out, r, size);
  return out;
}

std::int64_t SumOfLengths(const std::vector<ByteRange>& ranges) {
  std::int64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  return sum;
}

bool AscendingAndDisjoint(const std::vector<ByteRange>& ranges) {
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return false;
  }
  return true;
}

void WholeFile(RangePlan& plan, std::int64_t size, std::string_view contentType) {
  plan.status = 200;
  plan.contentType = contentType;
  plan.slices = {{0, size}};
  plan.contentLength = size;
}

// The length of a multipart plan's body, measured by writing each part header in turn.
std::int64_t MultipartLength(const RangePlan& plan) {
  std::string header;
  auto length = static_cast<std::int64_t>(plan.tail.size());
  for (std::size_t i = 0; i < plan.slices.size(); ++i) {
    PartHeader(plan, i, header);
    length += static_cast<std::int64_t>(header.size()) + plan.slices[i].length;
  }
  return length;
}

void Unsatisfiable(RangePlan& plan, std::string_view error, std::int64_t size) {
  plan.status = 416;
  plan.contentType = "text/plain; charset=utf-8";
  if (error == kNoOverlap) {
    plan.contentRange = "bytes */";
    AppendInt(plan.contentRange, size);
  }
  plan.tail = error;
  plan.tail += '\n';
  plan.contentLength = static_cast<std::int64_t>(plan.tail.size());
}

std::string RandomBoundary() {
  // The boundary only has to be unlikely to occur inside the parts; it protects no secret.
  std::array<std::uint8_t, 30> bytes;
  (void)base::ThreadRandom().Fill(bytes);  // never fails
  std::string boundary(60, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    boundary[2 * i] = LowerHexDigit(bytes[i]);
    boundary[2 * i + 1] = LowerHexDigit(bytes[i] >> 4);
  }
  return boundary;
}

}  // namespace

ParsedRanges ParseRange(std::string_view header, std::int64_t size) {
  ParsedRanges parsed;
  if (header.empty()) return parsed;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {{}, kInvalid, false};
  header.remove_prefix(kUnit.size());

  bool noOverlap = false;
  // Past the bound the ranges are no longer kept, but the rest of the header is still checked.
  auto keep = [&parsed](const ByteRange& r) {
    if (parsed.tooMany) return;
    if (parsed.ranges.size() == kMaxRanges) {
      parsed.tooMany = true;
      parsed.ranges.clear();
      return;
    }
    parsed.ranges.push_back(r);
  };
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view item = base::Trim(header.substr(0, comma), base::kHttpBlanks);
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {{}, kInvalid, false};
      std::string_view first = base::Trim(item.substr(0, dash), base::kHttpBlanks);
      std::string_view last = base::Trim(item.substr(dash + 1), base::kHttpBlanks);
      ByteRange r{};
      if (first.empty()) {
        // "-N": the last N bytes.
        if (last.empty() || last[0] == '-') return {{}, kInvalid, false};
        auto n = ParseInt(last);
        if (!n || *n < 0) return {{}, kInvalid, false};
        if (*n == 0 || size == 0) {
          // A suffix that selects no byte (length 0, or an empty file) cannot be served;
          // treating it as a range would produce an impossible Content-Range such as
          // "bytes 0--1/0".
          noOverlap = true;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          keep(r);
        }
      } else {
        auto start = ParseInt(first);
        if (!start || *start < 0) return {{}, kInvalid, false};
        if (*start >= size) {
          // Starts past the end; the others may still be served.
          noOverlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = ParseInt(last);
            if (!end || r.start > *end) return {{}, kInvalid, false};
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          keep(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && parsed.ranges.empty() && !parsed.tooMany) return {{}, kNoOverlap, false};
  return parsed;
}

RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                     std::string_view contentType) {
  // A boundary is drawn only when the answer will be multipart.
  if (rangeHeader.find(',') == std::string_view::npos) {
    return PlanRanges(rangeHeader, size, contentType, {});
  }
  return PlanRanges(rangeHeader, size, contentType, RandomBoundary());
}

RangePlan PlanRanges(std::string_view rangeHeader, std::int64_t size,
                     std::string_view contentType, std::string_view boundary) {
  RangePlan plan;
  ParsedRanges parsed = ParseRange(rangeHeader, size);
  if (!parsed.error.empty()) {
    Unsatisfiable(plan, parsed.error, size);
    return plan;
  }
  std::vector<ByteRange>& ranges = parsed.ranges;
  // Too many ranges, or more bytes asked for than the file holds (overlapping or repeated
  // ranges): answered with the whole file once.
  if (parsed.tooMany || ranges.empty() || SumOfLengths(ranges) > size) {
    WholeFile(plan, size, contentType);
    return plan;
  }
  plan.status = 206;
  plan.contentType = contentType;
  if (ranges.size() == 1) {
    plan.contentRange = ContentRange(ranges[0], size);
    plan.contentLength = ranges[0].length;
    plan.slices = std::move(ranges);
    return plan;
  }

  plan.delimiter = "--";
  plan.delimiter += boundary;
  plan.partType = contentType;
  plan.size = size;
  plan.slices = std::move(ranges);
  plan.tail = "\r\n";
  plan.tail += plan.delimiter;
  plan.tail += "--\r\n";
  plan.contentLength = MultipartLength(plan);
  // Overlapping or unordered ranges signal a broken client or an attack; when answering them
  // part by part would cost more than the file itself, the file is sent instead.
  if (!AscendingAndDisjoint(plan.slices) && plan.contentLength > size) {
    plan = RangePlan();
    WholeFile(plan, size, contentType);
    return plan;
  }
  plan.contentType = "multipart/byteranges; boundary=";
  plan.contentType += boundary;
  return plan;
}

void PartHeader(const RangePlan& plan, std::size_t i, std::string& out) {
  out.clear();
  if (plan.delimiter.empty()) return;
  if (i > 0) out += "\r\n";
  out += plan.delimiter;
  out += "\r\nContent-Range: ";
  AppendContentRange(out, plan.slices[i], plan.size);
  out += "\r\nContent-Type: ";
  out += plan.partType;
  out += "\r\n\r\n";
}

}  // namespace tallywise::server
