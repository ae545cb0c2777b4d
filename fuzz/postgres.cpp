// Fuzz target: the PostgreSQL client as a hostile server would meet it.
//
// The input is everything a server sends on one connection. The client connects over loopback
// to a listener of this process, which writes the input and closes its sending side; the client
// then runs its start-up (authentication, parameters) and up to three statements whose rows go
// to the real record sinks (a user, a budget, a budget listing). The messages of the input are
// also framed and handed to every body decoder directly, whatever their type, so that each
// decoder sees every shape of body; authentication payloads also go through the SCRAM steps.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pgwire/conn.hpp"
#include "pgwire/protocol.hpp"
#include "pgwire/scram.hpp"
#include "storage/model.hpp"

namespace {

using namespace tallywise::pgwire;
using namespace tallywise::storage;

// A loopback listener on a port of the kernel's choosing.
struct Listener {
  int fd = -1;
  std::string address;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 4) != 0) {
      std::abort();
    }
    address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
};

void DecodeEveryBody(std::string_view in) {
  std::vector<std::optional<std::string_view>> values;
  while (!in.empty()) {
    auto framed = ParseMessage(in);
    if (!framed || !*framed) return;
    const std::string_view body = (*framed)->message.body;
    (void)ParseAuthentication(body);
    (void)ParseParameterStatus(body);
    (void)ParseRowDescription(body);
    (void)ParseDataRow(body, values);
    (void)ParseCommandComplete(body);
    (void)ParseErrorResponse(body);
    (void)ParseReadyForQuery(body);
    (void)ParseTimestamp(body);
    if (auto auth = ParseAuthentication(body); auth) {
      (void)ParseSaslMechanisms(auth->data);
      // The client nonce of the standard's example, so that its server messages in the corpus
      // reach the proof and the signature check.
      ScramClient scram("pencil", "rOprNGfwEbeRWgbNEkqO", "user");
      if (scram.ClientFinal(auth->data)) (void)scram.VerifyServerFinal(auth->data);
    }
    in.remove_prefix((*framed)->size);
  }
}

void Converse(std::string_view in) {
  static const Listener listener;
  const Settings settings = MakeSettings(listener.address, "ada", "pw", "tw");
  auto conn = Conn::Open(settings, std::chrono::seconds(5));
  if (!conn) std::abort();
  const int server = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) std::abort();
  // The whole input fits the socket buffers, so one thread can play both sides.
  const int buffer = 4 << 20;
  (void)setsockopt(server, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < in.size()) {
    const ssize_t n = send(server, in.data() + sent, in.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(server, SHUT_WR);

  if ((*conn)->Startup(settings)) {
    tallywise::User user;
    tallywise::Budget budget;
    std::vector<tallywise::Budget> budgets;
    RecordSink<tallywise::User> userSink(user);
    RecordSink<tallywise::Budget> budgetSink(budget);
    BudgetListSink listSink(budgets);
    RowSink* sinks[] = {&userSink, &budgetSink, &listSink};
    for (RowSink* sink : sinks) {
      if ((*conn)->Broken()) break;
      (void)(*conn)->Query("SELECT 1", sink);
    }
  }
  // Reset rather than close, so that no end of the connection lingers in TIME_WAIT: a long run
  // makes hundreds of connections a second.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  (void)setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(server);
  conn->reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  DecodeEveryBody(in);
  Converse(in);
  return 0;
}
