// testcluster.hpp: PostgreSQL clusters for the tests that need a real server.
//
// SharedCluster() is the one scripts/test.sh made (TALLYWISE_TEST_PGDIR). Tests that stop the
// server or lock tables make an OwnCluster instead, so tests running in parallel are not
// disturbed.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tallywise::pgwire::testing {

struct Role {
  std::string name;
  std::string password;
};

struct ClusterInfo {
  std::string dir;
  std::string address;      // 127.0.0.1:PORT
  std::string appPassword;  // of role "tallywise"
  std::map<std::string, Role> roles;  // by method tag: "trust", "md5", ...
  std::string caFile;  // the CA of a cluster made with --tls (its certificate is for
                       // "localhost"); empty otherwise
};

// ReadCluster reads the files pgcluster.sh leaves in `dir`.
[[nodiscard]] ClusterInfo ReadCluster(const std::string& dir);

// SharedCluster returns the test script's cluster, or nullopt when TALLYWISE_TEST_PGDIR is
// unset.
[[nodiscard]] std::optional<ClusterInfo> SharedCluster();

// NoClusterMessage explains a missing cluster; MustHaveCluster is true under CI=true, where a
// missing cluster is a failure, not a skip.
[[nodiscard]] bool MustHaveCluster();
inline constexpr const char* kNoClusterMessage =
    "no PostgreSQL cluster: set TALLYWISE_TEST_PGDIR (scripts/test.sh does)";

// OwnCluster creates (with --test-roles, and `options` such as "--tls") and starts a cluster
// in a fresh temporary directory; the destructor stops and removes it.
class OwnCluster {
 public:
  explicit OwnCluster(const std::string& options = "");
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  const ClusterInfo& info() const { return info_; }
  void Start();
  void Stop();
  // Crash stops the server at once, as a power cut would: no session is told, nothing is rolled
  // back before the next start's recovery.
  void Crash();

 private:
  std::string tmp_;
  ClusterInfo info_;
};

}  // namespace tallywise::pgwire::testing

// REQUIRE_CLUSTER(var) binds `var` to the shared cluster or skips (fails under CI=true).
#define REQUIRE_CLUSTER(var)                                                     \
  auto var##_opt = ::tallywise::pgwire::testing::SharedCluster();              \
  if (!var##_opt) {                                                              \
    if (::tallywise::pgwire::testing::MustHaveCluster()) {                     \
      FAIL() << ::tallywise::pgwire::testing::kNoClusterMessage;               \
    }                                                                            \
    GTEST_SKIP() << ::tallywise::pgwire::testing::kNoClusterMessage;           \
  }                                                                              \
  const ::tallywise::pgwire::testing::ClusterInfo& var = *var##_opt
