/*
 * Turns a lowering error into text in two forms: `message` gives the sentence a caller prints, and
 * `debug_write` the variant name with its payload. Both visit the active variant and pick its
 * branch at compile time, so neither changes any state. The last branch of each chain asserts that
 * only the storage error is left, which makes a new variant without a branch of its own a compile
 * error. Wrapped layout and storage errors supply their own text, and the branch here adds just
 * the prefix or the variant name.
 */
#include "vyx/codegen/low/error.h"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace vyx::codegen::low {

std::string LowLoweringError::message() const {
  // The lambda spells out its return type because some branches return literals and others
  // formatted strings, while `std::visit` needs one type for all alternatives.
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::remove_cvref_t<decltype(error)>;
        // Inside this member function the bare names are the aliases of `LowLoweringError`, so
        // `Layout` below means the error variant and not the tensor layout type.
        if constexpr (std::is_same_v<E, EmptyTileGroup>) {
          return "low-level lowering requires a nonzero tile count";
        } else if constexpr (std::is_same_v<E, TileCountMismatch>) {
          return fmt::format("value {} declares {} tiles, but the schedule capacity is {}",
                             error.value, error.declared, error.scheduled);
        } else if constexpr (std::is_same_v<E, UnknownValue>) {
          return fmt::format("value {} does not exist", error.value);
        } else if constexpr (std::is_same_v<E, ResultArity>) {
          return "operation must have exactly one result";
        } else if constexpr (std::is_same_v<E, MissingOperatorPlan>) {
          return "operator operation is missing its selected whole-device plan";
        } else if constexpr (std::is_same_v<E, InvalidOperatorPlan>) {
          return "operator plan is incompatible with its values or block dimensions";
        } else if constexpr (std::is_same_v<E, InvalidConversionPlan>) {
          return "conversion plan is incompatible with its input or output";
        } else if constexpr (std::is_same_v<E, InvalidRepeat>) {
          return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
        } else if constexpr (std::is_same_v<E, RepeatRequiresInPlace>) {
          return fmt::format("repeat carried value {} cannot alias its body argument",
                             error.carried);
        } else if constexpr (std::is_same_v<E, InvalidIteratedBlocks>) {
          return fmt::format(
              "repeat iterated input {} cannot be represented as equal contiguous blocks",
              error.iterated);
        } else if constexpr (std::is_same_v<E, IdOverflow>) {
          // The text speaks of shards and phases, but size, offset and tile-number overflows are
          // reported with it as well.
          return "too many logical shards or exchange phases";
        } else if constexpr (std::is_same_v<E, Layout>) {
          return fmt::format("invalid tensor layout: {}", error.error.message());
        } else {
          // Reached by elimination; a variant added without a branch above would stop the build
          // here.
          static_assert(std::is_same_v<E, Storage>);
          return fmt::format("invalid tensor storage view: {}", error.error.message());
        }
      },
      *this);
}

// The shape follows the payload: several fields are written as a record with names, a single one
// as a tuple, and none as the bare name. The tests compare this text exactly.
void debug_write(DebugOut& out, const LowLoweringError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LowLoweringError::EmptyTileGroup>) {
          out.write("EmptyTileGroup");
        } else if constexpr (std::is_same_v<E, LowLoweringError::TileCountMismatch>) {
          // The field names are part of the output, so renaming a member does not change the text
          // unless the string changes too.
          DebugRecord(out, "TileCountMismatch")
              .field("value", e.value)
              .field("declared", e.declared)
              .field("scheduled", e.scheduled);
        } else if constexpr (std::is_same_v<E, LowLoweringError::UnknownValue>) {
          DebugTuple(out, "UnknownValue").item(e.value);
        } else if constexpr (std::is_same_v<E, LowLoweringError::ResultArity>) {
          out.write("ResultArity");
        } else if constexpr (std::is_same_v<E, LowLoweringError::MissingOperatorPlan>) {
          out.write("MissingOperatorPlan");
        } else if constexpr (std::is_same_v<E, LowLoweringError::InvalidOperatorPlan>) {
          out.write("InvalidOperatorPlan");
        } else if constexpr (std::is_same_v<E, LowLoweringError::InvalidConversionPlan>) {
          out.write("InvalidConversionPlan");
        } else if constexpr (std::is_same_v<E, LowLoweringError::InvalidRepeat>) {
          out.write("InvalidRepeat");
        } else if constexpr (std::is_same_v<E, LowLoweringError::RepeatRequiresInPlace>) {
          DebugTuple(out, "RepeatRequiresInPlace").item(e.carried);
        } else if constexpr (std::is_same_v<E, LowLoweringError::InvalidIteratedBlocks>) {
          DebugTuple(out, "InvalidIteratedBlocks").item(e.iterated);
        } else if constexpr (std::is_same_v<E, LowLoweringError::IdOverflow>) {
          out.write("IdOverflow");
        } else if constexpr (std::is_same_v<E, LowLoweringError::Layout>) {
          DebugTuple(out, "Layout").item(e.error);
        } else {
          static_assert(std::is_same_v<E, LowLoweringError::Storage>);
          DebugTuple(out, "Storage").item(e.error);
        }
      },
      error);
}

}  // namespace vyx::codegen::low
