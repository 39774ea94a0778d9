// Randomized check that a branch's future signature ignores how its values are numbered but
// keeps which of them share storage.

#include <cstdint>
#include <ostream>
#include <set>

#include "checks/check.h"
#include "vyx/codegen/graph.h"
#include "vyx/codegen/layout.h"
#include "vyx/codegen/mid/check_helpers.h"
#include "vyx/codegen/mid/lowering_state.h"
#include "vyx/codegen/mid/retention.h"

namespace vyx::codegen::mid {

// A failed comparison shows both signatures.
static void PrintTo(const FutureBeamState& state, std::ostream* os) {
  *os << debug_text(state);
}

namespace tests {

// Each case builds three branches from one set of draws and compares their signatures: renumbering
// must leave the signature equal, while flipping the storage sharing must change it.
VYX_CHECK(randomized_future_state_is_id_independent_but_preserves_aliasing) {
  Rng random(0x616C696173657321);  // "aliases!"
  for (uint32_t case_index = 0; case_index < 128; ++case_index) {
    ComputeGraph graph;
    const ValueId first = vyx::checks::require(graph.host_input("first", {1, 1}), "first input");
    const ValueId second = vyx::checks::require(graph.host_input("second", {1, 1}), "second input");
    const ValueId dummy = vyx::checks::require(graph.host_input("dummy", {1, 1}), "dummy input");
    const uint16_t tiles = random.inclusive<uint16_t>(1, 64);
    // This type deliberately departs from the {1, 1} graph inputs, since the signature records the
    // planned value's type.
    const TensorShape shape{random.inclusive<uint32_t>(1, 128)};
    const TensorType tensor_type(shape, random_format(random, tiles));
    const bool aliases = random.boolean();
    const bool automatic = random.boolean();
    const bool parameter = random.boolean();

    // A dummy value in front shifts every later id by one.
    const auto make_branch = [&](bool prepend_dummy, bool aliasing) {
      LoweringState state;
      // The dummy is in neither branch.values nor the future set, so it can affect the signature
      // only through numbering.
      if (prepend_dummy)
        (void)state.value(dummy, tensor_type);
      const MidValueId first_id = state.value(first, tensor_type);
      // Storage classes count from 0 by first appearance, so sharing yields 0, 0 and separate
      // groups yield 0, 1, with or without the dummy.
      const MidValueId second_id = aliasing
                                       ? state.value_in_storage_group(second, tensor_type, first_id)
                                       : state.value(second, tensor_type);
      // Both values get the same flags, so storage classes and copy counts remain the only
      // differences between their entries besides the origin.
      if (automatic)
        state.automatic_inputs.insert({first_id, second_id});
      if (parameter)
        state.parameter_values.insert({first_id, second_id});
      BeamBranch branch;
      branch.values = {{first, first_id}, {second, second_id}};
      branch.state = std::move(state);
      return branch;
    };

    const std::set<ValueId> future{first, second};
    RegionPlanningConstraints constraints;
    // Only the first value has an entry; the second falls back to 1 copy.
    constraints.allocation_copies[first] = random.inclusive<uint32_t>(1, 8);
    // Both values have one tensor_type, so this pair is met in all three branches and cannot cause
    // the inequality below.
    constraints.required_equal_formats = {{first, second}};

    const FutureBeamState baseline =
        future_beam_state(make_branch(false, aliases), future, constraints);
    const FutureBeamState renumbered =
        future_beam_state(make_branch(true, aliases), future, constraints);
    // This keeps the dummy and flips only the sharing, so with renumbered equal to baseline, any
    // difference comes from aliasing.
    const FutureBeamState changed_aliasing =
        future_beam_state(make_branch(true, !aliases), future, constraints);
    ASSERT_EQ(baseline, renumbered);
    ASSERT_NE(baseline, changed_aliasing);
  }
}

}  // namespace tests
}  // namespace vyx::codegen::mid
