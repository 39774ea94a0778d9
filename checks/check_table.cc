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

VYX_DECLARE_CHECK(vyx::codegen::memory::tests,
                  randomized_memory_requests_are_aligned_bounded_and_disjoint)

namespace vyx::checks {

std::span<const CheckDescriptor> check_table() {
  static const std::vector<CheckDescriptor> checks = {
      VYX_CHECK_ENTRY("memory", vyx::codegen::memory::tests,
                      randomized_memory_requests_are_aligned_bounded_and_disjoint),
  };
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
