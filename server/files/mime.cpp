/*
 * Chooses a content type for a file, either from its name's extension or from its first bytes. The
 * file server first passes ExtensionOf's result to TypeByExtension, and calls DetectContentType
 * only when that returns an empty view. Sniffing tries HTML tags and XML, then a list of byte
 * signatures, the MP4 box and a second list, and the first match wins. Data that matches none of
 * them is plain text or, if it holds binary control bytes, an octet stream. The returned views
 * refer to string literals, so callers may keep them.
 */
#include "server/files/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.hpp"
#include "server/files/limits.hpp"

namespace tallywise::server {
namespace {

struct ExtensionType {
  std::string_view ext, type;
};

// Sorted by extension, so that lookups can search it.
constexpr ExtensionType kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

std::string_view Find(std::string_view ext) {
  const ExtensionType* it =
      std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                       [](const ExtensionType& entry, std::string_view key) { return entry.ext < key; });
  // The search returns the first key not less than the extension, so ".jpe" stops at ".jpeg" and
  // must be told apart here. A miss gives an empty view.
  return it != std::end(kTypes) && it->ext == ext ? it->type : std::string_view();
}

// ---- sniffing ----

constexpr std::string_view kHTML = "text/html; charset=utf-8";

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML tag opening, its letters compared without case, followed by a blank or '>'.
bool MatchesHTML(std::string_view data, std::string_view tag) {
  // The byte after the tag must exist too, so data that ends right after "<p" does not match.
  if (data.size() < tag.size() + 1) return false;
  if (!EqualFold(data.substr(0, tag.size()), tag)) return false;
  // This check keeps "<pre>" from matching "<P", and it is why "<BR" needs its own entry beside
  // "<B". A tab or a newline after the tag does not count.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// `pattern` matches when every byte of data, masked, equals the pattern's byte.
bool MatchesMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  // Bytes that the mask ignores still have to be present. The UTF-8 mark has a fourth, ignored
  // byte, so a file of just the three mark bytes misses that row and gets the same type from the
  // text check.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads the leading "ftyp" box and looks for a brand that starts with "mp4". With a box size of 24
// and the major brand "isom", offset 8 gives "iso", offset 12 is skipped, and "mp42" at offset 16
// matches.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // The cast to unsigned char comes first, since a negative char would otherwise spread its sign
  // bit over the whole box size.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which keeps the reads below in range. As the caller
  // cuts the data to kSniffBytes, a longer box is never recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the version of the major brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Plain text: no byte that only binary data holds.
bool IsText(std::string_view data) {
  for (char ch : data) {
    unsigned char b = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, as are bytes from
    // 0x80 up, so UTF-8 text passes. Empty data passes as well.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// A mask must be at least as long as its pattern, since both are read at the same index. Where the
// mask is zero the pattern must be zero too, or the row can never match. Patterns that contain a
// zero byte need the sv suffix, because a view made from a plain literal ends at the first zero.
struct Signature {
  std::string_view mask;  // empty: an exact prefix
  std::string_view pattern;
  std::string_view type;
};

// The signatures after HTML and XML, in the order they are tried.
constexpr Signature kSignatures[] = {
    {{}, "%PDF-", "application/pdf"},
    {{}, "%!PS-Adobe-", "application/postscript"},
    // Byte-order marks.
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    // Images.
    {{}, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {{}, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {{}, "BM", "image/bmp"},
    {{}, "GIF87a", "image/gif"},
    {{}, "GIF89a", "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {{}, "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {{}, "\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video (MP4 is checked by its box after these).
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF", "ID3", "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv,
     "audio/wave"},
};

// Tried only after the MP4 check has failed, again in order.
constexpr Signature kLaterSignatures[] = {
    {{}, "\x1A\x45\xDF\xA3", "video/webm"},
    // Fonts. Embedded OpenType: "LP" at offset 34.
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "application/vnd.ms-fontobject"},
    {{}, "\x00\x01\x00\x00"sv, "font/ttf"},
    {{}, "OTTO", "font/otf"},
    {{}, "ttcf", "font/collection"},
    {{}, "wOFF", "font/woff"},
    {{}, "wOF2", "font/woff2"},
    // Archives.
    {{}, "\x1F\x8B\x08", "application/x-gzip"},
    {{}, "PK\x03\x04", "application/zip"},
    {{}, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {{}, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {{}, "\x00\x61\x73\x6D"sv, "application/wasm"},
};

bool Matches(std::string_view data, const Signature& sig) {
  if (sig.mask.empty()) return data.starts_with(sig.pattern);
  return MatchesMasked(data, sig.mask, sig.pattern);
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  std::string_view type = Find(ext);
  // The exact spelling is tried first, so the common lower-case names need no copy. The longest
  // key, ".webmanifest", has 12 characters, so an extension that does not fit the 16-byte buffer
  // cannot be in the table.
  if (!type.empty() || ext.size() > 16) return type;
  char lower[16];
  std::transform(ext.begin(), ext.end(), lower, AsciiLower);
  return Find(std::string_view(lower, ext.size()));
}

// Searches from the end, so "a.tar.gz" gives ".gz". A slash ends the search, so a dot in a
// directory's name does not count: "v1.2/readme" gives an empty view.
std::string_view ExtensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffBytes));
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWhitespace(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // Only the tag and XML checks, and the final text check, skip leading blanks. The signatures are
  // compared with the uncut start of the data, because their offsets count from its first byte.
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view tag : kHTMLTags) {
    if (MatchesHTML(trimmed, tag)) return kHTML;
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Signature& sig : kSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  if (IsMP4(data)) return "video/mp4";
  for (const Signature& sig : kLaterSignatures) {
    if (Matches(data, sig)) return sig.type;
  }
  // Reached by empty data too, which is therefore reported as plain text. This has to come after
  // the signatures, since formats such as PDF can begin with bytes that all pass as text.
  if (IsText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tallywise::server
