/*
 * Turns a flat list of slash-separated file names into a directory tree and answers lookups and
 * listings from it. Open collects a node for each file below the prefix and for its parent
 * directories, sorts them by path, refuses clashes, then lays out entries and child pointers in
 * two fixed arrays. Later steps depend on that sorted order: the root comes first, Lookup can use
 * binary search, and children fall into listing order. PlainName turns a request path into the
 * form that Lookup compares byte for byte.
 */
#include "server/files/memfs.hpp"

#include <algorithm>

#include "server/routing/urlcodec.hpp"

namespace tallywise::server {
namespace {

// Elements separated by single slashes, none empty, "." or "..".
bool PlainElements(std::string_view s) {
  if (s.empty()) return false;
  while (true) {
    std::size_t slash = s.find('/');
    std::string_view element = s.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing slash this leaves an empty rest, so the next round finds an empty element
    // and refuses the name: "css/" fails here.
    s.remove_prefix(slash + 1);
  }
}

// "css/main.css" gives "css", and "css" gives "", the root's path.
std::string_view Parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<MemFS> MemFS::Open(std::span<const StaticFile> files, std::string_view subtree) {
  struct Node {
    std::string_view path;  // relative to the sub-tree; "" for its root
    bool isDir;
    std::string_view bytes;
  };
  std::vector<Node> nodes;
  // The root is put in by hand, so a list with exactly one node later means that no file matched.
  nodes.push_back({{}, true, {}});
  for (const StaticFile& file : files) {
    // The size test comes first because it keeps the index below in range. The slash test keeps
    // "staticfoo/bar.txt" out of the sub-tree "static".
    if (file.name.size() <= subtree.size() || !file.name.starts_with(subtree) ||
        file.name[subtree.size()] != '/') {
      continue;
    }
    std::string_view path = file.name.substr(subtree.size() + 1);
    if (!PlainElements(path)) {
      return Fail("memfs: bad file name \"" + std::string(file.name) + "\"");
    }
    nodes.push_back({path, false, file.bytes});
    // "js/vendor/jquery.min.js" adds "js/vendor" and then "js"; the walk stops at "", which is
    // already recorded.
    for (std::string_view dir = Parent(path); !dir.empty(); dir = Parent(dir)) {
      nodes.push_back({dir, true, {}});
    }
  }
  if (nodes.size() == 1) {
    return Fail("memfs: no files below \"" + std::string(subtree) + "\"");
  }

  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return a.path != b.path ? a.path < b.path : a.isDir > b.isDir;
  });
  // A directory is recorded once per file below it; a file may occur only once, and never
  // under a name that is also a directory.
  std::vector<Node> unique;
  unique.reserve(nodes.size());
  for (const Node& node : nodes) {
    if (!unique.empty() && unique.back().path == node.path) {
      if (unique.back().isDir && node.isDir) continue;
      return Fail("memfs: \"" + std::string(node.path) + "\" occurs twice, or as file and directory");
    }
    unique.push_back(node);
  }

  MemFS fs;
  std::size_t count = unique.size();
  fs.entries_ = std::make_unique<Entry[]>(count);
  // Each entry except the root is the child of exactly one directory. The count is at least 2
  // here, since a list without files has already failed.
  fs.children_ = std::make_unique<const Entry*[]>(count - 1);
  fs.byPath_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = fs.entries_[i];
    entry.name = i == 0 ? LastElement(subtree) : LastElement(unique[i].path);
    entry.isDir = unique[i].isDir;
    entry.bytes = unique[i].bytes;
    // Appended in sorted order, so the binary searches need no further sort. The pointer stays
    // valid because the entry array never grows.
    fs.byPath_.emplace_back(unique[i].path, &entry);
  }
  fs.root_ = &fs.entries_[0];

  // Gives a position without checking for an exact match. That suffices for parents, since each
  // one was added as a node above.
  auto indexOf = [&](std::string_view path) {
    auto it = std::lower_bound(fs.byPath_.begin(), fs.byPath_.end(), path,
                               [](const auto& item, std::string_view key) { return item.first < key; });
    return static_cast<std::size_t>(it - fs.byPath_.begin());
  };
  // Children are laid out directory by directory. Entries sorted by path come, within one
  // parent, in the order of their names, which is the order the listing needs.
  std::vector<std::size_t> childCount(count, 0), offset(count, 0), filled(count, 0);
  std::vector<std::size_t> parentOf(count, 0);
  for (std::size_t i = 1; i < count; ++i) {
    parentOf[i] = indexOf(Parent(unique[i].path));
    ++childCount[parentOf[i]];
  }
  // For the files "a/x" and "b" the sorted paths are "", "a", "a/x", "b". The child counts are 2,
  // 1, 0, 0 and the offsets 0, 2, 3, 3, so the child array holds a, b, a/x.
  for (std::size_t i = 1; i < count; ++i) offset[i] = offset[i - 1] + childCount[i - 1];
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t parent = parentOf[i];
    fs.children_[offset[parent] + filled[parent]++] = &fs.entries_[i];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (childCount[i] > 0) {
      fs.entries_[i].children = {fs.children_.get() + offset[i], childCount[i]};
    }
  }
  return fs;
}

const MemFS::Entry* MemFS::Lookup(std::string_view name) const {
  auto it = std::lower_bound(byPath_.begin(), byPath_.end(), name,
                             [](const auto& item, std::string_view key) { return item.first < key; });
  // The search stops at the first path not less than the name, so "css/main" lands on
  // "css/main.css" and needs the equality test to miss.
  return it != byPath_.end() && it->first == name ? it->second : nullptr;
}

std::optional<std::string_view> PlainName(std::string_view filepath) {
  // Handled before the element check, which refuses an empty name. Callers can thus tell the root
  // (an empty view) from a refused name (nullopt).
  if (filepath == "/") return filepath.substr(1);
  if (filepath.starts_with('/')) filepath.remove_prefix(1);
  if (!PlainElements(filepath)) return std::nullopt;
  return filepath;
}

std::string DirectoryListing(const MemFS::Entry& dir) {
  std::string out = "<pre>\n";
  for (const MemFS::Entry* entry : dir.children) {
    std::string name(entry->name);
    if (entry->isDir) name += '/';
    // A colon in the first element would read as a URL scheme; "./" keeps the link relative.
    std::string link = EscapePath(name);
    // Without a slash, find returns npos and the whole link is taken.
    std::string_view firstElement = std::string_view(link).substr(0, link.find('/'));
    out += "<a href=\"";
    if (firstElement.find(':') != std::string_view::npos) out += "./";
    out += link;
    out += "\">";
    out += HTMLEscape(name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

}  // namespace tallywise::server
