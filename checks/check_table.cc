#include "checks/check_table.h"

#include <vector>

// Declares a check function defined with VYX_CHECK in namespace NS.
#define VYX_DECLARE_CHECK(ns, name)                      \
  namespace ns {                                         \
  void name();                                           \
  extern const ::vyx::checks::CheckSource name##_source; \
  }

// One table row: the module path as a string, the check's namespace and its name.
#define VYX_CHECK_ENTRY(module, ns, name)                   \
  ::vyx::checks::CheckDescriptor {                          \
    module "::tests::" #name, &ns::name, &ns::name##_source \
  }

// Keep both lists sorted by full name in byte order: the declarations here, the rows below.
// clang-format off
VYX_DECLARE_CHECK(vyx::codegen::conversion::tests, randomized_affine_geometries_preserve_logical_elements)
VYX_DECLARE_CHECK(vyx::codegen::conversion::tests, randomized_native_results_can_be_linearized_directly)
VYX_DECLARE_CHECK(vyx::codegen::cost::kernel::tests, randomized_exchange_endpoint_costs_overlap_opposite_directions)
VYX_DECLARE_CHECK(vyx::codegen::cost::kernel::tests, randomized_group_padding_never_adds_split_panel_boundaries)
VYX_DECLARE_CHECK(vyx::codegen::cost::kernel::tests, randomized_pointwise_costs_track_spatial_work_per_tile)
VYX_DECLARE_CHECK(vyx::codegen::cost::resources::tests, randomized_average_shard_storage_covers_spatial_work)
VYX_DECLARE_CHECK(vyx::codegen::cost::resources::tests, randomized_parallel_gemm_traffic_tracks_replica_shortfalls)
VYX_DECLARE_CHECK(vyx::codegen::cost::schedule::tests, randomized_schedule_work_matches_generic_low_emission)
VYX_DECLARE_CHECK(vyx::codegen::exchange::tests, randomized_gemm_exchanges_produce_one_executable_row_per_tile)
VYX_DECLARE_CHECK(vyx::codegen::exchange::tests, randomized_transfer_schedules_preserve_hazards_without_same_role_overlap)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_attention_preserves_query_and_value_axes)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_split_heads_preserves_every_projection_element)
VYX_DECLARE_CHECK(vyx::codegen::kernel::tests, randomized_gelu_abis_select_supported_layout_paths)
VYX_DECLARE_CHECK(vyx::codegen::kernel::tests, randomized_gemm_abis_resolve_to_retained_symbols)
VYX_DECLARE_CHECK(vyx::codegen::kernel::tests, randomized_gemm_plans_compile_and_select_scheduled_row_specializations)
VYX_DECLARE_CHECK(vyx::codegen::layout::tests, randomized_axis_layout_resolution_matches_materialized_ownership)
VYX_DECLARE_CHECK(vyx::codegen::layout::tests, randomized_linear_resolution_covers_each_logical_element_once)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_blocked_gemms_expand_to_tile_kernel_phases)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_broadcast_adds_schedule_remote_singleton_views)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_deferred_views_materialize_arbitrary_regions)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_dispatch_streaming_defers_one_use_rearrangements)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_linear_shards_cover_flat_storage_once_in_balanced_grains)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_low_binding_applies_finalized_mid_tile_offsets)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_micro_panel_mappings_carry_word_aligned_row_padding)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_multiaxis_pointwise_layouts_need_no_exchange_staging)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_odd_capacities_use_nonempty_active_tile_subsets)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_padded_intersections_do_not_claim_adjacent_groups)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_parallel_reduction_gemms_lower_to_packed_reductions)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_parameter_owner_groups_pack_independently_of_compute_tiles)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_partially_sharded_weight_grids_preserve_storage)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_partition_padding_preserves_logical_groups)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_pointwise_dispatch_skips_empty_output_shards)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_repeats_alias_fresh_results_after_the_last_carried_use)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_repeats_remain_structured_per_tile)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_resident_blocked_weights_lower_without_panel_copies)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_schedules_make_kernel_operands_resident)
VYX_DECLARE_CHECK(vyx::codegen::low::tests, randomized_tile_local_gelu_reorders_without_exchange)
VYX_DECLARE_CHECK(vyx::codegen::memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint)
VYX_DECLARE_CHECK(vyx::codegen::mid::stage::tests, randomized_sparse_slices_bind_uneven_and_linear_shards)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_active_tile_candidates_bound_idle_capacity)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_axis_tiling_applies_or_rejects_padding)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_beam_finalists_have_consistent_costs_and_memory)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_cycle_model_rewards_direct_interleaved_weight_loads)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_format_compatibility_tracks_only_consumer_relevant_families)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_future_state_is_id_independent_but_preserves_aliasing)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_gemm_lowering_makes_every_format_boundary_explicit)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_gemm_lowering_rejects_per_batch_weights)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_gemms_choose_precision_independently_within_one_graph)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_memory_peaks_reserve_disjoint_class_arenas)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_non_gemm_lowering_honors_operator_plans)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_parallel_reduction_plans_cover_uneven_three_axis_grids)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_parameter_group_offsets_minimize_incremental_peak_load)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_repeat_lowering_retains_sequences_without_unrolling)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_search_domains_filter_operator_plan_generation)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_single_use_views_are_claimed_by_slice_consumers)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_unclaimed_views_retain_materialization_cost)
VYX_DECLARE_CHECK(vyx::codegen::place::tests, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span)
VYX_DECLARE_CHECK(vyx::codegen::place::tests, randomized_gemm_placement_respects_classes_and_kernel_views)
VYX_DECLARE_CHECK(vyx::codegen::place::tests, randomized_sequential_pointwise_values_reuse_dead_input_storage)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_attention_micro_panels_are_directly_transferable)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_block_major_panels_are_single_contiguous_spans)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_blocked_axes_and_permutations_are_bijections)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_compatible_f16_micro_panel_orders_preserve_coordinates)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_mpu_mappings_are_bijections_and_views_preserve_element_count)
VYX_DECLARE_CHECK(vyx::codegen::storage::tests, randomized_word_aligned_logical_transfers_populate_packed_storage)
VYX_DECLARE_CHECK(vyx::codegen::tile::tests, randomized_gemms_finalize_to_address_resolved_tile_programs)
VYX_DECLARE_CHECK(vyx::codegen::tile::tests, randomized_local_copy_calls_never_launch_zero_work_workers)
// clang-format on

namespace vyx::checks {

std::span<const CheckDescriptor> check_table() {
  // clang-format off
  static const std::vector<CheckDescriptor> checks = {
      VYX_CHECK_ENTRY("conversion", vyx::codegen::conversion::tests, randomized_affine_geometries_preserve_logical_elements),
      VYX_CHECK_ENTRY("conversion", vyx::codegen::conversion::tests, randomized_native_results_can_be_linearized_directly),
      VYX_CHECK_ENTRY("cost::kernel", vyx::codegen::cost::kernel::tests, randomized_exchange_endpoint_costs_overlap_opposite_directions),
      VYX_CHECK_ENTRY("cost::kernel", vyx::codegen::cost::kernel::tests, randomized_group_padding_never_adds_split_panel_boundaries),
      VYX_CHECK_ENTRY("cost::kernel", vyx::codegen::cost::kernel::tests, randomized_pointwise_costs_track_spatial_work_per_tile),
      VYX_CHECK_ENTRY("cost::resources", vyx::codegen::cost::resources::tests, randomized_average_shard_storage_covers_spatial_work),
      VYX_CHECK_ENTRY("cost::resources", vyx::codegen::cost::resources::tests, randomized_parallel_gemm_traffic_tracks_replica_shortfalls),
      VYX_CHECK_ENTRY("cost::schedule", vyx::codegen::cost::schedule::tests, randomized_schedule_work_matches_generic_low_emission),
      VYX_CHECK_ENTRY("exchange", vyx::codegen::exchange::tests, randomized_gemm_exchanges_produce_one_executable_row_per_tile),
      VYX_CHECK_ENTRY("exchange", vyx::codegen::exchange::tests, randomized_transfer_schedules_preserve_hazards_without_same_role_overlap),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_attention_preserves_query_and_value_axes),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_split_heads_preserves_every_projection_element),
      VYX_CHECK_ENTRY("kernel", vyx::codegen::kernel::tests, randomized_gelu_abis_select_supported_layout_paths),
      VYX_CHECK_ENTRY("kernel", vyx::codegen::kernel::tests, randomized_gemm_abis_resolve_to_retained_symbols),
      VYX_CHECK_ENTRY("kernel", vyx::codegen::kernel::tests, randomized_gemm_plans_compile_and_select_scheduled_row_specializations),
      VYX_CHECK_ENTRY("layout", vyx::codegen::layout::tests, randomized_axis_layout_resolution_matches_materialized_ownership),
      VYX_CHECK_ENTRY("layout", vyx::codegen::layout::tests, randomized_linear_resolution_covers_each_logical_element_once),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_blocked_gemms_expand_to_tile_kernel_phases),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_broadcast_adds_schedule_remote_singleton_views),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_deferred_views_materialize_arbitrary_regions),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_dispatch_streaming_defers_one_use_rearrangements),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_linear_shards_cover_flat_storage_once_in_balanced_grains),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_low_binding_applies_finalized_mid_tile_offsets),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_micro_panel_mappings_carry_word_aligned_row_padding),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_multiaxis_pointwise_layouts_need_no_exchange_staging),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_odd_capacities_use_nonempty_active_tile_subsets),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_padded_intersections_do_not_claim_adjacent_groups),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_parallel_reduction_gemms_lower_to_packed_reductions),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_parameter_owner_groups_pack_independently_of_compute_tiles),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_partially_sharded_weight_grids_preserve_storage),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_partition_padding_preserves_logical_groups),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_pointwise_dispatch_skips_empty_output_shards),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_repeats_alias_fresh_results_after_the_last_carried_use),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_repeats_remain_structured_per_tile),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_resident_blocked_weights_lower_without_panel_copies),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_schedules_make_kernel_operands_resident),
      VYX_CHECK_ENTRY("low", vyx::codegen::low::tests, randomized_tile_local_gelu_reorders_without_exchange),
      VYX_CHECK_ENTRY("memory", vyx::codegen::memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint),
      VYX_CHECK_ENTRY("mid::stage", vyx::codegen::mid::stage::tests, randomized_sparse_slices_bind_uneven_and_linear_shards),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_active_tile_candidates_bound_idle_capacity),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_axis_tiling_applies_or_rejects_padding),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_beam_finalists_have_consistent_costs_and_memory),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_cycle_model_rewards_direct_interleaved_weight_loads),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_format_compatibility_tracks_only_consumer_relevant_families),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_future_state_is_id_independent_but_preserves_aliasing),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_gemm_lowering_makes_every_format_boundary_explicit),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_gemm_lowering_rejects_per_batch_weights),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_gemms_choose_precision_independently_within_one_graph),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_memory_peaks_reserve_disjoint_class_arenas),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_non_gemm_lowering_honors_operator_plans),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_parallel_reduction_plans_cover_uneven_three_axis_grids),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_parameter_group_offsets_minimize_incremental_peak_load),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_parameter_storage_balances_one_copy_independently_of_compute_grids),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_repeat_lowering_retains_sequences_without_unrolling),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_search_domains_filter_operator_plan_generation),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_single_use_views_are_claimed_by_slice_consumers),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_unclaimed_views_retain_materialization_cost),
      VYX_CHECK_ENTRY("place", vyx::codegen::place::tests, randomized_compact_arenas_keep_sequential_phases_below_their_peak_span),
      VYX_CHECK_ENTRY("place", vyx::codegen::place::tests, randomized_gemm_placement_respects_classes_and_kernel_views),
      VYX_CHECK_ENTRY("place", vyx::codegen::place::tests, randomized_sequential_pointwise_values_reuse_dead_input_storage),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_attention_micro_panels_are_directly_transferable),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_block_major_panels_are_single_contiguous_spans),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_blocked_axes_and_permutations_are_bijections),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_compatible_f16_micro_panel_orders_preserve_coordinates),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_mpu_mappings_are_bijections_and_views_preserve_element_count),
      VYX_CHECK_ENTRY("storage", vyx::codegen::storage::tests, randomized_word_aligned_logical_transfers_populate_packed_storage),
      VYX_CHECK_ENTRY("tile", vyx::codegen::tile::tests, randomized_gemms_finalize_to_address_resolved_tile_programs),
      VYX_CHECK_ENTRY("tile", vyx::codegen::tile::tests, randomized_local_copy_calls_never_launch_zero_work_workers),
  };
  // clang-format on
  return checks;
}

std::string check_suite(std::string_view full_name) {
  std::string suite;
  std::string_view rest = full_name.substr(0, full_name.rfind("::"));
  for (std::size_t separator; (separator = rest.find("::")) != std::string_view::npos;) {
    suite.append(rest.substr(0, separator)).push_back('.');
    rest.remove_prefix(separator + 2);
  }
  return suite.append(rest);
}

std::string_view check_case(std::string_view full_name) {
  return full_name.substr(full_name.rfind("::") + 2);
}

}  // namespace vyx::checks
