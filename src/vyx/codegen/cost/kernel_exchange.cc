// The exchange an operator plan needs while it runs.

#include <variant>

#include "vyx/codegen/cost/exchange.h"
#include "vyx/codegen/cost/kernel.h"
#include "vyx/codegen/cost/kernel_detail.h"
#include "vyx/codegen/cost/resources.h"
#include "vyx/support/checked.h"

namespace vyx::codegen::cost {

using resources::gemm_exchange_phase_count;
using resources::maximum_shard_bytes;
using resources::parallel_gemm_endpoint_traffic;

namespace {

// Columns of one attention key or value panel.
constexpr uint64_t kAttentionPanelColumns = 16;
// A materialized attention exchanges keys, values and results in three phases; a flash
// attention one phase per key block plus two.
constexpr uint64_t kMaterializedAttentionPhases = 3;
constexpr uint64_t kFlashAttentionExtraPhases = 2;

// Traffic of an output-stationary GEMM: every tile receives and sends one right-operand shard,
// unless the operand already lies whole where the kernel reads it.
std::optional<ExchangeEndpointTraffic> output_stationary_traffic(
    const GemmGeometry& geometry, const OperatorRequirements& requirements,
    std::span<const TensorType> inputs, target::HardwareTarget target) {
  // The orientation decides which input is read as the right operand, so a swapped GEMM doesn't
  // take it from index 1.
  const std::size_t right = physical_right_input(geometry.orientation);
  if (right >= inputs.size())
    return std::nullopt;
  const TensorType& r = inputs[right];
  // The row axis of the right operand is the reduction axis, so more than one partition here means
  // no tile holds all of K.
  const uint64_t partitions =
      r.format.layout.tiling.axis_partitions(row_axis(geometry.orientation));
  // Both conditions are needed: a direct operand split by rows is still exchanged, since each tile
  // has only part of it. The size check comes before the index, and an operand without a
  // requirements entry is priced as exchanged.
  if (partitions == 1 && right < requirements.inputs.size() &&
      requirements.inputs[right].local_staging.is<LocalOperandStaging::Direct>())
    return ExchangeEndpointTraffic{};
  const uint64_t bytes = maximum_shard_bytes(r);
  // A 200 × 100 F16 operand in two row shards has 20,000 bytes per shard, which makes two
  // fragments.
  const uint64_t fragments = exchange::run_transfers(bytes, target);
  return ExchangeEndpointTraffic::from_maxima(bytes, bytes, fragments, fragments);
}

// The two distributions treat a missing answer differently: unknown parallel traffic is saturated
// and still passes through the cost formula, keeping its phase count, while an output-stationary
// plan without its right operand returns the impossible cost at once.
CostEstimate gemm_exchange(const BlockedGemmPlan& plan, const OperatorDispatch& dispatch,
                           const OperatorRequirements& requirements,
                           std::span<const TensorType> inputs, const TensorType& output,
                           target::HardwareTarget target) {
  std::optional<ExchangeEndpointTraffic> traffic;
  if (plan.geometry.distribution.is<GemmDistribution::Parallel>()) {
    traffic = parallel_gemm_endpoint_traffic(dispatch, inputs);
    if (!traffic)
      traffic = resources::saturated_traffic();
  } else {
    traffic = output_stationary_traffic(plan.geometry, requirements, inputs, target);
    if (!traffic)
      return impossible_conversion_cost();
  }
  return exchange::cost(*traffic, gemm_exchange_phase_count(dispatch, inputs, output), target);
}

}  // namespace

// An operator other than attention yields empty traffic and zero phases, while none means an
// attention whose shapes can't be measured. Callers must keep the two apart, because the first is
// free and the second impossible.
std::optional<AttentionTraffic> attention_endpoint_traffic(std::span<const TensorType> inputs,
                                                           const TensorType& output,
                                                           const OperatorDispatch& dispatch) {
  const auto* attention = dispatch.get_if<OperatorDispatch::Attention>();
  if (attention == nullptr)
    return AttentionTraffic{};
  const AttentionPlan& plan = attention->plan;
  // The reads at rank minus two below rely on this check.
  if (inputs.size() < 2 || inputs[1].shape.rank() < 2 || output.shape.rank() < 2)
    return std::nullopt;
  const TensorType& key = inputs[1];
  const uint64_t key_rows = key.shape[key.shape.rank() - 2];
  // A block of zero rows is raised to one to keep the divisions valid. The attention cycle model
  // asks for this exchange before it rejects a zero flash block, so the case does reach this line.
  const uint64_t block = std::max<uint64_t>(plan.blocking.key_block_rows(), 1);
  const uint64_t key_blocks = div_ceil(key_rows, block);
  const uint64_t groups =
      saturating_add(div_ceil<uint64_t>(plan.padding.query_dimension, kAttentionPanelColumns),
                     div_ceil<uint64_t>(plan.padding.value_dimension, kAttentionPanelColumns));
  // Each panel is priced at the full block height, even the last: 1000 key rows in blocks of 128
  // make 8 blocks, and a 128 × 16 F16 panel has 4096 bytes. Value panels are sized with the key's
  // precision too.
  const uint64_t panel_bytes =
      saturating_mul(saturating_mul(block, kAttentionPanelColumns), key.format.precision.bytes());
  const uint64_t panels = saturating_mul(key_blocks, groups);
  const uint64_t output_rows = output.shape[output.shape.rank() - 2];
  // The outer maximum keeps an output with zero rows from becoming a zero divisor in the next
  // step.
  const uint64_t query_blocks = std::max<uint64_t>(
      div_ceil<uint64_t>(output_rows, std::max<uint64_t>(plan.blocking.query_rows(), 1)), 1);
  const uint64_t panels_per_tile = div_ceil(panels, query_blocks);
  const bool flash = plan.blocking.is<AttentionBlocking::Flash>();
  // With 8 key blocks, padded widths of 32 and one query block, there are 8 × (2 + 2) = 32 panels,
  // giving maxima of 262,144 and 131,072 bytes, 64 and 32 fragments, and 8 + 2 = 10 flash phases.
  return AttentionTraffic{
      .traffic = ExchangeEndpointTraffic::from_maxima(
          saturating_mul(saturating_mul(panels_per_tile, panel_bytes), 2),
          saturating_mul(panels, panel_bytes), saturating_mul(panels_per_tile, 2), panels),
      .phases = flash ? saturating_add(key_blocks, kFlashAttentionExtraPhases)
                      : kMaterializedAttentionPhases};
}

CostEstimate estimated_operator_exchange(const OperatorDispatch& dispatch,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> inputs,
                                         const TensorType& output, target::HardwareTarget target) {
  if (const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>())
    return gemm_exchange(gemm->plan, dispatch, requirements, inputs, output, target);
  if (dispatch.is<OperatorDispatch::Attention>()) {
    const auto attention = attention_endpoint_traffic(inputs, output, dispatch);
    // Returning a zero estimate here would make a malformed attention look free.
    if (!attention)
      return impossible_conversion_cost();
    return exchange::cost(attention->traffic, attention->phases, target);
  }
  // GELU and addition end here with no exchange.
  return CostEstimate{};
}

}  // namespace vyx::codegen::cost
