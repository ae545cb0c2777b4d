// The Tallywise server: reads its settings from the environment, makes the one instance of each
// service, and serves HTTP on port 1323 until listening fails or it is stopped. Command-line
// arguments are ignored. SIGTERM or SIGINT stops it cleanly: no new connections, idle ones closed
// at once, the requests in flight answered (for at most server::kDefaultStopGrace), then exit
// status 0; a second signal ends the process at once.
#include <memory>

#include "base/environment.hpp"
#include "bcrypt/verifier.hpp"
#include "config/config.hpp"
#include "http/formtoken.hpp"
#include "http/http.hpp"
#include "http/sharing.hpp"
#include "jwt/login.hpp"
#include "postgres/db.hpp"
#include "postgres/repository.hpp"
#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"
#include "server/http1/stop.hpp"
#include "sharingdb/store.hpp"
#include "ulid/ulid.hpp"

int main() {
  using namespace tallywise;

  // An unknown run mode ends the process here, before any setting is read.
  server::InitMode();
  // Before any thread exists, so that every thread made later keeps the two signals blocked.
  server::StopOnSignals();

  auto config = config::LoadConfig();
  if (!config) server::Panic("Could not load Config");

  bcrypt::Verifier passwords;  // cost 0 selects the default cost

  // Opens no connection: the database is first contacted by the first request that needs it.
  std::unique_ptr<postgres::DB> db =
      postgres::Connect((*config)->DatabaseHost, (*config)->DatabaseUser,
                        (*config)->DatabasePassword, (*config)->DatabaseName);
  // The sharing pages' own small pool, until the stores share one client: 20 + 5 connections
  // stay within the runtime role's connection limit.
  postgres::Pool sharingPool(
      postgres::MakeSettings((*config)->DatabaseHost, (*config)->DatabaseUser,
                             (*config)->DatabasePassword, (*config)->DatabaseName),
      postgres::PoolOptions{.size = 5});
  config->reset();  // the settings, the password among them, are kept nowhere else

  auto ids = ulid::NewGenerator();
  if (!ids) server::Panic("Failed creating ID-Generator");

  postgres::Repository repository(*db, **ids);

  // Without a key anyone could forge a session, so the process does not run without one.
  auto tokens = jwt::LoadTokenVerifier(base::SystemEnvironment());
  if (!tokens) server::Panic(tokens.error().message);

  // The form tokens are keyed by the session key (a key derived from it, see formtoken.hpp).
  const http::FormTokens forms(base::SystemEnvironment().Get(jwt::kKeyVariable).value_or(""));
  sharingdb::Store sharingStore(sharingPool, **ids);
  http::SharingHandler sharing{sharingStore, **tokens, forms, &sharingStore};
  http::InviteHandler invites{sharingStore, sharingStore, repository, **tokens, passwords, forms};

  http::Handler handler{repository, **tokens, passwords, &sharing, &invites};
  handler.Serve();
  return 0;
}
