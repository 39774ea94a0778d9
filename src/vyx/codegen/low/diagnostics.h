#pragma once

// The diagnostics target every event of this module is emitted under.

#include <string_view>

namespace vyx::codegen::low {

inline constexpr std::string_view kDiagTarget = "vyx_codegen::low";

}  // namespace vyx::codegen::low
