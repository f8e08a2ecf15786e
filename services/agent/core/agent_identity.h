// Who this agent is, as the ready line and the health report tell the desktop client.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvestra::identity {

inline constexpr std::string_view agentVersion = "0.35.314";
inline constexpr int64_t protocolVersion = 1;
// The user_version the database reaches when it is opened.
inline constexpr int64_t schemaVersion = 63;
inline constexpr std::string_view minDesktopVersion = "0.35.14";

}  // namespace halvestra::identity
