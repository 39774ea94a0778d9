#pragma once

// Tile program assembly: the last stage of a compilation. From the lowered program, its
// placement, its physical exchange phases and its kernel build plan it makes one address-resolved
// tile program per executing tile. Tiles below the program's tile count run their own work list;
// the executing tiles past it own no data and run a mirror of tile 0's exchange, repeat and
// checkpoint structure with every exchange step inactive, so that they join every globally
// synchronised phase without moving data.
//
// Every tile keeps the exchange code of all phases in one region starting at a caller-chosen
// base (laid out by exchange_rows.h); the region must end below interleaved memory and clear of
// every placed shard.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vyx/codegen/copy_geometry.h"
#include "vyx/codegen/exchange/lower.h"
#include "vyx/codegen/kernel/build.h"
#include "vyx/codegen/kernel/materialize.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/shards/span_memo.h"
#include "vyx/codegen/place/placement.h"
#include "vyx/codegen/tile/error.h"
#include "vyx/codegen/tile/exchange_rows.h"
#include "vyx/support/result.h"
#include "vyx/target/program.h"

namespace vyx::codegen::tile {

// Symbols of the local copy kernels (copy_geometry.h, where planning reads them too).
using codegen::kCopyU64Symbol;
using codegen::kStaticCopyU16Symbol;
using codegen::kStaticCopyU32Symbol;
using codegen::kStridedCopyU64Symbol;

// The kernel of one local copy and its argument words.
struct LocalCopyCall {
  std::string_view symbol;
  std::vector<uint32_t> arguments;

  friend bool operator==(const LocalCopyCall&, const LocalCopyCall&) = default;
};

// The copy kernel that moves `copy` and its argument words, none when no kernel fits: the kernel
// is the one `local_copy_kernel` (copy_geometry.h) gives the copy's runs, the rule lowering
// also asks before it emits a copy. A strided copy whose rows do not make up its bytes has none.
// The contiguous 8-byte kernel takes the words each of the tile's six workers copies and the
// remainder; the strided one the words of a row, the rows and both strides in bytes; the others
// their count of 4- or 2-byte words.
[[nodiscard]] std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy);

// Where a shard's storage starts for the tile's steps: inside a repeat body the iterated
// arguments address the current iteration's block through the repeat's pointers.
using ShardOverrides = std::map<low::LowShardId, target::TileAddress>;

// The source and destination addresses of a local copy.
struct LocalCopyAddresses {
  target::TileAddress source;
  target::TileAddress destination;

  friend bool operator==(const LocalCopyAddresses&, const LocalCopyAddresses&) = default;
};

// Both ends of `copy`: the override of the end's shard, else its placed address, plus the
// copy's offset. InvalidLocalCopy, naming the source shard's tile, for an unplaced shard or an
// address past 32 bits; MalformedProgram for a copy reading a shard outside the program.
[[nodiscard]] Result<LocalCopyAddresses, TileLoweringError> placed_local_copy(
    const low::LowProgram& program, const kernel::PlacedShardAddresses& addresses,
    const low::LocalCopy& copy, const ShardOverrides& overrides);

// The physical phase of every phase id.
using PhysicalPhaseMap = std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*>;
// The placed exchange rows of one tile.
using PlacedExchangeRows = std::map<low::ExchangePhaseId, PlacedExchange>;

// What the steps of one compute tile are resolved against; borrows everything. All is read only
// but `spans`, the tile's own store of the byte spans of its kernel runs' operand views, which
// fills as the steps are lowered: a context serves one tile on one thread.
struct TileWorkContext {
  const low::LowProgram& program;
  const kernel::PlacedShardAddresses& addresses;
  const kernel::KernelBuildPlan& kernels;
  const PhysicalPhaseMap& phases;
  const PlacedExchangeRows& exchange_rows;
  low::SpanMemo& spans;
};

// The steps of a compute tile's work list (or repeat body), one per item, in order. Inside a
// repeat body (`inside_repeat`) exchange steps carry their repeat patches and a repeat is
// NestedRepeat.
[[nodiscard]] Result<std::vector<target::TileStep>, TileLoweringError> lower_work(
    const TileWorkContext& context, const low::TileWorkList& list, const ShardOverrides& overrides,
    bool inside_repeat);

// The repeat step of `run`: one pointer per iterated list, whose inputs must lie a regular,
// word-aligned stride apart (else InvalidRepeat), and the body with the lists' arguments
// addressed through those pointers. Every repeat patch of the body's exchange steps must hold
// one value per iteration (else InvalidRepeat).
[[nodiscard]] Result<target::RepeatStep, TileLoweringError> lower_repeat(
    const TileWorkContext& context, const low::RepeatRun& run);

// The steps of a tile past the program's tiles, mirroring `list` (tile 0's): inactive exchange
// steps, checkpoints and repeats with their count and body, no compute steps.
[[nodiscard]] Result<std::vector<target::TileStep>, TileLoweringError> lower_inactive_work(
    const low::LowProgram& program, const low::TileWorkList& list,
    const PlacedExchangeRows& exchange_rows);

// Assembles the tile programs of one compilation. It borrows its inputs, which must outlive
// it, and never changes after construction: tiles may be asked for in any order, any number of
// times, from several threads.
class TileProgramLowering {
 public:
  // Checks that every program tile executes and sizes the exchange code region from
  // `exchange_code_base`: MissingExecutionTiles with fewer executing tiles than program tiles;
  // ExchangeCodeMemory when the region would end past interleaved memory's start (limit
  // 0x80000) or overlap a placed shard (limit: the lowest such shard's address). Every shard
  // placed below the region's end is sized: Overflow for a size past 32 bits, MalformedProgram
  // for a shard outside the program or with a reversed extent.
  [[nodiscard]] static Result<TileProgramLowering, TileLoweringError> create(
      const low::LowProgram& program, const place::Placement& placement,
      std::span<const exchange::PhysicalExchangePhase> exchanges,
      const kernel::KernelBuildPlan& kernels, uint32_t exchange_code_base,
      uint16_t execution_tile_count, bool validate_exchange_placement);

  // The program of executing tile `tile`; MissingExecutionTiles for a tile past the executing
  // ones, MalformedProgram for a compute tile without its work list.
  [[nodiscard]] Result<target::TileProgram, TileLoweringError> lower_tile(uint16_t tile) const;

  // The end (exclusive) of every tile's exchange code region.
  [[nodiscard]] uint32_t exchange_code_end() const { return exchange_code_end_; }

 private:
  TileProgramLowering(const low::LowProgram& program,
                      std::span<const exchange::PhysicalExchangePhase> exchanges,
                      const kernel::KernelBuildPlan& kernels)
      : program_(&program), exchanges_(exchanges), kernels_(&kernels) {}

  const low::LowProgram* program_;
  std::span<const exchange::PhysicalExchangePhase> exchanges_;
  const kernel::KernelBuildPlan* kernels_;
  // The placement's addresses, by shard index.
  kernel::PlacedShardAddresses addresses_;
  PhysicalPhaseMap phases_;
  uint32_t exchange_code_base_ = 0;
  uint32_t exchange_code_end_ = 0;
  uint16_t execution_tile_count_ = 0;
  bool validate_exchange_placement_ = false;
};

}  // namespace vyx::codegen::tile
