/*
 * Writes a hardware target's kind as debug text, with a placeholder for unlisted values.
 */
#include "vyx/target/hardware.h"

namespace vyx::target {

void debug_write(DebugOut& out, const HardwareTarget& target) {
  switch (target.kind()) {
    case HardwareTarget::Kind::Vyx21:
      out.write("Vyx21");
      return;
  }
  out.write("HardwareTarget(?)");
}

}  // namespace vyx::target
