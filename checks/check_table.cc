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
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_attention_preserves_query_and_value_axes)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch)
VYX_DECLARE_CHECK(vyx::codegen::graph::tests, randomized_split_heads_preserves_every_projection_element)
VYX_DECLARE_CHECK(vyx::codegen::layout::tests, randomized_axis_layout_resolution_matches_materialized_ownership)
VYX_DECLARE_CHECK(vyx::codegen::layout::tests, randomized_linear_resolution_covers_each_logical_element_once)
VYX_DECLARE_CHECK(vyx::codegen::memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_active_tile_candidates_bound_idle_capacity)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_axis_tiling_applies_or_rejects_padding)
VYX_DECLARE_CHECK(vyx::codegen::mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents)
// clang-format on

namespace vyx::checks {

std::span<const CheckDescriptor> check_table() {
  // clang-format off
  static const std::vector<CheckDescriptor> checks = {
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_attention_preserves_query_and_value_axes),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch),
      VYX_CHECK_ENTRY("graph", vyx::codegen::graph::tests, randomized_split_heads_preserves_every_projection_element),
      VYX_CHECK_ENTRY("layout", vyx::codegen::layout::tests, randomized_axis_layout_resolution_matches_materialized_ownership),
      VYX_CHECK_ENTRY("layout", vyx::codegen::layout::tests, randomized_linear_resolution_covers_each_logical_element_once),
      VYX_CHECK_ENTRY("memory", vyx::codegen::memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_active_tile_candidates_bound_idle_capacity),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_axis_tiling_applies_or_rejects_padding),
      VYX_CHECK_ENTRY("mid", vyx::codegen::mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents),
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
