/*
 * Checks where a secret is taken from, how a file that cannot be read is reported, and what
 * ForgetSecrets removes. The variables live in a fake environment, while the credential files are
 * real ones in a temporary directory, so the actual open and read calls are exercised. Two of the
 * tests go on through LoadConfig, to show that the password and its errors arrive there unchanged.
 */
#include "config/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/fakes.hpp"
#include "config/config.hpp"

namespace tallywise::config {
namespace {

// A credentials directory as systemd's LoadCredential= makes it, with the files given.
class CredentialsDir {
 public:
  CredentialsDir() {
    // mkdtemp writes the chosen name over the XXXXXX, so the pattern has to be a writable array;
    // path_ keeps its own copy.
    char pattern[] = "/tmp/tallywise-credentials.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removes the directory with all it holds, including the subdirectory that one test makes.
  ~CredentialsDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before ReadSecret opens it.
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadSecret, VariableFirstThenCredentialFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // nullopt: unset
    std::optional<std::string> file;      // nullopt: no file
    bool directorySet;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"variable alone", "from-env", std::nullopt, false, "from-env"},
      {"variable wins over the file", "from-env", "from-file\n", true, "from-env"},
      {"empty variable: the file", "", "from-file\n", true, "from-file"},
      {"unset variable: the file", std::nullopt, "from-file\n", true, "from-file"},
      {"one trailing newline dropped", std::nullopt, "two\n\n", true, "two\n"},
      {"no newline kept as is", std::nullopt, " blanks kept ", true, " blanks kept "},
      {"empty file", std::nullopt, "", true, ""},
      {"no file in the directory", std::nullopt, std::nullopt, true, std::nullopt},
      {"neither", std::nullopt, std::nullopt, false, std::nullopt},
      {"file ignored without the directory setting", std::nullopt, "from-file", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case runs for both secrets, with a new directory and environment each time, so neither
    // can pass on the other's file.
    for (Secret secret : {kTokenKey, kDatabasePassword}) {
      CredentialsDir dir;
      base::FakeEnvironment environment;
      if (c.variable) environment.Set(std::string(secret.variable), *c.variable);
      if (c.directorySet) environment.Set("CREDENTIALS_DIRECTORY", dir.path());
      if (c.file) dir.Write(std::string(secret.credential), *c.file);
      auto value = ReadSecret(environment, secret);
      ASSERT_TRUE(value) << c.name << ": " << value.error().message;
      // Optionals are compared, so an empty file, which gives an empty string, stays distinct from
      // no file, which gives nullopt.
      EXPECT_EQ(*value, c.want) << c.name << " (" << secret.variable << ")";
    }
  }
}

TEST(ReadSecret, UnreadableFileIsAnErrorThatNamesIt) {
  CredentialsDir dir;
  // On Linux a directory can be opened for reading but read then fails, so this reaches the read
  // error and not the open error. It also works when the tests run as root, whom file permissions
  // would not stop.
  std::filesystem::create_directory(dir.path() + "/db-pass");  // a directory cannot be read
  base::FakeEnvironment environment({{"CREDENTIALS_DIRECTORY", dir.path()}});
  auto value = ReadSecret(environment, kDatabasePassword);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "cannot read " + dir.path() + "/db-pass: Is a directory");

  auto config = LoadConfig(environment);
  ASSERT_FALSE(config);
  // LoadConfig has to pass the error on as it is, without falling back to an empty password.
  EXPECT_EQ(config.error().message, value.error().message);
}

TEST(LoadConfig, PasswordFromTheCredentialFile) {
  CredentialsDir dir;
  dir.Write("db-pass", "s3cret\n");
  base::FakeEnvironment environment({{"CREDENTIALS_DIRECTORY", dir.path()}});
  auto config = LoadConfig(environment);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ((*config)->DatabasePassword, "s3cret");
}

TEST(ForgetSecrets, RemovesBothVariablesAndNothingElse) {
  base::FakeEnvironment environment({{"TALLYWISE_TOKEN_KEY", "k"},
                                     {"TALLYWISE_DB_PASS", "p"},
                                     {"TALLYWISE_DB_USER", "u"},
                                     {"CREDENTIALS_DIRECTORY", "/run/credentials/x"}});
  ForgetSecrets(environment);
  EXPECT_EQ(environment.Get("TALLYWISE_TOKEN_KEY"), std::nullopt);
  EXPECT_EQ(environment.Get("TALLYWISE_DB_PASS"), std::nullopt);
  // The user name and the directory setting are no secrets and have to survive.
  EXPECT_EQ(environment.Get("TALLYWISE_DB_USER"), "u");
  EXPECT_EQ(environment.Get("CREDENTIALS_DIRECTORY"), "/run/credentials/x");
}

}  // namespace
}  // namespace tallywise::config
