// Debug texts of the operator plan vocabulary, as the planned graph and the planner's
// diagnostics print them.

#include <string_view>
#include <type_traits>
#include <variant>

#include "vyx/codegen/operator.h"
#include "vyx/support/assert.h"

namespace vyx::codegen {

namespace {

// Writes the name of an enumerator from a table indexed by its value.
template <class E, std::size_t N>
void write_enumerator(DebugOut& out, E value, const std::string_view (&names)[N]) {
  // The cast gives the enumerator's underlying value. A negative value would wrap to a huge
  // unsigned index, so the one upper-bound check below covers both ends.
  const auto index = static_cast<std::size_t>(value);
  // N is deduced from the table's length, so a value past the last name meets the assertion before
  // the read. An enumerator added at the end needs a name in its table.
  VYX_ASSERT(index < N, "unknown enumerator");
  out.write(names[index]);
}

}  // namespace

// A name's position must equal its enumerator's value: 0 prints Skip and 1 prints Reject.
// Reordering the enum without its table would still pass the bounds assertion and print the wrong
// name, and this holds for the tables below as well.
void debug_write(DebugOut& out, EmptyOutputShardPolicy policy) {
  static constexpr std::string_view kNames[] = {"Skip", "Reject"};
  write_enumerator(out, policy, kNames);
}

void debug_write(DebugOut& out, PointwiseInputMapping mapping) {
  static constexpr std::string_view kNames[] = {"BroadcastToOutput", "TileLocal"};
  write_enumerator(out, mapping, kNames);
}

void debug_write(DebugOut& out, AccumulationPrecision precision) {
  static constexpr std::string_view kNames[] = {"F16", "F32"};
  write_enumerator(out, precision, kNames);
}

void debug_write(DebugOut& out, GemmWeightLoad load) {
  static constexpr std::string_view kNames[] = {"Standard", "Interleaved"};
  write_enumerator(out, load, kNames);
}

void debug_write(DebugOut& out, GemmKernelMode mode) {
  static constexpr std::string_view kNames[] = {"Initialize", "Accumulate"};
  write_enumerator(out, mode, kNames);
}

void debug_write(DebugOut& out, ReductionStaging staging) {
  static constexpr std::string_view kNames[] = {"Complete", "Streamed"};
  write_enumerator(out, staging, kNames);
}

void debug_write(DebugOut& out, MemoryElementRequirement requirement) {
  static constexpr std::string_view kNames[] = {"Any", "Distinct"};
  write_enumerator(out, requirement, kNames);
}

// ReductionStaging also has a value printed as Complete. Inside a record the field name,
// materialization or reduction, tells the two apart; printed alone they look the same.
void debug_write(DebugOut& out, OperandMaterialization materialization) {
  static constexpr std::string_view kNames[] = {"Complete", "DispatchSlices"};
  write_enumerator(out, materialization, kNames);
}

void debug_write(DebugOut& out, const GemmKernelFamily& family) {
  DebugRecord(out, "GemmKernelFamily")
      .field("accumulate", family.accumulate)
      .field("weights", family.weights);
}

void debug_write(DebugOut& out, const GemmBlockShape& block) {
  DebugRecord(out, "GemmBlockShape")
      .field("inner", block.inner)
      .field("output_columns", block.output_columns);
}

void debug_write(DebugOut& out, const GemmResultGrid& grid) {
  DebugRecord(out, "GemmResultGrid").field("rows", grid.rows).field("columns", grid.columns);
}

// Shares the field names rows and columns with GemmResultGrid, so the printed type name and the
// extra inner field are what distinguish a three-way grid from a result grid.
void debug_write(DebugOut& out, const GemmGrid& grid) {
  DebugRecord(out, "GemmGrid")
      .field("rows", grid.rows)
      .field("columns", grid.columns)
      .field("inner", grid.inner);
}

// Prints the alternative that is held and leaves out the wrapper's own name. The else branch takes
// whatever is not Parallel, so a third alternative would need its own branch to avoid being
// printed as OutputStationary.
void debug_write(DebugOut& out, const GemmDistribution& distribution) {
  if (const auto* parallel = distribution.get_if<GemmDistribution::Parallel>()) {
    DebugTuple(out, "Parallel").item(parallel->grid);
  } else {
    out.write("OutputStationary");
  }
}

// Fields come out in the order of these calls, and nested values go through their own writers. The
// tests compare the complete text, so moving or renaming a field changes the expected strings.
void debug_write(DebugOut& out, const GemmGeometry& geometry) {
  DebugRecord(out, "GemmGeometry")
      .field("block", geometry.block)
      .field("orientation", geometry.orientation)
      .field("result", geometry.result)
      .field("order", geometry.order)
      .field("distribution", geometry.distribution);
}

void debug_write(DebugOut& out, const BlockedGemmPlan& plan) {
  DebugRecord(out, "BlockedGemmPlan")
      .field("options", plan.options)
      .field("kernel", plan.kernel)
      .field("geometry", plan.geometry);
}

void debug_write(DebugOut& out, const GemmPlanConstraint& constraint) {
  DebugRecord(out, "GemmPlanConstraint")
      .field("source_operation", constraint.source_operation)
      .field("geometry", constraint.geometry)
      .field("reduction", constraint.reduction)
      .field("weight_memory_class", constraint.weight_memory_class)
      .field("local_weight_staging", constraint.local_weight_staging);
}

// Flash and Materialized name their key extent differently, key_rows against padded_key_rows, so
// each branch prints its own record.
void debug_write(DebugOut& out, const AttentionBlocking& blocking) {
  if (const auto* flash = blocking.get_if<AttentionBlocking::Flash>()) {
    DebugRecord(out, "Flash")
        .field("query_rows", flash->query_rows)
        .field("key_rows", flash->key_rows);
  } else {
    // std::get throws std::bad_variant_access if the value holds neither of the two alternatives
    // handled here, so a new one fails loudly instead of being printed under a wrong name.
    const auto& materialized = std::get<AttentionBlocking::Materialized>(blocking);
    DebugRecord(out, "Materialized")
        .field("query_rows", materialized.query_rows)
        .field("padded_key_rows", materialized.padded_key_rows);
  }
}

void debug_write(DebugOut& out, const AttentionPadding& padding) {
  DebugRecord(out, "AttentionPadding")
      .field("query_dimension", padding.query_dimension)
      .field("value_dimension", padding.value_dimension);
}

void debug_write(DebugOut& out, const AttentionPlan& plan) {
  DebugRecord(out, "AttentionPlan")
      .field("options", plan.options)
      .field("kernel", plan.kernel)
      .field("blocking", plan.blocking)
      .field("padding", plan.padding);
}

// Visits the held family and prints it under the family's name. The cast hands std::visit the
// underlying variant type. The last branch takes every alternative not named before it, so a new
// family with a plan member would print as Attention until it gets its own branch.
void debug_write(DebugOut& out, const OperatorDispatch& dispatch) {
  std::visit(
      [&out](const auto& d) {
        using D = std::remove_cvref_t<decltype(d)>;
        // The branches read different members, so the choice must be made at compile time: if
        // constexpr instantiates just the branch that fits D. Without remove_cvref_t, D would be a
        // const reference and match none of the types.
        if constexpr (std::is_same_v<D, OperatorDispatch::Gelu>) {
          DebugRecord(out, "Gelu").field("mapping", d.mapping);
        } else if constexpr (std::is_same_v<D, OperatorDispatch::Add>) {
          DebugRecord(out, "Add").field("options", d.options).field("mapping", d.mapping);
        } else if constexpr (std::is_same_v<D, OperatorDispatch::BlockedGemm>) {
          DebugTuple(out, "BlockedGemm").item(d.plan);
        } else {
          DebugTuple(out, "Attention").item(d.plan);
        }
      },
      static_cast<const OperatorDispatch::variant&>(dispatch));
}

void debug_write(DebugOut& out, const AllocationRequirements& allocation) {
  DebugRecord(out, "AllocationRequirements")
      .field("alignment", allocation.alignment)
      .field("access_tail_bytes", allocation.access_tail_bytes)
      .field("memory_element", allocation.memory_element)
      .field("iterated", allocation.iterated);
}

// Both forms carry a memory class, so a single record serves them and just its name depends on
// stages_local(). Staged with Interleaved gives "Staged { memory_class: Interleaved }".
void debug_write(DebugOut& out, const LocalOperandStaging& staging) {
  DebugRecord(out, staging.stages_local() ? "Staged" : "Direct")
      .field("memory_class", staging.memory_class());
}

// MayAliasInputs holds a list and prints like "inputs: [0, 2]", while MustAliasInput holds one
// index. Anything else prints as Fresh, which is also what a default plan shows.
void debug_write(DebugOut& out, const OutputAliasing& aliasing) {
  if (const auto* may = aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    DebugRecord(out, "MayAliasInputs").field("inputs", may->inputs);
  } else if (const auto* must = aliasing.get_if<OutputAliasing::MustAliasInput>()) {
    DebugRecord(out, "MustAliasInput").field("input", must->input);
  } else {
    out.write("Fresh");
  }
}

// An input needs its index to be identified, so it prints as Input(1); the output is unique and
// prints as a bare word. Groups of operands then read as [[Output, Input(1)]].
void debug_write(DebugOut& out, const MemoryOperand& operand) {
  if (const auto* input = operand.get_if<MemoryOperand::Input>()) {
    DebugTuple(out, "Input").item(input->index);
  } else {
    out.write("Output");
  }
}

void debug_write(DebugOut& out, const MemorySpaceRequirements& requirements) {
  DebugRecord(out, "MemorySpaceRequirements")
      .field("distinct_element_groups", requirements.distinct_element_groups);
}

void debug_write(DebugOut& out, const OperandRequirement& requirement) {
  DebugRecord(out, "OperandRequirement")
      .field("format", requirement.format)
      .field("allocation", requirement.allocation)
      .field("local_staging", requirement.local_staging)
      .field("materialization", requirement.materialization);
}

// Inputs print as a list in operand order, so an entry's zero-based position is the index used by
// Input(n) and by the aliasing texts.
void debug_write(DebugOut& out, const OperatorRequirements& requirements) {
  DebugRecord(out, "OperatorRequirements")
      .field("inputs", requirements.inputs)
      .field("output", requirements.output)
      .field("output_aliasing", requirements.output_aliasing)
      .field("memory_space", requirements.memory_space);
}

void debug_write(DebugOut& out, const OperatorPlan& plan) {
  DebugRecord(out, "OperatorPlan")
      .field("dispatch", plan.dispatch)
      .field("requirements", plan.requirements);
}

}  // namespace vyx::codegen
