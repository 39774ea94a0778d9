#pragma once

// The tile program model: for every executing tile the ordered steps it runs, with every address
// resolved. Plain values; copying a record copies its lists deeply.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vyx::target {

// Profile marks emitted before and after a step; the default has neither.
struct StepProfile {
  std::optional<uint32_t> before;
  std::optional<uint32_t> after;

  friend bool operator==(const StepProfile&, const StepProfile&) = default;
};

// A list of 32-bit words placed in tile memory at `address` (the byte address of the first word).
struct PlacedExchangeRow {
  uint32_t address = 0;
  std::vector<uint32_t> words;

  friend bool operator==(const PlacedExchangeRow&, const PlacedExchangeRow&) = default;
};

// Turns a shared exchange program into one step's own program: before the step runs, word i of
// `values` is stored at the program's address plus word i of `offsets` (byte offsets).
struct ExchangeSetupPatch {
  PlacedExchangeRow offsets;
  PlacedExchangeRow values;

  friend bool operator==(const ExchangeSetupPatch&, const ExchangeSetupPatch&) = default;
};

// A per-iteration rewrite inside a repeat loop: iteration k stores word k of `values` into word
// `word_offset` (counted in words) of the program; word 0 equals the word as encoded.
struct ExchangePatch {
  uint32_t word_offset = 0;
  PlacedExchangeRow values;

  friend bool operator==(const ExchangePatch&, const ExchangePatch&) = default;
};

// A tile's part in one exchange phase. An inactive tile moves no data in the phase and runs the
// single return word.
struct ExchangeStep {
  bool active = false;
  // What the tile's receive base register holds for this phase.
  uint32_t incoming_base = 0;
  // Register settings of the step; the receive controls a transfer needs are words of `program`.
  bool preserve_base_registers = false;
  std::optional<uint16_t> incoming_mux;
  uint8_t incoming_format = 0;
  std::optional<uint16_t> incoming_mux_pair;
  std::optional<uint32_t> incoming_dcount;
  bool sync_in_program = false;
  // The encoded exchange program and where it is placed.
  PlacedExchangeRow program;
  // Present when `program` is shared with other exchange steps.
  std::optional<ExchangeSetupPatch> setup_patch;
  // Per-iteration rewrites inside a repeat loop; empty outside loops.
  std::vector<ExchangePatch> repeat_patches;
  StepProfile profile;

  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

// An address in tile memory: absolute, or relative to a pointer of the enclosing repeat step.
struct TileAddress {
  struct Absolute {
    uint32_t address = 0;
    friend bool operator==(const Absolute&, const Absolute&) = default;
  };
  // The current value of pointer `index` of the enclosing repeat step plus `offset` bytes.
  struct RepeatPointer {
    uint16_t index = 0;
    uint32_t offset = 0;
    friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
  };

  std::variant<Absolute, RepeatPointer> value;

  TileAddress() : value(Absolute{0}) {}
  TileAddress(Absolute absolute) : value(absolute) {}     // NOLINT(google-explicit-constructor)
  TileAddress(RepeatPointer pointer) : value(pointer) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// One kernel call.
struct ComputeStep {
  std::string symbol;
  TileAddress output_address;
  // One per kernel input operand, in operand order.
  std::vector<TileAddress> input_addresses;
  std::vector<uint32_t> arguments;
  StepProfile profile;

  friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

// A loop pointer: in iteration k it holds initial_address + k * stride_bytes.
struct RepeatPointer {
  uint32_t initial_address = 0;
  uint32_t stride_bytes = 0;

  friend bool operator==(const RepeatPointer&, const RepeatPointer&) = default;
};

struct TileStep;

// A counted loop over a body of steps; a repeat-pointer address with index i inside the body
// refers to `iterated_pointers[i]`.
struct RepeatStep {
  uint32_t count = 0;
  std::vector<RepeatPointer> iterated_pointers;
  std::vector<TileStep> body;
  StepProfile profile;

  friend bool operator==(const RepeatStep&, const RepeatStep&) = default;
};

// A diagnostic checkpoint of graph operation `operation`.
struct CheckpointStep {
  uint32_t operation = 0;
  uint8_t breakpoint = 0;
  StepProfile profile;

  friend bool operator==(const CheckpointStep&, const CheckpointStep&) = default;
};

// One step of a tile program.
struct TileStep {
  std::variant<ExchangeStep, ComputeStep, RepeatStep, CheckpointStep> value;

  TileStep(ExchangeStep step) : value(std::move(step)) {}    // NOLINT(google-explicit-constructor)
  TileStep(ComputeStep step) : value(std::move(step)) {}     // NOLINT(google-explicit-constructor)
  TileStep(RepeatStep step) : value(std::move(step)) {}      // NOLINT(google-explicit-constructor)
  TileStep(CheckpointStep step) : value(std::move(step)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const TileStep&, const TileStep&) = default;
};

// One executing tile's program.
struct TileProgram {
  // Logical number of the executing tile.
  uint16_t tile = 0;
  std::vector<TileStep> steps;

  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

}  // namespace vyx::target
