#pragma once

// Decoding of encoded exchange programs and their validation against a tile's phase schedule.
// The decoder knows only the word formats and their cycle counts; the validator checks that a
// decoded program ends on the schedule's horizon, holds no undecodable word, changes the same
// receive controls on the same cycles, and covers every scheduled message exactly with its
// outgoing sends.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/support/debug_text.h"
#include "vyx/target/exchange/error.h"
#include "vyx/target/exchange/schedule.h"

namespace vyx::target::parse {

enum class IncomingControlStream : uint8_t {
  Pic = 0,
  Xpic = 1,
};

void debug_write(DebugOut& out, IncomingControlStream stream);

// One receive control as the receiving tile sees it. A PIC value has the format flag in bit 18
// and the 18-bit value below it; an XPIC value has the paired flag in bit 13 and the 13-bit
// source tile below it.
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  uint32_t value = 0;

  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

void debug_write(DebugOut& out, const IncomingControl& control);

// The order of controls on one cycle: PIC before XPIC, then by value.
[[nodiscard]] std::pair<uint8_t, uint32_t> control_key(const IncomingControl& control);

// The four sending words: SEND, SENDOFF, SENDPIC, SENDPICP.
enum class SendEncoding : uint8_t {
  Explicit = 0,
  Offset = 1,
  Pic = 2,
  PicPair = 3,
};

// The decoded meaning of one instruction.
struct PlanOperation {
  // A pause; its length is the instruction's cycle span.
  struct Delay {
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  // A stand-alone PIC or XPIC word.
  struct IncomingControl {
    parse::IncomingControl control;
    friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
  };
  struct Send {
    SendEncoding encoding = SendEncoding::Explicit;
    // Payload words sent.
    uint32_t words = 0;
    // The word's address or offset field.
    uint32_t raw_operand = 0;
    // The send-control bits; a SENDPIC has none.
    std::optional<uint8_t> send_control;
    // The receive controls the word carries.
    std::vector<parse::IncomingControl> controls;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Sync {
    uint8_t operand = 0;
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  struct Return {
    friend bool operator==(const Return&, const Return&) = default;
  };
  struct Unknown {
    uint32_t word = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Kind = std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown>;
  Kind kind;

  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

struct DecodedPlanInstruction {
  // Index of the instruction's first word in the list.
  uint32_t word_offset = 0;
  // Byte address of that word, when the program's base address is known.
  std::optional<uint32_t> address;
  // The instruction occupies the cycles from start_cycle to end_cycle, end excluded.
  uint32_t start_cycle = 0;
  uint32_t end_cycle = 0;
  PlanOperation operation;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  // In word order; each starts where the previous one ends, the first at cycle 0.
  std::vector<DecodedPlanInstruction> instructions;
  // The cycle at which the whole program ends.
  uint32_t end_cycle = 0;
  // Number of words decoded.
  uint32_t row_words = 0;

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// One decoded instruction: its meaning, its cycles and the number of words it uses.
struct DecodedOperation {
  PlanOperation operation;
  uint32_t cycles = 0;
  std::size_t words_used = 0;

  friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};

// Decodes the instruction at `offset`, which must lie inside the list.
[[nodiscard]] std::expected<DecodedOperation, ExchangeError> decode_operation(
    std::span<const uint32_t> words, std::size_t offset);

// Decodes the whole list; with a base address every instruction gets its byte address.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const uint32_t> words, std::optional<uint32_t> base_address);

// Decodes a tile's encoded program and checks it against the tile's schedule. `tile` only labels
// the diagnostic event emitted when the receive controls differ.
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const uint32_t> words);

}  // namespace vyx::target::parse
