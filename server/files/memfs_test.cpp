/*
 * Checks the in-memory tree against a small fixed list of files, from building through lookup,
 * moving and listing. The tests that need a tree open it afresh from kFiles, whose names and bytes
 * have static lifetime and so outlive the views into them. The list mixes nested directories,
 * names that need escaping, and two files outside "static" that must not appear.
 */
#include "server/files/memfs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tallywise::server {
namespace {

// A small tree in the shape of the shipped one, plus names that need escaping.
const StaticFile kFiles[] = {
    {"static/robots.txt", "User-agent: *\nDisallow:\n"},
    {"static/css/main.css", "#head {}\n"},
    {"static/css/bootstrap.min.css", "/*! Bootstrap */"},
    {"static/crossdomain.xml", "<?xml?>"},
    {"static/js/vendor/jquery.min.js", "jq"},
    {"static/js/main.js", "\n"},
    {"static/a&b <c>.txt", "x"},
    {"static/q?#%.txt", "y"},
    {"static/caf\xc3\xa9.txt", "z"},
    {"static/x:y", "colon"},
    {"templates/index.html", "not below static"},
    {"staticfoo/bar.txt", "not below static either"},
};

// Joins the child names in stored order, with "/" after directories and a space after each entry,
// so one string comparison checks names, kinds and order together.
std::string Names(const MemFS::Entry& dir) {
  std::string out;
  for (const MemFS::Entry* entry : dir.children) {
    out += entry->name;
    out += entry->isDir ? "/ " : " ";
  }
  return out;
}

TEST(MemFS, BuildsTheSubTree) {
  auto fs = MemFS::Open(kFiles, "static");
  ASSERT_TRUE(fs) << fs.error().message;
  EXPECT_TRUE(fs->Root().isDir);
  // Directories and files are sorted together by byte value, so "css/" stands between
  // "crossdomain.xml" and "js/". Neither "templates" nor "staticfoo" contributes an entry.
  EXPECT_EQ(Names(fs->Root()),
            "a&b <c>.txt caf\xc3\xa9.txt crossdomain.xml css/ js/ q?#%.txt robots.txt x:y ");

  const MemFS::Entry* css = fs->Lookup("css");
  ASSERT_NE(css, nullptr);
  EXPECT_TRUE(css->isDir);
  EXPECT_EQ(Names(*css), "bootstrap.min.css main.css ");
  EXPECT_EQ(Names(*fs->Lookup("js")), "main.js vendor/ ");

  const MemFS::Entry* file = fs->Lookup("js/vendor/jquery.min.js");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->isDir);
  EXPECT_EQ(file->name, "jquery.min.js");
  EXPECT_EQ(file->bytes, "jq");
  // Compares addresses: the empty name must lead to the root entry itself, not to an equal one.
  EXPECT_EQ(fs->Lookup(""), &fs->Root());
}

TEST(MemFS, LookupMisses) {
  auto fs = MemFS::Open(kFiles, "static");
  ASSERT_TRUE(fs);
  // These cover a trailing slash, a partial name, the prefix left on, a path below a file, a
  // different letter case, and the names of files outside the sub-tree.
  for (std::string_view name : {"nothing.css", "css/", "css/main", "static/robots.txt",
                                "js/vendor/jquery.min.js/x", "CSS", "bar.txt", "index.html"}) {
    EXPECT_EQ(fs->Lookup(name), nullptr) << name;
  }
}

TEST(MemFS, SurvivesAMove) {
  auto fs = MemFS::Open(kFiles, "static");
  ASSERT_TRUE(fs);
  MemFS moved = std::move(*fs);
  const MemFS::Entry* css = moved.Lookup("css");
  ASSERT_NE(css, nullptr);
  // "main.css" sorts after "bootstrap.min.css", hence index 1. Equal addresses show that the path
  // index and the child list still lead to the same entry after the move.
  EXPECT_EQ(moved.Lookup("css/main.css"), css->children[1]);
}

TEST(MemFS, OpenFailures) {
  struct Case {
    std::string_view name;
    std::vector<StaticFile> files;
  };
  // Each case holds one reason to fail, so a success points at the check that let it through. The
  // last one clashes because "a/b" makes "a" a directory while the list also has it as a file.
  const Case cases[] = {
      {"nothing below the sub-tree", {{"templates/a.html", ""}}},
      {"no files at all", {}},
      {"empty element", {{"static/a//b", ""}}},
      {"dot element", {{"static/./a", ""}}},
      {"dot-dot element", {{"static/a/../b", ""}}},
      {"trailing slash", {{"static/a/", ""}}},
      {"twice", {{"static/a", "1"}, {"static/a", "2"}}},
      {"file and directory", {{"static/a", "1"}, {"static/a/b", "2"}}},
  };
  for (const Case& c : cases) EXPECT_FALSE(MemFS::Open(c.files, "static")) << c.name;
}

TEST(MemFS, PlainName) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  };
  // Only whole elements "." and ".." are refused, so "/.hidden" and "/a..b" pass. "//" loses one
  // slash and leaves "/", whose first element is empty, while "" is refused although "/" is the
  // root.
  const Case cases[] = {
      {"/", ""},
      {"/robots.txt", "robots.txt"},
      {"/css/main.css", "css/main.css"},
      {"/css", "css"},
      {"/.hidden", ".hidden"},
      {"/a..b", "a..b"},
      {"/css/", std::nullopt},
      {"//", std::nullopt},
      {"//robots.txt", std::nullopt},
      {"/css//main.css", std::nullopt},
      {"/./robots.txt", std::nullopt},
      {"/../static/robots.txt", std::nullopt},
      {"/css/..", std::nullopt},
      {"/css/.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainName(c.in), c.want) << c.in;
}

TEST(MemFS, Listing) {
  auto fs = MemFS::Open(kFiles, "static");
  ASSERT_TRUE(fs);
  // The link and the text are escaped differently: "&" stays as it is in the link but becomes
  // "&amp;" in the text, and the accented letter is percent-encoded only in the link. "x:y" alone
  // gets "./" in front.
  EXPECT_EQ(DirectoryListing(fs->Root()),
            "<pre>\n"
            "<a href=\"a&b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
            "<a href=\"caf%C3%A9.txt\">caf\xc3\xa9.txt</a>\n"
            "<a href=\"crossdomain.xml\">crossdomain.xml</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "<a href=\"q%3F%23%25.txt\">q?#%.txt</a>\n"
            "<a href=\"robots.txt\">robots.txt</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "</pre>\n");
}

}  // namespace
}  // namespace tallywise::server
