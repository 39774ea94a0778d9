#pragma once

// GoogleTest prints these values by their debug text when an expectation fails. They are defined
// once here, as several test files compare them and test files are compiled together in batches.

#include <ostream>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/candidate.h"
#include "vyx/codegen/mid/compatibility.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/debug_text.h"

namespace vyx::codegen {

inline void PrintTo(const Layout& layout, std::ostream* os) {
  *os << debug_text(layout);
}
inline void PrintTo(const LayoutError& error, std::ostream* os) {
  *os << debug_text(error);
}
inline void PrintTo(const OperatorPlan& plan, std::ostream* os) {
  *os << debug_text(plan);
}

}  // namespace vyx::codegen

namespace vyx::codegen::mid {

inline void PrintTo(const OperatorCandidate& candidate, std::ostream* os) {
  *os << debug_text(candidate);
}
inline void PrintTo(const FormatCompatibility& compatibility, std::ostream* os) {
  *os << debug_text(compatibility);
}

}  // namespace vyx::codegen::mid
