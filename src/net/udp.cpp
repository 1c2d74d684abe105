#include "net/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "net/demux.h"

namespace net {
namespace {

// Receive slots hold any datagram a sane peer sends (hellos with many extensions included);
// a longer one arrives truncated and is dropped.
constexpr std::size_t kSlotBytes = 4096;
// Datagrams per recvmmsg: a tick's inputs from a few hundred players in a handful of calls.
constexpr unsigned kReadBatch = 64;
// Receive batches in a row before the thread looks at its mail and timers, so a flood cannot
// delay a flush or a handshake resend by more than a few milliseconds.
constexpr unsigned kReadRounds = 8;
// Datagrams per sendmmsg, and the largest one that is copied into the batch (DTLS records
// and flights stay under kRecordMtuBytes); a longer one goes out on its own.
constexpr unsigned kSendBatch = 64;
constexpr std::size_t kSendSlotBytes = 2048;
// Socket buffers large enough for a tick's burst from every client; the kernel caps them at
// net.core.[rw]mem_max.
constexpr int kSocketBufferBytes = 4 << 20;
// How long an I/O thread rests after a failed read before it tries again.
constexpr int kErrorPauseMs = 10;

int pollMs(base::TimePoint deadline) {
  if (deadline == base::TimePoint::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Steady::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

base::Result<int> udpSocket(int family, bool shared) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  int size = kSocketBufferBytes, one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("reuse port", e));
  }
  return fd;
}

base::Result<void> bindTo(int fd, const Address& addr) {
  if (::bind(fd, addr.sockAddr(), addr.length()) != 0) return base::fail(base::sysError("bind", errno));
  return {};
}

Address boundAddress(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return Address(reinterpret_cast<sockaddr*>(&bound), len);
}

void sendOn(int fd, const Address* to, std::span<const std::uint8_t> d) {
  for (;;) {
    ssize_t n = to != nullptr ? ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, to->sockAddr(), to->length())
                              : ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return;  // other failures lose the datagram, as UDP may
  }
}

// A client's connected socket, woken by an eventfd on close.
class SocketPipe : public Pipe {
 public:
  SocketPipe(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~SocketPipe() override {
    ::close(fd_);
    ::close(wake_);
  }
  void send(std::span<const std::uint8_t> d) override { sendOn(fd_, nullptr, d); }
  Wait receive(std::vector<std::uint8_t>& out, base::TimePoint deadline) override {
    out.resize(kSlotBytes);
    // Try the socket first: under load a datagram is usually waiting, and poll is a system
    // call saved. Closing still wins within one datagram.
    for (;;) {
      if (closed_.load()) return Wait::Closed;
      ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n >= 0 && static_cast<std::size_t>(n) <= out.size()) {
        out.resize(static_cast<std::size_t>(n));
        return Wait::Datagram;
      }
      if (n >= 0 || errno == EINTR || errno == ECONNREFUSED) continue;  // truncated (dropped), or try again
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::Closed;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(fds, 2, pollMs(deadline));
      if (rc < 0 && errno != EINTR) return Wait::Closed;
      if (fds[1].revents != 0) return Wait::Closed;
      if (rc == 0) return Wait::Timeout;
    }
  }
  void close() override {
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_, wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// One I/O thread: its socket, its wake-up, its demultiplexer and its batch of sends.
struct Listener::Io : Sender {
  int fd = -1;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<Demux> demux;
  std::atomic<bool> stopping{false};
  std::jthread thread;

  std::vector<std::uint8_t> sendBuf = std::vector<std::uint8_t>(kSendBatch * kSendSlotBytes);
  std::array<Address, kSendBatch> sendTo_{};
  std::array<iovec, kSendBatch> sendIov{};
  std::array<mmsghdr, kSendBatch> sendMsgs{};
  unsigned sending = 0;

  ~Io() override {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void sendTo(const Address& to, std::span<const std::uint8_t> d) override {
    if (d.size() > kSendSlotBytes) {
      sendOn(fd, &to, d);
      return;
    }
    if (sending == kSendBatch) flushSends();
    std::uint8_t* slot = sendBuf.data() + sending * kSendSlotBytes;
    std::copy(d.begin(), d.end(), slot);
    sendTo_[sending] = to;
    sendIov[sending] = {slot, d.size()};
    mmsghdr& m = sendMsgs[sending];
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr*>(sendTo_[sending].sockAddr());
    m.msg_hdr.msg_namelen = sendTo_[sending].length();
    m.msg_hdr.msg_iov = &sendIov[sending];
    m.msg_hdr.msg_iovlen = 1;
    ++sending;
  }

  void flushSends() {
    unsigned at = 0;
    while (at < sending) {
      int n = ::sendmmsg(fd, sendMsgs.data() + at, sending - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A full socket buffer, or an error for the datagram at the head: that one is lost, as
      // UDP may lose it, and the rest still go.
      at += n > 0 ? static_cast<unsigned>(n) : 1;
    }
    sending = 0;
  }

  void run();
};

void Listener::Io::run() {
  std::vector<std::uint8_t> buf(kReadBatch * kSlotBytes);
  std::array<mmsghdr, kReadBatch> msgs{};
  std::array<iovec, kReadBatch> iov{};
  std::array<sockaddr_storage, kReadBatch> from{};
  while (!stopping.load()) {
    bool drained = false, failed = false;
    for (unsigned round = 0; round < kReadRounds; ++round) {
      for (unsigned i = 0; i < kReadBatch; ++i) {
        iov[i] = {buf.data() + i * kSlotBytes, kSlotBytes};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs.data(), kReadBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        drained = true;
        // Nothing to read, or a passing error (an ICMP report of an earlier send, memory
        // pressure): pausing after an error makes one that persists cost a wake-up every
        // kErrorPauseMs and not a busy loop.
        failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        break;
      }
      const base::TimePoint now = base::Steady::now();
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        Address peer(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
        demux->deliver(peer, {buf.data() + i * kSlotBytes, msgs[i].msg_len}, now);
      }
      demux->endBatch();
      flushSends();
      if (static_cast<unsigned>(n) < kReadBatch) {
        drained = true;
        break;
      }
    }
    demux->takeMail();
    demux->expire(base::Steady::now());
    demux->endBatch();
    flushSends();
    if (!drained) continue;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ms = failed ? kErrorPauseMs : pollMs(demux->nextTimer());
    if (::poll(fds, failed ? 1 : 2, ms) > 0 && fds[0].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
  }
}

base::Result<std::unique_ptr<Listener>> Listener::listen(const Address& addr, const Certificate& cert,
                                                         ListenOptions opts) {
  auto ctx = Context::server(cert);
  if (!ctx) return base::fail(ctx.error());
  if (opts.ioThreads == 0) opts.ioThreads = 1;
  // Sockets that share a port would also share it with a second server started by mistake:
  // a socket of our own that shares nothing proves the address free first (and picks the
  // port for port 0).
  auto probe = udpSocket(addr.family(), false);
  if (!probe) return base::fail(probe.error());
  auto bound = bindTo(*probe, addr);
  Address at = boundAddress(*probe);
  ::close(*probe);
  if (!bound) return base::fail(bound.error());

  std::unique_ptr<Listener> l(new Listener);
  l->ctx_ = std::move(*ctx);
  l->shared_ = std::make_shared<Shared>(opts.limits, opts.log);
  l->address_ = at;
  l->opts_ = std::move(opts);
  for (unsigned i = 0; i < l->opts_.ioThreads; ++i) {
    auto io = std::make_unique<Io>();
    if (io->wake < 0) return base::fail(base::sysError("eventfd", errno));
    auto fd = udpSocket(at.family(), true);
    if (!fd) return base::fail(fd.error());
    io->fd = *fd;
    if (auto b = bindTo(io->fd, at); !b) return base::fail(b.error());
    l->io_.push_back(std::move(io));
  }
  return l;
}

void Listener::start(std::shared_ptr<Acceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  // Every demultiplexer exists before any thread runs: a thread's acceptor may flush them all.
  for (unsigned i = 0; i < io_.size(); ++i) {
    Io* io = io_[i].get();
    Demux::Options d{.thread = i, .wake = [io] { io->poke(); }, .listenSession = opts_.listenSession};
    auto demux = Demux::make(ctx_, shared_, *acceptor_, *io, std::move(d));
    if (!demux) {
      // The context made the first listening session of every thread before; only memory
      // running out ends here, and then the thread has nothing to serve.
      opts_.log.error("start i/o thread", {{"err", demux.error()}});
      continue;
    }
    io->demux = std::move(*demux);
  }
  for (auto& io : io_)
    if (io->demux) io->thread = std::jthread([p = io.get()] { p->run(); });
}

Listener::~Listener() {
  for (auto& io : io_) {
    if (!io->thread.joinable()) continue;
    io->stopping.store(true);
    io->poke();
    io->thread.join();
    io->demux->takeMail();
    io->demux->closeAll();
    io->flushSends();
  }
}

void Listener::flush() {
  for (auto& io : io_)
    if (io->demux) io->demux->mail()->flush();
}

void Listener::close() { shared_->admission.stop(); }

base::Result<std::shared_ptr<Pipe>> udpPipe(const Address& to, const Address& from) {
  auto fd = udpSocket(to.family(), false);
  if (!fd) return base::fail(fd.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(*fd);
    return base::fail(base::sysError("eventfd", e));
  }
  auto pipe = std::make_shared<SocketPipe>(*fd, wake);
  if (!from.empty())
    if (auto b = bindTo(*fd, from); !b) return base::fail(b.error());
  if (::connect(*fd, to.sockAddr(), to.length()) != 0) return base::fail(base::sysError("connect", errno));
  return std::shared_ptr<Pipe>(pipe);
}

base::Result<std::shared_ptr<Conn>> dial(const Address& addr, const Context& ctx, base::TimePoint deadline,
                                         std::stop_token stop) {
  auto pipe = udpPipe(addr);
  if (!pipe) return base::fail(pipe.error());
  auto conn = Conn::client(ctx, *pipe, addr);
  if (!conn) return base::fail(conn.error());
  if (auto r = (*conn)->handshake(deadline, stop); !r) return base::fail(r.error());
  return conn;
}

}  // namespace net
