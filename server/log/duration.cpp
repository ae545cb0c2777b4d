// duration.cpp: the log's duration text, built from the right without allocating.
#include "server/log/duration.hpp"

namespace tallywise::server {

std::size_t FormatDurationInto(char (&buf)[32], std::int64_t d) {
  std::size_t w = sizeof buf;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool negative = d < 0;
  if (negative) u = -u;

  // The fraction of `v` below 10^prec, without trailing zeros (and without the point when it is
  // zero); `v` becomes the whole part.
  auto fraction = [&](std::uint64_t& v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };

  constexpr std::uint64_t kMicro = 1000, kMilli = 1000'000, kSecond = 1000'000'000;
  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      buf[--w] = '0';
      return w;
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fraction(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    fraction(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return w;
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t first = FormatDurationInto(buf, d.count());
  out.append(buf + first, sizeof buf - first);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace tallywise::server
