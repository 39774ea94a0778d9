#pragma once

// Kernel run materialization: one lowered kernel run becomes one compute step of a tile program.
// The build plan names the symbol and the scalar words; every operand view resolves to one tile
// address, its shard's placed address (or the repeat pointer that stands for the shard inside a
// loop body) plus the view's byte offset in the shard.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/kernel_spec/spec.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/span_memo.h"
#include "vyx/codegen/storage.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/error.h"
#include "vyx/support/result.h"
#include "vyx/target/program.h"

namespace vyx::codegen::kernel {

namespace kernel_materialization_error {
struct Abi {
  KernelAbiError error;
  friend bool operator==(const Abi&, const Abi&) = default;
};
struct Storage {
  StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// "shard {} has no assigned address"
struct UnplacedShard {
  uint32_t shard = 0;
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
// "kernel operand view of shard {} has {} physical byte spans"
struct FragmentedView {
  uint32_t shard = 0;
  std::size_t spans = 0;
  friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
};
// "placed kernel address overflowed"
struct AddressOverflow {
  friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
};
}  // namespace kernel_materialization_error

struct KernelMaterializationError
    : ErrorVariant<kernel_materialization_error::Abi, kernel_materialization_error::Storage,
                   kernel_materialization_error::UnplacedShard,
                   kernel_materialization_error::FragmentedView,
                   kernel_materialization_error::AddressOverflow> {
  using Abi = kernel_materialization_error::Abi;
  using Storage = kernel_materialization_error::Storage;
  using UnplacedShard = kernel_materialization_error::UnplacedShard;
  using FragmentedView = kernel_materialization_error::FragmentedView;
  using AddressOverflow = kernel_materialization_error::AddressOverflow;

  using ErrorVariant::ErrorVariant;
  KernelMaterializationError(KernelAbiError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(kernel_materialization_error::Abi{std::move(error)}) {}
  KernelMaterializationError(StorageError error)  // NOLINT(google-explicit-constructor)
      : ErrorVariant(kernel_materialization_error::Storage{std::move(error)}) {}

  // The display text; Abi and Storage show the wrapped error's text.
  [[nodiscard]] std::string message() const;
};

void debug_write(DebugOut& out, const KernelMaterializationError& error);

// The placed address of every shard, by shard index. Materialization looks up a base for every
// operand of every run, so it reads this hashed copy of the placement's ordered map, made once.
// Hashed rather than a table by index: a placement's shard ids need not be dense, and a table
// would be as large as the highest of them.
class PlacedShardAddresses {
 public:
  PlacedShardAddresses() = default;
  // Every shard of `addresses` at its address.
  explicit PlacedShardAddresses(const std::map<low::LowShardId, uint32_t>& addresses);

  // The address of `shard`; none when it has none.
  [[nodiscard]] std::optional<uint32_t> find(low::LowShardId shard) const {
    const auto found = addresses_.find(shard.index());
    return found == addresses_.end() ? std::nullopt : std::optional<uint32_t>(found->second);
  }

 private:
  absl::flat_hash_map<uint32_t, uint32_t> addresses_;
};

// The compute step of `run`: the build plan's call, the output address and one address per
// input operand, in operand order. A shard in `overrides` (inside a repeat body: the repeat
// pointer that addresses the current iteration's block) takes its base from there, any other
// from `shard_addresses`. The byte spans of the operand views are taken from `spans`, which keeps
// them for later runs: the runs of one tile view their shards in the same few shapes again and
// again, and listing a view's spans walks its elements.
[[nodiscard]] Result<target::ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, low::SpanMemo& spans,
    const PlacedShardAddresses& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, target::TileAddress>& overrides);

// Where `shard` starts for a step: its override (inside a repeat body, the pointer that stands
// for an iterated argument), else its placed address; none when it has neither.
[[nodiscard]] std::optional<target::TileAddress> shard_base_address(
    low::LowShardId shard, const PlacedShardAddresses& shard_addresses,
    const std::map<low::LowShardId, target::TileAddress>& overrides);

// `address` moved by `offset` bytes (a repeat pointer keeps its index); AddressOverflow past 32
// bits.
[[nodiscard]] Result<target::TileAddress, KernelMaterializationError> add_address_offset(
    const target::TileAddress& address, uint32_t offset);

}  // namespace vyx::codegen::kernel
