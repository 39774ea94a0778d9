#include "vyx/codegen/conversion.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include "vyx/codegen/storage.h"
#include "vyx/support/assert.h"
#include "vyx/support/checked.h"
#include "vyx/support/huge_pages.h"
#include "vyx/support/parallel.h"
#include "vyx/target/hardware.h"

namespace vyx::codegen::conversion {

namespace {

// A shard's position in its layout's shard list as the 32-bit index a mapping records.
ConversionGeometryResult<uint32_t> shard_index(std::size_t index) {
  if (index > std::numeric_limits<uint32_t>::max())
    return conversion_overflow();
  return static_cast<uint32_t>(index);
}

// The most mappings one conversion may plan. A mapping joins one source piece to one
// destination shard, so a conversion between layouts of at most 2048 tiles each (more than any
// board we target holds: the planner's own conversions on 1472 tiles reach 2^18) needs at most
// 2^22 of them (a view multiplies that by its slices per shard, which stay few). Tilings far
// beyond any machine (65535 parts across 65535, a replica on every one of 65535 tiles) are
// refused at once instead of planning billions of mappings.
constexpr uint64_t kMaxMappings = uint64_t{2048} * 2048;

// The most bytes one shard can store: the whole memory of a tile of the one chip we target.
// Placement gives every shard a range of its tile's memory, so no program holds a larger one.
constexpr uint64_t kTileMemoryBytes =
    target::HardwareTarget(target::HardwareTarget::Kind::Vyx21).memory_constraints().total_bytes;

// The shards of a layout on the shape, packed in one table and checked before any geometry
// search: every storage must fit a tile's memory. A larger one is a storage Overflow, as one
// beyond 32-bit offsets is, refused before the search enumerates its rows or slices (millions
// of them for a value of a few million rows on one tile). An empty tensor lists no shards.
ConversionGeometryResult<ShardTable> planned_shards(const Layout& layout, const TensorShape& shape,
                                                    const Precision& precision) {
  const auto resolved = layout.resolve(shape);
  if (!resolved)
    return std::unexpected(ConversionGeometryError(resolved.error()));
  // A tensor without elements has no shard with a real element to read or write.
  if (std::ranges::find(shape.dims(), 0u) != shape.dims().end())
    return ShardTable{};
  ShardTable shards = resolved->shard_table();
  low::LowShard probe{low::LowShardId{}, 0, TensorType{shape, precision, layout}, {}};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const std::span<const ShardExtent> piece = shards.piece(i);
    probe.extents.extents.assign(piece.begin(), piece.end());
    const auto bytes = shard_storage_bytes(probe);
    if (!bytes)
      return std::unexpected(ConversionGeometryError(bytes.error()));
    if (*bytes > kTileMemoryBytes)
      return std::unexpected(ConversionGeometryError(StorageError::Overflow{}));
  }
  return shards;
}

using Extents = std::span<const ShardExtent>;

// Calls `visit` with each slice of `output` (which has extents) that covers one index of its
// leading axis, in ascending order, in one region changed from slice to slice. Stops at the
// first slice `visit` refuses; true when it refused none.
template <class Visit>
bool for_each_leading_slice(const TensorRegion& output, Visit&& visit) {
  TensorRegion slice = output;
  const ShardExtent leading = output.extents[0];
  for (uint32_t o = leading.start; o < leading.logical_end; ++o) {
    slice.extents[0].start = o;
    slice.extents[0].logical_end = o + 1;
    slice.extents[0].physical_end = o + 1;
    if (!visit(std::as_const(slice)))
      return false;
  }
  return true;
}

TensorRegion region_of(Extents extents) {
  return TensorRegion(extents);
}

bool same_interval(const ShardExtent& a, const ShardExtent& b) {
  return a.axis == b.axis && a.start == b.start && a.logical_end == b.logical_end;
}

// Whether a region holds no real element: some axis has an empty logical range.
bool has_empty_axis(Extents region) {
  return std::ranges::any_of(
      region, [](const ShardExtent& extent) { return extent.logical_end <= extent.start; });
}

// The overlap of the logical ranges of a source box and a piece, as TensorRegion::intersection
// gives it; none when the ranks or axes differ or some axis does not overlap.
std::optional<TensorRegion> overlap_of(Extents source, Extents piece) {
  if (source.size() != piece.size())
    return std::nullopt;
  TensorRegion overlap;
  overlap.extents.reserve(source.size());
  for (std::size_t axis = 0; axis < source.size(); ++axis) {
    if (source[axis].axis != piece[axis].axis)
      return std::nullopt;
    const auto extent = logical_overlap(source[axis], piece[axis]);
    if (!extent)
      return std::nullopt;
    overlap.extents.push_back(*extent);
  }
  return overlap;
}

// One region of a piece and the source shards that hold it: replicas of one logical box, in
// list order.
struct SourcedRegion {
  TensorRegion region;
  std::span<const std::size_t> replicas;
};

// One region a destination receives, in the order of its mappings: pieces in order, the
// regions of each piece ascending.
struct ReceivedRegion {
  std::size_t piece = 0;
  SourcedRegion sourced;
};

// The source shards sorted by their logical intervals, axis after axis, so that the shards a
// piece overlaps are found by binary searches instead of by intersecting every shard. A shard
// without real elements overlaps nothing and is left out. On each axis, the intervals that the
// remaining shards of a resolved layout hold are equal or disjoint (the parts of a split axis,
// each inside its own padding group; the row segments of one row under linear ownership; the
// whole extent of an unsplit axis), so within a group of shards that agree on their first axes
// the ends of the next axis rise with their starts and the overlapping ones are one contiguous
// range. Two distinct boxes are therefore disjoint, and so are their overlaps with a piece.
class SourceIndex {
 public:
  explicit SourceIndex(const ShardTable& sources) : sources_(sources) {
    rank_ = sources.rank;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      VYX_ASSERT(region(s).size() == rank_, "the shards of a layout share its rank");
      if (!has_empty_axis(region(s)))
        order_.push_back(s);
    }
    // Shards are usually listed in this order already.
    const auto before = [&](std::size_t a, std::size_t b) {
      return precedes(region(a), region(b));
    };
    if (!std::ranges::is_sorted(order_, before))
      std::ranges::stable_sort(order_, before);
    for (std::size_t i = 1; i < order_.size(); ++i) {
      VYX_ASSERT(disjoint_where_they_differ(region(order_[i - 1]), region(order_[i])),
                 "the shards of a resolved layout hold equal or disjoint intervals on each axis");
    }
    index_grid();
  }

  [[nodiscard]] const ShardTable& sources() const { return sources_; }
  [[nodiscard]] Extents region(std::size_t s) const { return sources_.piece(s); }

  // Calls `run(shards)` for every group of source shards with one logical box (replicas) that
  // overlaps the piece on every axis, in ascending order of their boxes; the shards of a group
  // are in list order. Stops and returns false as soon as `run` returns false.
  template <class Run>
  bool for_each_overlapping_run(Extents piece, Run run) const {
    // An empty piece overlaps nothing; past this, every interval the searches below keep
    // overlaps the wanted one.
    if (piece.size() != rank_ || has_empty_axis(piece))
      return true;
    const std::span<const std::size_t> order(order_);
    if (rank_ == 0)
      return order_.empty() || run(order);
    // Depth first, the lowest group on top, so that boxes come out in ascending order.
    absl::InlinedVector<Group, 16> groups{Group{0, order_.size(), 0}};
    while (!groups.empty()) {
      const Group group = groups.back();
      groups.pop_back();
      const ShardExtent& wanted = piece[group.axis];
      const auto interval = [&](std::size_t i) -> const ShardExtent& {
        return region(order_[i])[group.axis];
      };
      const std::size_t first = partition(group.begin, group.end, [&](std::size_t i) {
        return interval(i).logical_end <= wanted.start;
      });
      const std::size_t last = partition(
          first, group.end, [&](std::size_t i) { return interval(i).start < wanted.logical_end; });
      const std::size_t pushed = groups.size();
      for (std::size_t begin = first; begin < last;) {
        const ShardExtent& shared = interval(begin);
        const std::size_t end =
            gallop(begin, last, [&](std::size_t i) { return same_interval(interval(i), shared); });
        if (group.axis + 1 < rank_)
          groups.push_back(Group{begin, end, group.axis + 1});
        else if (!run(order.subspan(begin, end - begin)))
          return false;
        begin = end;
      }
      std::reverse(groups.begin() + static_cast<std::ptrdiff_t>(pushed), groups.end());
    }
    return true;
  }

  // How many regions the piece is sourced from (one per overlapping box), or some number above
  // `limit` when there are more. On a grid of boxes this takes a binary search per axis, so a
  // conversion is measured against the mapping bound before any region is built.
  [[nodiscard]] uint64_t count_sourced_regions(Extents piece, uint64_t limit) const {
    if (piece.size() != rank_ || has_empty_axis(piece) || order_.empty())
      return 0;
    if (grid_) {
      uint64_t count = 1;
      for (std::size_t axis = 0; axis < rank_; ++axis) {
        const std::vector<ShardExtent>& intervals = axis_intervals_[axis];
        const ShardExtent& wanted = piece[axis];
        if (wanted.axis != intervals.front().axis)
          return 0;
        const auto first = std::ranges::partition_point(
            intervals, [&](const ShardExtent& e) { return e.logical_end <= wanted.start; });
        const auto last = std::partition_point(first, intervals.end(), [&](const ShardExtent& e) {
          return e.start < wanted.logical_end;
        });
        count = saturating_mul(count, static_cast<uint64_t>(last - first));
      }
      return count;
    }
    uint64_t count = 0;
    for_each_overlapping_run(piece, [&](std::span<const std::size_t> replicas) {
      if (same_axes(region(replicas.front()), piece))
        ++count;
      return count <= limit;
    });
    return count;
  }

  // Appends the regions of piece `p` with their sources, in ascending region order (the order
  // of their boxes: two distinct boxes first differ on an axis where one ends before the other
  // starts, and so do their overlaps).
  void append_sourced_regions(Extents piece, std::size_t p,
                              std::vector<ReceivedRegion>& regions) const {
    const std::size_t first = regions.size();
    for_each_overlapping_run(piece, [&](std::span<const std::size_t> replicas) {
      if (auto overlap = overlap_of(region(replicas.front()), piece))
        regions.push_back(ReceivedRegion{p, SourcedRegion{std::move(*overlap), replicas}});
      return true;
    });
    const auto begin = regions.begin() + static_cast<std::ptrdiff_t>(first);
    const auto region_of_entry = [](const ReceivedRegion& entry) -> const TensorRegion& {
      return entry.sourced.region;
    };
    if (!std::ranges::is_sorted(begin, regions.end(), {}, region_of_entry))
      std::ranges::sort(begin, regions.end(), {}, region_of_entry);
    for (auto next = begin; next != regions.end() && next + 1 != regions.end(); ++next) {
      VYX_ASSERT(next->sourced.region != (next + 1)->sourced.region,
                 "distinct source boxes overlap a piece in distinct regions");
    }
  }

 private:
  // Lexicographic over the axes' (start, logical end).
  static bool precedes(Extents a, Extents b) {
    for (std::size_t axis = 0; axis < a.size(); ++axis) {
      const ShardExtent& x = a[axis];
      const ShardExtent& y = b[axis];
      if (!same_interval(x, y))
        return std::pair{x.start, x.logical_end} < std::pair{y.start, y.logical_end};
    }
    return false;
  }

  // At the first axis where two neighbours in sorted order differ, the first one ends before
  // the second starts.
  static bool disjoint_where_they_differ(Extents a, Extents b) {
    for (std::size_t axis = 0; axis < a.size(); ++axis) {
      if (!same_interval(a[axis], b[axis]))
        return a[axis].logical_end <= b[axis].start;
    }
    return true;
  }

  static bool same_box(Extents a, Extents b) { return std::ranges::equal(a, b, same_interval); }

  static bool same_axes(Extents a, Extents b) {
    return std::ranges::equal(a, b, {}, &ShardExtent::axis, &ShardExtent::axis);
  }

  // Recognises the usual source layout, in which the boxes are every combination of the
  // intervals on each axis (the parts of the split axes): the boxes a piece overlaps are then
  // the combinations of the intervals it overlaps on each axis, counted without visiting them.
  void index_grid() {
    if (rank_ == 0 || order_.empty())
      return;
    uint64_t boxes = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (i == 0 || !same_box(region(order_[i - 1]), region(order_[i])))
        ++boxes;
    }
    uint64_t combinations = 1;
    axis_intervals_.resize(rank_);
    // One scratch list for every axis; only the distinct intervals are kept.
    std::vector<ShardExtent> intervals;
    intervals.reserve(order_.size());
    for (std::size_t axis = 0; axis < rank_; ++axis) {
      intervals.clear();
      for (const std::size_t s : order_) {
        const ShardExtent& e = region(s)[axis];
        intervals.push_back(ShardExtent{e.axis, e.start, e.logical_end, e.logical_end});
      }
      if (!std::ranges::is_sorted(intervals))
        std::ranges::sort(intervals);
      const auto duplicates = std::ranges::unique(intervals);
      intervals.erase(duplicates.begin(), duplicates.end());
      for (std::size_t i = 1; i < intervals.size(); ++i) {
        if (intervals[i].axis != intervals[0].axis ||
            intervals[i].start < intervals[i - 1].logical_end)
          return;
      }
      axis_intervals_[axis] = intervals;
      combinations = saturating_mul(combinations, intervals.size());
    }
    grid_ = combinations == boxes;
  }

  // The first position in [begin, end) where `before` turns false; it holds for a prefix.
  template <class Before>
  static std::size_t partition(std::size_t begin, std::size_t end, Before before) {
    while (begin < end) {
      const std::size_t middle = begin + (end - begin) / 2;
      if (before(middle))
        begin = middle + 1;
      else
        end = middle;
    }
    return begin;
  }

  // `partition` for a prefix that is usually short: steps doubling from `begin` find its end in
  // time logarithmic in its length rather than in the range's.
  template <class Before>
  static std::size_t gallop(std::size_t begin, std::size_t end, Before before) {
    std::size_t step = 1;
    while (step < end - begin && before(begin + step))
      step *= 2;
    return partition(begin + step / 2, std::min(begin + step, end), before);
  }

  // Positions [begin, end) of the sorted shards that agree on the axes before `axis`.
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t axis;
  };

  const ShardTable& sources_;
  std::size_t rank_ = 0;
  // Positions in the source list of the shards with real elements, sorted by `precedes`.
  std::vector<std::size_t> order_;
  // Whether the boxes are every combination of `axis_intervals_`, the distinct logical
  // intervals of each axis in ascending order (disjoint, on one axis number each).
  bool grid_ = false;
  std::vector<std::vector<ShardExtent>> axis_intervals_;
};

// Whether `candidate` rather than `current` supplies a region. Taking the sources in list order,
// keeping the first and letting every later one on the destination's tile replace it, leaves
// the last source on that tile, or the first source when none is there; this rule gives the
// same answer in any visiting order.
bool supplies_instead(std::size_t candidate, bool candidate_local, std::size_t current,
                      bool current_local) {
  if (candidate_local != current_local)
    return candidate_local;
  return candidate_local ? candidate > current : candidate < current;
}

// The replica that supplies a region to a shard on `tile`.
std::size_t supplier_of(std::span<const std::size_t> replicas, const ShardTable& sources,
                        uint16_t tile) {
  const auto local = [&](std::size_t s) { return sources.tiles[s] == tile; };
  std::size_t supplier = replicas.front();
  for (const std::size_t s : replicas.subspan(1)) {
    if (supplies_instead(s, local(s), supplier, local(supplier)))
      supplier = s;
  }
  return supplier;
}

// Turns a logical overlap, in place, into the region a physical retile copies. Real elements
// come only from the shard that holds them as real elements, so the copy never takes a
// neighbour's padding (which may lie over real elements of the destination) nor writes real
// data into destination padding. Padding is copied only along axes where both pieces end their
// logical range together, where it completes the physical blocks of both storages.
void cut_to_retile_region(TensorRegion& overlap, Extents source, Extents destination) {
  for (std::size_t axis = 0; axis < overlap.extents.size(); ++axis) {
    const ShardExtent& s = source[axis];
    const ShardExtent& d = destination[axis];
    if (s.logical_end != d.logical_end)
      continue;
    const uint32_t end = std::min(s.physical_end, d.physical_end);
    overlap.extents[axis].logical_end = end;
    overlap.extents[axis].physical_end = end;
  }
}

// Sets the storage a mapping writes into: a staged conversion fills only the logical elements.
void set_destination_storage(TensorRegion& storage, Extents shard, ConversionStrategy strategy) {
  storage.extents.assign(shard.begin(), shard.end());
  if (strategy == ConversionStrategy::StageLogicalThenTransform) {
    for (ShardExtent& extent : storage.extents)
      extent.physical_end = extent.logical_end;
  }
}

// The bytes of the run between the two staging buffers: the logical elements, rounded up to
// whole exchange words. A count beyond 32 bits, or one that cannot be rounded up within 32 bits,
// exceeds any tile memory and is Overflow rather than a wrapped run.
ConversionGeometryResult<uint32_t> staged_run_bytes(const Precision& precision,
                                                    const TensorRegion& region) {
  // A saturated product is above 32 bits as well.
  const uint64_t bytes = saturating_mul(region.logical_elements(), precision.bytes());
  if (bytes > std::numeric_limits<uint32_t>::max())
    return conversion_overflow();
  const auto rounded = checked_align_up(static_cast<uint32_t>(bytes), kExchangeWordBytes);
  if (!rounded)
    return conversion_overflow();
  return *rounded;
}

// Fills the copy lists of a mapping with the copy staged through row-major buffers holding the
// logical destination region.
ConversionGeometryResult<void> plan_staged_copies(const Precision& precision,
                                                  const StorageOrder& from,
                                                  const StorageOrder& target,
                                                  ConversionMapping& mapping) {
  // The run length is checked first: a buffer that cannot be described needs no legs.
  const auto run_bytes = staged_run_bytes(precision, mapping.source_region);
  if (!run_bytes)
    return std::unexpected(run_bytes.error());
  const TensorRegion staging = mapping.destination_region.logical();
  auto source_copies = copy_geometries_between(
      precision, CopyEndpoint{from, mapping.source_storage, mapping.source_region},
      CopyEndpoint{StorageOrder::Linear, staging, mapping.destination_region}, true,
      !is_linear(from));
  if (!source_copies)
    return std::unexpected(source_copies.error());
  auto destination_copies =
      copy_geometries(precision, StorageOrder::Linear, target, staging, mapping.destination_storage,
                      mapping.destination_region, true, !is_linear(target));
  if (!destination_copies)
    return std::unexpected(destination_copies.error());
  mapping.source_copies = std::move(*source_copies);
  mapping.copies = {CopyGeometry{0, 0, *run_bytes, {}}};
  mapping.destination_copies = std::move(*destination_copies);
  return {};
}

// How a strategy copies a mapping straight from its source storage: the order it writes and
// whether it copies element by element in logical order; none for a strategy that moves nothing
// between shards, or a retile between two orders.
struct DirectRoute {
  StorageOrder target;
  bool logical_order = true;
};

std::optional<DirectRoute> direct_route(const StorageOrder& from, const StorageOrder& to,
                                        ConversionStrategy strategy) {
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      return std::nullopt;
    case ConversionStrategy::DirectRetile:
      if (from != to)
        return std::nullopt;
      return DirectRoute{to, false};
    case ConversionStrategy::DirectLogical:
      return DirectRoute{to, true};
    case ConversionStrategy::StageLogicalThenTransform:
      return DirectRoute{StorageOrder::Linear, !is_linear(from)};
  }
  return std::nullopt;
}

// The copies of a mapping straight from source storage into destination storage along `route`.
ConversionGeometryResult<std::vector<CopyGeometry>> direct_copies(
    const Precision& precision, const StorageOrder& from, const DirectRoute& route, bool same_tile,
    const ConversionMapping& mapping) {
  return copy_geometries_between(
      precision, CopyEndpoint{from, mapping.source_storage, mapping.source_region},
      CopyEndpoint{route.target, mapping.destination_storage, mapping.destination_region},
      same_tile, route.logical_order);
}

// `plan_mapping` on a mapping in place; on failure the copy lists are left as they were.
ConversionGeometryResult<void> plan_copies(const Precision& precision, const StorageOrder& from,
                                           const StorageOrder& to, ConversionStrategy strategy,
                                           bool same_tile, ConversionMapping& mapping) {
  const std::optional<DirectRoute> route = direct_route(from, to, strategy);
  if (!route)
    return unsupported_conversion();
  auto direct = direct_copies(precision, from, *route, same_tile, mapping);
  if (direct) {
    mapping.copies = std::move(*direct);
    return {};
  }
  if (!direct.error().is<ConversionGeometryError::Unsupported>())
    return std::unexpected(direct.error());
  return plan_staged_copies(precision, from, route->target, mapping);
}

// Whether `plan_copies` stages the mapping, or cannot plan it. A copy in logical order is told
// without searching its geometry: it pairs single elements, each of them an affine piece on its
// own, whose runs a copy within a tile always takes, while an exchange carries whole words only,
// so an element narrower than a word goes between tiles staged and a wider one directly. (A
// region of more pieces than the search allows is refused when the plan is made.)
bool staged_in_logical_order(const Precision& precision, bool same_tile) {
  return !same_tile && precision.bytes() % kExchangeWordBytes != 0;
}

bool staged_or_unplanned(const Precision& precision, const StorageOrder& from,
                         const std::optional<DirectRoute>& route, bool same_tile,
                         const ConversionMapping& mapping) {
  if (!route)
    return true;
  if (route->logical_order)
    return staged_in_logical_order(precision, same_tile);
  return !direct_copies(precision, from, *route, same_tile, mapping).has_value();
}

// One piece a destination receives: the destination's box itself for a plain conversion, one
// slice per leading index for a view.
struct ReceivedPiece {
  // The destination's box; empty for a slice, which holds the source region it reads.
  TensorRegion box;
  std::optional<DeferredSliceMapping> slice;

  // The region of the source the piece reads.
  [[nodiscard]] const TensorRegion& source_piece() const { return slice ? slice->source : box; }
};

// The view a conversion writes: its transform and the shapes of its source and of the view.
struct ViewOfSource {
  const DeferredTransform& transform;
  const TensorShape& source;
  const TensorShape& view;
};

// The logical region of a view's destination box, whose slices are its pieces. Each slice that
// holds an element needs a mapping of its own, so a box of more slices than one conversion may
// plan is Overflow, refused before any slice is mapped. (A box that fits a tile has far fewer
// slices; the bound does not rest on the tile's size.)
ConversionGeometryResult<TensorRegion> sliced_box(Extents box) {
  TensorRegion region = region_of(box).logical();
  if (region.logical_elements() > 0 && !region.empty() &&
      region[0].logical_end - region[0].start > kMaxMappings)
    return conversion_overflow();
  return region;
}

// What a destination receives once searched: its pieces and their regions.
struct Received {
  std::vector<ReceivedPiece> pieces;
  std::vector<ReceivedRegion> regions;
};

// Destination shards that share one box (replicas). Replicas receive the same regions and
// differ only in their tile, which may pick another supplier or change the side of the
// exchange; a mapping planned for one replica is copied to every later one that takes the same
// supplier on the same side. A destination alone in its box keeps what it receives only while
// the planner works on it.
struct ReplicaBox {
  // Mappings each member needs, once counted.
  std::optional<uint64_t> mappings;
  bool searching = false;
  std::optional<Received> received;
  // Per region, the mappings planned so far, by supplier and side.
  struct Planned {
    std::size_t supplier;
    bool same_tile;
    // Its position in the plan, and among the fresh mappings of the batch that plans it.
    std::size_t position;
    std::size_t fresh_index;
  };
  std::vector<absl::InlinedVector<Planned, 2>> planned;
};

// Whether every piece of the table comes after the one before it, extents compared in order.
bool listed_in_strictly_ascending_order(const ShardTable& table) {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!std::ranges::lexicographical_compare(table.piece(i - 1), table.piece(i)))
      return false;
  }
  return true;
}

// Hashes a box by its extents, for grouping replicas.
struct ExtentsHash {
  std::size_t operator()(Extents extents) const {
    return absl::Hash<absl::Span<const ShardExtent>>{}(
        absl::MakeConstSpan(extents.data(), extents.size()));
  }
};
struct ExtentsEqual {
  bool operator()(Extents a, Extents b) const { return std::ranges::equal(a, b); }
};

// What `plan_copies` reads of a mapping, up to where its storages lie: per axis the lengths of
// both storages and of the regions and where each region starts in its storage, and whether the
// mapping stays on one tile. Mappings of one class are staged alike.
struct StagingClass {
  std::vector<uint32_t> extents;
  bool same_tile = false;

  friend bool operator==(const StagingClass&, const StagingClass&) = default;
};

struct StagingClassHash {
  std::size_t operator()(const StagingClass& key) const {
    return absl::HashOf(key.extents, key.same_tile);
  }
};

StagingClass staging_class(const ConversionMapping& mapping, bool same_tile) {
  StagingClass key{{}, same_tile};
  const auto add = [&](const TensorRegion& storage, const TensorRegion& region) {
    key.extents.push_back(static_cast<uint32_t>(region.extents.size()));
    for (std::size_t axis = 0; axis < region.extents.size() && axis < storage.extents.size();
         ++axis) {
      const ShardExtent& s = storage.extents[axis];
      const ShardExtent& r = region.extents[axis];
      key.extents.insert(key.extents.end(),
                         {s.logical_end - s.start, s.physical_end - s.start, r.start - s.start,
                          r.logical_end - r.start, r.physical_end - r.start});
    }
  };
  add(mapping.source_storage, mapping.source_region);
  add(mapping.destination_storage, mapping.destination_region);
  return key;
}

// Plans the mappings of a conversion in order: destinations in list order, the regions of each
// in the order of its pieces. All mappings are counted before any region is searched: a
// conversion beyond kMaxMappings is refused from the counts alone. Mappings are then planned
// in batches side by side on the shared pool; each is a function of its own inputs, so the plan
// does not depend on the number of threads, and the first failure in order ends it as if they
// were planned one by one. Batches start small and double, so a failure among the first
// mappings costs little more than planning up to it. The counts tell which destinations a batch
// reaches: each destination is searched once, when the first batch that reaches it begins, and
// kept until the batches have planned past it, however many batches its regions span.
class ConversionPlanner {
 public:
  // A destination of a plain conversion (no `view`) receives its whole box, one of a view a
  // slice per leading index.
  ConversionPlanner(const Precision& precision, const StorageOrder& from, const StorageOrder& to,
                    ConversionStrategy strategy, bool retile, const ShardTable& sources,
                    const ShardTable& destinations, std::optional<ViewOfSource> view)
      : precision_(precision),
        from_(from),
        to_(to),
        strategy_(strategy),
        retile_(retile),
        index_(sources),
        destinations_(destinations),
        view_(view) {}

  // Counts the mappings of every destination in order; the first destination whose pieces
  // fail ends the count with that error, a count beyond kMaxMappings with Overflow.
  ConversionGeometryResult<void> count() {
    group_replicas();
    needed_.assign(destinations_.size(), 0);
    for (std::size_t d = 0; d < destinations_.size(); ++d) {
      ReplicaBox* box = box_of(d);
      std::optional<uint64_t> known = box != nullptr ? box->mappings : std::nullopt;
      if (!known) {
        const auto counted = count_regions(destinations_.piece(d), kMaxMappings - mappings_);
        if (!counted)
          return std::unexpected(counted.error());
        known = *counted;
        if (box != nullptr)
          box->mappings = known;
      }
      if (*known > kMaxMappings - mappings_)
        return conversion_overflow();
      mappings_ += *known;
      needed_[d] = *known;
    }
    return {};
  }

  // Per tile, the pieces of the mappings that go through the staging buffers of a staged copy
  // (`plan_staged_copies`), once all are counted: the region's bytes packed on its supplier's
  // tile, once per source shard and region however many replicas read it, and received on the
  // destination's tile (both on one tile for a mapping within a tile). Whether a mapping is staged
  // is asked as `plan_copies` decides it (`staged_or_unplanned`), once per class of mappings that
  // agree on everything it reads (`StagingClass`); a class it cannot plan counts as staged.
  std::vector<TilePieces> staged_pieces() const {
    const std::optional<DirectRoute> route = direct_route(from_, to_, strategy_);
    // Words and wider elements go directly in logical order, within a tile or between tiles.
    if (route && route->logical_order && precision_.bytes() % kExchangeWordBytes == 0)
      return {};
    const Receipts receipts = searched_once_per_box();
    return staged_per_tile(classified_pieces(receipts, route));
  }

  // Plans every destination once all are counted.  // Plans every destination once all are counted.
  ConversionGeometryResult<std::vector<ConversionMapping>> plan() {
    std::vector<ConversionMapping> mappings;
    // The plan can hold hundreds of thousands of mappings, each written first on this thread.
    reserve_in_huge_pages(mappings, static_cast<std::size_t>(mappings_));
    Cursor cursor;
    for (std::size_t batch = kFirstBatch; cursor.destination < destinations_.size();
         batch = std::min(batch * 2, kLastBatch)) {
      const auto planned = plan_batch(cursor, batch, mappings);
      if (!planned)
        return std::unexpected(planned.error());
    }
    return mappings;
  }

 private:
  // What every destination receives, searched once per replica box: `of[d]` points into
  // `found`.
  struct Receipts {
    std::vector<Received> found;
    std::vector<const Received*> of;
  };

  Receipts searched_once_per_box() const {
    std::vector<std::size_t> searched;
    std::vector<std::size_t> first_of_box(boxes_.size(), kNoBox);
    for (std::size_t d = 0; d < destinations_.size(); ++d) {
      if (box_of_[d] == kNoBox) {
        searched.push_back(d);
      } else if (first_of_box[box_of_[d]] == kNoBox) {
        first_of_box[box_of_[d]] = searched.size();
        searched.push_back(d);
      }
    }
    const ConversionPlanner& self = *this;
    Receipts receipts{parallel_map(searched, [&](std::size_t d) { return self.search_for(d); }),
                      std::vector<const Received*>(destinations_.size(), nullptr)};
    for (std::size_t i = 0; i < searched.size(); ++i)
      receipts.of[searched[i]] = &receipts.found[i];
    for (std::size_t d = 0; d < destinations_.size(); ++d) {
      if (box_of_[d] != kNoBox)
        receipts.of[d] = &receipts.found[first_of_box[box_of_[d]]];
    }
    return receipts;
  }

  // One mapping's piece: its tiles, the source shard that supplies it, its region and whether
  // it goes through staging buffers.
  struct StagedPiece {
    uint16_t source_tile = 0;
    uint16_t destination_tile = 0;
    std::size_t supplier = 0;
    const TensorRegion* region = nullptr;
    bool staged = true;
  };

  // Every mapping's piece, told staged or not. A copy in logical order is told by its tiles
  // alone; any other is asked once per class, the classes side by side. A mapping that cannot
  // be set up counts as staged.
  std::vector<StagedPiece> classified_pieces(const Receipts& receipts,
                                             const std::optional<DirectRoute>& route) const {
    std::vector<StagedPiece> pieces;
    std::vector<std::size_t> class_of_piece;
    std::vector<ConversionMapping> representatives;
    std::vector<uint8_t> representative_same_tile;
    absl::flat_hash_map<StagingClass, std::size_t, StagingClassHash> classes;
    constexpr std::size_t kTold = std::numeric_limits<std::size_t>::max();
    for (std::size_t d = 0; d < destinations_.size(); ++d) {
      const Received& received = *receipts.of[d];
      const uint16_t tile = destinations_.tiles[d];
      for (const ReceivedRegion& region : received.regions) {
        const std::size_t s = supplier_of(region.sourced.replicas, index_.sources(), tile);
        const uint16_t source_tile = index_.sources().tiles[s];
        const bool same_tile = source_tile == tile;
        pieces.push_back(StagedPiece{source_tile, tile, s, &region.sourced.region, true});
        class_of_piece.push_back(kTold);
        if (route && route->logical_order) {
          pieces.back().staged = staged_in_logical_order(precision_, same_tile);
          continue;
        }
        std::optional<ConversionMapping> mapping =
            unplanned_mapping(s, d, received.pieces[region.piece], region.sourced.region);
        if (!mapping)
          continue;
        const auto [at, fresh] =
            classes.try_emplace(staging_class(*mapping, same_tile), representatives.size());
        if (fresh) {
          representatives.push_back(std::move(*mapping));
          representative_same_tile.push_back(same_tile ? 1 : 0);
        }
        class_of_piece.back() = at->second;
      }
    }
    std::vector<std::size_t> indices(representatives.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
      indices[i] = i;
    // Bytes, not bools: the pool writes its results side by side.
    const std::vector<uint8_t> staged = parallel_map(indices, [&](std::size_t i) -> uint8_t {
      return staged_or_unplanned(precision_, from_, route, representative_same_tile[i] != 0,
                                 representatives[i])
                 ? 1
                 : 0;
    });
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (class_of_piece[p] != kTold)
        pieces[p].staged = staged[class_of_piece[p]] != 0;
    }
    return pieces;
  }

  // The staged pieces summed per tile; a region of one source shard is packed once.
  std::vector<TilePieces> staged_per_tile(std::span<const StagedPiece> pieces) const {
    std::vector<TilePieces> tiles;
    const auto on_tile = [&](std::size_t tile) -> TilePieces& {
      if (tile >= tiles.size())
        tiles.resize(tile + 1);
      return tiles[tile];
    };
    std::set<std::pair<std::size_t, TensorRegion>> packed;
    const uint64_t element_bytes = precision_.bytes();
    for (const StagedPiece& piece : pieces) {
      if (!piece.staged)
        continue;
      const uint64_t bytes = saturating_mul(piece.region->logical_elements(), element_bytes);
      TilePieces& receiver = on_tile(piece.destination_tile);
      ++receiver.received_pieces;
      receiver.received_bytes = saturating_add(receiver.received_bytes, bytes);
      // Only replicas read one region of one source shard twice.
      if (!boxes_.empty() && !packed.emplace(piece.supplier, *piece.region).second)
        continue;
      TilePieces& sender = on_tile(piece.source_tile);
      ++sender.sent_pieces;
      sender.sent_bytes = saturating_add(sender.sent_bytes, bytes);
    }
    return tiles;
  }

  static constexpr std::size_t kFirstBatch = 16;
  static constexpr std::size_t kLastBatch = std::size_t{1} << 14;

  // The next region to plan: region `region` of destination `destination`.
  struct Cursor {
    std::size_t destination = 0;
    std::size_t region = 0;
  };

  // One mapping of a batch, planned afresh (the `fresh_index`th of the batch) or copied from the
  // one a replica planned at plan position `copied_from`.
  struct Item {
    std::size_t destination;
    bool fresh;
    std::size_t fresh_index;
    std::size_t copied_from;
  };

  struct Fresh {
    std::size_t destination;
    const Received* received;
    std::size_t region;
    std::size_t supplier;
    bool same_tile;
    // Its position in the plan.
    std::size_t position;
  };

  // Groups the destinations with equal boxes; a box of one destination needs no record.
  void group_replicas() {
    box_of_.assign(destinations_.size(), kNoBox);
    // Boxes listed in strictly ascending order, as the row segments of linear ownership are,
    // are all distinct: there is nothing to group, and no table of every box to fill.
    if (listed_in_strictly_ascending_order(destinations_))
      return;
    absl::flat_hash_map<Extents, std::size_t, ExtentsHash, ExtentsEqual> first;
    first.reserve(destinations_.size());
    std::vector<std::size_t> members(destinations_.size(), 0);
    for (std::size_t d = 0; d < destinations_.size(); ++d)
      ++members[first.try_emplace(destinations_.piece(d), d).first->second];
    for (std::size_t d = 0; d < destinations_.size(); ++d) {
      const std::size_t f = first.find(destinations_.piece(d))->second;
      if (members[f] < 2)
        continue;
      if (f == d)
        boxes_.emplace_back();
      box_of_[d] = f == d ? boxes_.size() - 1 : box_of_[f];
    }
  }

  static constexpr std::size_t kNoBox = std::numeric_limits<std::size_t>::max();

  ReplicaBox* box_of(std::size_t d) { return box_of_[d] == kNoBox ? nullptr : &boxes_[box_of_[d]]; }

  const ReplicaBox* box_of(std::size_t d) const {
    return box_of_[d] == kNoBox ? nullptr : &boxes_[box_of_[d]];
  }

  // The regions the pieces of a destination box are sourced from, or some number above `limit`
  // when there are more, counted without building the pieces. A view's box that does not
  // slice is an error, as building its pieces would be.
  ConversionGeometryResult<uint64_t> count_regions(Extents box, uint64_t limit) const {
    if (!view_)
      return index_.count_sourced_regions(box, limit);
    const auto region = sliced_box(box);
    if (!region)
      return std::unexpected(region.error());
    // Every slice must map, as for its pieces; once above the limit, slices are only mapped.
    uint64_t regions = 0;
    TensorRegion source;
    const bool mapped =
        !region->extents.empty() && for_each_leading_slice(*region, [&](const TensorRegion& slice) {
          if (!view_->transform.slice_source(view_->source, view_->view, slice, source))
            return false;
          if (regions <= limit)
            regions =
                saturating_add(regions, index_.count_sourced_regions(source, limit - regions));
          return true;
        });
    if (!mapped)
      return unsupported_conversion();
    return regions;
  }

  // The pieces of destination `d`; pieces failing now failed when counted.
  std::vector<ReceivedPiece> pieces_of(std::size_t d) const {
    const Extents box = destinations_.piece(d);
    if (!view_)
      return {ReceivedPiece{region_of(box), std::nullopt}};
    const auto region = sliced_box(box);
    VYX_ASSERT(region.has_value(), "a counted destination has pieces");
    auto slices = view_->transform.map_slices(view_->source, view_->view, *region);
    VYX_ASSERT(slices.has_value(), "a counted destination has pieces");
    std::vector<ReceivedPiece> pieces;
    pieces.reserve(slices->size());
    for (DeferredSliceMapping& slice : *slices)
      pieces.push_back(ReceivedPiece{TensorRegion{}, std::move(slice)});
    return pieces;
  }

  // What destination `d` receives: its pieces and their regions, with room made for them at
  // once. Searched once for all the destinations of a replica box.
  Received search_for(std::size_t d) const {
    Received received{pieces_of(d), {}};
    received.regions.reserve(static_cast<std::size_t>(needed_[d]));
    for (std::size_t p = 0; p < received.pieces.size(); ++p)
      index_.append_sourced_regions(received.pieces[p].source_piece(), p, received.regions);
    return received;
  }

  void set_received(ReplicaBox& box, Received received) {
    VYX_ASSERT(received.regions.size() == box.mappings, "a box receives what it was counted for");
    box.planned.resize(received.regions.size());
    box.received = std::move(received);
  }

  // The record of destination `d`, alone in its box, among those kept from `own_first_` on.
  std::optional<Received>& own_record(std::size_t d) {
    VYX_ASSERT(d >= own_first_, "a destination behind the cursor is not asked for again");
    if (d - own_first_ >= own_.size())
      own_.resize(d - own_first_ + 1);
    return own_[d - own_first_];
  }

  // Drops the records of the destinations before `d`, which the batches have planned past.
  void forget_before(std::size_t d) {
    while (!own_.empty() && own_first_ < d) {
      own_.pop_front();
      ++own_first_;
    }
    if (own_.empty())
      own_first_ = d;
  }

  // One past the last destination that the next `batch` mappings from the cursor reach: a batch
  // that ends exactly with a destination's last region stops before the next destination.
  std::size_t reach_of(const Cursor& cursor, std::size_t batch) const {
    uint64_t left = batch;
    uint64_t done = cursor.region;
    for (std::size_t d = cursor.destination; d < destinations_.size(); ++d) {
      const uint64_t remaining = needed_[d] - done;
      done = 0;
      if (remaining >= left)
        return d + 1;
      left -= remaining;
    }
    return destinations_.size();
  }

  // Searches side by side what the destinations the next `batch` mappings reach receive, those
  // not searched by an earlier batch, once per replica box.
  void search_ahead(const Cursor& cursor, std::size_t batch) {
    forget_before(cursor.destination);
    const std::size_t end = reach_of(cursor, batch);
    std::vector<std::size_t> work;
    for (std::size_t d = cursor.destination; d < end; ++d) {
      ReplicaBox* box = box_of(d);
      if (box == nullptr) {
        if (!own_record(d))
          work.push_back(d);
      } else if (!box->received && !box->searching) {
        box->searching = true;
        work.push_back(d);
      }
    }
    const ConversionPlanner& self = *this;
    std::vector<Received> found =
        parallel_map(work, [&](std::size_t d) { return self.search_for(d); });
    for (std::size_t i = 0; i < work.size(); ++i) {
      const std::size_t d = work[i];
      if (ReplicaBox* box = box_of(d)) {
        set_received(*box, std::move(found[i]));
      } else {
        VYX_ASSERT(found[i].regions.size() == needed_[d],
                   "a destination receives what it was counted for");
        own_record(d) = std::move(found[i]);
      }
    }
  }

  // What destination `d`, which the batch reaches, receives: searched ahead of the batch.
  const Received& received_by(std::size_t d) {
    if (const ReplicaBox* box = box_of(d)) {
      VYX_ASSERT(box->received.has_value(), "a destination a batch reaches was searched ahead");
      return *box->received;
    }
    const std::optional<Received>& own = own_record(d);
    VYX_ASSERT(own.has_value(), "a destination a batch reaches was searched ahead");
    return *own;
  }

  // Plans the next `batch` mappings from the cursor and appends them to the plan. Each mapping
  // is written into its own position of the plan; a failure is reported for the first failing
  // mapping in order.
  ConversionGeometryResult<void> plan_batch(Cursor& cursor, std::size_t batch,
                                            std::vector<ConversionMapping>& mappings) {
    search_ahead(cursor, batch);
    const std::size_t base = mappings.size();
    std::vector<Item> items;
    std::vector<Fresh> fresh;
    std::vector<std::size_t> copies;
    while (items.size() < batch && cursor.destination < destinations_.size()) {
      const std::size_t d = cursor.destination;
      const Received& received = received_by(d);
      if (cursor.region == received.regions.size()) {
        cursor = Cursor{d + 1, 0};
        continue;
      }
      const std::size_t k = cursor.region++;
      const uint16_t tile = destinations_.tiles[d];
      const std::size_t s =
          supplier_of(received.regions[k].sourced.replicas, index_.sources(), tile);
      const bool same_tile = index_.sources().tiles[s] == tile;
      const std::size_t position = base + items.size();
      if (ReplicaBox* box = box_of(d)) {
        auto& planned = box->planned[k];
        const auto earlier = std::ranges::find_if(planned, [&](const ReplicaBox::Planned& p) {
          return p.supplier == s && p.same_tile == same_tile;
        });
        if (earlier != planned.end()) {
          // Planned in this batch: its outcome is known with the batch's fresh mappings.
          const std::size_t fresh_index = earlier->position >= base ? earlier->fresh_index : 0;
          copies.push_back(items.size());
          items.push_back(Item{d, false, fresh_index, earlier->position});
          continue;
        }
        planned.push_back(ReplicaBox::Planned{s, same_tile, position, fresh.size()});
      }
      items.push_back(Item{d, true, fresh.size(), 0});
      fresh.push_back(Fresh{d, &received, k, s, same_tile, position});
    }

    mappings.resize(base + items.size());
    const std::vector<ConversionGeometryResult<void>> planned =
        parallel_map(fresh, [&](const Fresh& f) { return plan_region(f, mappings[f.position]); });
    const std::vector<ConversionGeometryResult<void>> copied =
        parallel_map(copies, [&](std::size_t i) -> ConversionGeometryResult<void> {
          const Item& item = items[i];
          const auto destination_index = shard_index(item.destination);
          if (!destination_index)
            return conversion_overflow();
          if (item.copied_from >= base && !planned[item.fresh_index])
            return std::unexpected(planned[item.fresh_index].error());
          ConversionMapping& copy = mappings[base + i];
          copy = mappings[item.copied_from];
          copy.destination_shard = *destination_index;
          return {};
        });

    std::size_t next_copy = 0;
    for (const Item& item : items) {
      const auto& outcome = item.fresh ? planned[item.fresh_index] : copied[next_copy++];
      if (!outcome)
        return std::unexpected(outcome.error());
    }
    return {};
  }

  // Fills `mapping`, a slot of the plan, with the mapping of one region of a destination from
  // its supplier. A slot that a failure leaves half filled is dropped with the plan.
  ConversionGeometryResult<void> plan_region(const Fresh& fresh, ConversionMapping& mapping) const {
    const auto source_index = shard_index(fresh.supplier);
    const auto destination_index = shard_index(fresh.destination);
    if (!source_index || !destination_index)
      return conversion_overflow();
    const ReceivedRegion& received = fresh.received->regions[fresh.region];
    auto unplanned =
        unplanned_mapping(fresh.supplier, fresh.destination, fresh.received->pieces[received.piece],
                          received.sourced.region);
    if (!unplanned)
      return unsupported_conversion();
    mapping = std::move(*unplanned);
    mapping.source_shard = *source_index;
    mapping.destination_shard = *destination_index;
    return plan_copies(precision_, from_, to_, strategy_, fresh.same_tile, mapping);
  }

  // The mapping of `region` from source shard `supplier` into destination `d` through `piece`,
  // its storages and regions set and no copy planned; shard indices are left to the caller. None
  // for a slice whose region does not project onto its destination.
  std::optional<ConversionMapping> unplanned_mapping(std::size_t supplier, std::size_t d,
                                                     const ReceivedPiece& piece,
                                                     const TensorRegion& region) const {
    ConversionMapping mapping;
    const Extents source = index_.region(supplier);
    const Extents destination = destinations_.piece(d);
    mapping.source_storage.extents.assign(source.begin(), source.end());
    set_destination_storage(mapping.destination_storage, destination, strategy_);
    mapping.source_region = region;
    if (retile_)
      cut_to_retile_region(mapping.source_region, source, destination);
    if (piece.slice) {
      auto projected = piece.slice->project_source(region);
      if (!projected)
        return std::nullopt;
      mapping.destination_region = std::move(*projected);
    } else {
      mapping.destination_region = mapping.source_region;
    }
    return mapping;
  }

  const Precision& precision_;
  const StorageOrder& from_;
  const StorageOrder& to_;
  ConversionStrategy strategy_;
  bool retile_;
  SourceIndex index_;
  const ShardTable& destinations_;
  std::optional<ViewOfSource> view_;
  std::vector<ReplicaBox> boxes_;
  // Per destination, its replica box, or kNoBox.
  std::vector<std::size_t> box_of_;
  // Mappings of the destinations counted so far; never above kMaxMappings.
  uint64_t mappings_ = 0;
  // Per destination, the mappings it needs.
  std::vector<uint64_t> needed_;
  // What the destinations alone in their boxes receive, from destination `own_first_` on: those
  // searched and not yet planned past. A deque, so that growing it keeps in place the records
  // the mappings of a batch point into.
  std::size_t own_first_ = 0;
  std::deque<std::optional<Received>> own_;
};

// The planner's mappings, measured against the mapping bound before any is planned. A
// conversion that moves nothing is unsupported.
ConversionGeometryResult<std::vector<ConversionMapping>> counted_then_planned(
    ConversionPlanner& planner) {
  const auto counted = planner.count();
  if (!counted)
    return std::unexpected(counted.error());
  auto mappings = planner.plan();
  if (!mappings)
    return std::unexpected(mappings.error());
  if (mappings->empty())
    return unsupported_conversion();
  return mappings;
}

}  // namespace

void debug_write(DebugOut& out, ConversionStrategy strategy) {
  switch (strategy) {
    case ConversionStrategy::LocalKernel:
      out.write("LocalKernel");
      return;
    case ConversionStrategy::DirectRetile:
      out.write("DirectRetile");
      return;
    case ConversionStrategy::DirectLogical:
      out.write("DirectLogical");
      return;
    case ConversionStrategy::StageLogicalThenTransform:
      out.write("StageLogicalThenTransform");
      return;
  }
  out.write("ConversionStrategy(?)");
}

void debug_write(DebugOut& out, const ConversionMapping& mapping) {
  DebugRecord(out, "ConversionMapping")
      .field("source_shard", mapping.source_shard)
      .field("source_storage", mapping.source_storage)
      .field("destination_shard", mapping.destination_shard)
      .field("destination_storage", mapping.destination_storage)
      .field("source_region", mapping.source_region)
      .field("destination_region", mapping.destination_region)
      .field("source_copies", mapping.source_copies)
      .field("copies", mapping.copies)
      .field("destination_copies", mapping.destination_copies);
}

void debug_write(DebugOut& out, const TilePieces& pieces) {
  DebugRecord(out, "TilePieces")
      .field("sent_pieces", pieces.sent_pieces)
      .field("sent_bytes", pieces.sent_bytes)
      .field("received_pieces", pieces.received_pieces)
      .field("received_bytes", pieces.received_bytes);
}

// ---------------------------------------------------------------------------------------------
// Strategy and planning.

ConversionStrategy layout_conversion_strategy(const Precision& precision, const Layout& from,
                                              const Layout& to) {
  if (from.order == to.order)
    return ConversionStrategy::DirectRetile;
  if (precision.kind() == Precision::Kind::F32)
    return ConversionStrategy::DirectLogical;
  if (is_linear(from.order) && (to.order.is_native(NativeKernelOrder::Left) ||
                                to.order.is_native(NativeKernelOrder::Output)))
    return ConversionStrategy::DirectLogical;
  if (is_linear(to.order))
    return ConversionStrategy::DirectLogical;
  const BlockedOrder* a = from.order.blocked();
  const BlockedOrder* b = to.order.blocked();
  if (a != nullptr && b != nullptr && a->axes == b->axes && a->permutation == b->permutation)
    return ConversionStrategy::DirectLogical;
  return ConversionStrategy::StageLogicalThenTransform;
}

MemorySpaceRequirements staged_rearrangement_memory_space() {
  return MemorySpaceRequirements{}.with_distinct_elements(MemoryOperand::Input{0},
                                                          MemoryOperand::Output{});
}

AllocationRequirements conversion_result_allocation(ConversionStrategy strategy) {
  AllocationRequirements allocation;
  if (strategy == ConversionStrategy::StageLogicalThenTransform &&
      staged_rearrangement_memory_space().requires_distinct_element(MemoryOperand::Output{}))
    allocation.require_distinct_element();
  return allocation;
}

bool is_staged_rearrangement_target(const StorageOrder& order) {
  return order != StorageOrder::Linear && order.supports_row_major_population();
}

bool can_materialize_layout_conversion(const Precision& precision, const Layout& from,
                                       const Layout& to) {
  if (from == to || layout_conversion_strategy(precision, from, to) !=
                        ConversionStrategy::StageLogicalThenTransform)
    return true;
  return precision == Precision::F16 && is_staged_rearrangement_target(to.order);
}

std::optional<uint32_t> adjacent_row_elements(const StorageOrder& order,
                                              const Precision& precision) {
  if (order.kind() == StorageOrder::Kind::Linear)
    return std::nullopt;
  // A micro-panel that walks a row first (left, transposed-right, transposed blocked) holds a
  // row's micro dimension side by side; the output order holds its column pairs; one that walks
  // a column first (transposed left, a blocked matrix), the transposed output order and blocks
  // over other axes keep single elements.
  if (order.f16_micro_panel_order() == F16MicroPanelOrder::RowsThenColumns)
    return mpu_micro_dimension(precision);
  if (order.is_native(NativeKernelOrder::Output))
    return 2;
  return 1;
}

namespace {

bool keeps_whole_row_words(const StorageOrder& order, const Precision& precision) {
  const std::optional<uint32_t> elements = adjacent_row_elements(order, precision);
  return !elements || (uint64_t{*elements} * precision.bytes()) % kExchangeWordBytes == 0;
}

// Whether every shard of the table starts, ends and stores its rows on whole exchange words
// along the last axis. A row-major piece cut between two such tables starts and ends on words
// in both storages, and its rows lie whole words apart.
bool cut_on_words(const ShardTable& table, uint64_t element_bytes) {
  if (table.rank == 0)
    return true;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ShardExtent& last = table.piece(i).back();
    for (const uint32_t boundary : {last.start, last.logical_end, last.physical_end}) {
      if (boundary * element_bytes % kExchangeWordBytes != 0)
        return false;
    }
  }
  return true;
}

// The same for a resolved layout. Under axis ownership the parts of the last dimension decide
// it, without a table of every tile's piece: the planner asks this of thousands of candidate
// layouts on hundreds of tiles.
bool cut_on_words(const ResolvedLayout& layout, uint64_t element_bytes) {
  if (layout.ownership().linear() != nullptr)
    return cut_on_words(layout.shard_table(), element_bytes);
  const std::size_t rank = layout.shape().rank();
  if (rank == 0)
    return true;
  return std::ranges::all_of(
      layout.part_extents(rank - 1), [element_bytes](const ShardExtent& part) {
        return std::ranges::all_of(
            std::initializer_list<uint32_t>{part.start, part.logical_end, part.physical_end},
            [element_bytes](uint32_t boundary) {
              return boundary * element_bytes % kExchangeWordBytes == 0;
            });
      });
}

// The logical elements two boxes share; 0 when their axes differ or they do not overlap.
uint64_t shared_elements(Extents a, Extents b) {
  if (a.size() != b.size())
    return 0;
  uint64_t elements = 1;
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    const uint32_t start = std::max(a[axis].start, b[axis].start);
    const uint32_t end = std::min(a[axis].logical_end, b[axis].logical_end);
    if (a[axis].axis != b[axis].axis || end <= start)
      return 0;
    elements = saturating_mul(elements, uint64_t{end - start});
  }
  return elements;
}

// One group of source replicas a destination region overlaps, with the bytes they share.
struct Overlap {
  std::span<const std::size_t> replicas;
  uint64_t bytes = 0;
};

// The pieces each tile sends and receives: one per source box a destination overlaps, supplied
// as the conversion's plan supplies it (`supplier_of`), where the supplier is on another tile.
// Replicated destinations share their region, so its overlaps are searched once; only the
// supplier depends on the tile.
std::vector<TilePieces> pieces_between_tiles(const ShardTable& sources,
                                             const ShardTable& destinations,
                                             uint64_t element_bytes) {
  const SourceIndex index(sources);
  absl::flat_hash_map<Extents, std::vector<Overlap>, ExtentsHash, ExtentsEqual> overlaps_of;
  std::vector<TilePieces> tiles;
  const auto on_tile = [&](uint16_t tile) -> TilePieces& {
    if (tile >= tiles.size())
      tiles.resize(std::size_t{tile} + 1);
    return tiles[tile];
  };
  for (std::size_t d = 0; d < destinations.size(); ++d) {
    const uint16_t tile = destinations.tiles[d];
    const Extents piece = destinations.piece(d);
    const auto [found, first_seen] = overlaps_of.try_emplace(piece);
    if (first_seen) {
      index.for_each_overlapping_run(piece, [&](std::span<const std::size_t> replicas) {
        // The replicas of a group share one logical box.
        found->second.push_back(Overlap{
            replicas,
            saturating_mul(shared_elements(index.region(replicas.front()), piece), element_bytes)});
        return true;
      });
    }
    for (const Overlap& overlap : found->second) {
      const std::size_t supplier = supplier_of(overlap.replicas, sources, tile);
      if (sources.tiles[supplier] == tile)
        continue;
      TilePieces& sender = on_tile(sources.tiles[supplier]);
      ++sender.sent_pieces;
      sender.sent_bytes = saturating_add(sender.sent_bytes, overlap.bytes);
      TilePieces& receiver = on_tile(tile);
      ++receiver.received_pieces;
      receiver.received_bytes = saturating_add(receiver.received_bytes, overlap.bytes);
    }
  }
  return tiles;
}

}  // namespace

bool can_stream_layout_conversion(const Precision& precision, const Layout& from,
                                  const Layout& to) {
  return from.order == to.order || (keeps_whole_row_words(from.order, precision) &&
                                    keeps_whole_row_words(to.order, precision));
}

namespace {

// The pieces a conversion moves between tiles in logical element order, unless every one of
// them is whole words: elements of whole words, or orders that keep a row's elements side by
// side in whole words (`row_words`) and shard tables cut on words on both sides.
std::vector<TilePieces> pieces_off_words(const TensorShape& shape, const Precision& precision,
                                         const Layout& from, const Layout& to, bool row_words) {
  const uint64_t element_bytes = precision.bytes();
  if (element_bytes % kExchangeWordBytes == 0)
    return {};
  const auto sources = from.resolve(shape);
  const auto destinations = to.resolve(shape);
  if (!sources || !destinations)
    return {};
  if (row_words && cut_on_words(*sources, element_bytes) &&
      cut_on_words(*destinations, element_bytes))
    return {};
  return pieces_between_tiles(sources->shard_table(), destinations->shard_table(), element_bytes);
}

}  // namespace

std::vector<TilePieces> part_word_pieces_per_tile(const TensorShape& shape,
                                                  const Precision& precision, const Layout& from,
                                                  const Layout& to) {
  if (!is_linear(from.order) && !is_linear(to.order))
    return {};
  return pieces_off_words(shape, precision, from, to, true);
}

std::vector<TilePieces> streamed_part_word_pieces_per_tile(const TensorShape& shape,
                                                           const Precision& precision,
                                                           const Layout& from, const Layout& to) {
  return pieces_off_words(
      shape, precision, from, to,
      keeps_whole_row_words(from.order, precision) && keeps_whole_row_words(to.order, precision));
}

ConversionGeometryResult<std::vector<ConversionMapping>> plan_conversion(
    const TensorShape& shape, const Precision& precision, const Layout& from, const Layout& to,
    ConversionStrategy strategy) {
  if (strategy == ConversionStrategy::LocalKernel)
    return std::vector<ConversionMapping>{};
  const auto sources = planned_shards(from, shape, precision);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = planned_shards(to, shape, precision);
  if (!destinations)
    return std::unexpected(destinations.error());
  const bool retile = strategy == ConversionStrategy::DirectRetile && from.order == to.order;
  // A destination receives its whole box.
  ConversionPlanner planner(precision, from.order, to.order, strategy, retile, *sources,
                            *destinations, std::nullopt);
  return counted_then_planned(planner);
}

ConversionGeometryResult<ConversionMapping> plan_mapping(
    const Precision& precision, const StorageOrder& from, const StorageOrder& to,
    ConversionStrategy strategy, bool same_tile, ConversionMapping mapping) {
  const auto planned = plan_copies(precision, from, to, strategy, same_tile, mapping);
  if (!planned)
    return std::unexpected(planned.error());
  return mapping;
}

// ---------------------------------------------------------------------------------------------
// Deferred transforms.

void debug_write(DebugOut& out, const DeferredTransform& transform) {
  const auto& split = std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform.value);
  DebugRecord(out, "SplitLastAxisIntoLeading").field("parts", split.parts);
}

void debug_write(DebugOut& out, const DeferredSliceMapping& mapping) {
  DebugRecord(out, "DeferredSliceMapping")
      .field("source", mapping.source)
      .field("destination", mapping.destination)
      .field("source_axes", mapping.source_axes);
}

bool DeferredTransform::slice_source(const TensorShape& source_shape,
                                     const TensorShape& output_shape, const TensorRegion& output,
                                     TensorRegion& source) const {
  const uint32_t parts = std::get<SplitLastAxisIntoLeading>(value).parts;
  if (source_shape.rank() != 3 || output_shape.rank() != 3 || output.extents.size() != 3 ||
      parts == 0)
    return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (output.extents[axis].axis != axis)
      return false;
  }
  const ShardExtent& leading = output.extents[0];
  const ShardExtent& columns = output.extents[2];
  if (checked_add(leading.start, 1) != leading.logical_end)
    return false;
  const auto view_leading = checked_mul(source_shape[0], parts);
  const auto source_columns = checked_mul(output_shape[2], parts);
  if (!view_leading || *view_leading != output_shape[0] || output_shape[1] != source_shape[1] ||
      !source_columns || *source_columns != source_shape[2])
    return false;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (output.extents[axis].logical_end > output_shape[axis])
      return false;
  }

  const uint32_t o = leading.start;
  const uint32_t b = o / parts;
  const auto shift = checked_mul(o % parts, output_shape[2]);
  if (!shift)
    return false;
  const auto column_start = checked_add(*shift, columns.start);
  const auto column_end = checked_add(*shift, columns.logical_end);
  if (!column_start || !column_end)
    return false;
  source.extents.assign({ShardExtent{0, b, b + 1, b + 1}, output.extents[1],
                         ShardExtent{2, *column_start, *column_end, *column_end}});
  return true;
}

std::optional<DeferredSliceMapping> DeferredTransform::map_slice(const TensorShape& source_shape,
                                                                 const TensorShape& output_shape,
                                                                 const TensorRegion& output) const {
  TensorRegion source;
  if (!slice_source(source_shape, output_shape, output, source))
    return std::nullopt;
  return DeferredSliceMapping{std::move(source), output, {std::nullopt, 1, 2}};
}

std::optional<std::vector<DeferredSliceMapping>> DeferredTransform::map_slices(
    const TensorShape& source_shape, const TensorShape& output_shape,
    const TensorRegion& output) const {
  if (output.extents.empty())
    return std::nullopt;
  std::vector<DeferredSliceMapping> slices;
  const ShardExtent& leading = output.extents[0];
  if (leading.logical_end > leading.start)
    slices.reserve(leading.logical_end - leading.start);
  const bool mapped = for_each_leading_slice(output, [&](const TensorRegion& slice) {
    auto mapping = map_slice(source_shape, output_shape, slice);
    if (mapping)
      slices.push_back(std::move(*mapping));
    return mapping.has_value();
  });
  if (!mapped)
    return std::nullopt;
  return slices;
}

std::optional<TensorRegion> DeferredSliceMapping::project_source(const TensorRegion& region) const {
  if (region.extents.size() != source.extents.size() ||
      source_axes.size() != destination.extents.size())
    return std::nullopt;
  TensorRegion projected;
  for (std::size_t k = 0; k < destination.extents.size(); ++k) {
    const ShardExtent& d = destination.extents[k];
    const std::optional<std::size_t> j = source_axes[k];
    if (!j) {
      projected.extents.push_back(d);
      continue;
    }
    if (*j >= region.extents.size() || k > std::numeric_limits<uint16_t>::max())
      return std::nullopt;
    const ShardExtent& s = region.extents[*j];
    const ShardExtent& m = source.extents[*j];
    const auto start_offset = checked_sub(s.start, m.start);
    const auto end_offset = checked_sub(s.logical_end, m.start);
    if (!start_offset || !end_offset)
      return std::nullopt;
    const auto start = checked_add(d.start, *start_offset);
    const auto end = checked_add(d.start, *end_offset);
    if (!start || !end)
      return std::nullopt;
    projected.extents.push_back(ShardExtent{static_cast<uint16_t>(k), *start, *end, *end});
  }
  return projected;
}

std::vector<TilePieces> staged_view_pieces_per_tile(const TensorType& source,
                                                    const TensorType& destination,
                                                    const DeferredTransform& transform) {
  const Precision& precision = source.format.precision;
  const Layout& from = source.format.layout;
  const Layout& to = destination.format.layout;
  const auto sources = planned_shards(from, source.shape, precision);
  const auto destinations = planned_shards(to, destination.shape, precision);
  if (!sources || !destinations)
    return {};
  ConversionPlanner planner(
      precision, from.order, to.order, layout_conversion_strategy(precision, from, to), false,
      *sources, *destinations, ViewOfSource{transform, source.shape, destination.shape});
  if (!planner.count())
    return {};
  return planner.staged_pieces();
}

ConversionGeometryResult<ViewConversionPlan> plan_view_conversion(
    const TensorType& source, const TensorType& destination, const DeferredTransform& transform) {
  const Precision& precision = source.format.precision;
  const Layout& from = source.format.layout;
  const Layout& to = destination.format.layout;
  const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
  const auto sources = planned_shards(from, source.shape, precision);
  if (!sources)
    return std::unexpected(sources.error());
  const auto destinations = planned_shards(to, destination.shape, precision);
  if (!destinations)
    return std::unexpected(destinations.error());

  // Each slice of a destination is a piece read from its source region.
  ConversionPlanner planner(precision, from.order, to.order, strategy, false, *sources,
                            *destinations,
                            ViewOfSource{transform, source.shape, destination.shape});
  auto mappings = counted_then_planned(planner);
  if (!mappings)
    return std::unexpected(mappings.error());
  return ViewConversionPlan{strategy, std::move(*mappings)};
}

}  // namespace vyx::codegen::conversion
