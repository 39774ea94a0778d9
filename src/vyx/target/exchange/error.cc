/*
 * Reads exchange errors: it extracts the text of a schedule error and writes any error as debug
 * text by visiting the active alternative. Errors without data write their bare name, those with
 * one value the tuple form, and the two-field range error a record with named fields.
 */
#include "vyx/target/exchange/error.h"

namespace vyx::target::exchange {

std::optional<std::string_view> ExchangeError::schedule_message() const {
  // The returned view does not own the text, so it is valid only while the message's storage is.
  if (const auto* schedule = get_if<Schedule>())
    return schedule->message;
  return std::nullopt;
}

namespace {

// std::visit needs a matching overload for each alternative, so a new error type needs one here.
struct ErrorWriter {
  DebugOut& out;

  void operator()(const ExchangeError::Tile& e) const { DebugTuple(out, "Tile").item(e.tile); }
  void operator()(const ExchangeError::DuplicateTile&) const { out.write("DuplicateTile"); }
  void operator()(const ExchangeError::Count& e) const { DebugTuple(out, "Count").item(e.count); }
  void operator()(const ExchangeError::ReceiverSet&) const { out.write("ReceiverSet"); }
  void operator()(const ExchangeError::Schedule& e) const {
    DebugTuple(out, "Schedule").item(e.message);
  }
  void operator()(const ExchangeError::PlanOffsetRange& e) const {
    DebugRecord(out, "PlanOffsetRange").field("cycles", e.cycles).field("maximum", e.maximum);
  }
  void operator()(const ExchangeError::Address& e) const {
    DebugTuple(out, "Address").item(e.address);
  }
  void operator()(const ExchangeError::HostPacket&) const { out.write("HostPacket"); }
};

}  // namespace

void debug_write(DebugOut& out, const ExchangeError& error) {
  std::visit(ErrorWriter{out}, error);
}

}  // namespace vyx::target::exchange
