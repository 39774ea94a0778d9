#include "vyx/execute/handovers.h"

#include <algorithm>
#include <tuple>

#include "vyx/codegen/storage.h"

namespace vyx::execute {

using namespace vyx::codegen;

namespace {

// A shard's placed storage and its life.
struct Occupant {
  uint16_t tile = 0;
  uint32_t address = 0;
  place::Lifetime life;
  uint32_t bytes = 0;
};

std::vector<Occupant> occupants(const low::LowProgram& program, const place::Placement& placement) {
  const std::vector<place::Lifetime> lifetimes = place::collect_lifetimes(program);
  std::vector<Occupant> placed;
  for (std::size_t i = 0; i < program.shards.size(); ++i) {
    const low::LowShard& shard = program.shards[i];
    const auto address = placement.address_of(shard.id);
    const auto bytes = shard_storage_bytes(shard);
    // An empty shard holds no storage: placement puts it anywhere, live storage included, and
    // it takes nothing over, nor joins the occupants of its address.
    if (!lifetimes[i].seen || shard.tile >= program.tile_count || !address || !bytes ||
        *bytes == 0)
      continue;
    placed.push_back(Occupant{shard.tile, *address, lifetimes[i], *bytes});
  }
  std::ranges::sort(placed, {}, [](const Occupant& occupant) {
    return std::tuple(occupant.tile, occupant.address, occupant.life.first, occupant.life.last);
  });
  return placed;
}

}  // namespace

Handovers::Handovers(const low::LowProgram& program, const place::Placement& placement)
    : tiles_(program.tile_count) {
  const std::vector<Occupant> placed = occupants(program, placement);
  // Walks the occupants of each address in the order their lives start, joining those whose
  // lives overlap into one.
  for (std::size_t i = 0; i < placed.size();) {
    Occupant joined = placed[i];
    std::size_t next = i + 1;
    for (; next < placed.size() && placed[next].tile == joined.tile &&
           placed[next].address == joined.address && placed[next].life.first <= joined.life.last;
         ++next) {
      joined.life.include(placed[next].life);
      joined.bytes = std::max(joined.bytes, placed[next].bytes);
    }
    if (joined.life.first > 0)
      tiles_[joined.tile].push_back(Handover{joined.life.first, joined.address, joined.bytes});
    i = next;
  }
  for (std::vector<Handover>& handovers : tiles_)
    std::ranges::sort(handovers, {}, [](const Handover& handover) {
      return std::pair(handover.step, handover.address);
    });
}

std::span<const Handover> Handovers::at(uint16_t tile, uint32_t step) const {
  if (tile >= tiles_.size())
    return {};
  const std::vector<Handover>& handovers = tiles_[tile];
  const auto [first, last] = std::ranges::equal_range(handovers, step, {}, &Handover::step);
  return {first, last};
}

uint32_t Handovers::steps_of(const low::LowProgram& program, const low::TileWork& entry) {
  const auto repeat = entry.repeat_run();
  if (!repeat)
    return 1;
  uint32_t steps = 2;
  for (const low::TileWork& body : program.find_repeat_run(*repeat)->body.work)
    steps += steps_of(program, body);
  return steps;
}

}  // namespace vyx::execute
