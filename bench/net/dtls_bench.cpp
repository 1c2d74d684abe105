// DTLS costs, reported and never asserted:
// - handshakes per second, one after another (client and server take turns, so one core's
//   worth of work at a time), through the in-memory network;
// - datagrams per second through an established loopback connection against plain UDP echo
//   in the same run (counter "ratio"; the target is at least 0.5);
// - heap bytes per established server connection, with the clients in a child process
//   (counter "bytes_per_conn"; the target is under 64 KB).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "net/support/echo.h"
#include "net/support/memnet.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;

void BM_Handshake(benchmark::State& state) {
  auto n = nettest::MemNet::make(nettest::testCert());
  nettest::EchoServer echo([d = n.get()](std::stop_token s) { return d->demux().accept(s); }, base::seconds(5));
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  unsigned port = 1;
  for (auto _ : state) {
    auto c = n->client(nettest::fakeAddress(2, port++), *ctx);
    if (!c->handshake(base::Steady::now() + 5s)) state.SkipWithError("handshake failed");
    c->close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kWindow = 16;  // datagrams in flight, as a client's inputs and acks overlap
constexpr int kDatagrams = 4000;
constexpr std::size_t kPayload = 200;  // a typical snapshot or input datagram

struct UdpEcho {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::jthread thread;
  UdpEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 100000};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::jthread([this](std::stop_token stop) {
      char buf[2048];
      sockaddr_storage from{};
      while (!stop.stop_requested()) {
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    thread.request_stop();
    thread.join();
    ::close(server);
    ::close(client);
  }
  int run() {
    char buf[2048] = {};
    int got = 0;
    for (int sent = 0; sent < kDatagrams; sent += kWindow) {
      for (int i = 0; i < kWindow; ++i) ::send(client, buf, kPayload, 0);
      for (int i = 0; i < kWindow; ++i) got += ::recv(client, buf, sizeof buf, 0) > 0;
    }
    return got;
  }
};

int runDtls(net::Conn& c) {
  std::vector<std::uint8_t> out(kPayload, 7), in(2048);
  int got = 0;
  c.setReadDeadline(base::Steady::now() + 10s);
  for (int sent = 0; sent < kDatagrams; sent += kWindow) {
    for (int i = 0; i < kWindow; ++i) (void)c.write(out);
    for (int i = 0; i < kWindow; ++i) got += c.read(in).has_value();
  }
  return got;
}

void BM_DatagramsVsUdp(benchmark::State& state) {
  auto listener = net::Listener::listen(*net::resolveUdp("127.0.0.1:0"), nettest::testCert());
  nettest::EchoServer echo([l = listener->get()](std::stop_token s) { return l->accept(s); }, base::seconds(5));
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  auto conn = net::dial((*listener)->address(), *ctx, base::Steady::now() + 5s);
  if (!conn) {
    state.SkipWithError("dial failed");
    return;
  }
  UdpEcho udp;
  double udpSeconds = 0, dtlsSeconds = 0;
  long udpCount = 0, dtlsCount = 0;
  for (auto _ : state) {
    auto t0 = base::Steady::now();
    udpCount += udp.run();
    auto t1 = base::Steady::now();
    dtlsCount += runDtls(**conn);
    auto t2 = base::Steady::now();
    udpSeconds += std::chrono::duration<double>(t1 - t0).count();
    dtlsSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  double udpRate = udpCount / udpSeconds, dtlsRate = dtlsCount / dtlsSeconds;
  state.counters["udp_per_s"] = udpRate;
  state.counters["dtls_per_s"] = dtlsRate;
  state.counters["ratio"] = dtlsRate / udpRate;
}
BENCHMARK(BM_DatagramsVsUdp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kHeld = 200;

// The child: dial kHeld connections, say so, and hold them until the parent hangs up.
[[noreturn]] void holdClients(int portIn, int doneOut) {
  unsigned port = 0;
  if (::read(portIn, &port, sizeof port) != sizeof port) ::_exit(1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  net::Address addr(reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  std::vector<std::shared_ptr<net::Conn>> held;
  for (int i = 0; i < kHeld; ++i)
    if (auto c = net::dial(addr, *ctx, base::Steady::now() + 5s)) held.push_back(*c);
  char ok = 1;
  (void)!::write(doneOut, &ok, 1);
  (void)!::read(portIn, &port, sizeof port);  // parent closes: we are done
  ::_exit(0);
}

void BM_MemoryPerConnection(benchmark::State& state) {
  mallopt(M_ARENA_MAX, 1);  // every thread in the arena mallinfo2 reports
  (void)nettest::testCert();
  for (auto _ : state) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      holdClients(toChild[0], fromChild[1]);
    }
    auto listener = net::Listener::listen(*net::resolveUdp("127.0.0.1:0"), nettest::testCert());
    std::vector<std::shared_ptr<net::Conn>> conns;
    std::jthread acceptor([&] {
      for (int i = 0; i < kHeld; ++i) {
        auto c = (*listener)->accept();
        if (!c || !(*c)->handshake(base::Steady::now() + 5s)) return;
        conns.push_back(*c);
      }
    });
    std::this_thread::sleep_for(50ms);
    std::size_t before = mallinfo2().uordblks;
    unsigned port = (*listener)->address().port();
    (void)!::write(toChild[1], &port, sizeof port);
    char ok = 0;
    (void)!::read(fromChild[0], &ok, 1);
    acceptor.join();
    std::size_t after = mallinfo2().uordblks;
    state.counters["conns"] = static_cast<double>(conns.size());
    state.counters["bytes_per_conn"] =
        conns.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(conns.size());
    ::close(toChild[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(toChild[0]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
  }
}
BENCHMARK(BM_MemoryPerConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
