/*
 * Runs the three lookup functions of mime.hpp against tables of input and expected type, so a new
 * case is one more row. The name tests cover the two steps a caller chains, cutting the extension
 * off a name and looking it up. The sniffing tests pass raw bytes to DetectContentType, and a last
 * test pins down how far it reads. Nothing is shared between the tests, and a failed row doesn't
 * stop the rows after it.
 */
#include "server/files/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallywise::server {
namespace {

// The mixed-case rows are found only through the lower-case lookup. An extension without its dot
// is unknown, just like one that is empty or very long.
TEST(Mime, TypeByExtension) {
  struct Case {
    std::string_view ext, want;
  };
  const Case cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".CSS", "text/css; charset=utf-8"},
      {".Woff2", "font/woff2"},
      {".unknown", ""},
      {"css", ""},
      {"", ""},
      {".", ""},
      {".averyveryverylongextension", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

// A dot in a directory name doesn't count, so "dir.d/file" has no extension. A trailing dot gives
// ".", which the table above maps to no type.
TEST(Mime, ExtensionOf) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"css/main.css", ".css"},         {"css/bootstrap.min.css.map", ".map"},
      {"robots.txt", ".txt"},           {"LICENSE", ""},
      {"dir.d/file", ""},               {".hidden", ".hidden"},
      {"a.", "."},                      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionOf(c.name), c.want) << c.name;
}

TEST(Mime, Sniffing) {
  using namespace std::string_view_literals;
  struct Case {
    // A plain literal becomes a view that ends at its first NUL, so data with a NUL inside needs
    // the sv suffix. Without it the icon row would test empty input.
    std::string_view name, data, want;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\x18"
  // followed by "ftyp" would read the f as part of the number. The first mp4 row states a box of
  // 0x18 = 24 bytes, exactly its length; the second states 64 but holds 16. In the eot row, 34
  // filler bytes put "LP" at offset 34.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"tag after blanks, any case", " \n\t<HtMl>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"short tag", "<p>hi</p>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag alone at the end", "<html", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"bmp", "BM...", "image/bmp"},
      {"gif", "GIF89a....", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"mp3", "ID3\x04", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"sv, "application/ogg"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"sv, "video/mp4"},
      {"mp4 box larger than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"sv,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"sv, "font/ttf"},
      {"otf", "OTTO", "font/otf"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},
      {"eot", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
              "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22LP",
       "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"wasm", "\x00\x61\x73\x6D\x01"sv, "application/wasm"},
      {"plain text", "User-agent: *\nDisallow:\n", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01" "def", "application/octet-stream"},
      {"escape byte is text", "abc\x1b[0m", "text/plain; charset=utf-8"},
  };
  // The message shows the name, since the data may hold unprintable bytes.
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(Mime, SniffingLooksAtTheFirst512BytesOnly) {
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
  // Index 511 is the last byte looked at; the one appended above sits at index 512, just outside.
  data[511] = '\x01';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace tallywise::server
