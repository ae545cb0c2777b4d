// urlcodec.cpp: percent-encoding, path cleaning and text escapes.
#include "server/routing/urlcodec.hpp"

#include "base/ascii.hpp"
#include "base/percent.hpp"

namespace tallywise::server {
namespace {

// Decodes "%XX" escapes (and '+' as a blank when `plusIsBlank`) into `out`.
bool Unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  // The decoder appends, so out is emptied first; in must therefore not view out.
  out.clear();
  const base::PlusSign plus = plusIsBlank ? base::PlusSign::kBlank : base::PlusSign::kItself;
  return base::AppendPercentDecoded(in, plus, out);
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(UpperHexDigit(c >> 4));
  // The whole byte goes in, so UpperHexDigit must use its low four bits alone: 0xE9 gives E above
  // and 9 here.
  out.push_back(UpperHexDigit(c));
}

}  // namespace

bool PathUnescape(std::string_view in, std::string& out) { return Unescape(in, false, out); }

std::optional<std::string> QueryUnescape(std::string_view in) {
  std::string out;
  if (!Unescape(in, true, out)) return std::nullopt;
  return out;
}

std::string QueryEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Unsigned bytes keep the c >> 4 of AppendEscaped within 0 to 15; a negative char would shift to
  // a negative number.
  for (unsigned char c : in) {
    if (IsUrlUnreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = IsUrlUnreserved(static_cast<char>(c));
    switch (c) {
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Builds the result segment by segment in out. A slash is written only in front of a kept segment,
// so doubled and trailing ones vanish. For /a/b/../c, out grows to /a/b, the ".." cuts it to /a,
// and c makes it /a/c.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `dotdot` is where a ".." may no longer back up: after the root, or after leading ".."
  // segments of a relative path.
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      // A '.' at the very end was taken by the branch above, so path[i + 1] exists in this test.
      i += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last segment and drops that slash too, but stops at
        // dotdot, which keeps the root '/' in place.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove in a relative path, so the ".." is kept, and dotdot moves
        // behind it so that a later ".." cannot remove it: ../.. stays as it is.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted result of size 1 is the bare '/', which already separates.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string HTMLEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::string HexEscapeNonASCII(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80) {
      out.push_back('%');
      AppendLowerHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace tallywise::server
