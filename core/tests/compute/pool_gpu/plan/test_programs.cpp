// The program table: every row found by its name, every text there.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "compute/pool_gpu/plan/programs.hpp"

namespace {

using namespace mavrel::compute::pool_gpu;

TEST(GpuProgramTable, EveryRowIsFoundByItsOwnNameAndHasItsText) {
  std::set<std::string_view> names;
  for (const GpuProgramRow& row : program_rows()) {
    const std::string_view name = program_name(row);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(names.insert(name).second) << "two rows are named " << name;
    EXPECT_EQ(find_program_row(name), &row) << name;
    EXPECT_EQ(&program_row(row.id), &row) << name;
    const GpuShaderVariant v = program_variant(row.id);
    EXPECT_EQ(v.variant_name, name);
    EXPECT_FALSE(v.wgsl_source.empty()) << name;
    EXPECT_TRUE(v.constants.empty()) << name;
    // A public program's row names its kind, not a file of its own.
    EXPECT_EQ(row.kind.has_value(), row.file.empty()) << name;
  }
  EXPECT_EQ(find_program_row("Invert"), nullptr);
  EXPECT_EQ(find_program_row("__internal_no_such_program"), nullptr);
}

TEST(GpuProgramTable, NativeBlocksAreWholeRowsOfWords) {
  for (const GpuProgramRow& row : program_rows()) {
    EXPECT_EQ(row.params_bytes % 4, 0u) << program_name(row);
    // Only programs a native kernel runs have a fixed block.
    if (row.family == ProgramFamily::Native) {
      EXPECT_GT(row.params_bytes, 0u) << program_name(row);
    }
    if (row.family == ProgramFamily::Stream || row.family == ProgramFamily::Setup) {
      EXPECT_EQ(row.params_bytes, 0u) << program_name(row);
    }
  }
}

}  // namespace
