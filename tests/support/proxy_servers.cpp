/*
 * Runs upstream proxies for the tests in two ways. Real daemons are spawned as child processes
 * through ProxyDaemon::launch, which picks a port, has a callback write the configuration, and
 * returns once that port accepts a connection. The small servers are handlers run by
 * LoopbackServer: they do their own handshake on the Connection, open an onward socket where they
 * need one, and hand both to relayBytes, which blocks until the stream is over. The handler that
 * opened the onward socket also closes it. A RelayNode shares its request list with its connection
 * threads under a mutex.
 */
#include "tests/support/proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halvestra::testing {

namespace {

// The file is closed before the stream is checked, so an error that only shows when the buffer is
// flushed still throws. Setting the mode afterwards makes it independent of the umask.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "", which log() relies on when a daemon has not written
// its log yet.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Probes with a real connection that is closed at once, so a daemon being waited for may see and
// log an empty client.
bool portAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An htpasswd file made by the real tool, as an administrator would make it.
void htpasswd(const std::string& file, const std::string& user, const std::string& password) {
  pid_t pid;
  std::vector<std::string> argv = {"htpasswd", "-bcB", file, user, password};
  // args holds pointers into the strings of argv, so argv must stay alive and unchanged until the
  // spawn returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself and searches PATH for the tool.
  int rc = posix_spawnp(&pid, "htpasswd", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot run htpasswd");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too; WEXITSTATUS means something only after a normal exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("htpasswd failed");
  ::chmod(file.c_str(), 0644);
}

}  // namespace

// Binding with port 0 lets the kernel choose. The socket is closed again before returning, so the
// port is not reserved and another process can take it; launch() copes by retrying with a new one.
uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  // getsockname overwrites the address that was bound, replacing port 0 with the chosen port in
  // network byte order.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor and must close it.
int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close() may change errno before the message is built.
    int e = errno;
    ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  // Without this, small writes could be held back until earlier data is acknowledged, which slows
  // exchanges of short messages.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ---- Daemons ------------------------------------------------------------------------------------

std::unique_ptr<ProxyDaemon> ProxyDaemon::launch(const std::string& name,
                                                 const ConfigWriter& write) {
  // The constructor is private, so std::make_unique cannot be used. Holding the object from the
  // start also means that a throw below runs the destructor, which stops a daemon already spawned.
  std::unique_ptr<ProxyDaemon> d(new ProxyDaemon());
  d->name_ = name;
  // The daemons drop to an unprivileged user when started as root; they must reach their files.
  ::chmod(d->dir_.path().c_str(), 0777);
  std::string lastLog;
  // Only a daemon that exits before it listens, for instance because its port was taken meanwhile,
  // leads to another attempt, with a new port and a rewritten configuration. A failed spawn or 30
  // seconds without listening throws at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = freeLoopbackPort();
    std::vector<std::string> argv = write(d->dir_.path(), port);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = d->dir_.join(name + ".out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts, so the final error message can show them
    // all.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added: descriptor 1 must already be the output file when it is
    // duplicated onto 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that stopping it reaches the helpers it starts too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id equals the child's pid; stop() depends on this when it
    // signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + name + ": " + std::strerror(rc));
    // Set before the wait, so that stop() and the destructor can reach the child from here on.
    d->pid_ = pid;
    d->port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (portAccepts(port)) return d;
      int status = 0;
      // This also reaps the child, so its pid must not be signalled or waited for afterwards.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lastLog = d->log();
    if (!exited) {
      d->stop();
      throw std::runtime_error(name + " did not start listening: " + lastLog);
    }
    // The child is already reaped and its number may be reused; -1 keeps a later stop() from
    // signalling an unrelated group.
    d->pid_ = -1;
  }
  throw std::runtime_error(name + " did not start: " + lastLog);
}

// Each configuration must send the daemon's log to the launch name plus ".log" in its folder, or
// it will be missing here. For dante that name is "danted".
std::string ProxyDaemon::log() const {
  return readFile(dir_.join(name_ + ".out")) + readFile(dir_.join(name_ + ".log"));
}

// Asks the whole group to end, polls for up to 10 seconds, then kills it. Calling it again, or
// after a failed start, does nothing.
void ProxyDaemon::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means still running; the pid once reaped, or -1 on an error, ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Helpers that outlived their parent go with the group.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

ProxyDaemon::~ProxyDaemon() { stop(); }

std::unique_ptr<ProxyDaemon> ProxyDaemon::squid(const Options& o) {
  // Runs in the foreground (-N), so the spawned pid is squid itself and launch() can notice when
  // it exits.
  return launch("squid", [o](const std::string& dir, uint16_t port) {
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                       "\n"
                       "visible_hostname halvestra-test\n"
                       "pid_filename none\n"
                       "cache deny all\n"
                       "cache_mem 8 MB\n"
                       "shutdown_lifetime 0 seconds\n"
                       "workers 1\n"
                       "cache_log " +
                       dir +
                       "/squid.log\n"
                       "access_log none\n"
                       "coredump_dir " +
                       dir +
                       "\n"
                       "acl loopback src 127.0.0.0/8\n";
    // squid applies the first http_access rule that matches, so the allow line has to come before
    // the final "deny all". With a user, that line demands both a loopback source and a valid
    // login.
    if (!o.user.empty()) {
      htpasswd(dir + "/passwords", o.user, o.password);
      conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir +
              "/passwords\n"
              "auth_param basic children 2\n"
              "auth_param basic realm halvestra-test\n"
              "acl authed proxy_auth REQUIRED\n"
              "http_access allow loopback authed\n";
    } else {
      conf += "http_access allow loopback\n";
    }
    conf += "http_access deny all\n";
    writeFile(dir + "/squid.conf", conf);
    return std::vector<std::string>{"squid", "-N", "-f", dir + "/squid.conf"};
  });
}

std::unique_ptr<ProxyDaemon> ProxyDaemon::tinyproxy(const Options& o) {
  return launch("tinyproxy", [o](const std::string& dir, uint16_t port) {
    std::string conf = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 600\n"
                       "MaxClients 100\n"
                       "LogFile \"" +
                       dir +
                       "/tinyproxy.log\"\n"
                       "LogLevel Info\n"
                       "Allow 127.0.0.1\n";
    // Only root can switch user; otherwise the daemon keeps running as the user of the test.
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    if (!o.user.empty()) conf += "BasicAuth " + o.user + " " + o.password + "\n";
    writeFile(dir + "/tinyproxy.conf", conf);
    return std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
  });
}

std::unique_ptr<ProxyDaemon> ProxyDaemon::dante() {
  return launch("danted", [](const std::string& dir, uint16_t port) {
    std::string conf = "logoutput: " + dir + "/danted.log\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(port) +
                       "\n"
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n";
    if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    // Two rules are needed: the client rule admits the TCP connection, the socks rule then admits
    // the request, and only for CONNECT.
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    writeFile(dir + "/danted.conf", conf);
    return std::vector<std::string>{"danted", "-f", dir + "/danted.conf", "-p",
                                    dir + "/danted.pid"};
  });
}

// ---- Small servers
// --------------------------------------------------------------------------------

void relayBytes(Connection& c, int fd) {
  // One flag per direction; each is cleared when its source ends, and the loop runs until both
  // are. The descriptor is left open for the caller to close.
  bool fromClient = true;
  bool fromTarget = true;
  std::vector<char> buf(65536);
  while (fromClient || fromTarget) {
    // Bytes already held in the connection come first, since poll could wait forever on a socket
    // whose data has been read and decrypted.
    if (fromClient && c.hasBuffered()) {
      std::string piece = c.readSome(buf.size());
      if (piece.empty()) {
        ::shutdown(fd, SHUT_WR);
        fromClient = false;
      } else {
        // send may take only part of the piece, so it repeats from the offset. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that would end the test process.
        size_t off = 0;
        while (off < piece.size()) {
          ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
      continue;
    }
    // poll ignores a negative descriptor, so a direction that has ended cannot wake the loop again
    // and again.
    pollfd fds[2] = {{fromClient ? c.fd : -1, POLLIN, 0}, {fromTarget ? fd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event counts, not just POLLIN: a hang-up or error is then found by the read, which
    // reports the end.
    if (fromClient && fds[0].revents != 0) {
      std::string piece = c.readSome(buf.size());
      if (piece.empty()) {
        ::shutdown(fd, SHUT_WR);
        fromClient = false;
      } else {
        size_t off = 0;
        while (off < piece.size()) {
          ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    }
    if (fromTarget && fds[1].revents != 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // An error is treated like an orderly end: the client gets a half-close and may still send.
      if (n <= 0) {
        c.shutdownWrite();
        fromTarget = false;
      } else if (!c.write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

namespace {

// A TCP connection to a SOCKS5 request's address; -1 when it cannot be made.
int connectTo(const std::string& host, uint16_t port, const std::string& source = "") {
  // The family is left open, so a name can yield IPv4 and IPv6 addresses; they are tried in order
  // until one connects.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The source applies to IPv4 only; its port stays 0 for the kernel to choose. An address that
    // cannot be bound is skipped for the next one.
    if (fd >= 0 && !source.empty() && a->ai_family == AF_INET) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
    }
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

std::unique_ptr<LoopbackServer> startSocks5Server(const Socks5Options& o) {
  // Walks the handshake in order: method choice, optional login, request, reply, relay. Returning
  // at any step ends the handler, which is how a malformed or cut-off message is dropped.
  return LoopbackServer::startRaw({}, [o](Connection& c) {
    auto head = c.readExact(2);
    if (!head || (*head)[0] != 0x05) return;
    // Lengths go through unsigned char because a plain char may be signed: 0x80 would become -128
    // and then a huge size_t.
    auto methods = c.readExact(static_cast<unsigned char>((*head)[1]));
    if (!methods) return;
    const char want = o.user.empty() ? 0x00 : 0x02;
    if (methods->find(want) == std::string::npos) {
      c.write(std::string("\x05\xff", 2));
      return;
    }
    c.write(std::string("\x05", 1) + want);
    if (want == 0x02) {
      auto ver = c.readExact(2);
      if (!ver) return;
      auto user = c.readExact(static_cast<unsigned char>((*ver)[1]));
      auto plen = c.readExact(1);
      if (!user || !plen) return;
      auto pass = c.readExact(static_cast<unsigned char>((*plen)[0]));
      if (!pass) return;
      bool ok = *user == o.user && *pass == o.password;
      c.write(std::string("\x01", 1) + (ok ? '\x00' : '\x01'));
      if (!ok) return;
    }
    auto req = c.readExact(4);
    if (!req || (*req)[1] != 0x01) return;
    // All three address forms end up as text, so that connectTo can resolve them in the same way.
    std::string host;
    if ((*req)[3] == 0x01) {
      auto a = c.readExact(4);
      if (!a) return;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a->data(), text, sizeof text);
      host = text;
    } else if ((*req)[3] == 0x04) {
      auto a = c.readExact(16);
      if (!a) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, a->data(), text, sizeof text);
      host = text;
    } else if ((*req)[3] == 0x03) {
      auto len = c.readExact(1);
      if (!len) return;
      auto name = c.readExact(static_cast<unsigned char>((*len)[0]));
      if (!name) return;
      host = *name;
    } else {
      return;
    }
    auto portBytes = c.readExact(2);
    if (!portBytes) return;
    // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
    uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>((*portBytes)[0]) << 8 |
                                          static_cast<unsigned char>((*portBytes)[1]));
    int fd = connectTo(host, port, o.sourceAddress);
    if (fd < 0) {
      // The length is given because the reply contains zero bytes; without it the string would
      // stop after the second byte. Any failure, a name that does not resolve included, is
      // reported with code 5.
      c.write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    c.write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    relayBytes(c, fd);
    ::close(fd);
  });
}

std::unique_ptr<LoopbackServer> startTlsFront(const TlsFiles& tls, uint16_t targetPort) {
  // The server has done the TLS handshake already, so the relay passes decrypted bytes on to the
  // plain port.
  return LoopbackServer::startRaw({.tls = tls}, [targetPort](Connection& c) {
    int fd = connectLoopback(targetPort);
    relayBytes(c, fd);
    ::close(fd);
  });
}

std::vector<std::string> RelayNode::received() const {
  // Returns a copy taken under the lock, since connection threads may append at the same moment.
  std::lock_guard lock(*mu);
  return *requests;
}

RelayNode startRelayNode(const TlsFiles& tls, RelayNodeOptions options) {
  RelayNode node;
  // The handler holds its own shared pointers, not a reference to node, so the node can be moved
  // while connections are being served.
  auto mu = node.mu;
  auto requests = node.requests;
  node.server = LoopbackServer::startRaw({.tls = tls}, [mu, requests, options](Connection& c) {
    auto head = c.readHeaders(16384);
    if (!head) return;
    {
      // Recorded before the token is checked, so refused requests are kept too. The lock ends with
      // this block; held during the relay, it would block other connections and received().
      std::lock_guard lock(*mu);
      requests->push_back(*head);
    }
    std::string token;
    // The leading line break ties the match to the start of a header line. The match is
    // case-sensitive, and without the header the token stays empty and is still put to the check.
    const std::string marker = "\r\nProxy-Authorization: Bearer ";
    if (size_t at = head->find(marker); at != std::string::npos) {
      size_t start = at + marker.size();
      token = head->substr(start, head->find("\r\n", start) - start);
    }
    // With no check set, every request is refused.
    if (!options.accept || !options.accept(token)) {
      c.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.write(options.reply);
    // A test can set another reply to act out a refusal; the connection then ends without
    // contacting the target.
    if (options.reply.rfind("HTTP/1.1 200", 0) != 0) return;
    // "CONNECT host:port HTTP/1.1"
    std::string target = head->substr(8, head->find(' ', 8) - 8);
    // The last colon separates the port, as IPv6 hosts contain colons: "[::1]:443" splits into
    // "[::1]" and 443, and the brackets are then removed for the lookup.
    size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    int fd = connectTo(host, static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    // The reply has already gone out, so the client sees a target that cannot be reached as a
    // closed stream, not as an error status.
    if (fd < 0) return;
    relayBytes(c, fd);
    ::close(fd);
  });
  return node;
}

std::unique_ptr<LoopbackServer> startEchoServer() {
  return LoopbackServer::startRaw({}, [](Connection& c) {
    for (;;) {
      std::string piece = c.readSome(65536);
      // An empty read means the client has finished sending; everything read before it has been
      // written back by then.
      if (piece.empty()) {
        c.shutdownWrite();
        return;
      }
      if (!c.write(piece)) return;
    }
  });
}

}  // namespace halvestra::testing
