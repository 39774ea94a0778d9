// The shape rules of the operation kinds and the attention scale conversions.

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyx/codegen/graph.h"
#include "vyx/support/checked.h"

namespace vyx::codegen {

namespace {

// Returns the bare unexpected value rather than a Result, so functions with different success
// types can all return it directly.
std::unexpected<GraphError> invalid_shape(std::string message) {
  return std::unexpected(GraphError(GraphError::InvalidShape{std::move(message)}));
}

// Every dimension but the last two.
std::span<const uint32_t> leading_axes(const TensorShape& shape) {
  // The rank must be at least two, since the unsigned subtraction would wrap below that; the
  // callers test it first. The span points into the shape's own storage and must not outlive it.
  return std::span<const uint32_t>(shape.dims()).first(shape.rank() - 2);
}

// An empty batch gives a plain [rows, columns] matrix.
TensorShape batch_then(std::vector<uint32_t> batch, uint32_t rows, uint32_t columns) {
  batch.push_back(rows);
  batch.push_back(columns);
  return TensorShape(std::move(batch));
}

// Only the batch axes broadcast. Left [8, 1, 3, 5] and right [6, 5, 7] have batches [8, 1] and
// [6], which give [8, 6], so the product is [8, 6, 3, 7].
Result<TensorShape, GraphError> gemm_shape(const GemmOptions& options, const TensorShape& left,
                                           const TensorShape& right) {
  const std::size_t l = left.rank();
  const std::size_t r = right.rank();
  if (l < 2 || r < 2)
    return invalid_shape("GEMM inputs must have rank at least two");
  // Each flag becomes an offset of 0 or 1 that swaps which of the last two axes is read. For a
  // transposed left [8, 5, 3], l is 3 and tl is 1, so rows is left[2] = 3 and the inner extent is
  // left[1] = 5.
  const std::size_t tl = options.transpose_left ? 1 : 0;
  const std::size_t tr = options.transpose_right ? 1 : 0;
  const uint32_t rows = left[l - 2 + tl];
  const uint32_t left_inner = left[l - 1 - tl];
  const uint32_t right_inner = right[r - 2 + tr];
  const uint32_t columns = right[r - 1 - tr];
  // The inner extents must be equal; a 1 does not stretch here as it does in the batch.
  if (left_inner != right_inner)
    return invalid_shape("GEMM inner dimensions do not match");
  auto batch = broadcast(leading_axes(left), leading_axes(right));
  if (!batch)
    return Result<TensorShape, GraphError>(std::unexpect, batch.error());
  return batch_then(std::move(*batch), rows, columns);
}

Result<TensorShape, GraphError> split_heads_shape(const SplitHeadsOptions& options,
                                                  const TensorShape& input) {
  const uint32_t heads = options.heads;
  // The zero test has to come before the remainder and the division below, which would otherwise
  // divide by zero.
  if (input.rank() != 3 || heads == 0)
    return invalid_shape("split_heads requires nonzero heads and [batch, rows, channels] input");
  if (input[2] % heads != 0)
    return invalid_shape("split_heads channels must be divisible by heads");
  // The batch axis is multiplied in 32 bits, so a batch of 2147483648 with 2 heads is refused: the
  // product is one more than the largest extent.
  const std::optional<uint32_t> streams = checked_mul(input[0], heads);
  if (!streams)
    return invalid_shape("split_heads stream count overflow");
  // The heads move from the channels into the batch axis, so the element count stays the same: [3,
  // 7, 12] with 4 heads becomes [12, 7, 3], 252 elements each.
  return TensorShape{*streams, input[1], input[2] / heads};
}

// The result takes its rows from the query and its width from the value. Query [2, 4, 8], key [6,
// 8] and value [6, 5] give [2, 4, 5].
Result<TensorShape, GraphError> attention_shape(const AttentionOptions& options,
                                                const TensorShape& query, const TensorShape& key,
                                                const TensorShape& value) {
  const std::size_t q = query.rank();
  const std::size_t k = key.rank();
  const std::size_t v = value.rank();
  if (q < 2 || k < 2 || v < 2)
    return invalid_shape("FlashAttention inputs must have rank at least two");
  if (query[q - 1] != key[k - 1] || key[k - 2] != value[v - 2])
    return invalid_shape("FlashAttention head or sequence dimensions do not match");
  // A scale derived from the query width has no explicit value and skips this test. The finiteness
  // test refuses NaN and infinity, and the comparison refuses negatives and both zeros.
  if (const std::optional<float> scale = options.scale.as_value();
      scale && !(std::isfinite(*scale) && *scale > 0.0f)) {
    return invalid_shape("attention scale must be finite and positive");
  }
  // Key and value are combined first, so a mismatch between them is reported before the query's
  // batch is looked at.
  auto key_value_batch = broadcast(leading_axes(key), leading_axes(value));
  if (!key_value_batch)
    return Result<TensorShape, GraphError>(std::unexpect, key_value_batch.error());
  auto batch = broadcast(leading_axes(query), *key_value_batch);
  if (!batch)
    return Result<TensorShape, GraphError>(std::unexpect, batch.error());
  return batch_then(std::move(*batch), query[q - 2], value[v - 1]);
}

}  // namespace

Result<void, GraphError> countable_elements(std::string_view what, const TensorShape& shape) {
  // The test is for a count being present, not for it being nonzero: a shape with an empty
  // dimension counts 0 and passes, even if its other dimensions would overflow.
  const ElementCount count = shape.element_count();
  if (count.value().has_value())
    return {};
  return invalid_shape(fmt::format("{} has more elements than 64 bits count in shape [{}]", what,
                                   fmt::join(shape.dims(), ", ")));
}

// Accepts any float, NaN included, and keeps its bits; attention_shape is where a bad scale is
// refused.
AttentionScale AttentionScale::value(float scale) {
  return AttentionScale(ValueBits{std::bit_cast<uint32_t>(scale)});
}

std::optional<float> AttentionScale::as_value() const {
  if (const auto* bits = std::get_if<ValueBits>(this))
    return std::bit_cast<float>(bits->bits);
  return std::nullopt;
}

Result<std::vector<uint32_t>, GraphError> broadcast(std::span<const uint32_t> left,
                                                    std::span<const uint32_t> right) {
  // The shorter list is padded with leading 1s by skipping axes. Left [5, 7] against right [2, 1,
  // 7] gives rank 3 and left_skip 1, so the pairs are (1, 2), (5, 1) and (7, 7) and the result is
  // [2, 5, 7].
  const std::size_t rank = std::max(left.size(), right.size());
  const std::size_t left_skip = rank - left.size();
  const std::size_t right_skip = rank - right.size();
  std::vector<uint32_t> result;
  result.reserve(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const uint32_t l = axis >= left_skip ? left[axis - left_skip] : 1;
    const uint32_t r = axis >= right_skip ? right[axis - right_skip] : 1;
    if (l != r && l != 1 && r != 1)
      return invalid_shape(fmt::format("dimensions {} and {} cannot be broadcast", l, r));
    // The side that is not a stretched 1 gives the extent, so a 1 against a 0 broadcasts to 0
    // (an empty axis stays empty, as numpy does).
    result.push_back(l == 1 ? r : l);
  }
  return result;
}

Result<TensorShape, GraphError> infer_shape(const OperationKind& kind,
                                            std::span<const ValueId> inputs,
                                            const std::map<ValueId, TensorShape>& shapes) {
  // Gives null both for a position past the inputs and for an id that has no shape in this scope;
  // either ends as the arity error. The pointers refer to entries of the caller's map.
  const auto operand = [&](std::size_t position) -> const TensorShape* {
    if (position >= inputs.size())
      return nullptr;
    const auto found = shapes.find(inputs[position]);
    return found == shapes.end() ? nullptr : &found->second;
  };
  const auto operands = [&](std::size_t count) -> std::optional<std::vector<const TensorShape*>> {
    std::vector<const TensorShape*> found;
    for (std::size_t position = 0; position < count; ++position) {
      const TensorShape* shape = operand(position);
      if (shape == nullptr)
        return std::nullopt;
      found.push_back(shape);
    }
    return found;
  };
  const auto wrong_arity = [] { return invalid_shape("wrong input arity"); };

  auto inferred = std::visit(
      [&](const auto& k) -> Result<TensorShape, GraphError> {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, OperationKind::Gemm>) {
          const auto shapes = operands(2);
          if (!shapes)
            return wrong_arity();
          return gemm_shape(k.options, *(*shapes)[0], *(*shapes)[1]);
        } else if constexpr (std::is_same_v<K, OperationKind::Gelu>) {
          const auto shapes = operands(1);
          if (!shapes)
            return wrong_arity();
          return *(*shapes)[0];
        } else if constexpr (std::is_same_v<K, OperationKind::Add>) {
          const auto shapes = operands(2);
          if (!shapes)
            return wrong_arity();
          // Addition broadcasts the whole shapes, the last two axes included, whereas the matrix
          // product and attention broadcast only the leading ones.
          auto dims = broadcast((*shapes)[0]->dims(), (*shapes)[1]->dims());
          if (!dims)
            return Result<TensorShape, GraphError>(std::unexpect, dims.error());
          return TensorShape(std::move(*dims));
        } else if constexpr (std::is_same_v<K, OperationKind::SplitHeads>) {
          const auto shapes = operands(1);
          if (!shapes)
            return wrong_arity();
          return split_heads_shape(k.options, *(*shapes)[0]);
        } else if constexpr (std::is_same_v<K, OperationKind::FlashAttention>) {
          const auto shapes = operands(3);
          if (!shapes)
            return wrong_arity();
          return attention_shape(k.options, *(*shapes)[0], *(*shapes)[1], *(*shapes)[2]);
        } else {
          // A kind added to OperationKind without its own branch stops compilation here. A repeat
          // has one result per carried value, so a single inferred shape cannot describe it.
          static_assert(std::is_same_v<K, OperationKind::Repeat>);
          return invalid_shape("repeat result shapes are defined by carried values");
        }
      },
      static_cast<const OperationKind::variant&>(kind));
  // A failed rule has no shape to count, so it returns first. As an example for the count, adding
  // [65536, 65536, 1, 1] and [1, 1, 65536, 65536] combines two shapes of 2^32 elements into one of
  // 2^64, just past the limit.
  if (!inferred)
    return inferred;
  // Broadcasting can multiply operands that fit into a result that does not.
  if (auto counted = countable_elements("the result", *inferred); !counted)
    return std::unexpected(std::move(counted).error());
  return inferred;
}

}  // namespace vyx::codegen
