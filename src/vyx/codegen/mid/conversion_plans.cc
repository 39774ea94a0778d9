#include "vyx/codegen/mid/conversion_plans.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "vyx/support/assert.h"
#include "vyx/support/parallel.h"
#include "vyx/support/shared_list.h"

namespace vyx::codegen::conversion {

namespace {

// The planned value an operand names; an id outside the value list is Unsupported.
ConversionGeometryResult<const mid::MidValue*> operand_value(
    std::span<const mid::MidValueId> ids, std::span<const mid::MidValue> values) {
  // The planner gives every conversion an input and a result; one without is as unplannable
  // as one naming a value that does not exist.
  if (ids.empty() || ids.front().index() >= values.size())
    return unsupported_conversion();
  return &values[ids.front().index()];
}

// The conversion operations of the list, repeat bodies included, in execution order.
void collect_conversions(std::span<mid::MidOperation> operations,
                         std::vector<mid::MidOperation*>& conversions) {
  for (mid::MidOperation& operation : operations) {
    if (operation.kind.is<mid::MidOperationKind::Convert>())
      conversions.push_back(&operation);
    else if (auto* repeat = operation.kind.get_if<mid::MidOperationKind::Repeat>())
      collect_conversions(repeat->repeat.body.operations, conversions);
  }
}

// What the plan of a conversion operation depends on: its operand types, strategy and
// transform. Conversions with equal keys have equal plans, so each key is planned once: a model
// whose blocks repeat converts alike in every block.
struct ConversionKey {
  const TensorType* from = nullptr;
  const TensorType* to = nullptr;
  ConversionStrategy strategy = ConversionStrategy::LocalKernel;
  const std::optional<DeferredTransform>* transform = nullptr;

  friend bool operator==(const ConversionKey& a, const ConversionKey& b) {
    return *a.from == *b.from && *a.to == *b.to && a.strategy == b.strategy &&
           *a.transform == *b.transform;
  }
  template <class H>
  friend H AbslHashValue(H h, const ConversionKey& key) {
    h = H::combine(std::move(h), *key.from, *key.to, key.strategy, key.transform->has_value());
    if (*key.transform)
      h = H::combine(std::move(h), **key.transform);
    return h;
  }
};

// The key of a conversion operation, from its first input into its first result; the error of
// an operand that does not exist.
ConversionGeometryResult<ConversionKey> conversion_key(const mid::MidOperation& operation,
                                                       std::span<const mid::MidValue> values) {
  const auto source = operand_value(operation.inputs, values);
  if (!source)
    return std::unexpected(source.error());
  const auto result = operand_value(operation.results, values);
  if (!result)
    return std::unexpected(result.error());
  const auto& convert = *operation.kind.get_if<mid::MidOperationKind::Convert>();
  return ConversionKey{&(*source)->tensor_type, &(*result)->tensor_type, convert.strategy,
                       &convert.transform};
}

// The mappings of one conversion.
ConversionGeometryResult<std::vector<ConversionMapping>> conversion_mappings(
    const ConversionKey& key) {
  const TensorType& from = *key.from;
  const TensorType& to = *key.to;
  // Only a kernel changes precision; a conversion that moves data keeps it, so planning with
  // either side's precision gives the same plan.
  VYX_ASSERT(key.strategy == ConversionStrategy::LocalKernel ||
                 from.format.precision == to.format.precision,
             fmt::format("a {} conversion changes precision from {} to {}", key.strategy,
                         from.format.precision, to.format.precision));
  if (!*key.transform) {
    return plan_conversion(to.shape, to.format.precision, from.format.layout, to.format.layout,
                           key.strategy);
  }
  auto view = plan_view_conversion(from, to, **key.transform);
  if (!view)
    return std::unexpected(view.error());
  if (view->strategy != key.strategy)
    return unsupported_conversion();
  return std::move(view->mappings);
}

// The conversions of an operation list, each with the index of its plan among the distinct
// plans to make; a conversion whose operands do not exist makes a "plan" of its own that
// carries the error.
struct DistinctConversions {
  std::vector<mid::MidOperation*> operations;
  std::vector<std::size_t> plan_of;
  std::vector<ConversionGeometryResult<ConversionKey>> plans;
};

DistinctConversions distinct_conversions(std::span<mid::MidOperation> operations,
                                         std::span<const mid::MidValue> values) {
  DistinctConversions conversions;
  collect_conversions(operations, conversions.operations);
  absl::flat_hash_map<ConversionKey, std::size_t> seen;
  for (const mid::MidOperation* operation : conversions.operations) {
    ConversionGeometryResult<ConversionKey> key = conversion_key(*operation, values);
    std::size_t plan = conversions.plans.size();
    if (key)
      plan = seen.try_emplace(*key, plan).first->second;
    if (plan == conversions.plans.size())
      conversions.plans.push_back(std::move(key));
    conversions.plan_of.push_back(plan);
  }
  return conversions;
}

}  // namespace

ConversionGeometryResult<void> finalize_conversion_plans(mid::MidGraph& graph) {
  return finalize_operations(graph.operations, graph.values);
}

ConversionGeometryResult<void> finalize_operations(std::span<mid::MidOperation> operations,
                                                   std::span<const mid::MidValue> values) {
  const DistinctConversions conversions = distinct_conversions(operations, values);
  // Each distinct conversion is planned on its own, so all are planned side by side; they are
  // then attached in order up to the first failure, which ends the pass as if planned one by
  // one. A broken invariant is kept with its plan and rethrown at its first conversion's turn.
  using Planned =
      std::variant<ConversionGeometryResult<SharedList<ConversionMapping>>, std::exception_ptr>;
  const std::vector<Planned> planned = parallel_map(
      conversions.plans, [](const ConversionGeometryResult<ConversionKey>& key) -> Planned {
        if (!key)
          return std::unexpected(key.error());
        try {
          auto mappings = conversion_mappings(*key);
          if (!mappings)
            return std::unexpected(std::move(mappings.error()));
          return SharedList<ConversionMapping>(std::move(*mappings));
        } catch (...) {
          return std::current_exception();
        }
      });
  for (std::size_t i = 0; i < conversions.operations.size(); ++i) {
    const Planned& plan = planned[conversions.plan_of[i]];
    if (const auto* thrown = std::get_if<std::exception_ptr>(&plan))
      std::rethrow_exception(*thrown);
    const auto& mappings = std::get<0>(plan);
    if (!mappings)
      return std::unexpected(mappings.error());
    conversions.operations[i]->kind.get_if<mid::MidOperationKind::Convert>()->mappings = *mappings;
  }
  return {};
}

}  // namespace vyx::codegen::conversion
