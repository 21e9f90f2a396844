/*
 * Checks the coordinate-pair tables from three sides: lookup on tables built in memory, release of
 * an axis's two tables, and the text file read and written. Lookup rows go through check_lookups
 * on a Table that owns its pairs. File tests share the CoordFile fixture, whose read() writes text
 * into a temporary directory, parses it into the fixture's one table and leaves error code,
 * captured messages and table to be checked together.
 */
#include "motion/mc_coord_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/buffers.h"
#include "core/hooks.h"
#include "tests/support/counting_hooks.h"
#include "tests/support/msg_capture.h"

namespace {

// A table that owns its pairs for the length of a test.
struct Table {
  explicit Table(std::vector<mc_coord_pair_t> p) : pairs(std::move(p)) {
    t.alloc_size = t.size = static_cast<std::int32_t>(pairs.size());
    // Points into pairs, so the vector must not grow after this, and a copied Table would still
    // point at the original's storage.
    t.data = pairs.data();
  }
  std::vector<mc_coord_pair_t> pairs;
  mc_coord_table_t t{};
};

struct LookupCase {
  double x;
  err_code_t err;
  double y;
};

void check_lookups(const Table& table, const std::vector<LookupCase>& cases) {
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.x);
    // No row expects -999, so a lookup that reports success without writing its output fails the
    // comparison.
    double y = -999.0;
    EXPECT_EQ(mc_coord_table_lookup(&table.t, c.x, &y), c.err);
    if (c.err == 0) {
      EXPECT_NEAR(y, c.y, 1e-9);
    }
  }
}

TEST(CoordTableLookup, EvenSpacing) {
  const Table table({{0, 10}, {1, 20}, {2, 40}, {3, 80}});
  // 1.5 lies halfway between (1, 20) and (2, 40), giving 30; 2.75 gives 40 + 0.75 * 40 = 70. Both
  // end points belong to the range, and nothing is extrapolated past them. NaN needs its own row
  // because every ordered comparison with it is false.
  check_lookups(table, {{1.5, 0, 30},
                        {0, 0, 10},
                        {3, 0, 80},
                        {2, 0, 40},
                        {2.75, 0, 70},
                        {3.0001, ERR_PARAM_OUT_OF_RANGE, 0},
                        {-0.0001, ERR_PARAM_OUT_OF_RANGE, 0},
                        {std::nan(""), ERR_PARAM_OUT_OF_RANGE, 0}});
}

TEST(CoordTableLookup, UnevenSpacingIsFoundByWalking) {
  const Table table({{0, 0}, {0.1f, 1}, {5, 2}, {10, 12}});
  // The even-spacing guess for 4 is the last interval; walking finds 0.1 to 5.
  const double y4 = 1.0 + (4.0 - 0.1f) * (2.0 - 1.0) / (5.0 - 0.1f);
  // The table holds 0.1f, about 0.1000000015 as a double. Dividing 0.05 by plain 0.1 would expect
  // 0.5, off by some 7e-9 and so outside the 1e-9 tolerance.
  check_lookups(table,
                {{4, 0, y4}, {0.05, 0, 0.05 / static_cast<double>(0.1f)}, {7.5, 0, 7}, {5, 0, 2}});
}

TEST(CoordTableLookup, DegenerateTables) {
  check_lookups(Table({{2, 7}}), {{2, 0, 7}, {2.5, ERR_PARAM_OUT_OF_RANGE, 0}});
  // All x are equal, so the span is zero and cannot be divided by; the first pair's y is the
  // answer.
  check_lookups(Table({{1, 3}, {1, 4}, {1, 5}}), {{1, 0, 3}, {1.1, ERR_PARAM_OUT_OF_RANGE, 0}});
  // For this last x the even-spacing guess rounds to just above 7, whose ceiling would be one
  // pair past the end of the table.
  const float xn = 0.007535f;
  ASSERT_GT(static_cast<double>(xn) / (static_cast<double>(xn) / 7), 7.0);
  std::vector<mc_coord_pair_t> eight;
  for (int i = 0; i < 7; ++i) eight.push_back({xn * i / 7, static_cast<float>(i)});
  // Added outside the loop so that the last x is exactly xn, with no rounding from a multiply and
  // divide.
  eight.push_back({xn, 7});
  check_lookups(Table(eight), {{static_cast<double>(xn), 0, 7}});

  double y = 0;
  mc_coord_table_t empty{};
  EXPECT_EQ(mc_coord_table_lookup(&empty, 0, &y), ERR_INVALID_PARAM);
  EXPECT_EQ(mc_coord_table_lookup(nullptr, 0, &y), ERR_INVALID_PARAM);
  mc_coord_table_t no_data{1, 1, nullptr};
  EXPECT_EQ(mc_coord_table_lookup(&no_data, 0, &y), ERR_INVALID_PARAM);
}

TEST(CoordTables, FreeAxisTablesReleasesBothThroughTheHooks) {
  CountingHooks hooks;
  mc_info_t mi{};
  for (mc_coord_table_t** slot : {&mi.axis[2].move_table, &mi.axis[2].pos_table}) {
    *slot = static_cast<mc_coord_table_t*>(u_malloc_fn(sizeof(mc_coord_table_t)));
    buf_vec8_init(*slot);
    ASSERT_EQ(buf_vec8_resize(*slot, 4, false), 0);
  }
  EXPECT_EQ(mc_free_axis_tables(&mi, 2), 0);
  EXPECT_EQ(mi.axis[2].move_table, nullptr);
  EXPECT_EQ(mi.axis[2].pos_table, nullptr);
  EXPECT_EQ(hooks.live(), 0u);
  EXPECT_FALSE(hooks.freed_unknown_block());
  EXPECT_EQ(mc_free_axis_tables(&mi, 2), 0);  // nothing left to free
  // Axes run from 0 to 7, so 8 is the first one past the end.
  EXPECT_EQ(mc_free_axis_tables(&mi, 8), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_free_axis_tables(&mi, -1), ERR_MC_INVALID_AXIS);
  EXPECT_EQ(mc_free_axis_tables(nullptr, 0), ERR_MC_NOT_AVAIL);
}

class CoordFile : public ::testing::Test {
 protected:
  ~CoordFile() override { buf_vec8_free(&table); }
  err_code_t read(const std::string& text) {
    path = dir.write("pairs.dat", text).string();
    // Cleared after the file is written, so that msgs holds only what the reader itself reports.
    msgs.clear();
    return mc_read_coord_file(path.c_str(), &table);
  }
  std::vector<mc_coord_pair_t> pairs() const {
    const auto* p = static_cast<const mc_coord_pair_t*>(table.data);
    return std::vector<mc_coord_pair_t>(p, p + table.size);
  }
  std::string data_error(int line, const std::string& text) const {
    return "Error in data file " + path + "\nLine " + std::to_string(line) + ":\n" + text + "\n";
  }

  TempDir dir;
  MsgCapture msgs;
  std::string path;
  mc_coord_table_t table{};
};

TEST_F(CoordFile, ReadsPairsWithAnySeparatorSkippingCommentsAndBlankLines) {
  // Eight lines, three of them skipped, leave five pairs. A number ends at the first character
  // that cannot continue it, so 6abc reads as 6, and -0x1.8p1 is -1.5 * 2 = -3.
  ASSERT_EQ(read("# x, y\n1.0,2.0\n\n \t\n1.0 2.0\r\n-3e-1\t,4 trailing words\n+5 6abc\n"
                 "0x10 -0x1.8p1\n"),
            0);
  EXPECT_EQ(msgs.text(), "");
  const auto got = pairs();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].x, 1.0f);
  EXPECT_EQ(got[0].y, 2.0f);
  EXPECT_EQ(got[1].x, got[0].x);
  EXPECT_EQ(got[1].y, got[0].y);
  EXPECT_EQ(got[2].x, -0.3f);
  EXPECT_EQ(got[2].y, 4.0f);
  EXPECT_EQ(got[3].x, 5.0f);
  EXPECT_EQ(got[3].y, 6.0f);
  EXPECT_EQ(got[4].x, 16.0f);  // hexadecimal, as a C reader takes it
  EXPECT_EQ(got[4].y, -3.0f);
}

TEST_F(CoordFile, DataErrorsNameTheLineAndLeaveTheTableEmpty) {
  const struct {
    const char* text;
    int line;
    const char* shown;
  } cases[] = {
      {"0 1\n2\n3 4\n", 2, "2"},    {"0 1\nx 4\n", 2, "x 4"},       {"0 1\n1 y\n", 2, "1 y"},
      {"0 1\n1 nan\n", 2, "1 nan"}, {"0 1\n1 1e40\n", 2, "1 1e40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), ERR_CANT_READ_FILE);
    EXPECT_EQ(msgs.text(), data_error(c.line, c.shown));
    EXPECT_EQ(table.size, 0);
    EXPECT_EQ(table.data, nullptr);
  }
}

TEST_F(CoordFile, CommentsOnlyIsNoData) {
  EXPECT_EQ(read("# one\n# two\n"), ERR_CANT_READ_FILE);
  EXPECT_EQ(msgs.text(), "No coordinate pair data found.\n" + data_error(2, "# two"));
  // An empty file has no last line to quote, so the message stops after the path.
  EXPECT_EQ(read(""), ERR_CANT_READ_FILE);
  EXPECT_EQ(msgs.text(), "No coordinate pair data found.\nError in data file " + path + "\n");
}

TEST_F(CoordFile, OverlongLineIsAnErrorNeverASecondPair) {
  // Cut at the limit, the tail would read as the pair (3, 4).
  const std::string head = "1 2" + std::string(MC_COORD_LINE_MAX - 3, ' ');
  EXPECT_EQ(read("0 0\n" + head + "3 4\n"), ERR_CANT_READ_FILE);
  EXPECT_EQ(msgs.text(), data_error(2, head));
  EXPECT_EQ(read("0 0\n" + head + "\n"), 0);
}

TEST_F(CoordFile, GrowsPastItsFirstBlock) {
  std::string text;
  for (int i = 0; i < 250; ++i) text += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
  ASSERT_EQ(read(text), 0);
  ASSERT_EQ(table.size, 250);
  EXPECT_EQ(pairs()[249].y, 498.0f);
}

void* refuse_realloc(void*, std::size_t) { return nullptr; }

TEST_F(CoordFile, PairsThatCannotBeKeptAreOutOfMemory) {
  const u_realloc_fn_t saved = u_realloc_fn;
  u_realloc_fn = refuse_realloc;
  const err_code_t err = read("# pairs\n0 1\n");
  // Put back before any check runs, so the fixture's cleanup and later tests do not run with
  // reallocation refused.
  u_realloc_fn = saved;
  EXPECT_EQ(err, ERR_CANT_READ_FILE);
  EXPECT_EQ(msgs.text(), "Out of memory\n" + data_error(2, "0 1"));
}

TEST_F(CoordFile, MissingFileIsCantOpenWithoutAMessage) {
  const std::string missing = (dir / "none.dat").string();
  EXPECT_EQ(mc_read_coord_file(missing.c_str(), &table), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(msgs.text(), "");
}

TEST_F(CoordFile, WriteThenReadGivesTheSamePairs) {
  // The last x is lower than the others: writing and reading keep the given order and do not
  // insist that x increases.
  const Table src({{0.5f, -2}, {1e-3f, 12345.6f}, {-7, 0}});
  const std::string out = (dir / "out.dat").string();
  ASSERT_EQ(mc_write_coord_file(out.c_str(), &src.t), 0);
  const std::string written = read_file_bytes(out);
  // Two right-aligned columns of 13, a space between them and the newline make 28 characters.
  EXPECT_EQ(written.substr(0, 28), "          0.5            -2\n");
  ASSERT_EQ(mc_read_coord_file(out.c_str(), &table), 0);
  const auto got = pairs();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].x, src.pairs[i].x);
    EXPECT_FLOAT_EQ(got[i].y, src.pairs[i].y);
  }
}

TEST_F(CoordFile, WriteFailuresAreNeverSuccess) {
  const Table src({{0.5f, -2}});
  EXPECT_EQ(mc_write_coord_file((dir / "no/such/dir.dat").string().c_str(), &src.t),
            ERR_CANT_OPEN_FILE);
  EXPECT_EQ(mc_write_coord_file((dir / "x.dat").string().c_str(), nullptr), ERR_INVALID_PARAM);
  // The device that is always full.
  if (std::FILE* probe = std::fopen("/dev/full", "w")) {
    // The probe only shows that the device exists; opening it works and the failure comes when
    // data is written, so systems without it skip this check.
    std::fclose(probe);
    EXPECT_EQ(mc_write_coord_file("/dev/full", &src.t), ERR_CANT_WRITE_FILE);
  }
}

}  // namespace
