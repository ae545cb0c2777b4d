// statementcache.cpp: the per-connection record of prepared statements.
#include "pgwire/statementcache.hpp"

#include <algorithm>
#include <utility>

namespace tallywise::pgwire {

const std::string* StatementCache::Find(std::string_view sql) {
  for (Entry& e : entries_) {
    if (e.sql == sql) {
      // Each use takes a new clock value, so no two entries tie when MakeRoom looks for the
      // oldest.
      e.lastUse = ++clock_;
      return &e.name;
    }
  }
  return nullptr;
}

std::optional<std::string> StatementCache::MakeRoom() {
  // The second test matters for a capacity of 0: with no entries there is no oldest one to erase.
  if (entries_.size() < capacity_ || entries_.empty()) return std::nullopt;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
  // The name is moved out first because erase destroys the entry holding it.
  std::string name = std::move(oldest->name);
  entries_.erase(oldest);
  return name;
}

std::string StatementCache::NextName() { return "tw" + std::to_string(++named_); }

void StatementCache::Add(std::string sql, std::string name) {
  // Neither duplicates nor the capacity are checked here.
  entries_.push_back(Entry{std::move(sql), std::move(name), ++clock_});
}

void StatementCache::Forget(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

}  // namespace tallywise::pgwire
