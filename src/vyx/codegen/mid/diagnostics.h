#pragma once

// The diagnostics target every event of this module is emitted under.

#include <string_view>

namespace vyx::codegen::mid {

inline constexpr std::string_view kDiagTarget = "vyx_codegen::mid";

}  // namespace vyx::codegen::mid
