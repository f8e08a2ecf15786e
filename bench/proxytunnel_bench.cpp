// Figures of the local proxy adapter: bulk throughput and tunnel set-up through it, each beside
// the upstream proxy alone and a direct loopback copy, all in one run with one sender and one
// sink, the paths interleaved round by round.
//
//   proxytunnel_bench [MiB per copy (1024)] [rounds (5)] [tunnels for set-up (500)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "internal/base/context.h"
#include "internal/proxytunnel/dialer.h"
#include "internal/proxytunnel/server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/proxy_servers.h"

namespace {

using namespace halvestra;
using namespace std::chrono_literals;
using namespace halvestra::bench;

// Size of both the sender's writes and the sink's read buffer; a 1 MiB copy is handed over in 4
// pieces.
constexpr size_t chunk = 256 * 1024;

// Owns a descriptor returned by Path::open or a tunnel function and closes it at the end of the
// scope, also when a copy throws. Copying is deleted because two owners would close the same
// number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error, which is thrown here, instead of a SIGPIPE that would end the process.
void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Returns only when all n bytes are there; a peer that closes early gives 0 and throws. The sink's
// handler relies on this to notice a tunnel that ends without sending a length.
void recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("connection ended during a handshake");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Reads a proxy's reply headers byte by byte, so that nothing of the tunnel is taken with them.
std::string readHeaders(int fd) {
  std::string h;
  char c;
  while (h.size() < 65536) {
    recvAll(fd, &c, 1);
    h += c;
    if (h.ends_with("\r\n\r\n")) return h;
  }
  throw std::runtime_error("reply headers too long");
}

// One way of reaching the sink: opens a tunnel (or a direct connection) to 127.0.0.1:sinkPort.
struct Path {
  std::string name;
  std::function<int(uint16_t sinkPort)> open;
};

// On success the descriptor passes to the caller; on a failure after connecting it is closed here
// before the exception goes on. This serves squid and both adapters, since the adapter takes
// CONNECT whichever scheme its upstream speaks.
int tunnelViaConnect(uint16_t proxyPort, uint16_t sinkPort) {
  const int fd = testing::connectLoopback(proxyPort);
  const std::string target = "127.0.0.1:" + std::to_string(sinkPort);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  try {
    sendAll(fd, req.data(), req.size());
    const std::string reply = readHeaders(fd);
    if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200"))
      throw std::runtime_error("CONNECT refused: " + reply.substr(0, reply.find('\r')));
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

int tunnelViaSocks5(uint16_t proxyPort, uint16_t sinkPort) {
  const int fd = testing::connectLoopback(proxyPort);
  try {
    // Version 5, one method offered, method 0: no authentication. The proxy must choose that one,
    // as nothing here could carry on with another.
    const unsigned char hello[] = {5, 1, 0};
    sendAll(fd, reinterpret_cast<const char*>(hello), sizeof hello);
    unsigned char choice[2];
    recvAll(fd, reinterpret_cast<char*>(choice), 2);
    if (choice[0] != 5 || choice[1] != 0) throw std::runtime_error("SOCKS5 method refused");
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sinkPort >> 8),
                                 static_cast<unsigned char>(sinkPort & 0xff)};
    sendAll(fd, reinterpret_cast<const char*>(req), sizeof req);
    // Four fixed bytes, an IPv4 address and a port make 10. Reading exactly these leaves the
    // stream at the first byte of the tunnel, provided the proxy answers with an IPv4 address.
    unsigned char reply[10];
    recvAll(fd, reinterpret_cast<char*>(reply), sizeof reply);
    if (reply[1] != 0) throw std::runtime_error("SOCKS5 connect refused");
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Sends the length and then `bytes` through the connection and waits for the sink's one-byte
// acknowledgement: the time covers the last byte reaching the sink. The end is not a half-close,
// which squid does not pass on in a tunnel (it drops what it still holds).
double copySeconds(int fd, size_t bytes) {
  // Filled before the clock starts, so that preparing the data is not timed.
  std::vector<char> buf(chunk, 'x');
  const auto t0 = Clock::now();
  unsigned char length[8];
  // High byte first, as the sink reads it: 1 MiB is 0x100000 and becomes 0 0 0 0 0 16 0 0.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(static_cast<uint64_t>(bytes) >> (56 - 8 * i));
  sendAll(fd, reinterpret_cast<const char*>(length), sizeof length);
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, chunk);
    sendAll(fd, buf.data(), n);
    left -= n;
  }
  char ack;
  // Without this wait the clock would stop once the last bytes were in the local socket buffer,
  // still on their way.
  recvAll(fd, &ack, 1);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Starts an adapter on top of the upstream proxy at this loopback port. The caller keeps the
// returned pointer and ends the adapter with CloseAndWait, as run does.
std::shared_ptr<proxytunnel::Server> adapterOver(const std::string& scheme, uint16_t port) {
  proxytunnel::Config c;
  c.Scheme = scheme;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Timeout = 8s;
  c.MaxConnections = 4096;
  auto s = proxytunnel::Server::Start(Context::background(), c);
  if (!s) throw std::runtime_error("adapter: " + s.error().message());
  return *s;
}

// Takes the digits after the last colon: a URL ending in ":41234" gives 41234. stoi stops at the
// first other character, so a trailing slash would do no harm.
uint16_t portOf(const proxytunnel::Server& s) {
  const std::string url = s.URL();
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

void run(size_t mib, int rounds, int tunnels) {
  // Declared before the sink because the handler holds a reference to it, and locals are destroyed
  // in reverse order.
  std::atomic<uint64_t> sunk{0};
  // The sink: an 8-byte length, that many bytes, then a one-byte acknowledgement. A tunnel of the
  // set-up figures sends nothing and just ends.
  auto sink = testing::LoopbackServer::startRaw({}, [&sunk](testing::Connection& c) {
    unsigned char length[8];
    try {
      recvAll(c.fd, reinterpret_cast<char*>(length), sizeof length);
    } catch (const std::exception&) {
      return;
    }
    uint64_t left = 0;
    for (unsigned char b : length) left = left << 8 | b;
    std::vector<char> buf(chunk);
    while (left > 0) {
      // Never asks for more than the copy still owes, so left cannot fall below zero.
      const ssize_t r = ::recv(c.fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      // Counted before the acknowledgement goes out, so the total is complete by the time
      // copySeconds returns.
      sunk += static_cast<uint64_t>(r);
      left -= static_cast<uint64_t>(r);
    }
    sendAll(c.fd, "k", 1);
  });
  auto squid = testing::ProxyDaemon::squid({});
  auto dante = testing::ProxyDaemon::dante();
  auto overSquid = adapterOver("http", squid->port());
  auto overDante = adapterOver("socks5", dante->port());
  const uint16_t squidPort = squid->port(), dantePort = dante->port();
  const uint16_t overSquidPort = portOf(*overSquid), overDantePort = portOf(*overDante);

  // The order matters: the ratios below pick their paths by index, 2 against 1 and 4 against 3.
  const std::vector<Path> paths = {
      {"direct", [](uint16_t sp) { return testing::connectLoopback(sp); }},
      {"squid", [=](uint16_t sp) { return tunnelViaConnect(squidPort, sp); }},
      {"adapter+squid", [=](uint16_t sp) { return tunnelViaConnect(overSquidPort, sp); }},
      {"dante", [=](uint16_t sp) { return tunnelViaSocks5(dantePort, sp); }},
      {"adapter+dante", [=](uint16_t sp) { return tunnelViaConnect(overDantePort, sp); }},
  };
  const size_t bytes = mib * 1024 * 1024;
  std::vector<std::vector<double>> rates(paths.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const uint64_t before = sunk.load();
      // Opening the path is outside the timed part, and the connection closes before the next path
      // is opened.
      Fd fd(paths[i].open(sink->port()));
      const double s = copySeconds(fd.fd, bytes);
      // Copies run one at a time, so the growth of the counter belongs to this copy alone.
      if (const uint64_t got = sunk.load() - before; got != bytes)
        throw std::runtime_error(paths[i].name + ": " + std::to_string(bytes - got) + " bytes lost");
      // Decimal gigabytes, although the size is given in MiB: 1024 MiB in 0.5 s is 1073741824 /
      // 0.5 / 1e9, about 2.15.
      rates[i].push_back(static_cast<double>(bytes) / s / 1e9);
    }
  }
  std::vector<double> m;
  for (auto& v : rates) m.push_back(median(v));
  std::printf("throughput, %zu MiB per copy, median of %d rounds (GB/s):\n", mib, rounds);
  for (size_t i = 0; i < paths.size(); ++i)
    std::printf("  %-14s %6.2f\n", paths[i].name.c_str(), m[i]);
  // Medians of 1.9 and 2.0 give 0.95 and "ok"; 1.7 and 2.0 give 0.85 and "BELOW GOAL". A missed
  // goal is only printed and does not change the exit code.
  const auto ratio = [&](size_t adapter, size_t upstream, const char* label) {
    const double q = m[adapter] / m[upstream];
    std::printf("  %-28s %.2fx (goal >= 0.90x) %s\n", label, q, q >= 0.9 ? "ok" : "BELOW GOAL");
  };
  ratio(2, 1, "adapter+squid / squid");
  ratio(4, 3, "adapter+dante / dante");

  // Set-up: connect until the 200 of the CONNECT, alternating the two paths tunnel by tunnel.
  std::vector<double> viaSquid, viaAdapter;
  for (int t = 0; t < tunnels; ++t) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      Fd fd(tunnelViaConnect(k == 0 ? squidPort : overSquidPort, sink->port()));
      // Taken while the tunnel is still open, so closing it is not part of the figure.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (k == 0 ? viaSquid : viaAdapter).push_back(ms);
    }
  }
  const double ps = median(viaSquid), pa = median(viaAdapter);
  std::printf("tunnel set-up p50, %d tunnels (ms):\n  squid          %6.3f\n  adapter+squid  %6.3f\n",
              tunnels, ps, pa);
  // A negative difference means the adapter was the faster one, and it meets the goal too.
  std::printf("  %-28s %+.3f ms (goal <= +1 ms) %s\n", "adapter+squid - squid", pa - ps,
              pa - ps <= 1.0 ? "ok" : "BELOW GOAL");
  // All tunnels are closed by now, while the sink and both upstream proxies still run; they are
  // locals and end after this.
  if (auto ended = overSquid->CloseAndWait(); !ended) throw std::runtime_error(ended.error().message());
  if (auto ended = overDante->CloseAndWait(); !ended) throw std::runtime_error(ended.error().message());
}

}  // namespace

// Each argument left out takes its default. Text that is no number makes stoul or stoi throw,
// which ends in the handler below with exit code 1.
int main(int argc, char** argv) {
  try {
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const int tunnels = argc > 3 ? std::stoi(argv[3]) : 500;
    run(mib, rounds, tunnels);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proxytunnel_bench: %s\n", e.what());
    return 1;
  }
}
