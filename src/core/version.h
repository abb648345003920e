#pragma once

#include <string_view>

namespace kelvra {

// The version of this build of the back end and of kelvra-mcp.
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace kelvra
