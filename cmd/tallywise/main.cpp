// The Tallywise server: reads its settings from the environment, makes the one instance of each
// service, and serves HTTP on port 1323 until listening fails or it is stopped. Command-line
// arguments are ignored. SIGTERM or SIGINT stops it cleanly: no new connections, idle ones closed
// at once, the requests in flight answered (for at most server::kDefaultStopGrace), then exit
// status 0; a second signal ends the process at once.
#include <memory>

#include "base/env.hpp"
#include "base/process.hpp"
#include "bcrypt/verifier.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "jwt/login.hpp"
#include "postgres/db.hpp"
#include "postgres/repository.hpp"
#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"
#include "server/http1/stop.hpp"
#include "ulid/ulid.hpp"

int main() {
  using namespace tallywise;

  // The process-wide settings first, while this is the only thread (base/process.hpp).
  base::SetUpProcess();
  // The one seam to the operating system, handed to everything that reads a clock or the
  // environment, draws random bytes or writes the process's output.
  const base::Env& env = base::ProcessEnv();

  // An unknown run mode ends the process here, before any setting is read.
  server::InitMode(env);
  // Before any thread exists, so that every thread made later keeps the two signals blocked.
  server::StopOnSignals();

  auto config = config::LoadConfig(env.environment);
  if (!config) server::Panic("Could not load Config");

  bcrypt::Verifier passwords(0, env.random);  // cost 0 selects the default cost

  // Opens no connection: the database is first contacted by the first request that needs it.
  std::unique_ptr<postgres::DB> db =
      postgres::Connect((*config)->DatabaseHost, (*config)->DatabaseUser,
                        (*config)->DatabasePassword, (*config)->DatabaseName);
  config->reset();  // the settings, the password among them, are kept nowhere else

  auto ids = ulid::NewGenerator(env.wall);
  if (!ids) server::Panic("Failed creating ID-Generator");

  postgres::Repository repository(*db, **ids);

  // Without a key anyone could forge a session, so the process does not run without one.
  auto tokens = jwt::LoadTokenVerifier(env.environment, env.wall);
  if (!tokens) server::Panic(tokens.error().message);

  http::Handler handler{repository, **tokens, passwords};
  handler.Serve(env);
  return 0;
}
