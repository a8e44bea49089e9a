// What one statement may carry: the count of its blobs and byte values
// against the limit, and the refusal that names the value it is about.
#include <gtest/gtest.h>

#include <string>

#include "postgres/statement_size.hpp"
#include "tests/snapshot/fixtures.hpp"

namespace tamzel::postgres {
namespace {

using namespace tamzel::testing;

std::string refusal(std::string_view subject, std::size_t carried) {
  return "Serialization error: " + std::string(subject) + ": saving it takes a statement of " +
         std::to_string(carried) + " bytes, over PostgreSQL's limit of " + std::to_string(statement_limit()) +
         " bytes for one statement";
}

std::string refused(const persistence::StoreStatus& status) { return status ? "" : status.error().display(); }

TEST(StatementLoad, ValuesUpToTheLimitPassAndOneByteMoreIsRefusedNamingTheLargest) {
  const std::size_t limit = statement_limit();
  EXPECT_EQ(refused(StatementLoad("i").carry("the output", limit).check()), "");
  EXPECT_EQ(refused(StatementLoad("i").carry("the output", 10).carry("", limit - 10).check()), "");
  EXPECT_EQ(refused(StatementLoad("i").carry("a small one", 1).carry("the output", limit).check()),
            refusal("the output of instance 'i' (" + std::to_string(limit) + " bytes) is too large to store", limit + 1));
  EXPECT_EQ(refused(StatementLoad("i").carry("", limit + 1).check()), refusal("instance 'i' is too large to store", limit + 1));
}

// A result counts both as it is and as the JSON array a blob writes it
// out as, and the refusal is about it, beside a larger value it meets.
TEST(StatementLoad, AResultCountsInBothItsFormsAndIsWhatARefusalNames) {
  const std::size_t limit = statement_limit();
  const SharedBytes result = b("abc");  // 3 bytes, and [97,98,99]: 10
  auto with_result = [&](std::string_view other, std::size_t size) {
    return refused(StatementLoad("i").carry(other, size).carry_result("the output of task 'a'", result).check());
  };
  EXPECT_EQ(with_result("", limit - 13), "");
  EXPECT_EQ(with_result("", limit - 12),
            refusal("the output of task 'a' of instance 'i' (3 bytes) is too large to store", limit + 1));
  EXPECT_EQ(with_result("the input", limit - 12),
            refusal("the output of task 'a' of instance 'i' (3 bytes) is too large to store beside the input (" +
                        std::to_string(limit - 12) + " bytes)",
                    limit + 1));
  EXPECT_EQ(with_result("the input", 2), "");
}

// A blob is encoded only in what the statement has left; one that does not
// fit is measured, and the refusal names the value it writes out.
TEST(StatementLoad, ABlobIsEncodedInWhatIsLeftOrRefused) {
  const std::size_t limit = statement_limit();
  auto snapshot = WorkflowSnapshot::with_initial_input("i", kDef, b("\"in\""), kT0);
  snapshot.mark_task_completed(tid('a'), b("out"), at(1));
  WorkflowSnapshot expected = snapshot;
  const EncodedBlob whole = encode_snapshot_blob(expected);
  const std::size_t length = whole.blob.size();

  WorkflowSnapshot fits = snapshot;
  auto encoded = StatementLoad("i").carry("", limit - length).carry_blob(fits);
  ASSERT_TRUE(encoded) << encoded.error().display();
  EXPECT_EQ(encoded->blob, whole.blob);
  EXPECT_EQ(fits, expected);

  auto over = StatementLoad("i").carry("", limit - length + 1).carry_blob_keeping_outputs(snapshot);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), refusal("the input of instance 'i' (4 bytes) is too large to store", limit + 1));
  EXPECT_EQ(*snapshot.get_task_result(tid('a'))->output, to_bytes("out")) << "the caller's outputs stay";

  EXPECT_EQ(refused(StatementLoad("i").carry("", limit - length).measure_blob(snapshot).check()), "");
  EXPECT_EQ(refused(StatementLoad("i").carry("", limit - length + 1).measure_blob(snapshot).check()),
            refusal("the input of instance 'i' (4 bytes) is too large to store", limit + 1));
}

}  // namespace
}  // namespace tamzel::postgres
