/*
 * Turns a tile lowering error into debug text by dispatching on the alternative it holds.
 * Alternatives without fields become a bare name, single-value ones a tuple, and those with
 * several fields a record with labelled fields.
 */
#include "vyx/codegen/tile/error.h"

#include <type_traits>
#include <variant>

namespace vyx::codegen::tile {

void debug_write(DebugOut& out, const TileLoweringError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        // E has const and reference stripped, since is_same_v would otherwise match no
        // alternative. The chain must stay `if constexpr`: discarded branches are not
        // instantiated, so each may read fields the other alternatives lack.
        if constexpr (std::is_same_v<E, TileLoweringError::Kernel>) {
          DebugTuple(out, "Kernel").item(e.error);
        } else if constexpr (std::is_same_v<E, TileLoweringError::UnknownExchange>) {
          out.write("UnknownExchange");
        } else if constexpr (std::is_same_v<E, TileLoweringError::MissingExchangeRow>) {
          // phase_row reports this when any of four per-tile lists is too short; the text gives
          // the tile but not the list or phase.
          DebugTuple(out, "MissingExchangeRow").item(e.tile);
        } else if constexpr (std::is_same_v<E, TileLoweringError::NestedRepeat>) {
          out.write("NestedRepeat");
        } else if constexpr (std::is_same_v<E, TileLoweringError::Overflow>) {
          out.write("Overflow");
        } else if constexpr (std::is_same_v<E, TileLoweringError::InvalidRepeat>) {
          out.write("InvalidRepeat");
        } else if constexpr (std::is_same_v<E, TileLoweringError::MissingExecutionTiles>) {
          DebugRecord(out, "MissingExecutionTiles")
              .field("scheduled", e.scheduled)
              .field("execution", e.execution);
        } else if constexpr (std::is_same_v<E, TileLoweringError::ExchangeCodeMemory>) {
          // `end` is exclusive: end 524292 with limit 524288 means 4 bytes too many.
          DebugRecord(out, "ExchangeCodeMemory")
              .field("start", e.start)
              .field("end", e.end)
              .field("limit", e.limit);
        } else if constexpr (std::is_same_v<E, TileLoweringError::ExchangeRowDataConflict>) {
          // Both addresses are block starts, so they can differ widely although the blocks share a
          // memory element.
          DebugRecord(out, "ExchangeRowDataConflict")
              .field("tile", e.tile)
              .field("phase", e.phase)
              .field("row_address", e.row_address)
              .field("transfer", e.transfer)
              .field("kind", e.kind)
              .field("data_address", e.data_address);
        } else if constexpr (std::is_same_v<E, TileLoweringError::MalformedProgram>) {
          out.write("MalformedProgram");
        } else {
          // A new alternative without its own branch lands here and stops the build.
          static_assert(std::is_same_v<E, TileLoweringError::InvalidLocalCopy>);
          DebugRecord(out, "InvalidLocalCopy")
              .field("tile", e.tile)
              .field("source_shard", e.source_shard)
              .field("source_offset", e.source_offset)
              .field("destination_shard", e.destination_shard)
              .field("destination_offset", e.destination_offset)
              .field("bytes", e.bytes);
        }
      },
      error);
}

}  // namespace vyx::codegen::tile
