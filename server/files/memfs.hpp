// memfs.hpp: a read-only tree of directories and files over a list of files held in memory
// (usually compiled into the program).
//
// Built once at start from the list, then only read; any number of threads may read it.
// Entries, names and bytes all point into the listed files' memory or into the MemFS itself.
//
// Example:
//   const StaticFile files[] = {{"static/css/main.css", "body {}"}, {"static/robots.txt", ""}};
//   auto tree = MemFS::Open(files, "static");
//   if (!tree) Panic("couldn't open static files");
//   if (auto name = PlainName("/css/main.css")) {
//     if (const MemFS::Entry* entry = tree->Lookup(*name)) serve(entry->bytes);
//   }
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tallywise::server {

// One file of a list that a MemFS is made from: its slash-separated name and its bytes, both
// held elsewhere ("static/css/main.css", the stylesheet).
struct StaticFile {
  std::string_view name;
  std::string_view bytes;
};

class MemFS {
 public:
  struct Entry {
    std::string_view name;   // the last element ("main.css"); the sub-tree's name for the root
    bool isDir = false;
    std::string_view bytes;  // a file's contents; empty for directories
    std::span<const Entry* const> children;  // a directory's entries, sorted by name in byte order
  };

  // Open makes the tree of the files whose names start with `subtree` + "/" (names relative to
  // that prefix). Fails when no file lies below `subtree`, or when a name has an empty, "." or
  // ".." element, or names both a file and a directory, or occurs twice. The files' names and
  // bytes are not copied and must outlive the MemFS; the span itself need not.
  [[nodiscard]] static Result<MemFS> Open(std::span<const StaticFile> files,
                                          std::string_view subtree);

  // Root is the sub-tree's root directory.
  [[nodiscard]] const Entry& Root() const { return *root_; }

  // Lookup is the entry for a plain relative name ("css/main.css", "css", or "" for the root),
  // or nullptr when there is none. Allocates nothing. Thread-safe.
  [[nodiscard]] const Entry* Lookup(std::string_view name) const;

  MemFS(MemFS&&) = default;
  MemFS& operator=(MemFS&&) = default;
  MemFS(const MemFS&) = delete;
  MemFS& operator=(const MemFS&) = delete;

 private:
  MemFS() = default;
  // Entries and child lists are held by pointer so that moving a MemFS keeps them in place.
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<const Entry*[]> children_;
  std::vector<std::pair<std::string_view, const Entry*>> byPath_;  // sorted by relative path
  const Entry* root_ = nullptr;
};

// PlainName checks the name of a static request: "/" is the root (returns ""); any other name
// loses one leading '/' and must then be elements separated by single slashes, none of them
// empty, "." or "..", with no slash at the end. Returns the relative name, a view into
// `filepath`, or nullopt when the name is not plain.
[[nodiscard]] std::optional<std::string_view> PlainName(std::string_view filepath);

// DirectoryListing is the body of a directory's listing: "<pre>\n", then for each entry
// `<a href="LINK">TEXT</a>\n` where LINK is the name escaped as a URL path ("./" put in front
// when its first element holds a ':') and TEXT the name with HTML's special characters escaped,
// "/" appended to both for directories, then "</pre>\n".
[[nodiscard]] std::string DirectoryListing(const MemFS::Entry& dir);

}  // namespace tallywise::server
