#pragma once
// What /proc says of the TCP sockets a process holds: which descriptor
// holds which socket, and the sockets of its network namespace. Tests
// check with it who holds the studio's listener and connections.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ivra::studio::testing {

// One IPv4 TCP socket of /proc/{pid}/net/tcp.
struct TcpSocket {
  std::string inode;
  unsigned local_port = 0;
  unsigned remote_port = 0;
  bool listening = false;
};

// The IPv4 TCP sockets of the network namespace of process `pid` (held by
// any process).
inline std::vector<TcpSocket> tcp_sockets(pid_t pid) {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto port = [](const std::string& address) {
      return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    sockets.push_back({inode, port(local), port(remote), state == "0A"});
  }
  return sockets;
}

// The sockets process `pid` holds: descriptor number by socket inode.
inline std::map<std::string, int> socket_descriptors(pid_t pid) {
  std::map<std::string, int> held;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) held[target.substr(8, target.size() - 9)] = std::stoi(fd.path().filename());
  }
  return held;
}

}  // namespace ivra::studio::testing
