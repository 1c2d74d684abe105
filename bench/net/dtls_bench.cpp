// DTLS costs on loopback, reported and never asserted (the machine may be busy):
// - handshakes per second per core of server CPU: ours (one I/O thread) against
//   `openssl s_server -dtls1_2` with the same certificate and the same client, each server in
//   a process of its own, in one run (counter "ratio"; the target is at least 1.0); the second
//   variant gives s_server the cookie exchange ours always does;
// - server CPU per datagram in (received, decrypted, handed up) and out (queued, encrypted,
//   sent at a flush 30 times a second), 500 clients in a child process each sending or
//   receiving 30 datagrams a second ("us_per_datagram"; the inbound target is at most 15 µs);
// - resident memory of the listener per established connection, 4096 of them held by a child
//   process ("rss_per_conn", "heap_per_conn"), and what stays once they have all closed
//   ("rss_kept_mb"; the target is within 20 MB of the start).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "net/support/echo.h"
#include "net/support/swarm.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds(const rusage& r) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

double selfCpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}

long rssBytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}

const net::Context& clientContext() {
  static const net::Context ctx = [] {
    auto c = net::Context::client(nettest::testCert().pem(), "localhost");
    if (!c) std::abort();
    return *c;
  }();
  return ctx;
}

// A forked child running fn(in, out) with a pipe each way; it ends when fn returns.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // the parent's ends: write to the child, read from it
  explicit Child(const std::function<void(int in, int out)>& fn) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      fn(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    in = down[1];
    out = up[0];
  }
  template <class T>
  T read() const {
    T v{};
    if (::read(out, &v, sizeof v) != sizeof v) return T{};
    return v;
  }
  template <class T>
  void write(T v) const {
    (void)!::write(in, &v, sizeof v);
  }
  // Closes the pipe to the child and waits for it; its CPU seconds.
  double finish() {
    ::close(in);
    rusage r{};
    int status = 0;
    ::wait4(pid, &status, 0, &r);
    ::close(out);
    return cpuSeconds(r);
  }
};

// Welcomes every peer and counts; optionally keeps them to write to.
struct Counter : net::Acceptor, net::Receiver {
  std::atomic<std::size_t> opened_{0}, received_{0}, closed_{0};
  std::mutex mu;
  std::vector<std::shared_ptr<net::Peer>> peers;
  bool keep = false;
  std::shared_ptr<net::Receiver> opened(const std::shared_ptr<net::Peer>& p, unsigned) override {
    p->welcomed();
    ++opened_;
    if (keep) {
      std::lock_guard lock(mu);
      peers.push_back(p);
    }
    return std::shared_ptr<net::Receiver>(std::shared_ptr<net::Receiver>{}, this);  // owned by the listener
  }
  void failed(const net::Address&, const base::Error&) override {}
  void batchDone(unsigned) override {}
  void received(std::span<const std::uint8_t>) override { received_.fetch_add(1, std::memory_order_relaxed); }
  void closed() override { ++closed_; }
};

// A listener not started yet: children are forked before any thread exists.
std::unique_ptr<net::Listener> listener(unsigned threads) {
  net::ListenOptions opts;
  opts.ioThreads = threads;
  auto l = net::Listener::listen(*net::resolveUdp("127.0.0.1:0"), nettest::testCert(), opts);
  if (!l) std::abort();
  return std::move(*l);
}

constexpr int kHandshakes = 400;

// Serial handshakes to port, each closed at once.
int handshakes(unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  net::Address addr(reinterpret_cast<sockaddr*>(&a), sizeof a);
  int ok = 0;
  for (int i = 0; i < kHandshakes; ++i) {
    auto c = net::dial(addr, clientContext(), base::Steady::now() + 5s);
    if (!c) continue;
    ++ok;
    (*c)->close();
  }
  return ok;
}

unsigned freePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Handshakes per CPU second of our listener, in a child process.
double oursPerCore() {
  Child server([](int in, int out) {
    auto l = listener(1);
    l->start(std::make_shared<Counter>());
    unsigned port = l->address().port();
    (void)!::write(out, &port, sizeof port);
    char c;
    (void)!::read(in, &c, 1);  // until the parent hangs up
  });
  const int ok = handshakes(server.read<unsigned>());
  return ok / server.finish();
}

// Writes the test certificate and its key for s_server; the directory holding them.
std::string serverFiles() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/city-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d = tmpl;
    if (!net::writeCertificate(d + "/cert.pem", nettest::testCert())) std::abort();
    std::FILE* f = std::fopen((d + "/key.pem").c_str(), "w");
    if (f == nullptr || PEM_write_PrivateKey(f, nettest::testCert().key(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      std::abort();
    std::fclose(f);
    return d;
  }();
  return dir;
}

// The same against openssl s_server, which ends by itself after kHandshakes connections;
// with cookies it answers every first hello with a cookie request, as ours does.
double opensslPerCore(bool cookies) {
  const std::string dir = serverFiles(), port = std::to_string(freePort()), n = std::to_string(kHandshakes);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<std::string> args = {"openssl", "s_server",          "-dtls1_2", "-quiet",
                                     "-accept", "127.0.0.1:" + port, "-cert",    dir + "/cert.pem",
                                     "-key",    dir + "/key.pem",    "-naccept", n};
    if (cookies) args.push_back("-listen");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);  // until it listens
  const int ok = handshakes(static_cast<unsigned>(std::stoi(port)));
  for (int i = 0; i < 50; ++i) {  // it ends after its last connection; at most 5 s more
    rusage r{};
    int status = 0;
    if (::wait4(pid, &status, WNOHANG, &r) == pid) return ok / cpuSeconds(r);
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  rusage r{};
  ::wait4(pid, nullptr, 0, &r);
  return ok / cpuSeconds(r);
}

void BM_HandshakesPerCore(benchmark::State& state) {
  (void)nettest::testCert();
  const bool cookies = state.range(0) != 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = oursPerCore();
    theirs = opensslPerCore(cookies);
  }
  state.counters["ours_per_core_s"] = ours;
  state.counters["openssl_per_core_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_HandshakesPerCore)->ArgName("openssl_cookies")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kClients = 500;
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 30);  // a tick of the game
constexpr auto kWindow = 3s;

// kClients clients in a child, from hosts of their own; talking ones send a record a tick.
Child clients(unsigned port, nettest::Swarm::Act act) {
  return Child([port, act](int in, int out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nettest::Swarm swarm(net::Address(reinterpret_cast<sockaddr*>(&a), sizeof a));
    swarm.setEvery(kPeriod);
    for (int i = 0; i < kClients; ++i)
      if (!swarm.add(nettest::loopback(3 + i / 250, 1 + i % 250), act)) ::_exit(1);
    auto until = base::Steady::now() + 20s;
    while (swarm.established() < kClients && base::Steady::now() < until) swarm.run(base::Steady::now() + 50ms);
    std::size_t n = swarm.established();
    (void)!::write(out, &n, sizeof n);
    pollfd p{in, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0) swarm.run(base::Steady::now() + 50ms);
  });
}

void BM_DatagramCost(benchmark::State& state) {
  const bool inbound = state.range(0) != 0;
  auto count = std::make_shared<Counter>();
  count->keep = !inbound;
  auto l = listener(2);
  Child swarm = clients(l->address().port(), inbound ? nettest::Swarm::Act::Garbage : nettest::Swarm::Act::Idle);
  l->start(count);
  const auto ready = swarm.read<std::size_t>();
  std::vector<std::uint8_t> snapshot(300, 7);
  std::size_t sent = 0;
  double cpu = 0;
  for (auto _ : state) {
    const std::size_t in0 = count->received_.load();
    const double cpu0 = selfCpu();
    // Outbound, as the snapshots go: a third of the peers each tick, then a flush.
    std::uint64_t tick = 0;
    for (auto end = base::Steady::now() + kWindow; base::Steady::now() < end; ++tick) {
      if (!inbound) {
        std::lock_guard lock(count->mu);
        for (std::size_t i = tick % 3; i < count->peers.size(); i += 3)
          sent += count->peers[i]->write(snapshot) ? 1 : 0;
        l->flush();
      }
      std::this_thread::sleep_for(kPeriod);
    }
    cpu = selfCpu() - cpu0;
    const std::size_t moved = inbound ? count->received_.load() - in0 : sent;
    state.counters["datagrams"] = static_cast<double>(moved);
    state.counters["us_per_datagram"] = moved > 0 ? cpu * 1e6 / static_cast<double>(moved) : 0;
  }
  state.counters["clients"] = static_cast<double>(ready);
  state.counters["server_cores"] = cpu / std::chrono::duration<double>(kWindow).count();
  swarm.finish();
}
BENCHMARK(BM_DatagramCost)->ArgName("inbound")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kHeld = 4096;

void BM_MemoryPerConnection(benchmark::State& state) {
  (void)nettest::testCert();
  auto count = std::make_shared<Counter>();
  auto l = listener(2);
  const unsigned port = l->address().port();
  Child holders([port](int in, int out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nettest::Swarm swarm(net::Address(reinterpret_cast<sockaddr*>(&a), sizeof a));
    // In steps, so the handshake cap never turns anyone away for long.
    for (int i = 0; i < kHeld; ++i) {
      if (!swarm.add(nettest::loopback(16 + i / 250, 1 + i % 250), nettest::Swarm::Act::Idle)) ::_exit(1);
      if (i % 128 == 127) swarm.run(base::Steady::now() + 20ms);
    }
    for (auto until = base::Steady::now() + 60s; swarm.established() < kHeld && base::Steady::now() < until;)
      swarm.run(base::Steady::now() + 50ms);
    std::size_t n = swarm.established();
    (void)!::write(out, &n, sizeof n);
    char c;
    (void)!::read(in, &c, 1);
    swarm.goodbye();
    swarm.run(base::Steady::now() + 1s);
    (void)!::write(out, &n, sizeof n);
    (void)!::read(in, &c, 1);
  });
  l->start(count);
  (void)malloc_trim(0);
  const long rss0 = rssBytes();
  const std::size_t heap0 = mallinfo2().uordblks;
  for (auto _ : state) {
    const auto held = holders.read<std::size_t>();
    while (count->opened_.load() < held) std::this_thread::sleep_for(10ms);
    const long rss1 = rssBytes();
    const std::size_t heap1 = mallinfo2().uordblks;
    holders.write('g');
    (void)holders.read<std::size_t>();
    for (auto until = base::Steady::now() + 10s; l->connections() > 0 && base::Steady::now() < until;)
      std::this_thread::sleep_for(10ms);
    const long rss2 = rssBytes();
    state.counters["conns"] = static_cast<double>(held);
    state.counters["rss_per_conn"] = held ? static_cast<double>(rss1 - rss0) / static_cast<double>(held) : 0;
    state.counters["heap_per_conn"] = held ? static_cast<double>(heap1 - heap0) / static_cast<double>(held) : 0;
    state.counters["left_open"] = static_cast<double>(l->connections());
    state.counters["rss_kept_mb"] = static_cast<double>(rss2 - rss0) / 1e6;
  }
  holders.finish();
}
BENCHMARK(BM_MemoryPerConnection)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
