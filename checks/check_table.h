#pragma once

#include <span>
#include <string>
#include <string_view>

#include "checks/check.h"

namespace vyx::checks {

// One randomized property check: its full name ("mid::stage::tests::randomized_..."), where it
// is defined and the function that runs it.
struct CheckDescriptor {
  std::string_view name;
  void (*function)();
  const CheckSource* source;
};

// Every check its definition registered (see VYX_CHECK), sorted by full name in byte order. Call
// it only once the program has started: it is read once, after every registration.
std::span<const CheckDescriptor> check_table();

// The full name of check `name` registered from the function whose signature is `registrar`:
// "bool vyx::codegen::mid::tests::randomized_x_register()" gives "mid::tests::randomized_x".
std::string check_full_name(std::string_view registrar, std::string_view name);

// The runner's suite of a check: its module path and "tests" joined by "." ("mid.stage.tests").
std::string check_suite(std::string_view full_name);
// The runner's test name of a check: the last component of its full name.
std::string_view check_case(std::string_view full_name);

}  // namespace vyx::checks
