/*
 * Finds which user owns the far end of a TCP connection by asking the kernel's socket diagnostics
 * over netlink. endsOf reads both addresses of the accepted socket, and tcpPeerOwner swaps them to
 * describe the peer's own socket in a single request. The reply is checked against the same
 * addresses before its user id is returned. Every failure on the way gives an empty result, so a
 * caller must treat empty as "unknown", not as a match.
 */
#include "internal/platform/socket_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace halvestra::platform {

namespace {

// Addresses and ports stay in network order throughout, as both the socket calls and the
// diagnostic messages use it, so no conversion is needed.
struct Ends {
  int family = 0;
  uint16_t localPort = 0;  // network order
  uint16_t peerPort = 0;
  uint32_t local[4] = {};
  uint32_t peer[4] = {};
};

bool endsOf(int fd, Ends& e) {
  sockaddr_storage l{}, p{};
  socklen_t ll = sizeof l, pl = sizeof p;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0) return false;
  if (l.ss_family != p.ss_family) return false;
  e.family = l.ss_family;
  if (e.family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&l);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&p);
    e.localPort = a->sin_port;
    e.peerPort = b->sin_port;
    // An IPv4 address fills only the first word; the other three stay zero from the initialiser.
    std::memcpy(e.local, &a->sin_addr, 4);
    std::memcpy(e.peer, &b->sin_addr, 4);
    return true;
  }
  if (e.family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&l);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&p);
    e.localPort = a->sin6_port;
    e.peerPort = b->sin6_port;
    std::memcpy(e.local, &a->sin6_addr, 16);
    std::memcpy(e.peer, &b->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> tcpPeerOwner(int fd) {
  Ends e;
  if (fd < 0 || !endsOf(fd, e)) return std::nullopt;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  // Closes the netlink socket on each of the many return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{nl};
  // Bounds the wait for a reply to one second, after which recv fails and the owner is unknown.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag the kernel looks up the one socket described instead of listing the
  // table.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(e.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's own socket: its source is our peer's address, its destination ours.
  msg.req.id.idiag_sport = e.peerPort;
  msg.req.id.idiag_dport = e.localPort;
  std::memcpy(msg.req.id.idiag_src, e.peer, sizeof e.peer);
  std::memcpy(msg.req.id.idiag_dst, e.local, sizeof e.local);
  // The no-cookie value asks for a match by addresses and ports alone, as the peer socket's cookie
  // is not known here.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  // Aligned because the bytes are read in place as message headers.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(nl, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    // A socket that no longer exists is answered with an error message, so this is also the path
    // for a vanished peer.
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the exact socket asked for counts.
    const size_t addrLen = e.family == AF_INET ? 4 : 16;
    // Only addrLen bytes are compared, as an IPv4 address uses just the first 4 of the 16.
    if (d->idiag_family != e.family || d->id.idiag_sport != e.peerPort ||
        d->id.idiag_dport != e.localPort || std::memcmp(d->id.idiag_src, e.peer, addrLen) != 0 ||
        std::memcmp(d->id.idiag_dst, e.local, addrLen) != 0) {
      return std::nullopt;
    }
    return d->idiag_uid;
  }
  return std::nullopt;
}

// geteuid cannot fail, so unlike tcpPeerOwner this needs no empty result.
uint32_t currentUser() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace halvestra::platform
