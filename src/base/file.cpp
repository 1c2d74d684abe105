/*
 * Moves whole files through POSIX descriptors and does small path work as text. Both transfer
 * loops allow for calls that move fewer bytes than asked, retry when a signal interrupts, and
 * close the descriptor on each way out. System failures are turned into error values built from
 * errno.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace base {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  struct stat st {};
  // Opening a directory read-only succeeds, so it is caught here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": is a directory");
  }
  std::string data;
  // The size is only a reservation hint; reading goes on until read returns 0, so a file that
  // grows or reports size 0 still comes back in full.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open " + path, errno));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("write " + path, e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only here.
  if (::close(fd) != 0) return fail(sysError("close " + path, errno));
  return {};
}

std::string dirName(std::string_view path) {
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// Other errors, such as a denied directory, yield a different type and so return false.
bool missing(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

}  // namespace base
