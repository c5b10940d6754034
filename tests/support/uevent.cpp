/*
 * Broadcasts a hand-built udev message and tells whether a process is subscribed to such messages.
 * The sender joins the properties into one block, puts a binary header with lengths and filter
 * hashes in front, and sends both as a single netlink datagram. The check matches a process's open
 * sockets against the kernel's netlink table. Netlink keeps nothing for late subscribers, so a
 * test should wait for the check to succeed before it sends.
 */
#include "support/uevent.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::testing {
namespace {

// The header libudev expects in front of the properties.
struct MonitorHeader {
  char prefix[8];
  std::uint32_t magic;
  std::uint32_t headerSize;
  std::uint32_t propertiesOff;
  std::uint32_t propertiesLen;
  // The hashes and the magic are in network byte order, the sizes and offsets in host order. A
  // hash stays 0 when its property is absent.
  std::uint32_t subsystemHash;
  std::uint32_t devtypeHash;
  std::uint32_t tagBloomHi;
  std::uint32_t tagBloomLo;
};

// MurmurHash2, as receivers' socket filters hash the subsystem and device type.
std::uint32_t murmur2(const std::string& s) {
  const std::uint32_t m = 0x5bd1e995;
  std::uint32_t h = static_cast<std::uint32_t>(s.size());
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = s.size();
  while (len >= 4) {
    std::uint32_t k;
    // Copied because the string's bytes need not be aligned for a 32-bit read.
    std::memcpy(&k, d, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    d += 4;
    len -= 4;
  }
  // Mixes in the one to three bytes left over: "hidraw" has six, so one round takes "hidr" and the
  // tail takes 'w' shifted by 8, then 'a'.
  switch (len) {
    case 3: h ^= static_cast<std::uint32_t>(d[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<std::uint32_t>(d[1]) << 8; [[fallthrough]];
    case 1: h ^= d[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace

std::string sendUdevEvent(const std::vector<std::string>& properties) {
  std::string props;
  MonitorHeader header{};
  // Eight bytes include the terminating null.
  std::memcpy(header.prefix, "libudev", 8);
  header.magic = htonl(0xfeedcafe);
  header.headerSize = sizeof header;
  header.propertiesOff = sizeof header;
  for (const auto& p : properties) {
    props += p;
    // Each property, the last one too, ends in a null, and propertiesLen counts these.
    props += '\0';
    if (p.starts_with("SUBSYSTEM=")) header.subsystemHash = htonl(murmur2(p.substr(10)));
    if (p.starts_with("DEVTYPE=")) header.devtypeHash = htonl(murmur2(p.substr(8)));
  }
  header.propertiesLen = static_cast<std::uint32_t>(props.size());
  std::string message(reinterpret_cast<const char*>(&header), sizeof header);
  message += props;

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_nl src{};
  src.nl_family = AF_NETLINK;
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  // This is a bit mask, so the value 2 selects group number 2.
  dst.nl_groups = 2;
  std::string error;
  // The source port is left 0, so the kernel picks a free one. Errors are turned into text before
  // close can change errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
    error = std::string("bind: ") + std::strerror(errno);
  else if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
    error = std::string("sendto: ") + std::strerror(errno);
  ::close(fd);
  return error;
}

// Looks at least once, even with a zero timeout, then again about every 20 ms.
bool listensToUdevEvents(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (;;) {
    // The process's sockets, by inode.
    std::set<std::string> sockets;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      // A descriptor closed meanwhile yields an empty text and is passed over.
      auto target = std::filesystem::read_symlink(it->path(), ec);
      const std::string t = ec ? "" : target.string();
      // Keeps the digits: "socket:[12345]" has 14 characters, so 5 are taken from position 8.
      if (t.starts_with("socket:[")) sockets.insert(t.substr(8, t.size() - 9));
    }
    // Netlink sockets of the namespace: sk, protocol, port, groups (hexadecimal), ..., inode.
    std::ifstream netlink(proc + "/net/netlink");
    std::string line;
    // The first line holds the column headings.
    std::getline(netlink, line);
    while (std::getline(netlink, line)) {
      std::istringstream fields(line);
      std::string sk, inode, skip;
      int protocol = -1;
      std::string groups;
      fields >> sk >> protocol >> skip >> groups;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      // The table covers the whole network namespace, so the inode is what ties a row to this
      // process.
      if (protocol == NETLINK_KOBJECT_UEVENT && (std::stoul(groups, nullptr, 16) & 2u) != 0 && sockets.contains(inode))
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::testing
