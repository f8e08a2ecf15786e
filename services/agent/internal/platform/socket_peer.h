// Who is at the other end of a loopback TCP connection: the user that owns the connecting
// socket, as the kernel's socket table records it. The local proxy adapter serves only its own
// user's programs.
#pragma once

#include <cstdint>
#include <optional>

namespace halvestra::platform {

// The owner of the socket that connected to fd (an accepted TCP connection whose peer is on this
// machine), looked up by the connection's address pair. Empty when it cannot be told: the peer is
// not on this machine, its socket is already gone, or the table cannot be read.
std::optional<uint32_t> tcpPeerOwner(int fd);

// The user the agent runs as (its effective user).
uint32_t currentUser();

}  // namespace halvestra::platform
