// testcluster.cpp: reading and making test clusters with deploy/pgcluster.sh.
#include "pgwire/testcluster.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallywise::pgwire::testing {

namespace {

// A file that is missing or empty gives an empty string, not an error.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Script() {
  const char* src = std::getenv("TALLYWISE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/deploy/pgcluster.sh";
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

ClusterInfo ReadCluster(const std::string& dir) {
  ClusterInfo info;
  info.dir = dir;
  info.address = "127.0.0.1:" + FirstLine(dir + "/port");
  info.appPassword = FirstLine(dir + "/app.password");
  std::ifstream roles(dir + "/test-roles");
  // Fields are separated by white space. Reading stops at the first incomplete triple, and a
  // repeated method replaces the earlier role.
  std::string method, name, password;
  while (roles >> method >> name >> password) info.roles[method] = Role{name, password};
  if (std::ifstream(dir + "/tls/ca.crt")) info.caFile = dir + "/tls/ca.crt";
  return info;
}

std::optional<ClusterInfo> SharedCluster() {
  const char* dir = std::getenv("TALLYWISE_TEST_PGDIR");
  // A variable set to the empty string counts as unset.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return ReadCluster(dir);
}

bool MustHaveCluster() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

OwnCluster::OwnCluster(const std::string& options) {
  // This must be a writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/tallywise-pgtest.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  tmp_ = pattern;
  // mkdtemp makes the directory for its owner alone; mode 755 lets another account, such as the
  // postgres user in Crash, reach the data below it. The options are pasted in unquoted, so they
  // can hold several words.
  Run(fmt::format("chmod 755 {0} && bash {1} create {0}/data '' --test-roles {2} >/dev/null",
                  tmp_, Script(), options));
  info_ = ReadCluster(tmp_ + "/data");
  Start();
}

OwnCluster::~OwnCluster() {
  // Run would throw, which a destructor must not do, so the status is ignored. The ";" lets the
  // removal go ahead even when the stop fails.
  std::system(fmt::format("bash {} stop {}/data >/dev/null 2>&1; rm -rf {}", Script(), tmp_, tmp_)
                  .c_str());
}

void OwnCluster::Start() { Run(fmt::format("bash {} start {}/data >/dev/null", Script(), tmp_)); }
void OwnCluster::Crash() {
  // pg_ctl refuses to run as root, so root switches to the postgres user first. With -w the call
  // returns once the server is down, so Start can follow directly.
  const char* asOwner = ::geteuid() == 0 ? "/usr/sbin/runuser -u postgres -- " : "";
  Run(fmt::format("{}/usr/lib/postgresql/15/bin/pg_ctl -D {}/data -m immediate -w stop >/dev/null",
                  asOwner, tmp_));
}
void OwnCluster::Stop() { Run(fmt::format("bash {} stop {}/data >/dev/null", Script(), tmp_)); }

}  // namespace tallywise::pgwire::testing
