// The kernel's own headers: the C library's declare less of a connection's counts, and
// the test server's (which the C library's come with) cannot share a file with them.
#include "platform/net/tcp_counts.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace net::testing {

long long bytesReadFrom(int port) {
  // The connection's socket: its inode, from the kernel's table, then the descriptor of
  // this process that holds it.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  unsigned long inode = 0;
  while (inode == 0 && std::getline(table, line)) {
    unsigned remotePort = 0;
    unsigned long found = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%*x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &remotePort,
                    &found) == 2 &&
        static_cast<int>(remotePort) == port)
      inode = found;
  }
  if (inode == 0) return -1;
  const std::string name = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError).string() != name) continue;
    const int socket = std::stoi(fd.path().filename().string());
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    // Read after the count, so a byte arriving in between is taken for unread: never more
    // than was read.
    int unread = 0;
    if (::ioctl(socket, SIOCINQ, &unread) != 0) return -1;
    return static_cast<long long>(info.tcpi_bytes_received) - unread;
  }
  return -1;
}

}  // namespace net::testing
