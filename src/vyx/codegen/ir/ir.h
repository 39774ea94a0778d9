#pragma once

// The planned program: for every tensor value of the compute graph and every value the planner
// added, its type (shape, precision, layout across tiles), its allocation and the storage it
// shares; and for every step in execution order, the operator plan, stage schedule, format
// conversion, parallel-reduction sum or planned repeat that computes it.
//
// Everything here is a plain value that owns what it holds: copying a graph copies every list
// and nested schedule. Nothing points outside the graph except ids of the compute graph.
//
// Invariants every producer keeps: the value at index i of `values` has id i, and ids are
// never reused; every MidValueId held anywhere in the graph indexes `values`; every operation
// reads only graph inputs, results of earlier steps or arguments of its enclosing region.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "vyx/codegen/conversion.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/ir/stage.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/metrics.h"
#include "vyx/codegen/mid_value_id.h"
#include "vyx/codegen/operator.h"
#include "vyx/support/assert.h"
#include "vyx/support/debug_text.h"
#include "vyx/support/shared_list.h"
#include "vyx/support/variant.h"

namespace vyx::codegen::mid {

using conversion::ConversionMapping;
using conversion::ConversionStrategy;
using conversion::DeferredTransform;

// One graph input, in the compute graph's order.
struct MidInput {
  std::string name;
  GraphInputKind kind = GraphInputKind::Host;
  MidValueId value;

  friend bool operator==(const MidInput&, const MidInput&) = default;
};

// One planned tensor value. It starts as its own allocation root and storage group with tile
// offset 0; later planning steps move the root and the offset.
struct MidValue {
  // Always its index in the graph's value list.
  MidValueId id;
  TensorType tensor_type;
  // The compute-graph value it realises (a converted or partial copy keeps the value it stands
  // for); none for staging buffers an explicit schedule adds.
  std::optional<ValueId> origin;
  AllocationRequirements allocation;
  // The value whose storage this one occupies; alias chains are flattened.
  MidValueId allocation_root;
  // Representative of the values placed with one common tile offset.
  MidValueId storage_group;
  // The shard owned by logical tile t lives on physical tile (t + tile_offset) mod tile count.
  uint16_t tile_offset = 0;

  // The physical tile of the shard its layout puts on `local_tile`, in a schedule of
  // `tile_count` tiles. The sum is taken wide, so no offset wraps before the modulus; the
  // result is below `tile_count`, so it always fits. A tile count of 0 is a broken invariant.
  [[nodiscard]] uint16_t placed_tile(uint16_t local_tile, uint16_t tile_count) const {
    VYX_ASSERT(tile_count > 0, "placing a shard on a schedule without tiles");
    return static_cast<uint16_t>((uint32_t{local_tile} + uint32_t{tile_offset}) % tile_count);
  }

  friend bool operator==(const MidValue&, const MidValue&) = default;
};

void debug_write(DebugOut& out, const MidValue& value);

struct MidOperation;

// The planned body of a repeat. Its values live in the graph's value list.
struct MidRegion {
  // Carried, then invariant, then iterated, in the order of the repeat's inputs.
  std::vector<MidValueId> arguments;
  std::vector<MidOperation> operations;
  // One per carried input: yield i is carried argument i of the next iteration.
  std::vector<MidValueId> yields;
  PlanMetrics<MemoryPeaks> metrics;

  friend bool operator==(const MidRegion&, const MidRegion&) = default;
};

void debug_write(DebugOut& out, const MidRegion& region);

// A planned counted repeat.
struct MidRepeat {
  uint32_t count = 0;
  // How many leading inputs are carried from one iteration to the next.
  std::size_t carried_inputs = 0;
  // How many inputs after them stay the same in every iteration.
  std::size_t invariant_inputs = 0;
  // Per iterated sequence, the planned values of its elements; iteration i reads element i.
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;

  friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};

void debug_write(DebugOut& out, const MidRepeat& repeat);

namespace mid_operation_kind {
// Runs the operation with the chosen dispatch and operand requirements.
struct Operator {
  OperatorPlan plan;
  friend bool operator==(const Operator&, const Operator&) = default;
};
// Runs the operation as an explicit stage schedule that has passed Stage::validate.
struct Schedule {
  std::vector<stage::Stage> stages;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
// Changes the format of its single input into its single result.
struct Convert {
  // The view transform the consumer applies instead of a copy, if any.
  std::optional<DeferredTransform> transform;
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;
  // Whole (Complete) or streamed slice by slice to the consumer (DispatchSlices).
  OperandMaterialization materialization = OperandMaterialization::Complete;
  // The per-shard copy plan; absent until conversion finalisation fills it. Conversions of
  // equal operand types, strategy and transform share one plan.
  std::optional<SharedList<ConversionMapping>> mappings;
  friend bool operator==(const Convert&, const Convert&) = default;
};
// Sums the partial products of a parallel-reduction matrix product into its output.
struct Reduce {
  ReductionStaging staging = ReductionStaging::Complete;
  OperatorRequirements requirements;
  friend bool operator==(const Reduce&, const Reduce&) = default;
};
// A planned counted repeat region.
struct Repeat {
  MidRepeat repeat;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
}  // namespace mid_operation_kind

// What a planned step does.
struct MidOperationKind
    : Variant<mid_operation_kind::Operator, mid_operation_kind::Schedule,
              mid_operation_kind::Convert, mid_operation_kind::Reduce, mid_operation_kind::Repeat> {
  using Operator = mid_operation_kind::Operator;
  using Schedule = mid_operation_kind::Schedule;
  using Convert = mid_operation_kind::Convert;
  using Reduce = mid_operation_kind::Reduce;
  using Repeat = mid_operation_kind::Repeat;
  using Variant::Variant;
  MidOperationKind() = default;
};

void debug_write(DebugOut& out, const mid_operation_kind::Operator& kind);
void debug_write(DebugOut& out, const mid_operation_kind::Schedule& kind);
void debug_write(DebugOut& out, const mid_operation_kind::Convert& kind);
void debug_write(DebugOut& out, const mid_operation_kind::Reduce& kind);
void debug_write(DebugOut& out, const mid_operation_kind::Repeat& kind);
void debug_write(DebugOut& out, const MidOperationKind& kind);

// One step, in execution order.
struct MidOperation {
  // The compute-graph operation it implements or, for an inserted conversion, the one whose
  // operand it prepares.
  std::optional<OperationId> source;
  // Read, in operand order.
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  // The cost and memory the planner charged for the step.
  PlanMetrics<MemoryEstimate> metrics;

  // The plan of an Operator step, else nullptr.
  [[nodiscard]] const OperatorPlan* operator_plan() const {
    const auto* op = kind.get_if<MidOperationKind::Operator>();
    return op != nullptr ? &op->plan : nullptr;
  }
  // The strategy and materialization of a Convert step, else none.
  [[nodiscard]] std::optional<std::pair<ConversionStrategy, OperandMaterialization>> conversion()
      const {
    const auto* convert = kind.get_if<MidOperationKind::Convert>();
    if (convert == nullptr)
      return std::nullopt;
    return std::pair{convert->strategy, convert->materialization};
  }

  friend bool operator==(const MidOperation&, const MidOperation&) = default;
};

void debug_write(DebugOut& out, const MidOperation& operation);

// The cost of running the operations one after another: their estimates sequenced from the zero
// estimate. Any list of operations (plain or copy-on-write).
template <class Operations>
[[nodiscard]] CostEstimate sequenced_cost(const Operations& operations) {
  CostEstimate total{};
  for (const MidOperation& operation : operations)
    total = total.sequence(operation.metrics.cost);
  return total;
}

// The planned program. The default is empty with zero metrics.
struct MidGraph {
  // In the compute graph's order.
  std::vector<MidInput> inputs;
  // Indexed by MidValueId, repeat-body values included.
  std::vector<MidValue> values;
  // Top-level steps in execution order.
  std::vector<MidOperation> operations;
  // In the graph's output order.
  std::vector<MidValueId> outputs;
  // The plan's total cost and memory peaks.
  PlanMetrics<MemoryPeaks> metrics;

  friend bool operator==(const MidGraph&, const MidGraph&) = default;
};

// Whether `value` may share the storage of `target`: it is the target, or the first of
// `operations` that produces it is an operator whose output may alias an input that in turn
// may alias the target. Listed input positions past the operation's inputs are skipped. Each
// value is explored once, so the time is linear in the operations and the aliasing edges
// followed, and a malformed graph with a cycle still gets an answer.
[[nodiscard]] bool value_can_alias(MidValueId value, MidValueId target,
                                   std::span<const MidOperation> operations);

// Whether the body's yield `value` of a carried value may be written into the storage of the
// carried argument `carried`. The yield is the argument itself; or it is produced in the body
// and, once its producer has written it over the argument, no later operation reads the
// argument any more; the producer itself may read the argument only where its plan lets its
// output take the place of its inputs (`value_can_alias`: an element is then read before it is
// overwritten). A yield no body operation produces, and that is not the argument (another
// argument of the body), cannot be written in place.
[[nodiscard]] bool repeat_yield_can_alias(MidValueId value, MidValueId carried,
                                          std::span<const MidOperation> operations);

// The first of a body's `carried` carried values whose yield a loop cannot write in place of
// its argument (`repeat_yield_can_alias`), or that an earlier carried value yields too (its
// storage is written through one argument only, so the other would keep its old contents);
// none when every yield can be. Planning refuses such a repeat, and tile lowering enforces it.
// The body (its `arguments`, `operations` and `yields`) must hold `carried` arguments and
// yields.
[[nodiscard]] std::optional<std::size_t> first_yield_not_in_place(
    std::span<const MidValueId> arguments, std::span<const MidOperation> operations,
    std::span<const MidValueId> yields, std::size_t carried);

// Whether a repeat of `inputs` (carried, then invariant) and `iterated` sequences reads `value`
// anywhere but at carried position `carried`: as another carried or an invariant input, or as
// an element of a sequence. A loop then never writes that carried value over its start: it
// carries it in a copy, which planning counts and tile lowering makes.
[[nodiscard]] bool repeat_reads_start_elsewhere(std::span<const MidValueId> inputs,
                                                std::span<const std::vector<MidValueId>> iterated,
                                                std::size_t carried, MidValueId value);

// Whether the storage of `start` (`root_of(start)`, its allocation root) is an input of a block
// of two or more values that a loop among `before` iterates. Placement holds such a block as one
// allocation from the first step any of its inputs lives to the last, so a loop that kept its
// result in the start's storage would hold the whole block, its slots read by no one any more
// among it, as long as the result lives. A loop carries such a start in a copy instead.
template <class Operations, class RootOf>
[[nodiscard]] bool start_lies_in_an_iterated_block(MidValueId start, const Operations& before,
                                                   const RootOf& root_of) {
  const MidValueId storage = root_of(start);
  for (const MidOperation& operation : before) {
    const auto* repeat = operation.kind.template get_if<MidOperationKind::Repeat>();
    if (repeat == nullptr)
      continue;
    for (const std::vector<MidValueId>& block : repeat->repeat.iterated_inputs) {
      if (block.size() > 1 &&
          std::ranges::any_of(block, [&](MidValueId input) { return root_of(input) == storage; }))
        return true;
    }
  }
  return false;
}

// Where a region last reads each allocation (the storage that a value and every value rooted in
// it share): the position of the last operation that takes one of its values as an input
// (iterated sequences included), or past every operation for one the region keeps after its
// last operation. A loop writes its carried values into their initial values' storage only
// when nothing reads that storage after the loop. Look-ups only; nothing iterates the map.
class StorageReads {
 public:
  // `values` are the planned values, indexed by id; `retained` are the values the region keeps
  // after its last operation (the graph's outputs, or a body's yields), and `persistent` those
  // whose storage outlives every run of the program (the parameters), kept in the same way.
  StorageReads(std::span<const MidValue> values, std::span<const MidOperation> operations,
               std::span<const MidValueId> retained, std::span<const MidValueId> persistent);

  // Whether an operation after `position`, or the region's end, reads the storage of `value`.
  [[nodiscard]] bool read_after(MidValueId value, std::size_t position) const;
  // Whether the storage of `value` is an input of a block of two or more values that a loop
  // before `position` iterates (`start_lies_in_an_iterated_block`).
  [[nodiscard]] bool in_a_block_before(MidValueId value, std::size_t position) const;

 private:
  // The value's allocation root; a value outside the table is its own.
  [[nodiscard]] MidValueId root_of(MidValueId value) const;
  void note_read(MidValueId value, std::size_t position);

  std::span<const MidValue> values_;
  std::span<const MidOperation> operations_;
  absl::flat_hash_map<MidValueId, std::size_t> last_read_;
};

// Per carried value of the repeat `operation` at `position` of its region, whether the loop
// works on a copy in its argument's own storage. A carried value is updated in its initial
// value's storage only when nothing needs that storage afterwards: neither the region after the
// repeat (`reads` after `position`) nor the repeat elsewhere (`repeat_reads_start_elsewhere`),
// and when that storage is no input of a block an earlier loop iterates
// (`start_lies_in_an_iterated_block`).
// Tile lowering makes the copies, and a finished plan holds the storage of the others as one.
[[nodiscard]] std::vector<bool> carried_in_copies(const MidOperation& operation,
                                                  const StorageReads& reads, std::size_t position);

}  // namespace vyx::codegen::mid
