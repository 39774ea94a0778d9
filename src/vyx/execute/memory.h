#pragma once

// Tagged tile memory for the executor: every byte of a tile is undefined, a zero the program
// wrote, or one byte of one element of one value (at the repeat iteration that made it, and, for
// a partial product, with the inner range it has accumulated so far). A tile's memory is a map
// of runs of consecutive tags, so a shard of thousands of elements in storage order costs a
// handful of entries, not one per byte.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

namespace vyx::execute {

// What one byte holds. Equality compares every field that identifies the byte.
struct Tag {
  enum class Kind : uint8_t {
    // A byte of element `element` (row-major in the value's shape) of graph value `value`.
    Element,
    // Written as zero (fills and padding).
    Zero,
    // Scratch data of the attention of graph value `value` for head `element`; the executor
    // does not follow its elements one by one.
    Attention,
  };

  Kind kind = Kind::Element;
  // Bytes of the element and this byte's place in it.
  uint8_t width = 1;
  uint8_t byte = 0;
  // The repeat iteration that produced the element; 0 outside repeats.
  uint16_t iteration = 0;
  uint32_t value = 0;
  uint32_t element = 0;
  // A partial product's inner indices accumulated so far: a set of InnerSets; 0 for a finished
  // element.
  uint32_t inner = 0;

  [[nodiscard]] bool partial() const { return inner != 0; }
  // The same element's tag for byte 0.
  [[nodiscard]] Tag first_byte() const {
    Tag tag = *this;
    tag.byte = 0;
    return tag;
  }

  friend bool operator==(const Tag&, const Tag&) = default;
};

// The inner index sets of partial products, each held once and named by a number from 1 on.
// Partials are summed in any order, so what one holds need not be a single range.
class InnerSets {
 public:
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

  // The number of the set of the sorted indices `indices`.
  [[nodiscard]] uint32_t of_indices(const std::vector<uint32_t>& indices);
  // The union of two disjoint sets; none when they share an index.
  [[nodiscard]] std::optional<uint32_t> join(uint32_t a, uint32_t b);
  // Whether the set is the whole axis [0, full).
  [[nodiscard]] bool whole(uint32_t set, uint32_t full) const;
  // "[0, 64) [128, 192)".
  [[nodiscard]] std::string text(uint32_t set) const;

 private:
  uint32_t of_ranges(Ranges ranges);

  std::vector<Ranges> sets_{Ranges{}};
  std::map<Ranges, uint32_t> numbers_;
  std::map<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>> joins_;
  std::optional<std::pair<std::pair<uint32_t, uint32_t>, std::optional<uint32_t>>> last_join_;
};

// "value 3 element 17 byte 1/2" with the iteration and the inner set (its ranges when `sets`
// is given) where present.
[[nodiscard]] std::string tag_text(const Tag& tag, const InnerSets* sets = nullptr);
// The text of an optional tag: "undefined" when absent.
[[nodiscard]] std::string tag_text(const std::optional<Tag>& tag, const InnerSets* sets = nullptr);

// `length` consecutive bytes: byte i holds the tag `i` bytes past `first`, elements advancing by
// `stride` each `first.width` bytes. Zero runs ignore the element fields.
struct Run {
  uint32_t length = 0;
  Tag first;
  int32_t stride = 1;

  // The tag of byte `offset` of the run.
  [[nodiscard]] Tag at(uint32_t offset) const;
  // The bytes from `offset` on.
  [[nodiscard]] Run from(uint32_t offset) const;
  friend bool operator==(const Run&, const Run&) = default;
};

// A run at an address.
struct PlacedRun {
  uint32_t address = 0;
  Run run;
};

// One tile's memory.
class TaggedMemory {
 public:
  // Makes [address, address + bytes) undefined.
  void clear(uint32_t address, uint32_t bytes);
  // Writes a run at `address`, merging it with neighbours that continue it.
  void write(uint32_t address, const Run& run);
  // The defined runs inside [address, address + bytes), clipped; gaps are undefined bytes.
  [[nodiscard]] std::vector<PlacedRun> read(uint32_t address, uint32_t bytes) const;
  // Copies what `runs` (read at `from`) hold to the same places moved to `to`; the bytes of
  // [to, to + bytes) that no run covers become undefined.
  void write_moved(std::span<const PlacedRun> runs, uint32_t from, uint32_t to, uint32_t bytes);
  // One entry per byte of [address, address + bytes).
  [[nodiscard]] std::vector<std::optional<Tag>> bytes(uint32_t address, uint32_t bytes) const;
  [[nodiscard]] std::optional<Tag> at(uint32_t address) const;
  // Number of runs held: the memory's size.
  [[nodiscard]] std::size_t run_count() const { return runs_.size(); }

 private:
  // A B-tree: a tile holds up to tens of thousands of runs, and a red-black tree node per run
  // would double the executor's memory.
  using Runs = absl::btree_map<uint32_t, Run>;

  // Makes [address, end) undefined, cutting the runs that straddle its ends, in one descent
  // of the tree; the first run at or past `end` after it.
  Runs::iterator erase_range(uint32_t address, uint64_t end);

  Runs runs_;
};

// The tags of one range of a tile's memory, read once and then asked byte by byte: the runs
// `TaggedMemory::read` returns, searched from the run of the last answer, so that bytes asked
// in address order cost a step each.
class ReadTags {
 public:
  ReadTags() = default;
  ReadTags(const TaggedMemory& memory, uint32_t address, uint32_t bytes)
      : runs_(memory.read(address, bytes)) {}

  // The tag of the byte at `address`, as `TaggedMemory::at` answers it for a byte of the range.
  [[nodiscard]] std::optional<Tag> at(uint32_t address) const;
  // Whether one run holds every byte of the whole element `tag` (its byte-0 tag) from
  // `address` on, so that `at` answers its bytes in order. A run holds its elements' bytes in
  // order: its tag at `address` answers for the element's further bytes inside it.
  [[nodiscard]] bool holds_element(uint32_t address, const Tag& tag) const;
  // The run holding the byte at `address`, or null for an undefined byte.
  [[nodiscard]] const PlacedRun* run_at(uint32_t address) const;
  // The runs, sorted by address: `TaggedMemory::read` of the range.
  [[nodiscard]] const std::vector<PlacedRun>& runs() const { return runs_; }

 private:
  std::vector<PlacedRun> runs_;
  mutable std::size_t last_ = 0;
};

// Collects element tags written one at a time into runs. Elements written in address order
// join into runs as they come, and their runs go into the memory in one pass per stretch of
// consecutive bytes; elements in any other order are written one by one, as they came.
class RunWriter {
 public:
  // Writes the elements over what the memory holds.
  explicit RunWriter(TaggedMemory& memory) : memory_(&memory) {}
  // Fills [address, address + bytes) as a zero fill of the range and then the elements would:
  // bytes no element covers hold zeros. Elements in address order inside the range replace the
  // range in one pass.
  RunWriter(TaggedMemory& memory, uint32_t address, uint32_t bytes)
      : memory_(&memory),
        range_(PlacedRun{address, Run{.length = bytes, .first = Tag{.kind = Tag::Kind::Zero}}}) {}
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;
  ~RunWriter() { flush(); }

  // Writes the whole element `tag` (byte 0, its width) at `address`.
  void element(uint32_t address, const Tag& tag);
  void flush();

 private:
  // Whether the runs are sorted and disjoint (and inside the range, if any): then they do not
  // overwrite each other, and their order of writing does not matter.
  [[nodiscard]] bool sorted_and_disjoint() const;
  // Writes the range: the runs with zeros in the gaps, in one pass.
  void fill_range();
  // Writes each stretch of runs that follow each other without a gap in one pass; the bytes
  // between stretches keep what they hold.
  void write_stretches();

  TaggedMemory* memory_;
  // The zero run of the range to fill, if any.
  std::optional<PlacedRun> range_;
  // The runs collected, in the order written; an element that continues the last run joins it.
  std::vector<PlacedRun> runs_;
};

}  // namespace vyx::execute
