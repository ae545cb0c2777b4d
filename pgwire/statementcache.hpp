// statementcache.hpp: which statement texts one connection has prepared, and under which name.
//
// A connection prepares each text once (Parse) and then only binds and executes it. The cache
// holds at most its capacity; to make room it gives up the statement used least recently,
// whose name the connection then closes on the server. Names are "tw1", "tw2", ... and never
// reused on one connection, so a name closed late can never hit a newer statement.
//
// Example:
//   StatementCache cache(2);
//   cache.Find("SELECT 1");              // nullptr: prepare it
//   auto name = cache.NextName();        // "tw1"
//   cache.Add("SELECT 1", name);         // once the server confirmed the Parse
//   cache.Find("SELECT 1");              // points at "tw1"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywise::pgwire {

// kStatementCacheSize is how many prepared statements one connection keeps. The features'
// stores use a few dozen statement texts in all; each prepared statement costs the server a
// few KiB per connection.
inline constexpr std::size_t kStatementCacheSize = 100;

// Not thread-safe: belongs to one connection.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = kStatementCacheSize) : capacity_(capacity) {}

  // Find returns the name `sql` was prepared under, marked as used now; nullptr when it was not.
  // The pointer is good until the next Add or Forget.
  [[nodiscard]] const std::string* Find(std::string_view sql);

  // MakeRoom gives up the least recently used statement when the cache is full and returns its
  // name, for the caller to close on the server; nullopt when there is room.
  [[nodiscard]] std::optional<std::string> MakeRoom();

  // NextName is a name not used before on this connection.
  [[nodiscard]] std::string NextName();

  // Add records that `sql` is prepared as `name`. Call MakeRoom first.
  void Add(std::string sql, std::string name);

  // Forget drops the statement named `name` (a no-op when unknown).
  void Forget(std::string_view name);

  [[nodiscard]] std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    std::string name;
    std::uint64_t lastUse = 0;
  };
  std::size_t capacity_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
  std::uint64_t named_ = 0;
};

}  // namespace tallywise::pgwire
