/*
 * Compares two independent views of the randomized checks: the definitions a text scan found at
 * build time and the table filled by static initializers when the program starts. Both go through
 * `registration_differences`, which works on unqualified names and returns one message per
 * mismatch, so an empty list means agreement. The comparison is itself tested on small hand-made
 * arrays, while the table tests read the real registry through `check_table`. The remaining tests
 * pin how full names, suite names and case names are cut from strings, and how `require` behaves
 * on success and on error.
 */
#include "checks/check_table.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vyx::checks {
namespace {

// A check as the sources' text defines it: the name in a line that starts with VYX_CHECK(name),
// and the file of that line.
struct DefinedCheck {
  // Holds just the macro's argument, with no namespace, so definitions in two namespaces can carry
  // the same name here.
  std::string_view name;
  std::string_view file;
};

// Every check definition in the sources, found by a scan of their text at build time.
constexpr DefinedCheck kDefinedChecks[] = {
#include "defined_checks.inc"
};

// What differs between the checks the sources define and those the program registered, by
// name: "defined in FILE but not registered: NAME" for a definition that would never run (its
// object left out of the program, or its file out of the check sources), "registered but not
// found in the sources: NAME" for one the scan cannot see.
std::vector<std::string> registration_differences(std::span<const DefinedCheck> defined,
                                                  std::span<const CheckDescriptor> registered) {
  // The names are copied out as views because the sort below must not disturb `defined`, whose
  // original order decides which file a message names.
  std::vector<std::string_view> defined_names;
  for (const DefinedCheck& check : defined)
    defined_names.push_back(check.name);
  // A registered name such as "low::tests::randomized_b" is cut to "randomized_b" by `check_case`,
  // since the scan knows no namespaces and the two sides must be comparable.
  std::vector<std::string_view> registered_names;
  for (const CheckDescriptor& check : registered)
    registered_names.push_back(check_case(check.name));
  // `set_difference` requires both inputs sorted by the same order; unsorted names would give
  // meaningless differences.
  std::ranges::sort(defined_names);
  std::ranges::sort(registered_names);

  // `set_difference` counts duplicates: a name that occurs m times on the left and n times on the
  // right comes out max(m - n, 0) times. Two definitions of one name with a single registration
  // therefore leave one entry, where a comparison of plain sets would see nothing wrong.
  std::vector<std::string_view> unregistered;
  std::ranges::set_difference(defined_names, registered_names, std::back_inserter(unregistered));
  std::vector<std::string_view> unseen;
  std::ranges::set_difference(registered_names, defined_names, std::back_inserter(unseen));
  std::vector<std::string> differences;
  for (const std::string_view name : unregistered) {
    // The search always succeeds, because each name here was taken from `defined`. It stops at the
    // first row with that name, so for a name defined more than once the message gives the file of
    // the earliest row.
    const auto file = std::ranges::find(defined, name, &DefinedCheck::name)->file;
    differences.push_back(fmt::format("defined in {} but not registered: {}", file, name));
  }
  for (const std::string_view name : unseen)
    differences.push_back(fmt::format("registered but not found in the sources: {}", name));
  // Order is fixed: unregistered definitions come first, then registrations the scan missed, each
  // group sorted by name. The planted test below relies on it when it indexes the result.
  return differences;
}

// A check whose definition is not registered never runs and the runner cannot tell: the scan of
// the sources must find exactly the registered checks.
TEST(CheckRegistry, RegistersEveryCheckTheSourcesDefine) {
  // Comparing with an empty vector, rather than testing `empty()`, makes a failure print the
  // messages themselves.
  EXPECT_EQ(registration_differences(kDefinedChecks, check_table()), std::vector<std::string>{});
  // No differences already implies equal counts, as duplicates are counted; this line adds the two
  // totals to a failure report.
  EXPECT_EQ(std::size(kDefinedChecks), check_table().size());
}

// The comparison itself, on a planted definition that nothing registered, a registered check
// the scan missed, and a name defined in two namespaces but registered once.
TEST(CheckRegistry, ReportsDefinitionsAndRegistrationsThatDoNotMatch) {
  // The descriptors keep a pointer to this object, so it must outlive them. Their function
  // pointers can be null because the comparison reads nothing but the names.
  const CheckSource source{"src/vyx/codegen/planted_checks.cc", 1};
  const CheckDescriptor registered[] = {
      {"low::tests::randomized_b", nullptr, &source},
      {"low::tests::randomized_seen_by_nobody", nullptr, &source},
      {"mid::tests::randomized_twice", nullptr, &source},
  };
  // Sorted, these names are b, planted, twice, twice, against b, seen_by_nobody, twice on the
  // registered side. That leaves planted and one twice as unregistered, and seen_by_nobody as
  // unseen: three messages.
  const DefinedCheck defined[] = {
      {"randomized_twice", "src/vyx/codegen/mid/one_checks.cc"},
      {"randomized_b", "src/vyx/codegen/low/b_checks.cc"},
      {"randomized_planted", "src/vyx/codegen/planted_checks.cc"},
      {"randomized_twice", "src/vyx/codegen/low/other_checks.cc"},
  };
  const auto differences = registration_differences(defined, registered);
  // A fatal assertion, since the lines below index three elements and would read past the end of a
  // shorter result.
  ASSERT_EQ(differences.size(), 3u);
  EXPECT_EQ(differences[0],
            "defined in src/vyx/codegen/planted_checks.cc but not registered: randomized_planted");
  // The file is mid/one_checks.cc because that row comes before low/other_checks.cc in `defined`;
  // reordering the rows changes this text.
  EXPECT_EQ(differences[1],
            "defined in src/vyx/codegen/mid/one_checks.cc but not registered: randomized_twice");
  EXPECT_EQ(differences[2], "registered but not found in the sources: randomized_seen_by_nobody");
  // Matching input must give no message: the subspan picks the second definition, `randomized_b`,
  // and the other span holds just the first descriptor, "low::tests::randomized_b".
  EXPECT_EQ(registration_differences(std::span(defined).subspan(1, 1), std::span(registered, 1)),
            std::vector<std::string>{});
}

// The full name is the namespace of the registering function below the library's, then the
// check's name; a check outside a module's tests namespace is refused when the program starts.
TEST(CheckRegistry, NamesChecksAfterTheirNamespace) {
  // Cutting at "(" and after the last space leaves
  // "vyx::codegen::mid::tests::randomized_x_register". Removing the library prefix and the
  // "::randomized_x_register" suffix gives "mid::tests", to which the check's name is appended.
  EXPECT_EQ(check_full_name("bool vyx::codegen::mid::tests::randomized_x_register()",
                            "randomized_x"),
            "mid::tests::randomized_x");
  // A nested module keeps its whole path, here "cost::kernel".
  EXPECT_EQ(check_full_name("bool vyx::codegen::cost::kernel::tests::randomized_y_register()",
                            "randomized_y"),
            "cost::kernel::tests::randomized_y");
  // Each row breaks one condition. The first leaves "mid", which does not end in "::tests"; the
  // second lies outside "vyx::codegen::"; the third has a suffix that does not match the name
  // passed; the fourth leaves "mid::tests::{anonymous}", so a check inside an unnamed namespace is
  // refused too.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"bool vyx::codegen::mid::randomized_x_register()", "randomized_x"},
      {"bool vyx::target::tests::randomized_x_register()", "randomized_x"},
      {"bool vyx::codegen::mid::tests::randomized_x_register()", "randomized_z"},
      {"bool vyx::codegen::mid::tests::{anonymous}::randomized_x_register()", "randomized_x"},
  };
  for (const auto& [registrar, name] : refused)
    EXPECT_THROW((void)check_full_name(registrar, name), InvariantViolation) << registrar;
}

// Strict less-than covers both properties at once, because two equal neighbours fail it as surely
// as two in the wrong order. Starting at 1 keeps `i - 1` in range and skips the loop for a table
// of zero or one rows.
TEST(CheckTable, IsSortedByNameAndFreeOfDuplicates) {
  const auto table = check_table();
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_LT(table[i - 1].name, table[i].name) << "rows " << i - 1 << " and " << i;
  }
}

// The whole table, sorted: a check that leaves it, joins it or is renamed fails here.
TEST(CheckTable, HoldsExactlyTheSeventyThreeChecks) {
  // Rows must stand in byte order of the full name, since the vectors are compared element by
  // element. Thus "mid::stage::" precedes "mid::tests::", and "randomized_gemm_lowering" precedes
  // "randomized_gemms" because an underscore sorts below lowercase letters. Adding or removing a
  // row also changes the count asserted below.
  const std::vector<std::string_view> expected = {
      "conversion::tests::randomized_affine_geometries_preserve_logical_elements",
      "conversion::tests::randomized_native_results_can_be_linearized_directly",
      "cost::kernel::tests::randomized_exchange_endpoint_costs_overlap_opposite_directions",
      "cost::kernel::tests::randomized_group_padding_never_adds_split_panel_boundaries",
      "cost::kernel::tests::randomized_pointwise_costs_track_spatial_work_per_tile",
      "cost::resources::tests::randomized_average_shard_storage_covers_spatial_work",
      "cost::resources::tests::randomized_parallel_gemm_traffic_tracks_replica_shortfalls",
      "cost::schedule::tests::randomized_schedule_work_matches_generic_low_emission",
      "exchange::tests::randomized_gemm_exchanges_produce_one_executable_row_per_tile",
      "exchange::tests::randomized_transfer_schedules_preserve_hazards_without_same_role_overlap",
      "graph::tests::randomized_attention_preserves_query_and_value_axes",
      "graph::tests::randomized_attention_rejects_nonpositive_or_nonfinite_scales",
      "graph::tests::randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch",
      "graph::tests::randomized_split_heads_preserves_every_projection_element",
      "kernel::tests::randomized_gelu_abis_select_supported_layout_paths",
      "kernel::tests::randomized_gemm_abis_resolve_to_retained_symbols",
      "kernel::tests::randomized_gemm_plans_compile_and_select_scheduled_row_specializations",
      "layout::tests::randomized_axis_layout_resolution_matches_materialized_ownership",
      "layout::tests::randomized_linear_resolution_covers_each_logical_element_once",
      "low::tests::randomized_blocked_gemms_expand_to_tile_kernel_phases",
      "low::tests::randomized_broadcast_adds_schedule_remote_singleton_views",
      "low::tests::randomized_deferred_views_materialize_arbitrary_regions",
      "low::tests::randomized_dispatch_streaming_defers_one_use_rearrangements",
      "low::tests::randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads",
      "low::tests::randomized_linear_shards_cover_flat_storage_once_in_balanced_grains",
      "low::tests::randomized_low_binding_applies_finalized_mid_tile_offsets",
      "low::tests::randomized_micro_panel_mappings_carry_word_aligned_row_padding",
      "low::tests::randomized_multiaxis_pointwise_layouts_need_no_exchange_staging",
      "low::tests::randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks",
      "low::tests::randomized_odd_capacities_use_nonempty_active_tile_subsets",
      "low::tests::randomized_padded_intersections_do_not_claim_adjacent_groups",
      "low::tests::randomized_parallel_reduction_gemms_lower_to_packed_reductions",
      "low::tests::randomized_parameter_owner_groups_pack_independently_of_compute_tiles",
      "low::tests::randomized_partially_sharded_weight_grids_preserve_storage",
      "low::tests::randomized_partition_padding_preserves_logical_groups",
      "low::tests::randomized_pointwise_dispatch_skips_empty_output_shards",
      "low::tests::randomized_repeats_alias_fresh_results_after_the_last_carried_use",
      "low::tests::randomized_repeats_remain_structured_per_tile",
      "low::tests::randomized_resident_blocked_weights_lower_without_panel_copies",
      "low::tests::randomized_schedules_make_kernel_operands_resident",
      "low::tests::randomized_tile_local_gelu_reorders_without_exchange",
      "memory::tests::randomized_memory_requests_are_aligned_bounded_and_disjoint",
      "mid::stage::tests::randomized_sparse_slices_bind_uneven_and_linear_shards",
      "mid::tests::randomized_active_tile_candidates_bound_idle_capacity",
      "mid::tests::randomized_axis_tiling_applies_or_rejects_padding",
      "mid::tests::randomized_beam_finalists_have_consistent_costs_and_memory",
      "mid::tests::randomized_cycle_model_rewards_direct_interleaved_weight_loads",
      "mid::tests::randomized_format_compatibility_tracks_only_consumer_relevant_families",
      "mid::tests::randomized_future_state_is_id_independent_but_preserves_aliasing",
      "mid::tests::randomized_gemm_lowering_makes_every_format_boundary_explicit",
      "mid::tests::randomized_gemm_lowering_rejects_per_batch_weights",
      "mid::tests::randomized_gemms_choose_precision_independently_within_one_graph",
      "mid::tests::randomized_memory_peaks_reserve_disjoint_class_arenas",
      "mid::tests::randomized_non_gemm_lowering_honors_operator_plans",
      "mid::tests::randomized_parallel_reduction_plans_cover_uneven_three_axis_grids",
      "mid::tests::randomized_parameter_group_offsets_minimize_incremental_peak_load",
      "mid::tests::randomized_parameter_storage_balances_one_copy_independently_of_compute_grids",
      "mid::tests::randomized_repeat_lowering_retains_sequences_without_unrolling",
      "mid::tests::randomized_search_domains_filter_operator_plan_generation",
      "mid::tests::randomized_shape_aware_tile_candidates_follow_graph_extents",
      "mid::tests::randomized_single_use_views_are_claimed_by_slice_consumers",
      "mid::tests::randomized_unclaimed_views_retain_materialization_cost",
      "place::tests::randomized_compact_arenas_keep_sequential_phases_below_their_peak_span",
      "place::tests::randomized_gemm_placement_respects_classes_and_kernel_views",
      "place::tests::randomized_sequential_pointwise_values_reuse_dead_input_storage",
      "storage::tests::randomized_attention_micro_panels_are_directly_transferable",
      "storage::tests::randomized_block_major_panels_are_single_contiguous_spans",
      "storage::tests::randomized_blocked_axes_and_permutations_are_bijections",
      "storage::tests::randomized_compatible_f16_micro_panel_orders_preserve_coordinates",
      "storage::tests::randomized_mpu_mappings_are_bijections_and_views_preserve_element_count",
      "storage::tests::randomized_word_aligned_logical_transfers_populate_packed_storage",
      "tile::tests::randomized_gemms_finalize_to_address_resolved_tile_programs",
      "tile::tests::randomized_local_copy_calls_never_launch_zero_work_workers",
  };
  // The views stay valid after the loop: they point into strings that the registry holds for the
  // life of the program.
  std::vector<std::string_view> names;
  for (const CheckDescriptor& check : check_table())
    names.push_back(check.name);
  // Kept separate from the full comparison, and non-fatal, so a failure shows the changed count as
  // well as the differing lists.
  EXPECT_EQ(names.size(), 73u);
  EXPECT_EQ(names, expected);
}

TEST(CheckTable, EveryCheckIsANamedRandomizedTestWithASource) {
  for (const CheckDescriptor& check : check_table()) {
    // The leading "::" demands a module path before "tests", and the prefix after it ties each
    // check to the naming rule.
    EXPECT_NE(check.name.find("::tests::randomized_"), std::string_view::npos) << check.name;
    EXPECT_NE(check.function, nullptr) << check.name;
    // Fatal because the next two lines dereference the pointer; a null source ends the test,
    // leaving later rows unexamined.
    ASSERT_NE(check.source, nullptr) << check.name;
    EXPECT_GT(check.source->line, 0) << check.name;
    // The path is what `__FILE__` expanded to, so it depends on how the build names its sources to
    // the compiler: an absolute path would fail here.
    EXPECT_TRUE(std::string_view(check.source->file).starts_with("src/vyx/")) << check.name;
  }
}

// Both functions split at the last "::". For "mid::stage::tests::randomized_b" the left part
// "mid::stage::tests" becomes "mid.stage.tests" and the right part is the case name, so the two
// together still identify one check.
TEST(CheckTable, SuitesJoinTheModulePathWithDots) {
  struct Case {
    std::string_view full_name;
    std::string_view suite;
    std::string_view name;
  };
  const Case cases[] = {
      {"graph::tests::randomized_a", "graph.tests", "randomized_a"},
      {"mid::stage::tests::randomized_b", "mid.stage.tests", "randomized_b"},
      {"cost::kernel::tests::randomized_c", "cost.kernel.tests", "randomized_c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_suite(c.full_name), c.suite);
    EXPECT_EQ(check_case(c.full_name), c.name);
  }
}

TEST(Require, ReturnsTheValueOrFailsWithTheErrorText) {
  // The value is moved out of the by-value parameter, so the temporary passed here can end with
  // the statement.
  EXPECT_EQ(require(std::expected<int, std::string>(7), "seven"), 7);
  try {
    (void)require(std::expected<int, std::string>(std::unexpected("broken")), "building");
    // Reached only if `require` returns; it records the failure instead of letting the test pass
    // without having seen an exception.
    FAIL() << "require accepted an error";
  } catch (const InvariantViolation& failure) {
    // The inner quotes come from `debug_text`: std::string has no `message()`, so `describe_error`
    // takes its other branch. Wrapping `what()` in a string_view compares characters rather than
    // pointers.
    EXPECT_EQ(std::string_view(failure.what()), "building failed: \"broken\"");
  }
}

}  // namespace
}  // namespace vyx::checks
