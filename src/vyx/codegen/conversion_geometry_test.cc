/*
 * Pins down the conversion geometry functions, which describe a copy between two storage orders as
 * byte runs repeated over strided dimensions. The tests climb from one geometry's run list and
 * local copy chunks, through folding, cell lengths and the geometry of a single piece, to whole
 * copies between two placements. Small cases are compared with worked tables; the last test draws
 * random placements and checks the result byte by byte against physical_byte_offset. Inputs
 * without a regular geometry must come back as an error value. Each test builds its own inputs, so
 * their order does not matter.
 */
#include "vyx/codegen/conversion_geometry.h"

#include <map>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vyx/support/random.h"

namespace vyx::codegen {
namespace {

ShardExtent extent(uint16_t axis, uint32_t start, uint32_t logical_end, uint32_t physical_end) {
  return ShardExtent{axis, start, logical_end, physical_end};
}

// A region with extents [start, end) on each axis and no padding.
TensorRegion box(std::vector<std::pair<uint32_t, uint32_t>> bounds) {
  // The position in bounds becomes the axis number, so axes come out as 0, 1, 2. A region with its
  // axes out of order has to be built from extent directly.
  TensorRegion region;
  for (std::size_t i = 0; i < bounds.size(); ++i)
    region.extents.push_back(
        extent(static_cast<uint16_t>(i), bounds[i].first, bounds[i].second, bounds[i].second));
  return region;
}

// Tells a refusal for lack of a regular geometry apart from overflow and from layout or storage
// errors, which the same error type also carries.
bool is_unsupported(const ConversionGeometryError& error) {
  return error.is<ConversionGeometryError::Unsupported>();
}

// ---------------------------------------------------------------------------------------------
// Runs of a geometry.

TEST(CopyGeometry, RunsCountsAndOffsets) {
  // The fields are source offset, destination offset, run length and dimensions, each dimension
  // being a count, a source stride and a destination stride. Without dimensions there is exactly
  // one run.
  const CopyGeometry single{8, 16, 12, {}};
  EXPECT_EQ(single.copy_count(), 1u);
  EXPECT_EQ(single.bytes(), 12u);
  EXPECT_EQ(single.offsets(), (std::vector<std::pair<uint32_t, uint32_t>>{{8, 16}}));

  // One zero count makes the product 3 * 0 = 0. The answer is then an empty list, not nullopt,
  // which stands for a list that cannot be given.
  const CopyGeometry empty{0, 0, 4, {{3, 4, 4}, {0, 100, 100}}};
  EXPECT_EQ(empty.copy_count(), 0u);
  EXPECT_EQ(empty.bytes(), 0u);
  EXPECT_EQ(empty.offsets(), (std::vector<std::pair<uint32_t, uint32_t>>{}));

  // The first dimension varies fastest.
  const CopyGeometry grid{1, 2, 4, {{2, 10, 1}, {2, 100, 50}}};
  // 2 * 2 runs of 4 bytes make 16 bytes. The inner step adds (10, 1) and the outer one (100, 50),
  // so the last run starts at 1 + 10 + 100 = 111 and 2 + 1 + 50 = 53.
  EXPECT_EQ(grid.copy_count(), 4u);
  EXPECT_EQ(grid.bytes(), 16u);
  EXPECT_EQ(grid.offsets(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {11, 3}, {101, 52}, {111, 53}}));

  // Three counts of 2^32 - 1 multiply to almost 2^96, so both totals must stop at the 64-bit
  // maximum instead of wrapping to a smaller number that looks valid.
  const CopyGeometry saturated{
      0, 0, 0xFFFFFFFF, {{0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 0, 0}}};
  EXPECT_EQ(saturated.copy_count(), UINT64_MAX);
  EXPECT_EQ(saturated.bytes(), UINT64_MAX);

  // The second run would start at 0xFFFFFFF0 + 0x20 = 0x100000010, which needs more than 32 bits,
  // so neither list can be given.
  const CopyGeometry overflowing{0xFFFFFFF0, 0, 4, {{2, 0x20, 4}}};
  EXPECT_EQ(overflowing.offsets(), std::nullopt);
  EXPECT_EQ(overflowing.local_copy_chunks(), std::nullopt);
}

TEST(CopyGeometry, LocalCopyChunksKeepOnlySmallWordRowStrides) {
  struct Case {
    const char* name;
    CopyGeometry geometry;
    std::vector<CopyGeometry> chunks;
  };
  // The table fixes the limits of a strided chunk. 64 rows of 8 bytes are 512 bytes and stay
  // together, while the outer dimension is expanded into the starts (0, 0) and (2048, 1024). 65 *
  // 8 = 520 bytes split, and so do 12-byte rows, although three of them make just 36 bytes.
  const std::vector<Case> cases = {
      {"single run", {4, 8, 12, {}}, {{4, 8, 12, {}}}},
      {"512 bytes of 8-byte rows stay one strided chunk per outer run",
       {0, 0, 8, {{64, 16, 8}, {2, 2048, 1024}}},
       {{0, 0, 8, {{64, 16, 8}}}, {2048, 1024, 8, {{64, 16, 8}}}}},
      {"520 bytes split into runs",
       {0, 0, 8, {{65, 16, 8}}},
       [] {
         std::vector<CopyGeometry> runs;
         for (uint32_t i = 0; i < 65; ++i)
           runs.push_back({16 * i, 8 * i, 8, {}});
         return runs;
       }()},
      {"12-byte rows split into runs",
       {0, 100, 12, {{3, 20, 12}}},
       {{0, 100, 12, {}}, {20, 112, 12, {}}, {40, 124, 12, {}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.geometry.local_copy_chunks(), c.chunks) << c.name;
  }
}

// Geometries that copy nothing, or more runs than any tile's memory holds, are answered before a
// single run is listed: expanding them would take billions of entries.
TEST(CopyGeometry, RunListsThatAreEmptyOrTooLongAreNeverExpanded) {
  struct Case {
    const char* name;
    CopyGeometry geometry;
    // True when both lists must come back empty, false when both must be nullopt.
    bool listed;
  };
  // In the two refused rows the offsets themselves fit: the last starts are 2^32 - 2 and 65535 * 4
  // = 262140, so the number of runs alone is the reason. In the second listed row the zero count
  // sits on the 8-byte rows; expanding the outer dimension regardless would list 2^32 - 1 chunks
  // that copy nothing.
  const Case cases[] = {
      {"a later count of 0", {0, 0, 1, {{0xFFFFFFFF, 1, 1}, {0, 0, 0}}}, true},
      {"a kept chunk row of count 0", {0, 0, 8, {{0, 8, 8}, {0xFFFFFFFF, 8, 8}}}, true},
      {"2^32 - 1 runs within 32-bit offsets", {0, 0, 1, {{0xFFFFFFFF, 0, 1}}}, false},
      {"2^32 runs over two dimensions", {0, 0, 4, {{65536, 4, 0}, {65536, 0, 4}}}, false},
  };
  for (const Case& c : cases) {
    const auto offsets = c.geometry.offsets();
    const auto chunks = c.geometry.local_copy_chunks();
    if (c.listed) {
      EXPECT_EQ(offsets, (std::vector<std::pair<uint32_t, uint32_t>>{})) << c.name;
      EXPECT_EQ(chunks, std::vector<CopyGeometry>{}) << c.name;
    } else {
      EXPECT_EQ(offsets, std::nullopt) << c.name;
      EXPECT_EQ(chunks, std::nullopt) << c.name;
    }
  }
}

TEST(CopyGeometry, OrdersFieldByFieldAndPrintsEveryField) {
  const CopyGeometry a{0, 0, 16, {{3, 16, 32}}};
  const CopyGeometry b{0, 0, 16, {{3, 16, 33}}};
  const CopyGeometry c{0, 1, 4, {}};
  // A different field settles each comparison: destination stride 32 < 33, then destination offset
  // 0 < 1 although b has the longer runs, then source offset 0 < 1 although c is larger in the
  // fields after it.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, (CopyGeometry{1, 0, 0, {}}));
  EXPECT_EQ(debug_text(a),
            "CopyGeometry { source_offset: 0, destination_offset: 0, contiguous_bytes: 16, "
            "dimensions: [CopyDimension { count: 3, source_stride: 16, destination_stride: 32 "
            "}] }");
}

// ---------------------------------------------------------------------------------------------
// Folding.

TEST(CompactGeometries, FoldsEquallySpacedRunsOnly) {
  struct Case {
    const char* name;
    std::vector<CopyGeometry> input;
    std::vector<CopyGeometry> output;
  };
  // Runs fold when their lengths match, both offsets advance by a constant step and the
  // destination rises. In the last row a first pass leaves {2, 8, 4} at (0, 0) and at (100, 50);
  // the next pass folds these two into {2, 100, 50}, placed after the inner dimension so that the
  // first one still varies fastest.
  const std::vector<Case> cases = {
      {"three runs fold",
       {{0, 0, 16, {}}, {16, 32, 16, {}}, {32, 64, 16, {}}},
       {{0, 0, 16, {{3, 16, 32}}}}},
      {"unsorted input is sorted by source first",
       {{32, 64, 16, {}}, {0, 0, 16, {}}, {16, 32, 16, {}}},
       {{0, 0, 16, {{3, 16, 32}}}}},
      {"equal destinations do not fold",
       {{0, 0, 16, {}}, {16, 0, 16, {}}, {32, 0, 16, {}}},
       {{0, 0, 16, {}}, {16, 0, 16, {}}, {32, 0, 16, {}}}},
      {"falling destinations do not fold",
       {{0, 64, 16, {}}, {16, 32, 16, {}}, {32, 0, 16, {}}},
       {{0, 64, 16, {}}, {16, 32, 16, {}}, {32, 0, 16, {}}}},
      {"run lengths must match",
       {{0, 0, 16, {}}, {16, 16, 8, {}}},
       {{0, 0, 16, {}}, {16, 16, 8, {}}}},
      {"a run stops at the first irregular step",
       {{0, 0, 4, {}}, {4, 4, 4, {}}, {8, 8, 4, {}}, {20, 8, 4, {}}},
       {{0, 0, 4, {{3, 4, 4}}}, {20, 8, 4, {}}}},
      {"repeated passes fold a grid twice",
       {{0, 0, 4, {}}, {8, 4, 4, {}}, {100, 50, 4, {}}, {108, 54, 4, {}}},
       {{0, 0, 4, {{2, 8, 4}, {2, 100, 50}}}}},
  };
  for (const Case& c : cases) {
    const auto result = compact_geometries(c.input);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.output) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Cell lengths.

TEST(CellDimensions, FollowTheStorageOrder) {
  const auto native = [](NativeKernelOrder role) { return StorageOrder::Native(role); };
  // affine is what affine_cell_dimensions must return, with 0 on an axis for which the order sets
  // no cell length; physical is the answer of physical_block_dimensions. The two are not
  // interchangeable: TransposedRight in F32 has {0, 8, 16} in one and {1, 16, 8} in the other.
  struct Case {
    StorageOrder order;
    Precision precision;
    std::vector<uint32_t> affine;
    std::vector<uint32_t> physical;
  };
  // The last axis starts at 4, so the Linear row can tell a length from an end: 40 - 4 = 36.
  // affine_cell_dimensions gets just the rank and cannot depend on this region.
  const TensorRegion region = box({{0, 2}, {0, 32}, {4, 40}});
  const std::vector<Case> cases = {
      {StorageOrder::Linear, Precision::F16, {0, 0, 0}, {1, 1, 36}},
      {StorageOrder::Blocked(BlockedOrder::matrix(32, 8)), Precision::F32, {0, 8, 8}, {1, 8, 8}},
      {StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 8)),
       Precision::F16,
       {0, 8, 16},
       {1, 8, 16}},
      {native(NativeKernelOrder::Left), Precision::F8E4M3(0), {0, 0, 32}, {1, 1, 32}},
      {native(NativeKernelOrder::TransposedLeft), Precision::F16, {0, 16, 0}, {1, 16, 1}},
      {native(NativeKernelOrder::TransposedRight), Precision::F16, {0, 16, 16}, {1, 16, 16}},
      {native(NativeKernelOrder::TransposedRight), Precision::F32, {0, 8, 16}, {1, 16, 8}},
      {native(NativeKernelOrder::Output), Precision::F32, {0, 0, 2}, {1, 1, 16}},
      {native(NativeKernelOrder::TransposedOutput), Precision::F32, {0, 2, 0}, {1, 16, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(affine_cell_dimensions(c.order, c.precision, 3), c.affine) << debug_text(c.order);
    EXPECT_EQ(physical_block_dimensions(c.order, c.precision, region), c.physical)
        << debug_text(c.order);
  }
  // Rank 1 is one run in every order; rank 0 has no cells.
  EXPECT_EQ(
      physical_block_dimensions(native(NativeKernelOrder::Left), Precision::F16, box({{3, 10}})),
      (std::vector<uint32_t>{7}));
  EXPECT_EQ(affine_cell_dimensions(native(NativeKernelOrder::Left), Precision::F16, 1),
            (std::vector<uint32_t>{0}));
  EXPECT_EQ(affine_cell_dimensions(StorageOrder::Linear, Precision::F16, 0),
            (std::vector<uint32_t>{}));
}

TEST(CellDimensions, PassLayoutErrorsThrough) {
  BlockedOrder broken = BlockedOrder::matrix(16, 16);
  // {0, 0} names one position twice and leaves the other out, so it is no permutation. The layout
  // error must arrive inside the ConversionGeometryError with its own text, not as Unsupported.
  broken.permutation = {0, 0};
  const auto result = affine_cell_dimensions(StorageOrder::Blocked(broken), Precision::F16, 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            ConversionGeometryError(LayoutError(LayoutError::InvalidStorageOrder{})));
  EXPECT_EQ(result.error().message(), "storage axes or permutation are invalid");
}

// ---------------------------------------------------------------------------------------------
// Affine geometry of one piece.

TEST(AffineGeometry, LinearLastAxisStartMayLeaveTheCellGrid) {
  const TensorRegion storage = box({{0, 4}, {0, 8}});
  const TensorRegion piece = box({{0, 2}, {1, 5}});
  const std::vector<uint32_t> cells = {1, 2};
  const auto linear = affine_geometry(StorageOrder::Linear, StorageOrder::Linear, Precision::F16,
                                      storage, storage, piece, cells);
  ASSERT_TRUE(linear.has_value());
  // Rows are 8 * 2 = 16 bytes and the piece starts at column 1, so both offsets are 2. A cell of 2
  // columns is a 4-byte run; two cells form the first dimension and two rows the second.
  EXPECT_EQ(*linear, (CopyGeometry{2, 2, 4, {{2, 4, 4}, {2, 16, 16}}}));

  // The same piece is refused once the destination is in output order, because column 1 lies
  // inside a 2-column cell there.
  const auto output =
      affine_geometry(StorageOrder::Linear, StorageOrder::Native(NativeKernelOrder::Output),
                      Precision::F16, storage, box({{0, 4}, {0, 16}}), piece, cells);
  ASSERT_FALSE(output.has_value());
  EXPECT_TRUE(is_unsupported(output.error()));
}

TEST(AffineGeometry, RejectsMalformedPiecesWithoutFailingHard) {
  const TensorRegion storage = box({{0, 4}, {0, 8}});
  struct Case {
    const char* name;
    TensorRegion piece;
    std::vector<uint32_t> cells;
  };
  // Each row breaks one rule. The piece of "start before the storage" is well formed and fails
  // just because of the storage swapped in below. The last row lists axis 1 before axis 0, which
  // box cannot build.
  const std::vector<Case> cases = {
      {"rank 0", TensorRegion{}, {}},
      {"cell list of another rank", box({{0, 2}, {0, 2}}), {1}},
      {"zero cell", box({{0, 2}, {0, 2}}), {1, 0}},
      {"length not a multiple of the cell", box({{0, 3}, {0, 2}}), {2, 1}},
      {"start before the storage", box({{0, 2}, {0, 2}}), {1, 1}},
      {"end beyond the storage", box({{0, 5}, {0, 2}}), {1, 1}},
      {"empty axis", box({{1, 1}, {0, 2}}), {1, 1}},
      {"axis fields differ", TensorRegion{extent(1, 0, 2, 2), extent(0, 0, 2, 2)}, {1, 1}},
  };
  TensorRegion shifted = storage;
  shifted.extents[0].start = 1;
  for (const Case& c : cases) {
    // The case is picked by its name, so the text here and in the table must stay the same. With
    // the plain storage its piece would be valid and the test would fail.
    const TensorRegion& source =
        std::string_view(c.name) == "start before the storage" ? shifted : storage;
    const auto result = affine_geometry(StorageOrder::Linear, StorageOrder::Linear, Precision::F16,
                                        source, storage, c.piece, c.cells);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(is_unsupported(result.error())) << c.name;
    // The cutting loop must refuse the same inputs cleanly too (never divide by a zero cell).
    const auto cut = affine_geometries(StorageOrder::Linear, StorageOrder::Linear, Precision::F16,
                                       source, storage, c.piece, c.cells, false);
    // The cutting loop may answer with any kind of error, while affine_geometry above must answer
    // Unsupported.
    if (cut.has_value()) {
      EXPECT_TRUE(cut->empty()) << c.name;  // only a region without elements succeeds
    }
  }
}

TEST(AffineGeometries, BisectionCutsTheHigherOfTwoEquallyDividedAxes) {
  // Row-major 4 × 4 into output order: the column permutation breaks affinity across column
  // pairs. Cutting the columns first leaves two affine halves that fold back into one geometry;
  // cutting the rows first would add a fourth dimension.
  const std::vector<uint32_t> cells = {1, 1};
  const auto result = affine_geometries(
      StorageOrder::Linear, StorageOrder::Native(NativeKernelOrder::Output), Precision::F16,
      box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 16}}), box({{0, 4}, {0, 4}}), cells, false);
  ASSERT_TRUE(result.has_value());
  // A run is one 2-byte element. Two make a column pair, four rows lie 8 bytes apart in the source
  // and 16 * 2 = 32 in the destination, and the two pairs lie 4 and 8 bytes apart. That is 2 * 4 *
  // 2 = 16 elements, the whole region.
  EXPECT_EQ(*result, (std::vector<CopyGeometry>{{0, 0, 2, {{2, 2, 2}, {4, 8, 32}, {2, 4, 8}}}}));
}

// A region whose cell grid alone makes more pieces than any tile-sized storage needs is refused
// before the search, whichever side's grid makes them: a search over half a million pieces
// would run for seconds.
TEST(AffineGeometries, RegionsOfMorePiecesThanAnyTileHoldsAreOverflow) {
  const StorageOrder output = StorageOrder::Native(NativeKernelOrder::Output);
  // 16 rows of 2^20 columns in F16 (32 MiB) cut into column pairs: 2^19 pieces.
  const TensorRegion wide = box({{0, 16}, {0, 1u << 20}});
  struct Case {
    const char* name;
    StorageOrder source;
    StorageOrder destination;
  };
  const Case cases[] = {
      {"destination grid", StorageOrder::Linear, output},
      {"source grid", output, StorageOrder::Linear},
  };
  for (const Case& c : cases) {
    // wide serves as both storages and as the copied region. Its 32 MiB of offsets fit in 32 bits,
    // so the overflow reported here comes from the number of pieces and not from an offset.
    const auto result =
        copy_geometries(Precision::F16, c.source, c.destination, wide, wide, wide, true, true);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), ConversionGeometryError(ConversionGeometryError::Overflow{}))
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Copies between placements.

TEST(CopyGeometries, PhysicalOutputGroupsCopyTheirRowsAsOneRun) {
  // A group stores its 16 columns row after row, and the region takes both rows of a group on
  // both sides: locally, each group is one run of two rows.
  const StorageOrder output = StorageOrder::Native(NativeKernelOrder::Output);
  const auto result = copy_geometries_between(
      Precision::F16, CopyEndpoint{output, box({{0, 4}, {0, 64}}), box({{1, 3}, {16, 48}})},
      CopyEndpoint{output, box({{0, 2}, {0, 32}}), box({{0, 2}, {0, 32}})}, true, false);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Without this an empty list would pass, since the loop below would check nothing. Each run
  // there is 2 rows * 16 columns * 2 bytes = 64 bytes.
  ASSERT_FALSE(result->empty());
  for (const CopyGeometry& geometry : *result)
    EXPECT_EQ(geometry.contiguous_bytes, 64u);
}

TEST(CopyGeometries, LocalCopiesJoinTheCellsThatFollowEachOtherOnBothSides) {
  // Two row-major rows of 48 columns into the left-operand order of [4, 48], element by element:
  // 16 columns lie side by side on both sides, so a local copy moves a row's panel as one run of
  // 32 bytes, two rows 96 bytes apart in the source and 32 in the destination, three panels.
  const CopyEndpoint source{StorageOrder::Linear, box({{0, 2}, {0, 48}}), box({{0, 2}, {0, 48}})};
  const CopyEndpoint destination{StorageOrder::Native(NativeKernelOrder::Left),
                                 box({{0, 4}, {0, 48}}), box({{0, 2}, {0, 48}})};
  const auto local = copy_geometries_between(Precision::F16, source, destination, true, true);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // The stride of 128 spans all 4 rows of a destination panel, 4 * 32 bytes, though just 2 are
  // written. The runs add up to 32 * 2 * 3 = 192 bytes, which is 2 * 48 elements of 2 bytes.
  EXPECT_EQ(*local, (std::vector<CopyGeometry>{{0, 0, 32, {{2, 96, 32}, {3, 32, 128}}}}));
  // An exchange keeps the 2-byte cells, less than a word: the conversion is staged instead.
  const auto exchange = copy_geometries_between(Precision::F16, source, destination, false, true);
  ASSERT_FALSE(exchange.has_value());
  EXPECT_TRUE(is_unsupported(exchange.error()));
}

TEST(CopyGeometries, ExchangeRunsMustBeWholeWords) {
  // Three F16 columns are 6 bytes, which is not a whole number of words, and the 16-byte
  // destination rows keep them from joining into longer runs. The two calls below differ only in
  // the local flag.
  const CopyEndpoint source{StorageOrder::Linear, box({{0, 4}, {0, 3}}), box({{0, 4}, {0, 3}})};
  const CopyEndpoint destination{StorageOrder::Linear, box({{0, 4}, {0, 8}}),
                                 box({{0, 4}, {0, 3}})};
  const auto exchange = copy_geometries_between(Precision::F16, source, destination, false, false);
  ASSERT_FALSE(exchange.has_value());
  EXPECT_TRUE(is_unsupported(exchange.error()));
  EXPECT_EQ(exchange.error().message(), "layout conversion has no regular block geometry");

  const auto local = copy_geometries_between(Precision::F16, source, destination, true, false);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, (std::vector<CopyGeometry>{{0, 0, 6, {{4, 6, 16}}}}));
}

TEST(CopyGeometries, RejectsPlacementsThatDoNotMatch) {
  const StorageOrder linear = StorageOrder::Linear;
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  struct Case {
    const char* name;
    CopyEndpoint source;
    CopyEndpoint destination;
    bool logical_order;
  };
  // In the first row both sides hold 16 elements, so equal element counts are not enough. The last
  // row has matching regions and fails because logical_order is false while the orders differ.
  const std::vector<Case> cases = {
      {"ranks differ",
       {linear, box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 4}})},
       {linear, box({{0, 16}}), box({{0, 16}})},
       true},
      {"lengths differ",
       {linear, box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 4}})},
       {linear, box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 3}})},
       true},
      {"region before its storage",
       {linear, box({{2, 6}, {0, 4}}), box({{0, 4}, {0, 4}})},
       {linear, box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 4}})},
       true},
      {"physical order needs equal orders",
       {linear, box({{0, 4}, {0, 16}}), box({{0, 4}, {0, 16}})},
       {left, box({{0, 4}, {0, 16}}), box({{0, 4}, {0, 16}})},
       false},
  };
  for (const Case& c : cases) {
    const auto result =
        copy_geometries_between(Precision::F16, c.source, c.destination, true, c.logical_order);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(is_unsupported(result.error())) << c.name;
  }
}

TEST(CopyGeometries, StorageErrorsPassThroughUnchanged) {
  // A left-operand storage whose columns are not whole micro panels cannot be indexed.
  const StorageOrder left = StorageOrder::Native(NativeKernelOrder::Left);
  const auto result = copy_geometries_between(
      Precision::F16, CopyEndpoint{left, box({{0, 4}, {0, 8}}), box({{0, 4}, {0, 8}})},
      CopyEndpoint{StorageOrder::Linear, box({{0, 4}, {0, 8}}), box({{0, 4}, {0, 8}})}, true, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            ConversionGeometryError(StorageError(StorageError::MpuBlock{NativeKernelOrder::Left})));
  EXPECT_EQ(result.error().message(),
            "MPU Left storage dimensions are incompatible with its block shape");
  // message() passes on the storage error's own text, while debug_text also names the alternative
  // that wraps it.
  EXPECT_EQ(debug_text(result.error()), "Storage(MpuBlock { role: Left })");
  EXPECT_EQ(debug_text(ConversionGeometryError(ConversionGeometryError::Overflow{})), "Overflow");
  EXPECT_EQ(ConversionGeometryError(ConversionGeometryError::Overflow{}).message(),
            "layout conversion geometry overflowed");
}

// Every geometry, expanded run by run, must move exactly the bytes that pairing the source and
// destination byte offsets of each logical element gives, and nothing else.
TEST(CopyGeometries, RandomPlacementsMoveExactlyTheElementBytes) {
  Rng rng(seed_from_word("geomtest"));
  const Precision precisions[] = {Precision::F8E4M3(-2), Precision::F16, Precision::F32};
  const auto orders = [](std::size_t rank) {
    std::vector<StorageOrder> list = {
        StorageOrder::Linear,
        StorageOrder::Blocked(BlockedOrder::matrix(32, 16)),
        StorageOrder::Blocked(BlockedOrder::transposed_matrix(32, 8)),
        StorageOrder::Native(NativeKernelOrder::Left),
        StorageOrder::Native(NativeKernelOrder::TransposedLeft),
        StorageOrder::Native(NativeKernelOrder::TransposedRight),
        StorageOrder::Native(NativeKernelOrder::Output),
        StorageOrder::Native(NativeKernelOrder::TransposedOutput),
    };
    BlockedOrder leading;
    // Blocks the first and the last axis. At rank 3 the axis between them stays outside the
    // blocks, so the blocked axes are not neighbours.
    leading.axes = {TensorAxis::FromStart(0),
                    TensorAxis::FromStart(static_cast<uint16_t>(rank - 1))};
    leading.block_shape = {32, 32};
    leading.permutation = {0, 1};
    list.push_back(StorageOrder::Blocked(leading));
    return list;
  };
  int checked_cases[2] = {0, 0};
  for (int c = 0; c < 300; ++c) {
    const std::size_t rank = rng.inclusive<std::size_t>(2, 3);
    const Precision precision = precisions[rng.index(3)];
    const auto candidates = orders(rank);
    const StorageOrder source_order = candidates[rng.index(candidates.size())];
    const bool logical = rng.boolean();
    // A physical copy needs the same order on both sides, so a separate draw would mostly yield
    // refusals.
    const StorageOrder destination_order =
        logical ? candidates[rng.index(candidates.size())] : source_order;
    const bool local = rng.boolean();

    // Storage widths are multiples of 32 elements so that every order can index them; the
    // copied region sits at different places in the two storages.
    std::vector<uint32_t> length(rank);
    TensorRegion source_storage, destination_storage, source_region, destination_region;
    for (std::size_t i = 0; i < rank; ++i) {
      const bool leading_batch = rank == 3 && i == 0;
      const uint32_t width = leading_batch ? 32 : 64;
      length[i] =
          leading_batch ? rng.inclusive<uint32_t>(1, 3) : 16 * rng.inclusive<uint32_t>(1, 2);
      // The ranges keep the region inside its storage: at most 29 + 3 = 32 on the batch axis and
      // 32 + 32 = 64 on the others, which are the widths above.
      const auto offset = [&] {
        return leading_batch ? rng.inclusive<uint32_t>(0, 29) : 16 * rng.inclusive<uint32_t>(0, 2);
      };
      const uint32_t source_offset = offset();
      const uint32_t destination_offset = offset();
      // Storages need not start at 0 and the two starts are drawn separately, so a coordinate
      // means something only relative to the start of its own storage.
      const uint32_t source_start = rng.inclusive<uint32_t>(0, 40);
      const uint32_t destination_start = rng.inclusive<uint32_t>(0, 40);
      const auto axis = static_cast<uint16_t>(i);
      // The logical end may be one short of the physical end. A region that reaches the physical
      // end then covers a padding element, which must be copied like the rest.
      source_storage.extents.push_back(extent(axis, source_start,
                                              source_start + width - rng.inclusive<uint32_t>(0, 1),
                                              source_start + width));
      destination_storage.extents.push_back(
          extent(axis, destination_start, destination_start + width, destination_start + width));
      source_region.extents.push_back(extent(axis, source_start + source_offset,
                                             source_start + source_offset + length[i],
                                             source_start + source_offset + length[i]));
      destination_region.extents.push_back(
          extent(axis, destination_start + destination_offset,
                 destination_start + destination_offset + length[i],
                 destination_start + destination_offset + length[i]));
    }

    const auto geometries = copy_geometries_between(
        precision, CopyEndpoint{source_order, source_storage, source_region},
        CopyEndpoint{destination_order, destination_storage, destination_region}, local, logical);
    const std::string label = fmt::format("case {}: {} {} -> {} logical {} local {}", c, precision,
                                          source_order, destination_order, logical, local);
    if (!geometries.has_value()) {
      // Element-by-element copies between indexable storages always exist on one tile; other
      // copies may lack a regular geometry (partial cells, exchange words).
      EXPECT_TRUE(is_unsupported(geometries.error())) << label;
      EXPECT_FALSE(logical && local) << label;
      continue;
    }
    ++checked_cases[logical ? 1 : 0];

    const auto element = static_cast<uint32_t>(precision.bytes());
    // Keyed by source byte. emplace refuses a key that is already there, so a source byte read by
    // two runs fails at once, even if both write it to the same place.
    std::map<uint32_t, uint32_t> moved;
    for (const CopyGeometry& geometry : *geometries) {
      const auto starts = geometry.offsets();
      ASSERT_TRUE(starts.has_value()) << label;
      for (const auto& [source, destination] : *starts) {
        for (uint32_t step = 0; step < geometry.contiguous_bytes; ++step)
          ASSERT_TRUE(moved.emplace(source + step, destination + step).second) << label;
      }
    }
    std::vector<uint32_t> at(rank, 0);
    uint64_t elements = 1;
    for (const uint32_t l : length)
      elements *= l;
    // Splits k into coordinates with the last axis fastest: lengths {16, 32} and k = 33 give {1,
    // 1}.
    for (uint64_t k = 0; k < elements; ++k) {
      uint64_t rest = k;
      std::vector<uint32_t> source_point(rank), destination_point(rank);
      for (std::size_t i = rank; i-- > 0;) {
        at[i] = static_cast<uint32_t>(rest % length[i]);
        rest /= length[i];
        source_point[i] = source_region.extents[i].start + at[i];
        destination_point[i] = destination_region.extents[i].start + at[i];
      }
      const auto source_byte =
          physical_byte_offset(source_order, precision, source_storage, source_point);
      const auto destination_byte = physical_byte_offset(destination_order, precision,
                                                         destination_storage, destination_point);
      ASSERT_TRUE(source_byte.has_value() && destination_byte.has_value()) << label;
      for (uint32_t b = 0; b < element; ++b) {
        const auto found = moved.find(*source_byte + b);
        ASSERT_TRUE(found != moved.end()) << label << " element " << k;
        ASSERT_EQ(found->second, *destination_byte + b) << label << " element " << k;
        // Once erased, a byte cannot satisfy a second element, and whatever remains after the loop
        // was copied without belonging to the region.
        moved.erase(found);
      }
    }
    EXPECT_TRUE(moved.empty()) << label;
  }
  // Refused cases are skipped above, so without these floors a change that refuses far more copies
  // could still pass.
  EXPECT_GT(checked_cases[0], 40);
  EXPECT_GT(checked_cases[1], 80);
}

}  // namespace
}  // namespace vyx::codegen
