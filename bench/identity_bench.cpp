// Session tokens and password hashing, each beside the bare primitive it wraps, so that the
// overhead of our own code shows as a ratio within one run:
//   Token/Verify, Token/Create  vs  Token/BareHmacSha256 (the one HMAC either has to do)
//   Password/Hash, Password/Verify  vs  Password/BareCryptRn (libxcrypt alone, cost 10)
// Runs interleaved in random order with 5 repetitions unless told otherwise, because the
// machines are noisy; compare the medians.
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bcrypt/verifier.hpp"
#include "jwt/login.hpp"

namespace {

using namespace tallywise;

constexpr std::string_view kKey = "tallywise-bench-key-0123456789-abcdefghijklmnopqrstu";

User TypicalUser() {
  User user;
  user.ID = "01HGW2N7EHJVQ3ZK5Y8XR4T6PB";
  user.Email = "ada.lovelace@example.org";
  user.Name = "Ada Lovelace";
  return user;
}

void TokenVerify(benchmark::State& state) {
  const auto verifier = std::move(*jwt::TokenVerifier::Make(kKey));
  const std::string token = verifier->CreateToken(TypicalUser()).value();
  for (auto _ : state) {
    auto verified = verifier->VerifyToken(token);
    if (!verified) state.SkipWithError(verified.error().message.c_str());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(TokenVerify)->Name("Token/Verify");

void TokenCreate(benchmark::State& state) {
  const auto verifier = std::move(*jwt::TokenVerifier::Make(kKey));
  const User user = TypicalUser();
  for (auto _ : state) {
    auto token = verifier->CreateToken(user);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(TokenCreate)->Name("Token/Create");

// One-shot HMAC-SHA256 over a typical token's signing input: the least either operation does.
void BareHmac(benchmark::State& state) {
  const std::string token =
      (*jwt::TokenVerifier::Make(kKey))->CreateToken(TypicalUser()).value();
  const std::string input = token.substr(0, token.rfind('.'));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BareHmac)->Name("Token/BareHmacSha256");

constexpr std::string_view kPassword = "correct horse battery staple";

void PasswordHash(benchmark::State& state) {
  const bcrypt::Verifier verifier;
  for (auto _ : state) {
    auto stored = verifier.Hash(kPassword);
    if (!stored) state.SkipWithError(stored.error().message.c_str());
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(PasswordHash)->Name("Password/Hash")->Unit(benchmark::kMillisecond);

void PasswordVerify(benchmark::State& state) {
  const bcrypt::Verifier verifier;
  const std::string stored = verifier.Hash(kPassword).value();
  for (auto _ : state) {
    auto ok = verifier.Verify(kPassword, stored);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(PasswordVerify)->Name("Password/Verify")->Unit(benchmark::kMillisecond);

// libxcrypt alone at cost 10, reusing one work area: the floor for Hash and Verify.
void BareCryptRn(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  const char* setting = "$2b$10$abcdefghijklmnopqrstuu";
  for (auto _ : state) {
    const char* out = crypt_rn(kPassword.data(), setting, data.get(), sizeof(crypt_data));
    if (out == nullptr) state.SkipWithError("crypt_rn failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BareCryptRn)->Name("Password/BareCryptRn")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line win.
  std::vector<char*> args{argv[0]};
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(interleave.data());
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
