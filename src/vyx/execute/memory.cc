/*
 * Keeps a tile's bytes as an address-ordered map of runs, cutting and joining runs so that they
 * stay disjoint. A change to the map first empties its target range through erase_range, then
 * inserts runs and joins neighbours where `continues` allows it. Reads hand out clipped copies,
 * which ReadTags searches and write_moved can put back elsewhere. RunWriter buffers elements and
 * passes them to the memory only on flush, so a read before that does not see them. InnerSets
 * stands apart from the map: it numbers the index sets that a tag's `inner` field refers to.
 */
#include "vyx/execute/memory.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include <fmt/format.h>

#include "vyx/support/assert.h"

namespace vyx::execute {

// Equal range lists get the same number, so tags can compare inner sets by number alone. Slot 0 of
// `sets_` is taken from construction, so the first list stored here gets 1, and 0 stays free to
// mean a finished element.
uint32_t InnerSets::of_ranges(Ranges ranges) {
  const auto [it, inserted] = numbers_.try_emplace(ranges, static_cast<uint32_t>(sets_.size()));
  // The map keeps its own copy of the list as key, so the argument can still be moved into
  // `sets_`. Its index there is the number just assigned.
  if (inserted)
    sets_.push_back(std::move(ranges));
  return it->second;
}

// Folds neighbouring indices into half-open ranges: 0, 1, 2, 5 become [0, 3) [5, 6). The indices
// must be ascending and distinct, since an index is compared only with the end of the last range,
// and equal sets must give equal lists to share a number.
uint32_t InnerSets::of_indices(const std::vector<uint32_t>& indices) {
  Ranges ranges;
  for (const uint32_t index : indices) {
    if (!ranges.empty() && ranges.back().second == index)
      ++ranges.back().second;
    else
      ranges.emplace_back(index, index + 1);
  }
  return of_ranges(std::move(ranges));
}

// Merges the sorted ranges of both sets and numbers the result, remembering the answer per pair.
// Joining [0, 64) [128, 192) with [64, 128) closes both seams and gives [0, 192). A non-empty set
// joined with itself shares its indices and gives none.
std::optional<uint32_t> InnerSets::join(uint32_t a, uint32_t b) {
  // Ordering the two numbers makes join(a, b) and join(b, a) share one cache entry.
  const std::pair<uint32_t, uint32_t> key = std::minmax(a, b);
  // A product's partials meet the same partials element after element.
  if (last_join_ && last_join_->first == key)
    return last_join_->second;
  // A cached entry may itself be empty: a refused join is remembered too and is not worked out
  // again.
  if (const auto known = joins_.find(key); known != joins_.end()) {
    last_join_.emplace(key, known->second);
    return known->second;
  }
  // A copy, because the stored set must stay as it is. `other` refers into `sets_` and must not be
  // used after of_ranges below, whose push_back may reallocate the vector.
  Ranges all = sets_.at(a);
  const Ranges& other = sets_.at(b);
  all.insert(all.end(), other.begin(), other.end());
  std::ranges::sort(all);
  Ranges merged;
  std::optional<uint32_t> result;
  bool overlap = false;
  for (const auto& range : all) {
    // With the ranges sorted by start, a start below the previous end means a shared index. A
    // start equal to that end only touches it, and the two become one range.
    if (!merged.empty() && range.first < merged.back().second)
      overlap = true;
    if (!merged.empty() && range.first == merged.back().second)
      merged.back().second = range.second;
    else
      merged.push_back(range);
  }
  if (!overlap)
    result = of_ranges(std::move(merged));
  joins_.emplace(key, result);
  last_join_.emplace(key, result);
  return result;
}

// Comparing with a single range is enough because of_indices and join leave no two touching ranges
// apart.
bool InnerSets::whole(uint32_t set, uint32_t full) const {
  const Ranges& ranges = sets_.at(set);
  return ranges.size() == 1 && ranges.front() == std::pair<uint32_t, uint32_t>{0, full};
}

std::string InnerSets::text(uint32_t set) const {
  std::string text;
  for (const auto& [begin, end] : sets_.at(set))
    text += fmt::format("{}[{}, {})", text.empty() ? "" : " ", begin, end);
  return text;
}

std::string tag_text(const Tag& tag, const InnerSets* sets) {
  switch (tag.kind) {
    case Tag::Kind::Zero:
      return "zero";
    case Tag::Kind::Attention:
      return fmt::format("attention scratch of value {} head {}", tag.value, tag.element);
    case Tag::Kind::Element:
      break;
  }
  std::string text =
      fmt::format("value {} element {} byte {}/{}", tag.value, tag.element, tag.byte, tag.width);
  if (tag.iteration != 0)
    text += fmt::format(" iteration {}", tag.iteration);
  // Without `sets` only the set's number can be printed, which has meaning only next to the
  // InnerSets that issued it.
  if (tag.partial()) {
    text += sets != nullptr ? fmt::format(" partial over inner {}", sets->text(tag.inner))
                            : fmt::format(" partial (inner set {})", tag.inner);
  }
  return text;
}

std::string tag_text(const std::optional<Tag>& tag, const InnerSets* sets) {
  return tag ? tag_text(*tag, sets) : std::string("undefined");
}

// Counts bytes from the start of the first element, since a run may begin inside one. With width
// 2, first element 17 at byte 1 and stride 1, offset 2 gives index 3, so element 18, byte 1.
// Offset `length` is allowed and gives the tag that would follow the run, which `continues` relies
// on.
Tag Run::at(uint32_t offset) const {
  if (first.kind == Tag::Kind::Zero)
    return first;
  Tag tag = first;
  const uint64_t index = uint64_t{first.byte} + offset;
  // Widths are powers of two but for hand-made tags: shift rather than divide where they are.
  const uint32_t width = first.width;
  uint64_t elements = 0;
  uint32_t byte = 0;
  // Tested by hand: std::has_single_bit calls a library popcount on the default target.
  if (width != 0 && (width & (width - 1)) == 0) {
    elements = index >> std::countr_zero(width);
    byte = static_cast<uint32_t>(index & (width - 1));
  } else {
    elements = index / width;
    byte = static_cast<uint32_t>(index % width);
  }
  // Signed 64-bit arithmetic, because the stride may be negative and the product may exceed 32
  // bits.
  tag.element = static_cast<uint32_t>(int64_t{first.element} +
                                      static_cast<int64_t>(elements) * int64_t{stride});
  tag.byte = static_cast<uint8_t>(byte);
  return tag;
}

// The cut may fall inside an element; the rest then starts at a non-zero byte and keeps the
// stride. An offset equal to the length gives an empty run.
Run Run::from(uint32_t offset) const {
  VYX_ASSERT(offset <= length, "a run is cut inside itself");
  return Run{.length = length - offset, .first = at(offset), .stride = stride};
}

namespace {

// Whether `next` continues `run` byte for byte; a run of a single element takes the stride of
// its continuation. An attention's scratch repeats its head's tag element after element: its
// runs may have stride 0, which keeps a block of scratch one run, not one per element.
bool continues(Run& run, const Run& next) {
  // Compares tags only: the caller must already know that `next` starts at the address where `run`
  // ends. `run.stride` changes only when the answer is true, so a true answer must be followed by
  // the join.
  const Tag& a = run.first;
  const Tag& b = next.first;
  if (a.kind != b.kind)
    return false;
  if (a.kind == Tag::Kind::Zero)
    return true;
  if (a.width != b.width || a.value != b.value || a.iteration != b.iteration || a.inner != b.inner)
    return false;
  // One whole element has no settled stride yet. Element 5 followed by element 9 sets it to 4; if
  // `next` holds more than one element, its own stride must be 4 as well.
  const bool single = a.byte == 0 && run.length == a.width;
  if (single && b.byte == 0) {
    const int64_t step = int64_t{b.element} - int64_t{a.element};
    const bool next_single = next.length <= uint32_t{b.width};
    const bool fits = step >= INT32_MIN && step <= INT32_MAX;
    const bool repeats = step == 0 && a.kind == Tag::Kind::Attention;
    if ((step != 0 || repeats) && fits && (next_single || next.stride == step)) {
      run.stride = static_cast<int32_t>(step);
      return true;
    }
  }
  // Otherwise the stride is fixed. `next` must have the same one, unless it ends within its first
  // element and so never uses its stride, and it must begin with the very tag the run would reach.
  return (run.stride == next.stride || next.length <= uint32_t{b.width} - b.byte) &&
         run.at(run.length) == b;
}

// Whether the whole element `tag` continues `run` where `continues` says so for a run of many
// whole elements (or zeros): the element after its last one, or a zero after zeros. Answers
// false where `continues` needs to be asked.
bool extends(const Run& run, const Tag& tag) {
  const Tag& first = run.first;
  if (first.kind != tag.kind)
    return false;
  if (first.kind == Tag::Kind::Zero)
    return true;
  // A run of one element or less is left to `continues`, which may still have to set its stride.
  // The run must also end on an element boundary for a whole element to follow.
  if (first.byte != 0 || first.width != tag.width || run.length <= first.width ||
      run.length % first.width != 0)
    return false;
  // With first element 10, width 2, length 6 and stride 4, three elements are held and the next is
  // 10 + 3 * 4 = 22.
  const auto next = static_cast<uint32_t>(int64_t{first.element} +
                                          int64_t{run.length / first.width} * int64_t{run.stride});
  return tag.element == next && first.value == tag.value && first.iteration == tag.iteration &&
         first.inner == tag.inner;
}

}  // namespace

// Erasing [40, 60) from a run over [0, 100) first splits it at 40, then replaces the part from 40
// on by its tail [60, 100). The returned iterator is the insertion point for whatever fills the
// range. `end` is 64-bit so that a range reaching the top of the address space does not wrap.
TaggedMemory::Runs::iterator TaggedMemory::erase_range(uint32_t address, uint64_t end) {
  auto it = runs_.upper_bound(address);
  if (it != runs_.begin()) {
    const auto previous = std::prev(it);
    const uint32_t start = previous->first;
    Run& run = previous->second;
    if (start == address) {
      it = previous;
    } else if (uint64_t{start} + run.length > address) {
      // The run before the range reaches into it: its bytes from the address on are cut off.
      const uint32_t offset = address - start;
      // The rest is taken before the run is shortened, as `from` needs the full length, and before
      // the insert, which may invalidate `run`.
      Run rest = run.from(offset);
      run.length = offset;
      it = runs_.insert(it, {address, rest});
    }
  }
  while (it != runs_.end() && it->first < end) {
    const uint64_t run_end = uint64_t{it->first} + it->second.length;
    if (run_end > end) {
      // The last run reaches past the range: its bytes from the end on stay.
      Run rest = it->second.from(static_cast<uint32_t>(end - it->first));
      it = runs_.erase(it);
      return runs_.insert(it, {static_cast<uint32_t>(end), rest});
    }
    it = runs_.erase(it);
  }
  return it;
}

void TaggedMemory::clear(uint32_t address, uint32_t bytes) {
  // An empty range must not reach erase_range, which would split a run straddling the address with
  // nothing here to join it again.
  if (bytes != 0)
    erase_range(address, uint64_t{address} + bytes);
}

// Clears the target, inserts the run, then tries to join the successor and after it the
// predecessor. A write that bridges two matching neighbours thus ends as one run.
void TaggedMemory::write(uint32_t address, const Run& run) {
  if (run.length == 0)
    return;
  const uint64_t end = uint64_t{address} + run.length;
  // The run goes where the cleared range's successor was; its iterators do not survive an
  // erase, so each merge steps from the iterator the last change returned.
  auto it = runs_.insert(erase_range(address, end), {address, run});
  if (const auto next = std::next(it);
      next != runs_.end() && next->first == end && continues(it->second, next->second)) {
    it->second.length += next->second.length;
    it = std::prev(runs_.erase(next));
  }
  if (it == runs_.begin())
    return;
  const auto previous = std::prev(it);
  if (uint64_t{previous->first} + previous->second.length == address &&
      continues(previous->second, it->second)) {
    previous->second.length += it->second.length;
    runs_.erase(it);
  }
}

// Starts one run early, since the run before the address may reach into the range. That run is
// skipped below if it ends too soon, so the count can be one too high, which only affects the
// reservation.
std::vector<PlacedRun> TaggedMemory::read(uint32_t address, uint32_t bytes) const {
  std::vector<PlacedRun> result;
  const uint64_t end = uint64_t{address} + bytes;
  auto first = runs_.upper_bound(address);
  if (first != runs_.begin())
    --first;
  // Counted first: a range holds up to thousands of runs, and a list grown by doubling copies
  // them over and over.
  std::size_t count = 0;
  for (auto it = first; it != runs_.end() && it->first < end; ++it)
    ++count;
  result.reserve(count);
  for (auto it = first; it != runs_.end() && it->first < end; ++it) {
    const uint64_t run_start = it->first;
    const uint64_t run_end = run_start + it->second.length;
    if (run_end <= address)
      continue;
    const uint64_t start = std::max<uint64_t>(run_start, address);
    const uint64_t stop = std::min(run_end, end);
    Run piece = it->second.from(static_cast<uint32_t>(start - run_start));
    piece.length = static_cast<uint32_t>(stop - start);
    result.push_back(PlacedRun{static_cast<uint32_t>(start), piece});
  }
  return result;
}

// `next` stays the first run past the range throughout, so the run before it is either the last
// one placed or the one in front of the range, and the same join serves both. The runs are copies,
// so source and target ranges may overlap.
void TaggedMemory::write_moved(std::span<const PlacedRun> runs, uint32_t from, uint32_t to,
                               uint32_t bytes) {
  const uint64_t end = uint64_t{to} + bytes;
  // The runs go in address order in front of the first run past the range, each joined to the
  // run before it where it continues it: one descent of the tree for the whole range.
  auto next = erase_range(to, end);
  uint64_t placed_end = to;
  for (const PlacedRun& placed : runs) {
    if (placed.run.length == 0)
      continue;
    // Unsigned arithmetic keeps this right in both directions: a run at 120 read from 100 and
    // moved to 40 lands at 60.
    const uint32_t address = placed.address - from + to;
    VYX_ASSERT(address >= placed_end && address + uint64_t{placed.run.length} <= end,
               "moved runs are sorted, disjoint and inside the range");
    placed_end = uint64_t{address} + placed.run.length;
    if (next != runs_.begin()) {
      const auto previous = std::prev(next);
      if (uint64_t{previous->first} + previous->second.length == address &&
          continues(previous->second, placed.run)) {
        previous->second.length += placed.run.length;
        continue;
      }
    }
    // An insert may invalidate the old iterator, so `next` is taken anew from the one returned.
    next = std::next(runs_.insert(next, {address, placed.run}));
  }
  // The loop joins only backwards, so the seam between the last run and the one starting at `end`
  // is still to be tried.
  if (next == runs_.end() || next == runs_.begin() || next->first != end)
    return;
  const auto last = std::prev(next);
  if (uint64_t{last->first} + last->second.length == end && continues(last->second, next->second)) {
    last->second.length += next->second.length;
    runs_.erase(next);
  }
}

std::vector<std::optional<Tag>> TaggedMemory::bytes(uint32_t address, uint32_t bytes) const {
  std::vector<std::optional<Tag>> result(bytes);
  for (const PlacedRun& placed : read(address, bytes)) {
    for (uint32_t i = 0; i < placed.run.length; ++i)
      result[placed.address - address + i] = placed.run.at(i);
  }
  return result;
}

std::optional<Tag> TaggedMemory::at(uint32_t address) const {
  const std::vector<PlacedRun> runs = read(address, 1);
  if (runs.empty())
    return std::nullopt;
  // The read is clipped to this one byte, so the piece's first tag is the byte's own.
  return runs.front().run.first;
}

// Tries the run of the last answer, then the one after it, then a binary search. The pointer
// refers into this object's runs. `last_` changes even through a const call, so one object must
// not be queried from several threads at once.
const PlacedRun* ReadTags::run_at(uint32_t address) const {
  const auto holds = [address](const PlacedRun& placed) {
    return address >= placed.address && address - placed.address < placed.run.length;
  };
  if (last_ < runs_.size() && holds(runs_[last_]))
    return &runs_[last_];
  if (last_ + 1 < runs_.size() && holds(runs_[last_ + 1]))
    return &runs_[++last_];
  // The runs are sorted and disjoint: the last one starting at or before the address.
  const auto after = std::ranges::upper_bound(runs_, address, {}, &PlacedRun::address);
  if (after == runs_.begin() || !holds(*std::prev(after)))
    return nullptr;
  last_ = static_cast<std::size_t>(std::prev(after) - runs_.begin());
  return &runs_[last_];
}

std::optional<Tag> ReadTags::at(uint32_t address) const {
  const PlacedRun* placed = run_at(address);
  if (placed == nullptr)
    return std::nullopt;
  return placed->run.at(address - placed->address);
}

// Checks the first byte's tag and that the run is long enough. An element whose bytes are spread
// over two runs gives false, so false does not prove the element absent.
bool ReadTags::holds_element(uint32_t address, const Tag& tag) const {
  const PlacedRun* placed = run_at(address);
  if (placed == nullptr)
    return false;
  const uint64_t offset = address - placed->address;
  return offset + tag.width <= placed->run.length &&
         placed->run.at(static_cast<uint32_t>(offset)) == tag;
}

// Elements 5, 9, 13 written back to back become one run: 5 starts it, `continues` sets the stride
// to 4 for 9, and from then on the cheaper `extends` accepts 13.
void RunWriter::element(uint32_t address, const Tag& tag) {
  PlacedRun* last = runs_.empty() ? nullptr : &runs_.back();
  if (last != nullptr && uint64_t{last->address} + last->run.length == address &&
      extends(last->run, tag)) {
    last->run.length += tag.width;
    return;
  }
  // Stride 1 is provisional: it has no effect on a single element and is replaced when a second
  // one joins.
  const Run run{.length = tag.width, .first = tag.first_byte(), .stride = 1};
  if (last != nullptr && uint64_t{last->address} + last->run.length == address &&
      continues(last->run, run)) {
    last->run.length += run.length;
    return;
  }
  runs_.push_back(PlacedRun{address, run});
}

bool RunWriter::sorted_and_disjoint() const {
  // Starting from the range's address makes a run that begins before the range fail the first
  // comparison.
  uint64_t end = range_ ? range_->address : 0;
  for (const PlacedRun& placed : runs_) {
    if (placed.address < end)
      return false;
    end = uint64_t{placed.address} + placed.run.length;
  }
  return !range_ || end <= uint64_t{range_->address} + range_->run.length;
}

// Needs runs that passed sorted_and_disjoint. For a range [0, 16) and one run over [4, 8), it
// writes zeros [0, 4), the run, and zeros [8, 16). With no runs the whole range becomes one zero
// run.
void RunWriter::fill_range() {
  // The elements with the zeros between them, as sequential writes would leave them.
  std::vector<PlacedRun> filled;
  filled.reserve(2 * runs_.size() + 1);
  uint64_t covered = range_->address;
  const uint64_t end = uint64_t{range_->address} + range_->run.length;
  const auto zeros_until = [&](uint64_t until) {
    if (until > covered)
      filled.push_back(PlacedRun{
          static_cast<uint32_t>(covered),
          Run{.length = static_cast<uint32_t>(until - covered), .first = range_->run.first}});
  };
  for (const PlacedRun& placed : runs_) {
    zeros_until(placed.address);
    filled.push_back(placed);
    covered = uint64_t{placed.address} + placed.run.length;
  }
  zeros_until(end);
  memory_->write_moved(filled, range_->address, range_->address, range_->run.length);
}

// Runs over [0, 4), [4, 12) and [20, 24) go out as [0, 12) and [20, 24). A single write_moved over
// [0, 24) would make bytes 12 to 19 undefined, since it clears what its runs do not cover.
void RunWriter::write_stretches() {
  const std::span<const PlacedRun> runs = runs_;
  std::size_t first = 0;
  while (first < runs.size()) {
    std::size_t last = first;
    while (last + 1 < runs.size() &&
           runs[last + 1].address == uint64_t{runs[last].address} + runs[last].run.length)
      ++last;
    const uint32_t address = runs[first].address;
    const auto bytes =
        static_cast<uint32_t>(uint64_t{runs[last].address} + runs[last].run.length - address);
    memory_->write_moved(runs.subspan(first, last + 1 - first), address, address, bytes);
    first = last + 1;
  }
}

void RunWriter::flush() {
  if (sorted_and_disjoint()) {
    if (range_)
      fill_range();
    else
      write_stretches();
  } else {
    // Out of order, the sequence matters: the zeros go first, and a later element overwrites an
    // earlier one at the same place.
    if (range_)
      memory_->write(range_->address, range_->run);
    for (const PlacedRun& placed : runs_)
      memory_->write(placed.address, placed.run);
  }
  // Dropping the range keeps a second flush, such as the destructor's, from zeroing the elements
  // just written. Elements added after an explicit flush are written without any zero fill.
  range_.reset();
  runs_.clear();
}

}  // namespace vyx::execute
