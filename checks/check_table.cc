#include "checks/check_table.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace vyx::checks {
namespace {

// The namespace every check's module path is written below.
constexpr std::string_view kLibraryNamespace = "vyx::codegen::";

// The checks in the order their definitions registered, and their full names. Built while the
// program starts (every registration is the initializer of a static), so it is a function's
// static: it exists before the first registration whatever order the statics start in.
struct Registry {
  std::deque<std::string> names;  // a deque keeps each name where descriptors point to it
  std::vector<CheckDescriptor> checks;
};

Registry& registry() {
  static Registry checks;
  return checks;
}

}  // namespace

std::string check_full_name(std::string_view registrar, std::string_view name) {
  // "bool vyx::codegen::mid::tests::randomized_x_register()": the qualified name is the last
  // word before the parameter list.
  std::string_view qualified = registrar.substr(0, registrar.find('('));
  qualified.remove_prefix(std::min(qualified.size(), qualified.rfind(' ') + 1));
  const std::string suffix = fmt::format("::{}_register", name);
  VYX_ASSERT(qualified.starts_with(kLibraryNamespace) && qualified.ends_with(suffix),
             fmt::format("check {} is registered from {}", name, registrar));
  qualified.remove_prefix(kLibraryNamespace.size());
  qualified.remove_suffix(suffix.size());
  VYX_ASSERT(qualified.ends_with("::tests"),
             fmt::format("check {} is defined in a tests namespace, not {}", name, qualified));
  return fmt::format("{}::{}", qualified, name);
}

bool detail::register_check(std::string_view registrar, std::string_view name,
                            void (*function)(), const CheckSource* source) {
  Registry& checks = registry();
  checks.names.push_back(check_full_name(registrar, name));
  checks.checks.push_back(CheckDescriptor{checks.names.back(), function, source});
  return true;
}

std::span<const CheckDescriptor> check_table() {
  static const std::vector<CheckDescriptor> sorted = [] {
    std::vector<CheckDescriptor> checks = registry().checks;
    std::ranges::sort(checks, {}, &CheckDescriptor::name);
    const auto twice = std::ranges::adjacent_find(checks, {}, &CheckDescriptor::name);
    VYX_ASSERT(twice == checks.end(), fmt::format("check {} is defined twice", twice->name));
    return checks;
  }();
  return sorted;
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
