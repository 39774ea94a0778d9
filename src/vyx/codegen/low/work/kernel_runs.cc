#include "vyx/codegen/low/work/kernel_runs.h"

#include <compare>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "vyx/codegen/low/work/work_recorder.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::low {

namespace {

// The elements the extents store, padding included, while that count fits 32 bits; none on a
// reversed extent or a larger count.
std::optional<uint32_t> stored_elements_u32(std::span<const ShardExtent> extents) {
  const auto elements = physical_shard_elements(extents);
  if (!elements || *elements > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return static_cast<uint32_t>(*elements);
}

// The run with every view narrowed to the matrix at `coordinates`; it shares the run's
// metadata record.
LowResult<KernelRun> matrix_piece(const KernelRun& run, std::span<const uint32_t> coordinates) {
  KernelRun piece = run;
  if (auto narrowed = narrow_gemm_matrix_view(piece.output, coordinates); !narrowed)
    return std::unexpected(narrowed.error());
  for (KernelOperand& operand : piece.inputs) {
    for (ShardView& view : operand.views) {
      if (auto narrowed = narrow_gemm_matrix_view(view, coordinates); !narrowed)
        return std::unexpected(narrowed.error());
    }
  }
  return piece;
}

// Walks the output's leading axes from `axis` on, each coordinate of one axis in turn with the
// later axes inside it, and pushes one piece per complete coordinate list.
LowResult<void> split_from_axis(const KernelRun& run, std::size_t axis,
                                std::vector<uint32_t>& coordinates,
                                std::vector<KernelRun>& pieces) {
  if (axis == coordinates.size()) {
    auto piece = matrix_piece(run, coordinates);
    if (!piece)
      return std::unexpected(piece.error());
    pieces.push_back(std::move(*piece));
    return {};
  }
  const TensorRegion& extents = run.output.extents;
  if (axis >= extents.size())
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  const ShardExtent& extent = extents[axis];
  // A padded batch axis has no matrices to cut its padding into.
  if (extent.logical_end != extent.physical_end)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  for (uint32_t c = extent.start; c < extent.physical_end; ++c) {
    coordinates[axis] = c;
    if (auto walked = split_from_axis(run, axis + 1, coordinates, pieces); !walked)
      return walked;
  }
  return {};
}

// What a work reason's equality compares, as an ordered pair: the alternative and, for one
// operand's preparation, the operand.
std::pair<std::size_t, uint16_t> reason_rank(const WorkReason& reason) {
  const auto* input = reason.get_if<WorkReason::OperatorInput>();
  return {reason.index(), input != nullptr ? input->input : uint16_t{0}};
}

// Whether the shard is stored in one of the matrix unit's native orders that hold a whole
// batch as one kernel operand (Left, Output); an id outside the list counts as not native.
bool stores_batch_natively(std::span<const LowShard> shards, LowShardId id) {
  if (id.index() >= shards.size())
    return false;
  const StorageOrder& order = shards[id.index()].tensor_type.format.layout.order;
  return order.is_native(NativeKernelOrder::Left) || order.is_native(NativeKernelOrder::Output);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Appending runs

LowResult<void> WorkRecorder::append_kernel(const ShardTable& shards, std::span<TileWorkList> tiles,
                                            uint16_t tile, KernelRun run) {
  VYX_ASSERT(tile < tiles.size(), "kernel run on a tile outside the region's work lists");
  // A view empty along some axis spans no byte, so the run would write nothing: a value laid
  // out with fewer rows or columns than tiles leaves such shards, which every step's runs
  // skip here.
  if (run.output.extents.holds_no_element())
    return {};
  const bool batched_product = run.kernel().is<kernel::TileKernelSpec::Gemm>() &&
                               run.output.extents.size() > 2 &&
                               !stores_batch_natively(shards.list, run.output.shard);
  if (!batched_product)
    return append_single_kernel(tiles, tile, std::move(run));
  auto pieces = split_gemm_matrices(run);
  if (!pieces)
    return std::unexpected(pieces.error());
  if (pieces->size() < 2)
    return append_single_kernel(tiles, tile, std::move(run));
  for (KernelRun& piece : *pieces) {
    if (auto appended = append_single_kernel(tiles, tile, std::move(piece)); !appended)
      return appended;
  }
  return {};
}

LowResult<void> WorkRecorder::append_kernels(const ShardTable& shards,
                                             std::span<TileWorkList> tiles,
                                             std::vector<std::pair<uint16_t, KernelRun>> runs) {
  for (auto& [tile, run] : runs) {
    if (auto appended = append_kernel(shards, tiles, tile, std::move(run)); !appended)
      return appended;
  }
  return {};
}

LowResult<void> WorkRecorder::append_single_kernel(std::span<TileWorkList> tiles, uint16_t tile,
                                                   KernelRun run) {
  run.metadata = interned_metadata(std::move(run.metadata));
  const auto id = next_id<KernelRunId>(kernel_runs.size());
  if (!id)
    return std::unexpected(id.error());
  kernel_runs.push_back(std::move(run));
  tiles[tile].work.push_back(TileWork::Kernel(*id));
  return {};
}

std::shared_ptr<const KernelRunMetadata> WorkRecorder::interned_metadata(
    std::shared_ptr<const KernelRunMetadata> metadata) {
  // A new bucket is keyed by this record, which the table then holds.
  std::vector<std::size_t>& alike = kernel_metadata_index.try_emplace(metadata.get()).first->second;
  for (const std::size_t position : alike) {
    if (*kernel_metadata[position] == *metadata)
      return kernel_metadata[position];
  }
  alike.push_back(kernel_metadata.size());
  kernel_metadata.push_back(metadata);
  return metadata;
}

bool WorkRecorder::MetadataLookupOrder::operator()(const KernelRunMetadata* left,
                                                   const KernelRunMetadata* right) const {
  const WorkProvenance& a = left->provenance;
  const WorkProvenance& b = right->provenance;
  if (const auto order = std::tie(a.operation, a.value) <=> std::tie(b.operation, b.value);
      order != 0)
    return order < 0;
  if (const auto order = reason_rank(a.reason) <=> reason_rank(b.reason); order != 0)
    return order < 0;
  return left->kernel < right->kernel;
}

LowResult<void> WorkRecorder::append_fill_zero(const ShardTable& shards,
                                               std::span<TileWorkList> tiles, LowShardId shard,
                                               WorkProvenance provenance) {
  KernelRun run(std::move(provenance), kernel::TileKernelSpec::FillZero{}, {},
                shards.full_view(shard), MemorySpaceRequirements{});
  return append_kernel(shards, tiles, shards.shard(shard).tile, std::move(run));
}

// ---------------------------------------------------------------------------------------------
// Batched products

LowResult<std::vector<KernelRun>> split_gemm_matrices(const KernelRun& run) {
  const std::size_t rank = run.output.extents.size();
  std::vector<uint32_t> coordinates(rank > 2 ? rank - 2 : 0, 0);
  std::vector<KernelRun> pieces;
  if (auto walked = split_from_axis(run, 0, coordinates, pieces); !walked)
    return std::unexpected(walked.error());
  return pieces;
}

LowResult<void> narrow_gemm_matrix_view(ShardView& view,
                                        std::span<const uint32_t> output_coordinates) {
  const std::size_t rank = view.extents.size();
  const std::size_t leading = rank > 2 ? rank - 2 : 0;
  if (output_coordinates.size() < leading)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  const std::size_t first = output_coordinates.size() - leading;
  for (std::size_t axis = 0; axis < leading; ++axis) {
    ShardExtent& extent = view.extents[axis];
    if (extent.physical_length() == 1u)
      continue;
    const uint32_t c = output_coordinates[first + axis];
    if (c < extent.start || c >= extent.physical_end)
      return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
    extent.start = c;
    extent.logical_end = c + 1;
    extent.physical_end = c + 1;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Kernel parameters

LowResult<uint32_t> gemm_kernel_rows(const ShardView& output, const StorageOrder& order) {
  const std::size_t rank = output.extents.size();
  const bool transposed = order.is_native(NativeKernelOrder::TransposedLeft) ||
                          order.is_native(NativeKernelOrder::TransposedOutput);
  const std::size_t from_end = transposed ? 2 : 1;
  if (rank < from_end)
    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
  const std::size_t column_axis = rank - from_end;
  const std::span<const ShardExtent> extents = output.extents.extents;
  const auto before = stored_elements_u32(extents.first(column_axis));
  const auto after = stored_elements_u32(extents.subspan(column_axis + 1));
  const auto rows = before && after ? checked_mul(*before, *after) : std::nullopt;
  if (!rows || *rows == 0)
    return id_overflow();
  return *rows;
}

kernel::TileKernelSpec gemm_kernel_spec(const GemmKernelFamily& family, Precision multiply,
                                        GemmKernelMode mode, const GemmBlockShape& block,
                                        uint32_t rows) {
  return kernel::TileKernelSpec::Gemm{multiply,    family.accumulate,    mode, family.weights,
                                      block.inner, block.output_columns, rows};
}

LowResult<kernel::TileKernelSpec> rearrange_kernel_spec(Layout from, Layout to,
                                                        const ShardView& input,
                                                        const ShardView& output) {
  // A row-major source is being packed: the packed output's geometry is the kernel's.
  const ShardView& geometry = from.order == StorageOrder::Linear ? output : input;
  const std::size_t rank = geometry.extents.size();
  if (rank < 2)
    return std::unexpected(LowLoweringError::InvalidConversionPlan{});
  const std::span<const ShardExtent> extents = geometry.extents.extents;
  const ShardExtent& rows = extents[rank - 2];
  const ShardExtent& columns = extents[rank - 1];
  const auto matrices = stored_elements_u32(extents.first(rank - 2));
  const auto logical_rows = checked_sub(rows.logical_end, rows.start);
  const auto physical_rows = rows.physical_length();
  const auto logical_columns = checked_sub(columns.logical_end, columns.start);
  const auto physical_columns = columns.physical_length();
  if (!matrices || !logical_rows || !physical_rows || !logical_columns || !physical_columns)
    return id_overflow();
  return kernel::TileKernelSpec::Rearrange{std::move(from),  std::move(to),  *matrices,
                                           *logical_rows,    *physical_rows, *logical_columns,
                                           *physical_columns};
}

}  // namespace vyx::codegen::low
