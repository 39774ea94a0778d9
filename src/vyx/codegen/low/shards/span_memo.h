#pragma once

// The bytes of views, and the copies between them, kept by the shape of the views. Listing the
// bytes of a view walks its elements one by one, and a lowering lists views of the same shape
// on tile after tile: the same piece of every shard of a value, the same panel of every task's
// buffer. A shard's storage is laid out in its own coordinates, so the bytes of a view depend
// only on its shard's type and on the shard's extents and the view's, taken relative to the
// shard's start; so do the copies between two views, but for the two shards they name. The
// memo keeps what it lists under that shape and gives it to every view alike in it. Only what
// was listed is kept: a view that cannot be listed is worked out again each time, with its
// error and its diagnostics.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "vyx/codegen/layout.h"
#include "vyx/codegen/low/error.h"
#include "vyx/codegen/low/program.h"
#include "vyx/codegen/low/work/local_copies.h"
#include "vyx/codegen/storage.h"

namespace vyx::codegen::low {

// The order in which a view's bytes are listed: storage order, sorted by offset with touching
// spans merged (`view_byte_spans`), or the view's row-major element order
// (`logical_view_byte_spans`). Two views are paired byte for byte in one of these orders
// (`append_span_copies`, `append_logical_span_copies`).
enum class SpanOrder : uint8_t { Storage, Logical };

// What the bytes of a view depend on: its shard's type, and the shard's extents and the view's,
// relative to the shard's start.
struct ViewShape {
  TensorType tensor_type;
  TensorRegion shard;
  TensorRegion view;

  // The shape of `view` in `shard`; none when the view has another rank, or some extent of the
  // view starts, or some end of either lies, before the shard's start (a view that does not
  // fit its shard, which is not kept).
  [[nodiscard]] static std::optional<ViewShape> of(const LowShard& shard, const ShardView& view);

  friend bool operator==(const ViewShape&, const ViewShape&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ViewShape& shape) {
    return H::combine(std::move(h), shape.tensor_type, shape.shard, shape.view);
  }
};

class SpanMemo {
 public:
  // The spans of `view` in `order` (`view_byte_spans` or `logical_view_byte_spans` of the view
  // in its shard of `shards`), lent for as long as the memo lives.
  [[nodiscard]] StorageResult<std::span<const ByteSpan>> spans(std::span<const LowShard> shards,
                                                               SpanOrder order,
                                                               const ShardView& view);

  // As `append_span_copies` or `append_logical_span_copies`, by `order`.
  [[nodiscard]] LowResult<void> append_copies(std::span<const LowShard> shards, SpanOrder order,
                                              const ShardView& source, const ShardView& destination,
                                              uint16_t tile, std::vector<PendingLocalCopy>& copies);

  // How many shapes of views, and of pairs of views, it keeps.
  [[nodiscard]] std::size_t kept_views() const { return spans_.size(); }
  [[nodiscard]] std::size_t kept_pairs() const { return copies_.size(); }

 private:
  struct ViewKey {
    SpanOrder order = SpanOrder::Storage;
    ViewShape shape;

    friend bool operator==(const ViewKey&, const ViewKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const ViewKey& key) {
      return H::combine(std::move(h), key.order, key.shape);
    }
  };
  struct PairKey {
    SpanOrder order = SpanOrder::Storage;
    ViewShape source;
    ViewShape destination;

    friend bool operator==(const PairKey&, const PairKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const PairKey& key) {
      return H::combine(std::move(h), key.order, key.source, key.destination);
    }
  };

  // The spans of the view listed anew, none kept.
  [[nodiscard]] static StorageResult<std::vector<ByteSpan>> list(const LowShard& shard,
                                                                 SpanOrder order,
                                                                 const ShardView& view);

  // Nodes keep the lists in place while others are added.
  absl::node_hash_map<ViewKey, std::vector<ByteSpan>> spans_;
  // The lists of views that have no shape (the one listable case: a shard extent whose logical
  // end lies before its start), held only so that they can be lent.
  std::deque<std::vector<ByteSpan>> unshaped_;
  // The copies of each pair shape, between the shards of the pair that first had it.
  absl::flat_hash_map<PairKey, std::vector<LocalCopy>> copies_;
};

}  // namespace vyx::codegen::low
