// The Tallywise server: reads its settings from the environment, makes the one instance of each
// service, and serves HTTP on port 1323 until listening fails or it is stopped. Command-line
// arguments are ignored. SIGTERM or SIGINT stops it cleanly: no new connections, idle ones closed
// at once, the requests in flight answered (for at most server::kDefaultStopGrace), then exit
// status 0; a second signal ends the process at once. A failure to listen (the port taken, no
// permission) or to accept is written to standard error and ends the process with status 1, so
// that a supervisor sees it failed and may start it again.
#include <memory>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "base/process.hpp"
#include "bcrypt/verifier.hpp"
#include "config/config.hpp"
#include "config/secrets.hpp"
#include "http/formtoken.hpp"
#include "http/http.hpp"
#include "http/sharing.hpp"
#include "jwt/login.hpp"
#include "pgwire/db.hpp"
#include "storage/repository.hpp"
#include "server/engine/engine.hpp"
#include "server/base/panic.hpp"
#include "server/http1/stop.hpp"
#include "sharingdb/store.hpp"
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

  // The environment is also Env's; this reference may change it (the secrets are removed).
  base::Environment& environment = base::SystemEnvironment();
  auto config = config::LoadConfig(env.environment);
  if (!config) server::Panic("Could not load Config: " + config.error().message);
  auto sslMode = pgwire::ParseSslMode((*config)->DatabaseSslMode);
  if (!sslMode) server::Panic("Could not load Config: " + sslMode.error().message);

  bcrypt::Verifier passwords(0, env.random);  // cost 0 selects the default cost

  // Opens no connection: the database is first contacted by the first request that needs it.
  std::unique_ptr<pgwire::DB> db =
      pgwire::Connect((*config)->DatabaseHost, (*config)->DatabaseUser,
                        (*config)->DatabasePassword, (*config)->DatabaseName, *sslMode,
                        (*config)->DatabaseSslRootCert);
  config->reset();  // the settings, the password among them, are kept nowhere else

  auto ids = ulid::NewGenerator(env.wall);
  if (!ids) server::Panic("Failed creating ID-Generator");

  storage::Repository repository(*db, **ids);

  // Without a key anyone could forge a session, so the process does not run without one.
  auto key = config::ReadSecret(env.environment, config::kTokenKey);
  if (!key) server::Panic(key.error().message);
  // The form tokens are keyed by a key derived from the session key (formtoken.hpp).
  const http::FormTokens forms(key->value_or(""));
  auto tokens = jwt::LoadTokenVerifier(std::move(*key), env.wall);
  if (!tokens) server::Panic(tokens.error().message);
  // Both secrets are read: out of the environment with them, before any thread exists.
  config::ForgetSecrets(environment);

  sharingdb::Store sharingStore(*db, **ids);
  http::SharingHandler sharing{sharingStore, **tokens, forms, &sharingStore, &sharingStore};
  http::InviteHandler invites{sharingStore, sharingStore, repository, **tokens,
                              passwords,    forms,        &sharingStore};
  http::AccountHandler account{sharingStore, repository, **tokens, passwords, forms};

  // Who may register: everyone (unset or "open"), or only people holding an invitation link.
  const std::string registration = env.environment.Get("TALLYWISE_REGISTRATION").value_or("open");
  if (registration != "open" && registration != "invitations") {
    server::Panic("TALLYWISE_REGISTRATION must be open or invitations, not " + registration);
  }

  http::Handler handler{repository, **tokens, passwords, &sharing, &invites, &account,
                        registration == "invitations"};
  return handler.Serve(env) ? 0 : 1;
}
