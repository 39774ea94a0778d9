/*
 * Builds the debug text of shards and of where their contents come from. A definition prints as
 * the name of its alternative, followed in parentheses by the value or shard it refers to if it
 * holds one, and a shard prints as a record of its fields.
 */
#include "vyx/codegen/shard.h"

#include <type_traits>
#include <variant>

namespace vyx::codegen::low {

void debug_write(DebugOut& out, const ShardDefinition& definition) {
  std::visit(
      [&out](const auto& d) {
        using D = std::remove_cvref_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ShardDefinition::Value>) {
          DebugTuple(out, "Value").item(d.value);
        } else if constexpr (std::is_same_v<D, ShardDefinition::ExchangeStaging>) {
          out.write("ExchangeStaging");
        } else if constexpr (std::is_same_v<D, ShardDefinition::LocalCopy>) {
          DebugTuple(out, "LocalCopy").item(d.source);
        } else if constexpr (std::is_same_v<D, ShardDefinition::Staging>) {
          out.write("Staging");
        } else if constexpr (std::is_same_v<D, ShardDefinition::Alias>) {
          DebugTuple(out, "Alias").item(d.target);
        } else if constexpr (std::is_same_v<D, ShardDefinition::WritableAlias>) {
          DebugTuple(out, "WritableAlias").item(d.target);
        } else {
          // The last branch is checked at compile time, so an alternative added without a branch
          // of its own stops the build instead of printing as Unmaterialized.
          static_assert(std::is_same_v<D, ShardDefinition::Unmaterialized>);
          out.write("Unmaterialized");
        }
      },
      definition);
}

void debug_write(DebugOut& out, const LowShard& shard) {
  DebugRecord(out, "LowShard")
      .field("id", shard.id)
      .field("tile", shard.tile)
      .field("tensor_type", shard.tensor_type)
      .field("extents", shard.extents)
      .field("definition", shard.definition)
      .field("allocation", shard.allocation);
}

}  // namespace vyx::codegen::low
