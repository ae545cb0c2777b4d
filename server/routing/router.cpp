// router.cpp: the radix trees behind Router.
//
// Each node consumes some bytes of the path: a static node its `prefix`, a parameter node one
// non-empty segment, a catch-all node the whole rest (which begins with '/'). A node's
// children are its static children (distinct first bytes, listed in `indices`), at most one
// parameter child (only below a node whose text ends in '/') and at most one catch-all child.
// Static children are compressed: a chain of single-child nodes without a route is one node.
#include "server/routing/router.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tallywise::server {

bool Params::Push(std::string_view key, std::string_view value) {
  if (size_ >= kMax) return false;
  items_[size_++] = Param{key, value};
  return true;
}

std::string_view Params::Get(std::string_view key) const {
  for (int i = 0; i < size_; ++i) {
    if (items_[i].key == key) return items_[i].value;
  }
  return {};
}

struct Router::Node {
  std::string prefix;  // static nodes: the bytes consumed
  std::string name;    // wildcard nodes: the name without ':' or '*'
  std::string pattern; // wildcard nodes: the route that made the node, for error texts
  std::string indices;
  std::vector<std::unique_ptr<Node>> children;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catchAll;
  int handle = -1;

  const Node* StaticChild(char first) const {
    const void* hit = std::memchr(indices.data(), first, indices.size());
    if (hit == nullptr) return nullptr;
    return children[static_cast<const char*>(hit) - indices.data()].get();
  }
};

namespace {

enum class TokenKind { kStatic, kParam, kCatchAll };
struct Token {
  TokenKind kind;
  std::string_view text;  // static bytes, or the wildcard's name
};

// Splits a pattern into static runs and wildcards, refusing malformed patterns. A catch-all
// takes the slash before it, so the static run before "/*name" ends before that slash.
Status Tokenize(std::string_view path, std::vector<Token>& tokens) {
  if (path.empty() || path[0] != '/') {
    return Fail(fmt::format("path must begin with '/' in path '{}'", path));
  }
  int wildcards = 0;
  std::size_t start = 0;  // start of the current static run
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c != ':' && c != '*') {
      ++i;
      continue;
    }
    if (path[i - 1] != '/') {
      return Fail(fmt::format("wildcard must fill a whole path segment in path '{}'", path));
    }
    std::size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i + 1, end - i - 1);
    if (name.empty()) {
      return Fail(fmt::format("wildcards must be named with a non-empty name in path '{}'", path));
    }
    if (name.find_first_of(":*") != std::string_view::npos) {
      return Fail(fmt::format("only one wildcard per path segment is allowed in path '{}'", path));
    }
    if (++wildcards > Params::kMax) {
      return Fail(fmt::format("more than {} wildcards in path '{}'", Params::kMax, path));
    }
    if (c == ':') {
      tokens.push_back({TokenKind::kStatic, path.substr(start, i - start)});
      tokens.push_back({TokenKind::kParam, name});
    } else {
      if (end != path.size()) {
        return Fail(fmt::format(
            "catch-all routes are only allowed at the end of the path in path '{}'", path));
      }
      // The run before may be empty ("/*all" at the root, or "/:a/*b" right after a parameter).
      tokens.push_back({TokenKind::kStatic, path.substr(start, i - 1 - start)});
      tokens.push_back({TokenKind::kCatchAll, name});
    }
    start = end;
    i = end;
  }
  tokens.push_back({TokenKind::kStatic, path.substr(start)});
  return {};
}

std::size_t CommonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

namespace {

// The conflicts of a new route are all found where its walk first leaves the existing tree:
// beyond that point every node is new. So the check walks without changing anything and stops
// there; the insertion that follows can no longer fail.
template <class Node>
Status Check(const Node* n, const std::vector<Token>& tokens, std::string_view path) {
  // Set when the walk ended inside an existing node's text: the byte that follows there.
  char splitNext = 0;
  for (const Token& t : tokens) {
    if (splitNext != 0) {
      // The new route's place will be a split point; only a catch-all can clash with the
      // rest of the split node.
      if (t.kind == TokenKind::kCatchAll && splitNext == '/') {
        return Fail(fmt::format(
            "catch-all '*{}' in new path '{}' conflicts with existing routes below it", t.text,
            path));
      }
      return {};
    }
    switch (t.kind) {
      case TokenKind::kStatic: {
        std::string_view s = t.text;
        while (!s.empty()) {
          const Node* c = n->StaticChild(s[0]);
          if (c == nullptr) {
            if (s[0] == '/' && n->catchAll) {
              return Fail(fmt::format(
                  "path segment in new path '{}' conflicts with existing catch-all '*{}' in "
                  "existing path '{}'",
                  path, n->catchAll->name, n->catchAll->pattern));
            }
            return {};
          }
          std::size_t common = CommonPrefix(c->prefix, s);
          if (common < c->prefix.size()) {
            if (common < s.size()) return {};  // the route branches off into new nodes
            splitNext = c->prefix[common];
            break;
          }
          s.remove_prefix(common);
          n = c;
        }
        break;
      }
      case TokenKind::kParam:
        if (!n->param) return {};
        if (n->param->name != t.text) {
          return Fail(fmt::format(
              "':{}' in new path '{}' conflicts with existing wildcard ':{}' in existing path "
              "'{}'",
              t.text, path, n->param->name, n->param->pattern));
        }
        n = n->param.get();
        break;
      case TokenKind::kCatchAll:
        if (n->catchAll) {
          if (n->catchAll->name == t.text) {
            return Fail(fmt::format("handlers are already registered for path '{}'", path));
          }
          return Fail(fmt::format(
              "'*{}' in new path '{}' conflicts with existing wildcard '*{}' in existing path "
              "'{}'",
              t.text, path, n->catchAll->name, n->catchAll->pattern));
        }
        if (n->StaticChild('/') != nullptr) {
          return Fail(fmt::format(
              "catch-all '*{}' in new path '{}' conflicts with existing routes below it", t.text,
              path));
        }
        return {};
    }
  }
  if (splitNext == 0 && n->handle >= 0) {
    return Fail(fmt::format("handlers are already registered for path '{}'", path));
  }
  return {};
}

}  // namespace

Status Router::Add(std::string_view method, std::string_view path, int handle) {
  if (method.empty()) return Fail(fmt::format("HTTP method can not be empty for path '{}'", path));
  if (handle < 0) return Fail(fmt::format("a handle must not be negative for path '{}'", path));
  std::vector<Token> tokens;
  if (auto s = Tokenize(path, tokens); !s) return s;

  Tree* tree = nullptr;
  for (Tree& t : trees_) {
    if (t.method == method) tree = &t;
  }
  if (tree == nullptr) {
    trees_.push_back(Tree{std::string(method), std::make_unique<Node>()});
    tree = &trees_.back();
  }
  if (auto s = Check(tree->root.get(), tokens, path); !s) return s;

  Node* n = tree->root.get();
  for (const Token& t : tokens) {
    switch (t.kind) {
      case TokenKind::kStatic: {
        std::string_view s = t.text;
        while (!s.empty()) {
          std::size_t idx = n->indices.find(s[0]);
          if (idx == std::string::npos) {
            auto child = std::make_unique<Node>();
            child->prefix.assign(s);
            n->indices.push_back(s[0]);
            n->children.push_back(std::move(child));
            n = n->children.back().get();
            break;
          }
          Node* c = n->children[idx].get();
          std::size_t common = CommonPrefix(c->prefix, s);
          if (common < c->prefix.size()) {
            // Split: a new node takes the shared bytes, the old one keeps the rest and
            // everything below it.
            auto mid = std::make_unique<Node>();
            mid->prefix = c->prefix.substr(0, common);
            c->prefix.erase(0, common);
            mid->indices.push_back(c->prefix[0]);
            mid->children.push_back(std::move(n->children[idx]));
            n->children[idx] = std::move(mid);
            c = n->children[idx].get();
          }
          s.remove_prefix(common);
          n = c;
        }
        break;
      }
      case TokenKind::kParam:
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->param->name.assign(t.text);
          n->param->pattern.assign(path);
        }
        n = n->param.get();
        break;
      case TokenKind::kCatchAll:
        n->catchAll = std::make_unique<Node>();
        n->catchAll->name.assign(t.text);
        n->catchAll->pattern.assign(path);
        n = n->catchAll.get();
        break;
    }
  }
  n->handle = handle;
  return {};
}

namespace {

// Matches `rest`, what remains of the path after `n` has consumed its part, followed by one
// more '/' when `slash` is set (the redirect probe, which must not build a new string).
// Static children are tried first, then the parameter, then the catch-all; a failed branch is
// undone. Parameter values view `rest`; in the probe a catch-all's value lacks the added '/'.
template <class Node>
bool MatchRest(const Node& n, std::string_view rest, bool slash, Params& params, int& handle) {
  if (rest.empty() && !slash) {
    if (n.handle < 0) return false;
    handle = n.handle;
    return true;
  }
  const char first = rest.empty() ? '/' : rest[0];
  if (const Node* c = n.StaticChild(first); c != nullptr) {
    std::string_view prefix = c->prefix;
    if (rest.starts_with(prefix)) {
      if (MatchRest(*c, rest.substr(prefix.size()), slash, params, handle)) return true;
    } else if (slash && prefix.size() == rest.size() + 1 && prefix.back() == '/' &&
               prefix.starts_with(rest)) {
      if (MatchRest(*c, std::string_view{}, false, params, handle)) return true;
    }
  }
  if (n.param) {
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (!segment.empty()) {
      int mark = params.size();
      if (params.Push(n.param->name, segment) &&
          MatchRest(*n.param, rest.substr(segment.size()), slash, params, handle)) {
        return true;
      }
      params.Truncate(mark);
    }
  }
  if (n.catchAll && first == '/') {
    if (!params.Push(n.catchAll->name, rest)) return false;
    handle = n.catchAll->handle;
    return true;
  }
  return false;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view path,
                           Params& params) const {
  params.Clear();
  const Node* root = nullptr;
  for (const Tree& t : trees_) {
    if (t.method == method) root = t.root.get();
  }
  Match m;
  if (root == nullptr) return m;
  if (MatchRest(*root, path, false, params, m.handle)) return m;
  params.Clear();
  m.handle = -1;

  // The redirect probe: the same lookup on the path with its trailing slash toggled.
  int probe = -1;
  Params scratch;
  if (path.size() > 1 && path.back() == '/') {
    m.trailingSlashRedirect =
        MatchRest(*root, path.substr(0, path.size() - 1), false, scratch, probe);
  } else if (!path.empty()) {
    m.trailingSlashRedirect = MatchRest(*root, path, true, scratch, probe);
  }
  return m;
}

}  // namespace tallywise::server
