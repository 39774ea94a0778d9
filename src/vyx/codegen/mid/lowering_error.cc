/*
 * Turns a planning failure into text in two separate forms: a sentence for the user and a
 * structured dump of the alternative's name and fields. Both functions visit the variant and
 * choose a branch at compile time from the type of the stored alternative, so no runtime tag is
 * compared by hand. Neither changes the error, and neither calls the other. The two branch chains
 * run in parallel over the same set of alternatives, so a new alternative needs a branch in both.
 */
#include "vyx/codegen/mid/lowering_error.h"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace vyx::codegen::mid {

std::string LoweringError::message() const {
  // The explicit std::string return type matters: some branches return a string literal and others
  // a formatted string, while std::visit requires one result type across all alternatives. The
  // alternatives can be named without qualification here because the class's own aliases are in
  // scope inside a member function.
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::remove_cvref_t<decltype(error)>;
        if constexpr (std::is_same_v<E, EmptyTileGroup>) {
          return "mid-level lowering requires a nonzero tile count";
        } else if constexpr (std::is_same_v<E, MissingInputType>) {
          return fmt::format("no tensor type was supplied for graph input {}", error.value);
        } else if constexpr (std::is_same_v<E, MissingShape>) {
          return fmt::format("graph has no stored shape for value {}", error.value);
        } else if constexpr (std::is_same_v<E, NoCandidate>) {
          return fmt::format("operation {} has no legal format candidate", error.operation);
        } else if constexpr (std::is_same_v<E, InsufficientMemory>) {
          // The arguments fill the placeholders by position, and the five byte counts share one
          // type, so swapping two of them would still compile and print misleading figures. The
          // standard size and its reservation stay separate: 500000 and 2048 print as "standard
          // 500000 bytes plus 2048 bytes package support", not as a sum.
          return fmt::format(
              "operation {} has no candidate within tile SRAM (smallest rejected peak: standard "
              "{} bytes plus {} bytes package support, interleaved {} bytes, simultaneous tensor "
              "total {} bytes, contiguous-standard overflow {} bytes)",
              error.operation, error.standard, error.standard_reservation, error.interleaved,
              error.total, error.standard_contiguous_overflow);
        } else if constexpr (std::is_same_v<E, UnsupportedGemmBatching>) {
          return fmt::format(
              "GEMM operation {} has per-batch right operands; only weights broadcast across "
              "every batch dimension are currently supported",
              error.operation);
        } else if constexpr (std::is_same_v<E, UnknownValue>) {
          return fmt::format("internal lowering error: value {} is unavailable", error.value);
        } else if constexpr (std::is_same_v<E, ConversionGeometry> || std::is_same_v<E, Layout>) {
          // One branch serves both wrappers because each keeps its cause in a member called
          // `error`, though the two member types differ. No prefix is added, so the text doesn't
          // reveal which wrapper held it.
          return error.error.message();
        } else if constexpr (std::is_same_v<E, TileAssignmentOverflow>) {
          return "finalist tile assignment overflowed";
        } else if constexpr (std::is_same_v<E, InvalidSchedule>) {
          return "selected schedule is invalid";
        } else if constexpr (std::is_same_v<E, InvalidAllocationRoot>) {
          // This id is a MidValueId, unlike the ValueId in the other branches, so its number
          // should not be looked up among the graph's values.
          return fmt::format("mid-level value {} has an invalid allocation root", error.value);
        } else if constexpr (std::is_same_v<E, InputTileCount>) {
          // With `declared` 8 and `tile_count` 4 this reads "over 8 tiles, but the configuration
          // has 4"; a format over no tiles prints 0 through the same text.
          return fmt::format(
              "graph input {} has a fixed format over {} tiles, but the configuration has {}",
              error.value, error.declared, error.tile_count);
        } else if constexpr (std::is_same_v<E, MissingKernel>) {
          return fmt::format("operation {} has no plan whose kernels the device has: {}",
                             error.operation, error.error.message());
        } else if constexpr (std::is_same_v<E, InputsExceedMemory>) {
          // No operation is named, since this error belongs to the graph's inputs as a whole.
          return fmt::format(
              "the graph's inputs alone exceed tile SRAM (standard {} bytes plus {} bytes "
              "package support, interleaved {} bytes, simultaneous tensor total {} bytes)",
              error.standard, error.standard_reservation, error.interleaved, error.total);
        } else if constexpr (std::is_same_v<E, InputLayout>) {
          // Carries the same kind of error as the Layout alternative, but puts the input's id in
          // front so the reader knows which layout to correct.
          return fmt::format(
              "graph input {} has a fixed layout that does not resolve onto its shape: {}",
              error.value, error.error.message());
        } else if constexpr (std::is_same_v<E, InputLinearOwnership>) {
          // The empty case has to return first, because the text below dereferences the optional.
          // The test is for presence, not for a nonzero number: a grain of 32 goes on to print "a
          // group of 32 columns".
          if (!error.column_grain)
            return fmt::format(
                "graph input {} has a fixed layout whose storage order cannot be kept under "
                "linear ownership",
                error.value);
          return fmt::format(
              "graph input {} has a fixed layout whose linear ownership cuts a row inside a "
              "group of {} columns, which its storage order keeps whole",
              error.value, *error.column_grain);
        } else {
          // Guards the catch-all branch. E depends on the visited alternative, so adding one
          // without its own branch above stops compilation here instead of printing the repeat
          // text for it.
          static_assert(std::is_same_v<E, RepeatYieldNotInPlace>);
          return fmt::format(
              "repeat operation {} yields for carried value {} a value it cannot write in place "
              "of that value: a body may yield its carried argument or a value it computes, not "
              "another argument or a value yielded twice",
              error.operation, error.carried);
        }
      },
      *this);
}

void debug_write(DebugOut& out, const LoweringError& error) {
  // The lambda captures `out` by reference so that whichever branch runs writes to the caller's
  // output. Alternative names are spelled as literals, so renaming a type does not update the
  // dump. Alternatives without fields write the bare name, those with one field use DebugTuple,
  // and those with several use DebugRecord with labelled fields.
  std::visit(
      [&out](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LoweringError::EmptyTileGroup>) {
          out.write("EmptyTileGroup");
        } else if constexpr (std::is_same_v<E, LoweringError::MissingInputType>) {
          DebugTuple(out, "MissingInputType").item(e.value);
        } else if constexpr (std::is_same_v<E, LoweringError::MissingShape>) {
          DebugTuple(out, "MissingShape").item(e.value);
        } else if constexpr (std::is_same_v<E, LoweringError::NoCandidate>) {
          DebugTuple(out, "NoCandidate").item(e.operation);
        } else if constexpr (std::is_same_v<E, LoweringError::InsufficientMemory>) {
          DebugRecord(out, "InsufficientMemory")
              .field("operation", e.operation)
              .field("standard", e.standard)
              .field("standard_reservation", e.standard_reservation)
              .field("interleaved", e.interleaved)
              .field("total", e.total)
              .field("standard_contiguous_overflow", e.standard_contiguous_overflow);
        } else if constexpr (std::is_same_v<E, LoweringError::UnsupportedGemmBatching>) {
          DebugTuple(out, "UnsupportedGemmBatching").item(e.operation);
        } else if constexpr (std::is_same_v<E, LoweringError::UnknownValue>) {
          DebugTuple(out, "UnknownValue").item(e.value);
        } else if constexpr (std::is_same_v<E, LoweringError::ConversionGeometry>) {
          // Passes the wrapped error object rather than its message, and keeps the wrapper's name,
          // so this form distinguishes ConversionGeometry from Layout where the message does not.
          DebugTuple(out, "ConversionGeometry").item(e.error);
        } else if constexpr (std::is_same_v<E, LoweringError::Layout>) {
          DebugTuple(out, "Layout").item(e.error);
        } else if constexpr (std::is_same_v<E, LoweringError::TileAssignmentOverflow>) {
          out.write("TileAssignmentOverflow");
        } else if constexpr (std::is_same_v<E, LoweringError::InvalidSchedule>) {
          out.write("InvalidSchedule");
        } else if constexpr (std::is_same_v<E, LoweringError::InvalidAllocationRoot>) {
          DebugTuple(out, "InvalidAllocationRoot").item(e.value);
        } else if constexpr (std::is_same_v<E, LoweringError::InputTileCount>) {
          DebugRecord(out, "InputTileCount")
              .field("value", e.value)
              .field("declared", e.declared)
              .field("tile_count", e.tile_count);
        } else if constexpr (std::is_same_v<E, LoweringError::MissingKernel>) {
          DebugRecord(out, "MissingKernel").field("operation", e.operation).field("error", e.error);
        } else if constexpr (std::is_same_v<E, LoweringError::InputsExceedMemory>) {
          DebugRecord(out, "InputsExceedMemory")
              .field("standard", e.standard)
              .field("standard_reservation", e.standard_reservation)
              .field("interleaved", e.interleaved)
              .field("total", e.total);
        } else if constexpr (std::is_same_v<E, LoweringError::InputLayout>) {
          DebugRecord(out, "InputLayout").field("value", e.value).field("error", e.error);
        } else if constexpr (std::is_same_v<E, LoweringError::InputLinearOwnership>) {
          // The optional is passed whole, without a dereference, so an absent grain needs no
          // separate branch here.
          DebugRecord(out, "InputLinearOwnership")
              .field("value", e.value)
              .field("column_grain", e.column_grain);
        } else {
          // Same compile-time guard as in message(), needed again because this chain is maintained
          // separately and could miss an alternative the other one handles.
          static_assert(std::is_same_v<E, LoweringError::RepeatYieldNotInPlace>);
          DebugRecord(out, "RepeatYieldNotInPlace")
              .field("operation", e.operation)
              .field("carried", e.carried);
        }
      },
      error);
}

}  // namespace vyx::codegen::mid
