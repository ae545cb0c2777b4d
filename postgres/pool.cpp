// pool.cpp: slots, the idle list and the drop rules.
#include "postgres/pool.hpp"

#include <utility>

namespace tallywise::postgres {

Pool::Pool(Settings settings, PoolOptions options)
    : settings_(std::move(settings)), options_(options), slots_(options.size) {}

Pool::~Pool() {
  for (auto& conn : idle_) conn->Terminate();
}

Result<std::unique_ptr<Conn>> Pool::Acquire() {
  if (!slots_.try_acquire_for(options_.acquireTimeout)) return Fail("pg: connection pool timeout");
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto conn = Conn::Open(settings_, options_.connectTimeout);
  if (!conn) {
    slots_.release();
    return Fail(conn.error());
  }
  if (auto started = (*conn)->Startup(settings_); !started) {
    conn->reset();  // closed without a word: the session never began
    slots_.release();
    return Fail(started.error());
  }
  return conn;
}

void Pool::Release(std::unique_ptr<Conn> conn, const Error* outcome) {
  bool keep = !conn->Broken() && !conn->HasUnreadInput();
  if (keep && outcome != nullptr) {
    switch (outcome->kind) {
      case ErrorKind::kServer:
      case ErrorKind::kNoRows:
      case ErrorKind::kMultipleRows:
        break;
      case ErrorKind::kServerFatal:
      case ErrorKind::kOther:
        keep = false;
        break;
    }
  }
  if (keep) {
    std::lock_guard lock(idleMutex_);
    idle_.push_back(std::move(conn));
  } else {
    conn->Terminate();
    conn.reset();
  }
  slots_.release();
}

}  // namespace tallywise::postgres
