/*
 * Writes package records as debug text: a region as a record of its two bounds, an activity kind
 * as its bare name.
 */
#include "vyx/package/records.h"

namespace vyx::package {

void debug_write(DebugOut& out, const AddressRegion& region) {
  DebugRecord(out, "AddressRegion").field("start", region.start).field("end", region.end);
}

void debug_write(DebugOut& out, ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      out.write("Send");
      return;
    case ExchangeActivityKind::Receive:
      out.write("Receive");
      return;
    case ExchangeActivityKind::PartnerBusy:
      out.write("PartnerBusy");
      return;
  }
  // Reached only by a value that matches no enumerator.
  out.write("ExchangeActivityKind(?)");
}

}  // namespace vyx::package
