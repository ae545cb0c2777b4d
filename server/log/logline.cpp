/*
 * Builds the text of an access-log line by appending fixed-width columns to the caller's string:
 * time, status, latency, client address, method and quoted target, then a numbered line for each
 * error. Numbers and durations are first written into small stack buffers and then padded, so the
 * padding can count characters. The only state kept between calls is the per-thread time text in
 * AppendLogTime.
 */
#include "server/log/logline.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "server/log/duration.hpp"
#include "server/log/internal/utf8.hpp"
#include "server/log/quote.hpp"

namespace tallywise::server {
namespace {

// Pads by characters, not bytes: "1.5µs" is six bytes but five characters, so a width of 13 gets
// eight blanks. Text wider than the column is written whole and shifts the rest of the line.
void AppendPadded(std::string& out, std::string_view text, std::size_t width, bool alignLeft) {
  std::size_t count = RuneCount(text);
  std::size_t pad = count < width ? width - count : 0;
  if (!alignLeft) out.append(pad, ' ');
  out += text;
  if (alignLeft) out.append(pad, ' ');
}

constexpr std::string_view kReset = "\x1b[0m";

// Everything outside 200 to 499 gets the last colour, 1xx codes as well as 5xx.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The comparison is case-sensitive, and an unknown method gets the plain reset sequence.
std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Writes exactly two digits, dropping higher ones; the year is therefore written as two halves,
// 2024 as 20 and 24.
void Append2(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Converting to local time takes a lock inside the C library; a request thread formats the
  // same second again and again, so the last text is kept per thread.
  struct Cache {
    // No real time point has this second, so the first call on a thread fills the text.
    std::int64_t second = INT64_MIN;
    // Exactly 21 characters with no terminating NUL, so it is appended by size.
    char text[21];  // "YYYY/MM/DD - HH:MM:SS"
  };
  thread_local Cache cache;
  // floor rounds down before the epoch too: half a second before it belongs to second -1, not 0.
  std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (second != cache.second) {
    std::time_t seconds = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&seconds, &local);
    int year = local.tm_year + 1900;
    char* p = cache.text;
    Append2(p, year / 100);
    Append2(p + 2, year % 100);
    p[4] = '/';
    Append2(p + 5, local.tm_mon + 1);
    p[7] = '/';
    Append2(p + 8, local.tm_mday);
    std::copy_n(" - ", 3, p + 10);
    Append2(p + 13, local.tm_hour);
    p[15] = ':';
    Append2(p + 16, local.tm_min);
    p[18] = ':';
    Append2(p + 19, local.tm_sec);
    cache.second = second;
  }
  out.append(cache.text, sizeof cache.text);
}

void AppendLogLine(std::string& out, const LogLine& line, bool colours) {
  auto latency = line.latency;
  // Exactly one minute stays as it is; 61.5s becomes 61s and shows as "1m1s".
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);  // toward zero
  }
  // Without colours this is empty, so the appends of it below add nothing.
  std::string_view reset = colours ? kReset : std::string_view();

  out += "[tallywise] ";
  AppendLogTime(out, line.end);
  out += " |";
  if (colours) out += StatusColour(line.status);
  out += ' ';
  char number[16];
  auto [end, ec] = std::to_chars(number, number + sizeof number, line.status);
  AppendPadded(out, std::string_view(number, end - number), 3, false);
  out += ' ';
  out += reset;
  out += "| ";
  char duration[32];
  std::size_t first = FormatDurationInto(duration, latency.count());
  AppendPadded(out, std::string_view(duration + first, sizeof duration - first), 13, false);
  out += " | ";
  AppendPadded(out, line.clientIP, 15, false);
  out += " |";
  if (colours) out += MethodColour(line.method);
  out += ' ';
  AppendPadded(out, line.method, 7, true);
  out += ' ';
  out += reset;
  out += " \"";
  // Path and query share one pair of quotes, hence the body-only form for both.
  AppendQuotedBody(out, line.path);
  if (!line.rawQuery.empty()) {
    out += '?';
    AppendQuotedBody(out, line.rawQuery);
  }
  out += "\"\n";

  for (std::size_t i = 0; i < line.errors.size(); ++i) {
    out += "Error #";
    std::size_t n = i + 1;
    if (n < 10) out += '0';
    auto [stop, err] = std::to_chars(number, number + sizeof number, n);
    out.append(number, stop);
    out += ": ";
    out += line.errors[i].message;
    out += '\n';
  }
}

}  // namespace tallywise::server
