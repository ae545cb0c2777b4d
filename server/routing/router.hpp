// router.hpp: request routing by method and path, one radix tree per method.
//
// Routes are registered once at start-up and looked up for every request. A path pattern is
// static text with two kinds of wildcards, each filling a whole path segment:
//   ":name"  one non-empty segment (no '/'), handed over without the slash;
//   "*name"  the rest of the path from the slash before it on (so the value starts with '/');
//            only at the end of a pattern.
// Static text takes precedence over a parameter at the same place, which takes precedence over
// a catch-all; a lookup that fails down a static branch falls back to the parameter.
//
// Example:
//   Router router;
//   if (auto s = router.Add("GET", "/budget/:budgetid", 4); !s) Panic(s.error().message);
//   Params params;
//   Router::Match m = router.Find("GET", "/budget/01H", params);
//   // m.handle == 4, params.Get("budgetid") == "01H"
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/routing/limits.hpp"

namespace tallywise::server {

// One path parameter of a match: `key` views the router's copy of the wildcard's name, `value`
// views the looked-up path.
struct Param {
  std::string_view key, value;
};

// The parameters of one match. Fixed capacity, never allocates; a route may hold at most kMax
// wildcards (Router::Add refuses more).
class Params {
 public:
  static constexpr int kMax = kMaxRouteWildcards;

  void Clear() { size_ = 0; }
  // Appends a parameter; false (and no change) when kMax are held already.
  bool Push(std::string_view key, std::string_view value);
  // The value of the first parameter called `key`, or empty when there is none.
  [[nodiscard]] std::string_view Get(std::string_view key) const;
  [[nodiscard]] int size() const { return size_; }
  [[nodiscard]] const Param& operator[](int i) const { return items_[i]; }
  [[nodiscard]] const Param* begin() const { return items_.data(); }
  [[nodiscard]] const Param* end() const { return items_.data() + size_; }
  // Drops the parameters from index `size` on (used when a lookup backtracks).
  void Truncate(int size) {
    if (size < size_) size_ = size;
  }

 private:
  std::array<Param, kMax> items_{};
  int size_ = 0;
};

// The route table. Add is for start-up only (not thread-safe); once all routes are added,
// Find may be called from any number of threads at once.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` (>= 0) for `method` and the pattern `path` (must begin with '/').
  // Fails, leaving every earlier route working, when the route is a duplicate, conflicts with
  // an earlier one (two parameter names at one place, a catch-all beside other routes at its
  // place), or is malformed (empty wildcard name, a wildcard not filling its segment, a
  // catch-all not at the end, more than Params::kMax wildcards). The error text names the path.
  [[nodiscard]] Status Add(std::string_view method, std::string_view path, int handle);

  struct Match {
    int handle = -1;
    bool trailingSlashRedirect = false;
  };
  // Looks `path` (the decoded request path, as received) up among the routes of `method`.
  // On a match `handle` >= 0 and `params` holds the route's parameters as views into `path`
  // (keys view the router; both stay valid while the router and `path` live). Otherwise
  // `handle` is -1, `params` is empty, and `trailingSlashRedirect` tells whether `path` with
  // its trailing slash removed (when it ends in '/') or with one added (otherwise) has a route
  // of this method. Never allocates.
  [[nodiscard]] Match Find(std::string_view method, std::string_view path, Params& params) const;

 private:
  struct Node;
  struct Tree {
    std::string method;
    std::unique_ptr<Node> root;
  };
  std::vector<Tree> trees_;
};

}  // namespace tallywise::server
