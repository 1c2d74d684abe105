#include "net/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

namespace net {
namespace {

// Receive slots hold any datagram a sane peer sends (hellos with many extensions included);
// a longer one arrives truncated and is dropped.
constexpr std::size_t kSlotBytes = 4096;
// Datagrams read per system call: enough to drain a burst from 200 clients in a few calls.
constexpr unsigned kBatch = 32;
// Socket buffers large enough for a tick's burst from every client; the kernel caps them at
// net.core.[rw]mem_max.
constexpr int kSocketBufferBytes = 4 << 20;
// How long the receiving thread rests after a failed read before it tries again.
constexpr int kErrorPauseMs = 10;

int pollMs(base::TimePoint deadline) {
  if (deadline == base::TimePoint::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Steady::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

base::Result<int> udpSocket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  int size = kSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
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

struct Listener::Socket : InboxPipe::Sender {
  int fd = -1;
  ~Socket() override {
    if (fd >= 0) ::close(fd);
  }
  void sendTo(const Address& to, std::span<const std::uint8_t> d) override { sendOn(fd, &to, d); }
};

base::Result<std::unique_ptr<Listener>> Listener::listen(const Address& addr, const Certificate& cert, Limits limits) {
  auto ctx = Context::server(cert);
  if (!ctx) return base::fail(ctx.error());
  auto socket = std::make_shared<Socket>();
  auto fd = udpSocket(addr.family());
  if (!fd) return base::fail(fd.error());
  socket->fd = *fd;
  if (::bind(socket->fd, addr.sockAddr(), addr.length()) != 0) return base::fail(base::sysError("bind", errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(socket->fd, reinterpret_cast<sockaddr*>(&bound), &len);

  auto demux = Demux::make(std::move(*ctx), limits, socket);
  if (!demux) return base::fail(demux.error());
  std::unique_ptr<Listener> l(new Listener);
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) return base::fail(base::sysError("eventfd", errno));
  l->socket_ = std::move(socket);
  l->demux_ = std::move(*demux);
  l->address_ = Address(reinterpret_cast<sockaddr*>(&bound), len);
  l->thread_ = std::jthread([p = l.get()] { p->receive(); });
  return l;
}

Listener::~Listener() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  demux_->closeAll();
  ::close(wake_);
}

void Listener::receive() {
  std::vector<std::uint8_t> buf(kBatch * kSlotBytes);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kSlotBytes, kSlotBytes};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(socket_->fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // Nothing to read, or a passing error (an ICMP report of an earlier send, memory
      // pressure): wait for the socket, pausing after an error so one that persists costs a
      // wake-up every kErrorPauseMs and not a busy loop. Only our wake-up ends the thread.
      bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      pollfd fds[2] = {{socket_->fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(failed ? &fds[1] : fds, failed ? 1 : 2, failed ? kErrorPauseMs : -1);
      if (fds[1].revents != 0) return;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      Address peer(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
      demux_->deliver(peer, {buf.data() + i * kSlotBytes, msgs[i].msg_len});
    }
  }
}

base::Result<std::shared_ptr<Conn>> dial(const Address& addr, const Context& ctx, base::TimePoint deadline,
                                         std::stop_token stop) {
  auto fd = udpSocket(addr.family());
  if (!fd) return base::fail(fd.error());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(*fd);
    return base::fail(base::sysError("eventfd", e));
  }
  auto pipe = std::make_shared<SocketPipe>(*fd, wake);
  if (::connect(*fd, addr.sockAddr(), addr.length()) != 0) return base::fail(base::sysError("connect", errno));
  auto conn = Conn::client(ctx, pipe, addr);
  if (!conn) return base::fail(conn.error());
  if (auto r = (*conn)->handshake(deadline, stop); !r) return base::fail(r.error());
  return conn;
}

}  // namespace net
