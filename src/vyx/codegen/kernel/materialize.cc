// Kernel run materialization: the call from the build plan, one tile address per operand.

#include "vyx/codegen/kernel/materialize.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vyx/support/checked.h"

namespace vyx::codegen::kernel {

// The error is itself the variant being visited. Abi and Storage add no text of their own and pass
// on the message of the error they wrap; the other alternatives are worded here.
std::string KernelMaterializationError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Abi> || std::is_same_v<E, Storage>) {
          return e.error.message();
        } else if constexpr (std::is_same_v<E, UnplacedShard>) {
          return fmt::format("shard {} has no assigned address", e.shard);
        } else if constexpr (std::is_same_v<E, FragmentedView>) {
          return fmt::format("kernel operand view of shard {} has {} physical byte spans", e.shard,
                             e.spans);
        } else {
          // Reaching this branch with any other type stops the build, so a new alternative must
          // get its own text before the file compiles.
          static_assert(std::is_same_v<E, AddressOverflow>);
          return "placed kernel address overflowed";
        }
      },
      *this);
}

// Writes the alternative's name with its raw fields, where message() gives a sentence. Both
// functions branch over the same alternatives and have to be extended together.
void debug_write(DebugOut& out, const KernelMaterializationError& error) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, KernelMaterializationError::Abi>) {
          DebugTuple(out, "Abi").item(e.error);
        } else if constexpr (std::is_same_v<E, KernelMaterializationError::Storage>) {
          DebugTuple(out, "Storage").item(e.error);
        } else if constexpr (std::is_same_v<E, KernelMaterializationError::UnplacedShard>) {
          DebugTuple(out, "UnplacedShard").item(e.shard);
        } else if constexpr (std::is_same_v<E, KernelMaterializationError::FragmentedView>) {
          DebugRecord(out, "FragmentedView").field("shard", e.shard).field("spans", e.spans);
        } else {
          static_assert(std::is_same_v<E, KernelMaterializationError::AddressOverflow>);
          out.write("AddressOverflow");
        }
      },
      error);
}

namespace {

using MaterializationResult = Result<target::TileAddress, KernelMaterializationError>;

std::unexpected<KernelMaterializationError> unplaced(low::LowShardId shard) {
  return std::unexpected<KernelMaterializationError>(
      KernelMaterializationError::UnplacedShard{shard.index()});
}

// The tile address of a view's first byte. The span check comes before the address maps, so a
// fragmented view reports its fragmentation even on an unplaced shard.
MaterializationResult resolve_view(
    const low::ShardView& view, std::span<const low::LowShard> shards, low::SpanMemo& memo,
    const PlacedShardAddresses& shard_addresses,
    const std::map<low::LowShardId, target::TileAddress>& overrides) {
  // Shard ids double as positions in shards, so the bound is checked before the view is used. An
  // id past the end gives the same error as a shard without an address, and callers can't tell the
  // two apart.
  if (view.shard.index() >= shards.size())
    return unplaced(view.shard);
  auto spans = memo.spans(shards, low::SpanOrder::Storage, view);
  if (!spans)
    return std::unexpected(KernelMaterializationError(spans.error()));
  // A kernel receives one address per operand, so the view's bytes must form a single contiguous
  // run. A view with no spans is refused here too, which keeps front() below valid.
  if (spans->size() != 1)
    return std::unexpected<KernelMaterializationError>(
        KernelMaterializationError::FragmentedView{view.shard.index(), spans->size()});

  const std::optional<target::TileAddress> base =
      shard_base_address(view.shard, shard_addresses, overrides);
  if (!base)
    return unplaced(view.shard);
  // The span's offset is added to the shard's base: a base of 0x60000 and an offset of 256 give
  // 0x60100.
  return add_address_offset(*base, spans->front().offset);
}

}  // namespace

PlacedShardAddresses::PlacedShardAddresses(const std::map<low::LowShardId, uint32_t>& addresses) {
  addresses_.reserve(addresses.size());
  // Entries are keyed by the plain shard index, not by the id type the source map uses.
  for (const auto& [shard, address] : addresses)
    addresses_.emplace(shard.index(), address);
}

// An override wins over the placed address, even when the shard has both. A placement yields only
// an absolute address, so a repeat pointer can come only from the overrides. Nullopt means neither
// map knows the shard, and the caller turns that into an error.
std::optional<target::TileAddress> shard_base_address(
    low::LowShardId shard, const PlacedShardAddresses& shard_addresses,
    const std::map<low::LowShardId, target::TileAddress>& overrides) {
  if (const auto override_it = overrides.find(shard); override_it != overrides.end())
    return override_it->second;
  if (const std::optional<uint32_t> placed = shard_addresses.find(shard))
    return target::TileAddress::Absolute{*placed};
  return std::nullopt;
}

// Moves an address without changing its kind, and reports a sum that doesn't fit as
// AddressOverflow instead of letting it wrap.
Result<target::TileAddress, KernelMaterializationError> add_address_offset(
    const target::TileAddress& address, uint32_t offset) {
  const auto overflow = [] {
    return std::unexpected<KernelMaterializationError>(
        KernelMaterializationError::AddressOverflow{});
  };
  if (const auto* absolute = std::get_if<target::TileAddress::Absolute>(&address.value)) {
    const auto moved = checked_add(absolute->address, offset);
    if (!moved)
      return overflow();
    return target::TileAddress::Absolute{*moved};
  }
  // std::get throws for any other alternative, so a further address kind would need its own branch
  // above. Only the offset moves and the index is kept: index 2 with offset 16, moved by 48,
  // becomes index 2 with offset 64.
  const auto& pointer = std::get<target::TileAddress::RepeatPointer>(address.value);
  const auto moved = checked_add(pointer.offset, offset);
  if (!moved)
    return overflow();
  return target::TileAddress::RepeatPointer{pointer.index, *moved};
}

// Resolves the call, then the output, then the inputs in operand order, and returns the first
// error met, so a bad output hides a bad input. The span memo belongs to the caller and can be
// shared between runs, as long as they refer to the same shards.
Result<target::ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, low::SpanMemo& spans,
    const PlacedShardAddresses& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, target::TileAddress>& overrides) {
  // The call validates the run first, so every operand below has exactly one view.
  auto call = plan.call(run, shards);
  if (!call)
    return std::unexpected(KernelMaterializationError(std::move(call.error())));

  auto output = resolve_view(run.output, shards, spans, shard_addresses, overrides);
  if (!output)
    return std::unexpected(std::move(output.error()));

  std::vector<target::TileAddress> inputs;
  inputs.reserve(run.inputs.size());
  for (const low::KernelOperand& operand : run.inputs) {
    // front() relies on the validation done by plan.call, so this loop must not move ahead of it.
    auto input = resolve_view(operand.views.front(), shards, spans, shard_addresses, overrides);
    if (!input)
      return std::unexpected(std::move(input.error()));
    // Appending in operand order matters, because the addresses carry no other mark of which
    // operand they belong to.
    inputs.push_back(*input);
  }

  // Symbol and arguments are moved out of the call, so it must not be read after this point.
  return target::ComputeStep{.symbol = std::move(call->symbol),
                             .output_address = *output,
                             .input_addresses = std::move(inputs),
                             .arguments = std::move(call->arguments),
                             .profile = {}};
}

}  // namespace vyx::codegen::kernel
