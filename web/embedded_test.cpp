/*
 * Compares the file tables compiled into the program with the files on disk and with expectations
 * written out here. Names, order and sizes are checked against kTree, contents against web/ and
 * web/node_modules under the source directory, mostly through SHA-256 digests. The style sheets
 * are parsed into rules and compared one by one, the console stub is run in Node, and the icons
 * are checked at fixed byte offsets. The helpers record a test failure and return an empty or
 * default value, so a test goes on after a missing file. Packages must be installed in
 * web/node_modules for the comparisons to pass.
 */
#include "web/embedded.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "tests/support/run_program.hpp"

namespace {

using tallywise::web::EmbeddedFile;
namespace fs = std::filesystem;

fs::path WebDir() {
  const char* root = std::getenv("TALLYWISE_SOURCE_DIR");
  // ADD_FAILURE is used here because the fatal ASSERT macros work only in functions returning
  // void. The test is already marked failed when the fallback to the current directory is taken.
  if (root == nullptr) ADD_FAILURE() << "TALLYWISE_SOURCE_DIR is not set (ctest sets it)";
  return fs::path(root == nullptr ? "." : root) / "web";
}

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps line endings as stored, which the byte-for-byte comparisons depend on. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the digest as hex text, so a mismatch prints two short strings instead of whole files.
// The empty result on failure could equal another empty result, but the failure has been recorded
// by then.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    ADD_FAILURE() << "SHA-256 failed";
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) tallywise::AppendLowerHex(hex, digest[i]);
  return hex;
}

const EmbeddedFile* FindStatic(std::string_view name) {
  auto files = tallywise::web::Static();
  // Binary search relies on the table being sorted by name in byte order; in an unsorted table it
  // could miss a file that is there. The lower bound is only the first name not less than the one
  // wanted, so equality is tested as well.
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& file, std::string_view n) { return file.name < n; });
  // The pointer refers to an element of the embedded table, not to the local span, so it stays
  // valid after the return.
  return it != files.end() && it->name == name ? &*it : nullptr;
}

// A missing name gives an empty view after recording the failure, so callers can use the result
// without a null check.
std::string_view StaticBytes(std::string_view name) {
  const EmbeddedFile* file = FindStatic(name);
  if (file == nullptr) ADD_FAILURE() << name << " is not embedded";
  return file == nullptr ? std::string_view() : file->bytes;
}

// The tree as shipped. size 0: not a fixed number (our icons, and the joined script whose
// html5shiv release differs from the one the size was taken from). source: the package file the
// entry must equal byte for byte, relative to web/node_modules.
struct Entry {
  std::string_view name;
  std::size_t size;
  std::string_view source;
};
// Must stay in byte order, because the names are compared with Static() position by position. That
// puts tile-wide.png before tile.png, since '-' sorts before '.'. A new file needs a row here and
// a change to the total of 37 entries checked below.
constexpr Entry kTree[] = {
    {"static/404.html", 1272, ""},
    {"static/apple-touch-icon.png", 0, ""},
    {"static/browserconfig.xml", 416, ""},
    {"static/crossdomain.xml", 603, ""},
    {"static/css/bootstrap-theme.css", 26132, "bootstrap/dist/css/bootstrap-theme.css"},
    {"static/css/bootstrap-theme.css.map", 47706, "bootstrap/dist/css/bootstrap-theme.css.map"},
    {"static/css/bootstrap-theme.min.css", 23409, "bootstrap/dist/css/bootstrap-theme.min.css"},
    {"static/css/bootstrap-theme.min.css.map", 25648,
     "bootstrap/dist/css/bootstrap-theme.min.css.map"},
    {"static/css/bootstrap.css", 146010, "bootstrap/dist/css/bootstrap.css"},
    {"static/css/bootstrap.css.map", 389287, "bootstrap/dist/css/bootstrap.css.map"},
    {"static/css/bootstrap.min.css", 121200, "bootstrap/dist/css/bootstrap.min.css"},
    {"static/css/bootstrap.min.css.map", 542194, "bootstrap/dist/css/bootstrap.min.css.map"},
    {"static/css/main.css", 510, ""},
    {"static/css/normalize.css", 7798, "normalize.css/normalize.css"},
    {"static/css/normalize.min.css", 1981, ""},
    {"static/favicon.ico", 766, ""},
    {"static/fonts/glyphicons-halflings-regular.eot", 20127,
     "bootstrap/dist/fonts/glyphicons-halflings-regular.eot"},
    {"static/fonts/glyphicons-halflings-regular.svg", 108738,
     "bootstrap/dist/fonts/glyphicons-halflings-regular.svg"},
    {"static/fonts/glyphicons-halflings-regular.ttf", 45404,
     "bootstrap/dist/fonts/glyphicons-halflings-regular.ttf"},
    {"static/fonts/glyphicons-halflings-regular.woff", 23424,
     "bootstrap/dist/fonts/glyphicons-halflings-regular.woff"},
    {"static/fonts/glyphicons-halflings-regular.woff2", 18028,
     "bootstrap/dist/fonts/glyphicons-halflings-regular.woff2"},
    {"static/humans.txt", 191, ""},
    {"static/js/bootstrap.js", 69707, "bootstrap/dist/js/bootstrap.js"},
    {"static/js/bootstrap.min.js", 37045, "bootstrap/dist/js/bootstrap.min.js"},
    {"static/js/main.js", 1, ""},
    {"static/js/npm.js", 484, "bootstrap/dist/js/npm.js"},
    {"static/js/plugins.js", 760, ""},
    {"static/js/vendor/html5-3.6-respond-1.4.2.min.js", 0, ""},
    {"static/js/vendor/jquery-1.11.2.min.js", 95931, "jquery/dist/cdn/jquery-1.11.2.min.js"},
    {"static/robots.txt", 78, ""},
    {"static/tile-wide.png", 0, ""},
    {"static/tile.png", 0, ""},
};

TEST(StaticTree, HoldsExactlyTheShippedFilesInByteOrder) {
  std::vector<std::string> want, got;
  for (const Entry& entry : kTree) want.emplace_back(entry.name);
  for (const EmbeddedFile& file : tallywise::web::Static()) got.emplace_back(file.name);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

  // With the root and the directories the names imply, the tree has 37 entries.
  std::set<std::string> directories;
  for (const std::string& name : got) {
    // The search starts at 7, just past "static/". For "static/js/vendor/x.js" the slashes at 9
    // and 16 give "js" and then "js/vendor", so each parent directory is collected once in the
    // set.
    for (auto slash = name.find('/', 7); slash != std::string::npos; slash = name.find('/', slash + 1))
      directories.insert(name.substr(7, slash - 7));
  }
  EXPECT_EQ(directories, (std::set<std::string>{"css", "fonts", "js", "js/vendor"}));
  // One root, 4 directories and 32 files.
  EXPECT_EQ(1 + directories.size() + got.size(), 37u);
}

TEST(StaticTree, FilesHaveTheirPublishedSizes) {
  for (const Entry& entry : kTree) {
    if (entry.size == 0) continue;
    EXPECT_EQ(StaticBytes(entry.name).size(), entry.size) << entry.name;
  }
}

TEST(StaticTree, LibraryFilesAreTheRegistryCopies) {
  const fs::path modules = WebDir() / "node_modules";
  for (const Entry& entry : kTree) {
    // Rows without a source are either our own files or ones built from packages; other tests
    // cover those.
    if (entry.source.empty()) continue;
    EXPECT_EQ(Sha256(StaticBytes(entry.name)), Sha256(ReadFile(modules / entry.source)))
        << entry.name << " differs from " << entry.source;
  }
}

TEST(StaticTree, OwnFilesAreTheSourceFiles) {
  // Catches a stale or mixed-up table: every file of web/static is embedded as it is now.
  const fs::path root = WebDir() / "static";
  int seen = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    // generic_string uses forward slashes on every platform, matching the separator in the
    // embedded names.
    const std::string name = "static/" + item.path().lexically_relative(root).generic_string();
    EXPECT_EQ(Sha256(StaticBytes(name)), Sha256(ReadFile(item.path()))) << name;
    ++seen;
  }
  // Without this count an empty directory would pass, as the loop would compare nothing. The loop
  // goes from disk to table only; a file embedded in excess is caught by the comparison with
  // kTree.
  EXPECT_GT(seen, 0);
}

TEST(StaticTree, JqueryIsTheCdnBuildWithoutMapComment) {
  // The package's dist/jquery.min.js is the same script followed by a sourceMappingURL line.
  const std::string_view jquery = StaticBytes("static/js/vendor/jquery-1.11.2.min.js");
  const std::string withMap = ReadFile(WebDir() / "node_modules/jquery/dist/jquery.min.js");
  EXPECT_TRUE(jquery.starts_with("/*! jQuery v1.11.2 "));
  EXPECT_TRUE(jquery.ends_with(";\n"));
  EXPECT_EQ(jquery.find("sourceMappingURL"), std::string_view::npos);
  EXPECT_TRUE(std::string_view(withMap).starts_with(jquery));
  // Together with the prefix check this proves that the package's file is strictly longer, so the
  // two have not become the same build.
  EXPECT_NE(withMap.size(), jquery.size());
}

TEST(StaticTree, BuiltFilesComeFromTheirPackages) {
  const fs::path modules = WebDir() / "node_modules";
  // The order of the two scripts and the newline after each are part of the expected bytes.
  const std::string joined = ReadFile(modules / "html5shiv/dist/html5shiv.min.js") + "\n" +
                             ReadFile(modules / "respond.js/dest/respond.min.js") + "\n";
  EXPECT_EQ(Sha256(StaticBytes("static/js/vendor/html5-3.6-respond-1.4.2.min.js")),
            Sha256(joined));

  const std::string_view minified = StaticBytes("static/css/normalize.min.css");
  EXPECT_TRUE(minified.starts_with("/*! normalize.css v3.0.2 | MIT License | git.io/normalize */"))
      << minified.substr(0, 80);
  // The banner kept at the very start has no newline before it, so only a later comment at the
  // beginning of a line can match.
  EXPECT_EQ(minified.find("\n/*"), std::string_view::npos) << "comments left in";
  EXPECT_NE(minified.find("html{font-family:sans-serif;"), std::string_view::npos);
}

TEST(VendorTree, HoldsThePageScriptsAsTheirPackagesPublishThem) {
  // Byte for byte: web/head.html loads them with integrity hashes of the package files.
  struct Script {
    std::string_view name;
    std::string_view source;  // relative to web/node_modules
    std::string_view start;   // the release's own banner
  };
  constexpr Script kScripts[] = {
      {"vendor/jquery-1.9.1.min.js", "jquery-1.9.1/jquery.min.js", "/*! jQuery v1.9.1 "},
      {"vendor/jquery.form-4.3.0.min.js", "jquery-form/dist/jquery.form.min.js",
       "/*!\n * jQuery Form Plugin\n * version: 4.3.0\n"},
  };
  std::vector<std::string> want, got;
  for (const Script& script : kScripts) want.emplace_back(script.name);
  for (const EmbeddedFile& file : tallywise::web::Vendor()) got.emplace_back(file.name);
  // Fatal on purpose: the loop below indexes Vendor() by positions in kScripts, which is valid
  // only if both have the same length.
  ASSERT_EQ(got, want);

  const fs::path modules = WebDir() / "node_modules";
  for (std::size_t i = 0; i < std::size(kScripts); ++i) {
    const std::string_view bytes = tallywise::web::Vendor()[i].bytes;
    EXPECT_EQ(Sha256(bytes), Sha256(ReadFile(modules / kScripts[i].source))) << kScripts[i].name;
    EXPECT_TRUE(bytes.starts_with(kScripts[i].start)) << bytes.substr(0, 80);
  }
}

TEST(StaticTree, OwnFilesSayWhatTheyShould) {
  struct Case {
    std::string_view name;
    std::string_view text;  // must occur in the file
  };
  constexpr Case kCases[] = {
      {"static/robots.txt", "\nUser-agent: *\nDisallow:\n"},
      {"static/404.html", "<title>Page Not Found</title>"},
      {"static/404.html", "<h1>Page Not Found</h1>"},
      {"static/404.html", "<p>Sorry, but the page you were trying to view does not exist.</p>"},
      {"static/404.html", "content=\"width=device-width, initial-scale=1\""},
      {"static/crossdomain.xml", "<site-control permitted-cross-domain-policies=\"none\"/>"},
      {"static/browserconfig.xml", "<wide310x150logo src=\"tile-wide.png\"/>"},
      {"static/humans.txt", "HTML5, CSS3\n    jQuery, Modernizr\n"},
      {"static/css/main.css", "/* Login"},
      {"static/css/main.css", "/* Budgets"},
  };
  for (const Case& c : kCases)
    EXPECT_NE(StaticBytes(c.name).find(c.text), std::string_view::npos) << c.name << ": " << c.text;

  EXPECT_EQ(StaticBytes("static/js/main.js"), "\n");
  EXPECT_TRUE(StaticBytes("static/robots.txt").ends_with("Disallow:\n"));
  EXPECT_NE(StaticBytes("static/css/bootstrap.min.css").substr(0, 100).find("Bootstrap v3.3.7"),
            std::string_view::npos);
}

// ---- Our own style sheets, rule by rule ------------------------------------------------------

std::string Squeeze(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One rule of a style sheet: the at-rule it sits in ("" at the top), its selector, its
// declarations as "property: value" in sorted order, and the comments just ahead of it.
struct Rule {
  std::string context;
  std::string selector;
  std::vector<std::string> declarations;
  std::vector<std::string> comments;
  // Equality covers all four fields, and the vectors compare in order. Both sides therefore need
  // sorted declarations, while the comments must match in the order they were written.
  bool operator==(const Rule&) const = default;
};

// GoogleTest finds this operator through the namespace of Rule and uses it to print both rules
// when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Rule& rule) {
  out << "[" << rule.context << "] " << rule.selector << " {";
  for (const std::string& d : rule.declarations) out << " " << d << ";";
  out << " }";
  for (const std::string& c : rule.comments) out << " /*" << c << "*/";
  return out;
}

// A small reader for plain style sheets: comments, rules and one level of @media blocks.
// Anything it cannot read ends the list with a rule whose selector says so.
std::vector<Rule> ReadStyleSheet(std::string_view css) {
  std::vector<Rule> rules;
  // Comments wait here until the next rule takes them. One standing before an @media block
  // therefore goes to the first rule inside that block.
  std::vector<std::string> comments;
  std::string context;
  std::size_t at = 0;
  for (;;) {
    while (at < css.size() && std::string_view(" \t\r\n").find(css[at]) != std::string_view::npos)
      ++at;
    if (at >= css.size()) break;
    if (css.substr(at, 2) == "/*") {
      const std::size_t end = css.find("*/", at + 2);
      if (end == std::string_view::npos) break;
      comments.push_back(Squeeze(css.substr(at + 2, end - at - 2)));
      at = end + 2;
      continue;
    }
    // The closing brace of an ordinary rule is consumed together with its body below, so a brace
    // met here can only end the surrounding block.
    if (css[at] == '}') {  // end of an @media block
      context.clear();
      ++at;
      continue;
    }
    const std::size_t open = css.find('{', at);
    if (open == std::string_view::npos) {
      rules.push_back({context, "unreadable: " + std::string(css.substr(at)), {}, {}});
      break;
    }
    const std::string prelude = Squeeze(css.substr(at, open - at));
    // Only the opening brace is stepped over, so the rules inside the block are read by the same
    // loop with context set. A statement without a block, such as @import, would run on to the
    // next brace, so the input must not contain one.
    if (prelude.starts_with("@")) {
      context = prelude;
      at = open + 1;
      continue;
    }
    const std::size_t close = css.find('}', open);
    if (close == std::string_view::npos) {
      rules.push_back({context, "unclosed: " + prelude, {}, {}});
      break;
    }
    Rule rule{context, prelude, {}, std::move(comments)};
    // A moved-from vector is valid but its contents are unspecified; clearing it keeps old
    // comments from reaching the next rule.
    comments.clear();
    std::string_view body = css.substr(open + 1, close - open - 1);
    while (!body.empty()) {
      // Without a semicolon find returns npos, and the limit makes the rest of the body the last
      // declaration.
      const std::size_t semicolon = std::min(body.find(';'), body.size());
      std::string declaration = Squeeze(body.substr(0, semicolon));
      // Blank pieces are dropped, so a semicolon after the last declaration adds nothing.
      if (!declaration.empty()) rule.declarations.push_back(std::move(declaration));
      // The limit matters when the last declaration has no semicolon: for the 10-character body
      // "width: 5px", semicolon is 10 and removing 11 characters would be undefined, so 10 are
      // removed and the loop ends.
      body.remove_prefix(std::min(semicolon + 1, body.size()));
    }
    // Sorting lets a sheet list its declarations in any order and still compare equal.
    std::sort(rule.declarations.begin(), rule.declarations.end());
    rules.push_back(std::move(rule));
    at = close + 1;
  }
  return rules;
}

// Puts the declarations of each expected rule into the order ReadStyleSheet produces, so the
// tables below can be written freely. The rules themselves keep their places, since their order in
// the sheet is checked.
std::vector<Rule> Sorted(std::vector<Rule> rules) {
  for (Rule& rule : rules) std::sort(rule.declarations.begin(), rule.declarations.end());
  return rules;
}

TEST(StaticTree, MainStyleSheetHasItsSixRules) {
  const std::vector<Rule> want = Sorted({
      {"", "#head", {"height: 160px", "line-height: 160px", "font-size: 200%"}, {}},
      {"", "#loginForm", {"width: 600px"}, {"Login ----------------------"}},
      {"", "#invalidCredentials", {"color: red"}, {}},
      {"", ".budget-item",
       {"width: 11.3em", "height: 11.3em", "border: 1px solid dimgray",
        "border-radius: 0.707em", "display: inline-block", "margin: 1em"},
       {"Budgets --------------------"}},
      {"", ".budget-item a", {"margin: 8em auto 0.5em", "text-align: center", "display: block"},
       {}},
      {"", ".budget-item .time", {"display: block", "text-align: center", "font-size: 70.7%"},
       {}},
  });
  // The section comments appear in their squeezed form and belong to the first rule after them,
  // which is why only #loginForm and .budget-item carry one.
  const std::vector<Rule> got = ReadStyleSheet(StaticBytes("static/css/main.css"));
  // Stops the test before the loop indexes past the shorter list. An "unreadable" or "unclosed"
  // rule from the reader also shows up as a wrong count or a mismatch.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "rule " << i;
}

TEST(StaticTree, NotFoundPageStyle) {
  const std::string_view page = StaticBytes("static/404.html");
  const std::size_t open = page.find("<style>");
  const std::size_t close = page.find("</style>");
  ASSERT_NE(open, std::string_view::npos);
  ASSERT_NE(close, std::string_view::npos);
  const std::string narrow = "@media only screen and (max-width: 280px)";
  const std::vector<Rule> want = Sorted({
      {"", "*", {"line-height: 1.2", "margin: 0"}, {}},
      {"", "html",
       {"color: #888", "display: table", "font-family: sans-serif", "height: 100%",
        "text-align: center", "width: 100%"},
       {}},
      {"", "body", {"display: table-cell", "vertical-align: middle", "margin: 2em auto"}, {}},
      {"", "h1", {"color: #555", "font-size: 2em", "font-weight: 400"}, {}},
      {"", "p", {"margin: 0 auto", "width: 280px"}, {}},
      {narrow, "body, p", {"width: 95%"}, {}},
      {narrow, "h1", {"font-size: 1.5em", "margin: 0 0 0.3em"}, {}},
  });
  // 7 is the length of "<style>", so the slice holds only the text between the tags.
  const std::vector<Rule> got = ReadStyleSheet(page.substr(open + 7, close - open - 7));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "rule " << i;

  // The note on Internet Explorer's own error pages closes the document, and the page is long
  // enough for it.
  const std::size_t note = page.rfind("<!--");
  ASSERT_NE(note, std::string_view::npos);
  // If "</html>" were absent, find would return npos, the largest value, and this check would fail
  // rather than pass by accident.
  EXPECT_GT(note, page.find("</html>"));
  EXPECT_NE(page.substr(note).find("512 bytes"), std::string_view::npos);
  EXPECT_GE(page.size(), 512u);
}

// ---- The console stub, run as a browser would -----------------------------------------------

TEST(StaticTree, PluginsStubFillsInMissingConsoleMethods) {
  std::vector<std::string> methods = {
      "assert", "clear", "count", "debug", "dir", "dirxml", "error", "exception",
      "group", "groupCollapsed", "groupEnd", "info", "log", "markTimeline", "profile",
      "profileEnd", "table", "time", "timeEnd", "timeline", "timelineEnd", "timeStamp",
      "trace", "warn"};
  // Byte order matches the default sort in JavaScript for these names: capitals come first, so
  // timeStamp precedes timeline.
  std::sort(methods.begin(), methods.end());
  std::string names;
  // Builds the inside of a JSON array, quoted and without spaces, exactly as JSON.stringify writes
  // it.
  for (const std::string& m : methods) names += (names.empty() ? "\"" : ",\"") + m + "\"";

  // Each context's global object stands for the browser's window. The first has no console (the
  // engine's own is hidden); the second has a console with two methods of its own and an
  // unrelated member, which must all stay as they are.
  const std::string script = R"js(
const vm = require('vm');
const source = process.argv[1];
const bare = { console: undefined };
bare.window = bare;
vm.runInNewContext(source, bare);
const own = function () { return 'own'; };
const some = { console: { log: own, warn: own, memory: 7 } };
some.window = some;
vm.runInNewContext(source, some);
process.stdout.write(JSON.stringify({
  made: Object.keys(bare.console).sort(),
  silent: Object.keys(bare.console).every((k) => bare.console[k]() === undefined),
  kept: some.console.log === own && some.console.warn === own && some.console.memory === 7,
  filled: Object.keys(some.console).filter((k) => typeof some.console[k] === 'function').length,
}));
)js";
  // With -e there is no script path in the argument list, so the stub's source arrives as
  // process.argv[1].
  const tallywise::testing::Outcome run = tallywise::testing::RunProgram(
      {TALLYWISE_NODE, "-e", script, std::string(StaticBytes("static/js/plugins.js"))});
  EXPECT_EQ(run.status, 0);
  // The second console also ends up with 24 functions: its own log and warn plus the 22 filled in.
  // Its memory member is a number and is not counted.
  EXPECT_EQ(run.out, "{\"made\":[" + names + "],\"silent\":true,\"kept\":true,\"filled\":24}");
}

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The cast to unsigned char prevents sign extension, which would turn a byte of 0x80 or more
  // into a value with all upper bits set. The bytes 00 00 02 2E give 558. The caller must make
  // sure that four bytes exist from at onwards.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(StaticTree, IconsHaveTheirFormatsAndSizes) {
  struct Png {
    std::string_view name;
    std::uint32_t width, height;
    int colourType;  // 2: RGB, 3: palette
  };
  constexpr Png kPngs[] = {
      {"static/apple-touch-icon.png", 180, 180, 2},
      {"static/tile.png", 558, 558, 3},
      {"static/tile-wide.png", 558, 270, 3},
  };
  for (const Png& png : kPngs) {
    const std::string_view bytes = StaticBytes(png.name);
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. The fixed offsets read below all lie within them.
    ASSERT_GE(bytes.size(), 33u) << png.name;
    EXPECT_EQ(bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << png.name;
    EXPECT_EQ(bytes.substr(12, 4), "IHDR") << png.name;
    EXPECT_EQ(BigEndian32(bytes, 16), png.width) << png.name;
    EXPECT_EQ(BigEndian32(bytes, 20), png.height) << png.name;
    EXPECT_EQ(bytes[24], 8) << png.name << ": bit depth";
    EXPECT_EQ(bytes[25], png.colourType) << png.name;
    // The last chunk is empty, so the file ends with its type name and the four checksum bytes
    // that belong to it.
    EXPECT_TRUE(bytes.ends_with(std::string_view("IEND\xae\x42\x60\x82", 8))) << png.name;
  }

  // One 32 x 32 image of 16 colours at 4 bits per pixel, right after the directory.
  const std::string_view ico = StaticBytes("static/favicon.ico");
  // 766 is the 22 bytes before the image, a 40-byte header, 16 colours of 4 bytes, 512 bytes of
  // pixels (32 x 32 at half a byte) and a 128-byte mask at one bit per pixel.
  ASSERT_EQ(ico.size(), 766u);
  // The explicit length is needed here and below because the literals contain zero bytes, at which
  // a view made from a plain C string would stop.
  EXPECT_EQ(ico.substr(0, 6), std::string_view("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ico.substr(6, 4), std::string_view("\x20\x20\x10\0", 4));  // width height colours
  EXPECT_EQ(ico.substr(12, 2), std::string_view("\4\0", 2));           // bits per pixel
  // The image starts after the 6-byte file header and one 16-byte directory entry.
  EXPECT_EQ(ico.substr(18, 4), std::string_view("\x16\0\0\0", 4));     // image offset 22
  EXPECT_EQ(ico.substr(22, 4), std::string_view("\x28\0\0\0", 4));     // BITMAPINFOHEADER
  // The bit count lies 14 bytes into the image header, at 22 + 14. It must agree with the one in
  // the directory entry.
  EXPECT_EQ(ico.substr(36, 2), std::string_view("\4\0", 2));           // 4 bits per pixel
}

TEST(Templates, AreTheTopLevelHtmlFilesSorted) {
  std::vector<std::string> want;
  // This iterator does not descend, so HTML files in subdirectories such as static/404.html are
  // left out.
  for (const auto& item : fs::directory_iterator(WebDir())) {
    if (item.is_regular_file() && item.path().extension() == ".html")
      want.push_back(item.path().filename().string());
  }
  // Directory iteration has no defined order, so the list is sorted before it is compared with the
  // table.
  std::sort(want.begin(), want.end());

  std::vector<std::string> got;
  for (const EmbeddedFile& file : tallywise::web::Templates()) {
    got.emplace_back(file.name);
    EXPECT_EQ(Sha256(file.bytes), Sha256(ReadFile(WebDir() / std::string(file.name)))) << file.name;
  }
  // Equality works in both directions: a template added to web/ but not embedded fails, and so
  // does one still embedded after its file is gone.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

}  // namespace
