// What one statement may carry and one read of an instance gives back: the
// count of its blobs and byte values against the limits, and the refusal
// that names the value it is about.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

std::string read_refusal(std::string_view subject, std::size_t held) {
  return "Serialization error: " + std::string(subject) + ": the instance would hold " + std::to_string(held) +
         " bytes, over PostgreSQL's limit of " + std::to_string(read_limit()) + " bytes for one read";
}

// PostgreSQL's own arithmetic, to hold the count against. Its allocation
// limit (MaxAllocSize):
constexpr std::size_t kPostgresMaxAlloc = 0x3fffffff;
// The row a read answers, as the server builds it (binary, in one buffer
// that stays below the limit): the column count, then each column's length
// and bytes: the version, the hash, a trace parent, the blob, and the task
// ids' and the outputs' arrays, each a 20-byte header and every element's
// length and bytes.
std::size_t postgres_row(std::size_t blob, const std::vector<std::size_t>& outputs) {
  std::size_t row = 2 + (4 + 4) + (4 + 32) + (4 + 55) + (4 + blob) + (4 + 20) + (4 + 20);
  for (const std::size_t n : outputs) row += (4 + 32) + (4 + n);
  return row;
}
// The outputs' array as array_agg builds it, in one allocation within the
// limit: a 24-byte header, each element with a 4-byte header, padded to 4.
std::size_t postgres_outputs_array(const std::vector<std::size_t>& outputs) {
  std::size_t size = 24;
  for (const std::size_t n : outputs) size += (4 + n + 3) / 4 * 4;
  return size;
}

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

// A read of an instance gives back its blob and every output it holds, in
// its results map or outside it (sizes there cost no memory, so the count
// runs at PostgreSQL's own scale): a read the count lets through is a row
// and an outputs array the server can build, and one byte more is refused.
TEST(StatementLoad, AReadCountsTheBlobAndEveryOutputTheInstanceHolds) {
  auto s = WorkflowSnapshot::with_initial_input("i", kDef, b("\"in\""), kT0);
  s.mark_task_completed(tid('a'), b("out"), at(1));
  WorkflowSnapshot stripped = s;
  const std::size_t blob = encode_snapshot_blob(stripped).blob.size();
  // Four outputs of 230 MB outside the map, and one that fills what is left.
  constexpr std::size_t kBig = 230'000'000;
  const std::size_t held = blob + read_cost_of_output(3) + 4 * read_cost_of_output(kBig);
  const std::size_t last = (read_limit() - held - 36) / 4 * 4 - 4;
  s.outputs_outside_results = {
      {tid('b'), kBig}, {tid('c'), kBig}, {tid('d'), kBig}, {tid('e'), kBig}, {tid('f'), last}};
  EXPECT_EQ(refused(StatementLoad("i").measure_blob(s).check()), "");
  EXPECT_LE(postgres_row(blob, {3, kBig, kBig, kBig, kBig, last}), kPostgresMaxAlloc - 1);
  EXPECT_LE(postgres_outputs_array({3, kBig, kBig, kBig, kBig, last}), kPostgresMaxAlloc);

  s.outputs_outside_results[tid('f')] = last + 1;
  EXPECT_EQ(refused(StatementLoad("i").measure_blob(s).check()),
            read_refusal("the input of instance 'i' (4 bytes) is too large to store",
                         held + read_cost_of_output(last + 1)));
  // Five outputs of 230 MB: an array PostgreSQL refuses to build.
  s.outputs_outside_results[tid('f')] = kBig;
  ASSERT_GT(postgres_outputs_array({3, kBig, kBig, kBig, kBig, kBig}), kPostgresMaxAlloc);
  EXPECT_EQ(refused(StatementLoad("i").measure_blob(s).check()),
            read_refusal("the input of instance 'i' (4 bytes) is too large to store",
                         held + read_cost_of_output(kBig)));
}

// A result is counted as one more output and as written out in the blob,
// in place of what the store held for the task it is recorded as: a loop's
// body running again replaces its output of the iteration before.
TEST(StatementLoad, AResultIsReadBackBesideWhatTheInstanceHolds) {
  auto s = WorkflowSnapshot::with_initial_input("i", kDef, std::nullopt, kT0);
  const SharedBytes result = b("abc");  // 3 bytes, and [97,98,99]: 10
  WorkflowSnapshot recorded = s;
  recorded.mark_task_completed(tid('b'), empty_bytes(), at(1));
  const std::size_t blob = encode_snapshot_blob(recorded).blob.size();
  // The blob, the entry recorded empty, the result as an output and
  // written out.
  const std::size_t counted = blob + read_cost_of_output(0) + read_cost_of_output(3) + 10;
  const std::size_t room = read_limit() - counted;
  struct Case {
    const char* name;
    TaskIdMap<std::size_t> outside;
    std::optional<std::size_t> refused_holding;
  };
  const Case cases[] = {
      {"fills the read", {{tid('a'), room / 4 * 4 - 40}}, std::nullopt},
      {"one byte over", {{tid('a'), room / 4 * 4 - 39}}, counted + read_cost_of_output(room / 4 * 4 - 39)},
      {"replaces its task's output", {{tid('b'), room * 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    s.outputs_outside_results = c.outside;
    const std::string expected =
        c.refused_holding ? read_refusal("the output of task 'b' of instance 'i' (3 bytes) is too large to store",
                                         *c.refused_holding)
                          : "";
    EXPECT_EQ(refused(check_result(s, tid('b'), "the output of task 'b'", result)), expected) << c.name;
  }
}

// Each copy the moves after a result keep (a delay, a holder's record) is
// one more output in a read, for a task's output and for a payload a wait
// takes alike.
TEST(StatementLoad, EachCopyAfterAResultIsOneMoreOutputInARead) {
  auto s = WorkflowSnapshot::with_initial_input("i", kDef, std::nullopt, kT0);
  const SharedBytes result = b("abc");
  WorkflowSnapshot recorded = s;
  recorded.mark_task_completed(tid('b'), empty_bytes(), at(1));
  // The blob, the result as an output and written out; a task's output is
  // checked before it is recorded, with its entry as an empty output too.
  const std::size_t counted = encode_snapshot_blob(recorded).blob.size() + read_cost_of_output(3) + 10;
  auto output_check = [&](std::size_t copies) {
    return check_result(s, tid('b'), "the output of task 'b'", result, ValueCopies{copies, {}});
  };
  auto payload_check = [&](std::size_t copies) {
    WorkflowSnapshot taken = s;
    taken.mark_task_completed(tid('b'), result, at(1));
    return check_taken(taken, payload_name("go"), result, copies);
  };
  struct Case {
    std::string what;
    std::function<persistence::StoreStatus(std::size_t)> check;
    std::size_t held;
  };
  const Case cases[] = {
      {"the output of task 'b'", output_check, counted + read_cost_of_output(0)},
      {"the payload of signal 'go'", payload_check, counted},
  };
  for (const Case& c : cases) {
    for (const std::size_t copies : {0u, 1u, 3u}) {
      const std::size_t held = c.held + copies * read_cost_of_output(3);
      const std::size_t room = read_limit() - held;
      for (const std::size_t over : {0u, 1u}) {
        s.outputs_outside_results = {{tid('a'), room / 4 * 4 - 40 + over}};
        const std::string expected =
            over ? read_refusal(c.what + " of instance 'i' (3 bytes) is too large to store",
                                held + read_cost_of_output(room / 4 * 4 - 39))
                 : "";
        EXPECT_EQ(refused(c.check(copies)), expected) << c.what << ", " << copies << " copies, " << over << " over";
      }
    }
  }
}

// The blob's column is compressed with lz4, which needs a little more room
// than the blob: a blob of kBlobLimit bytes is stored, one a byte longer is
// refused though a statement and a read would take it.
TEST(StatementLoad, ABlobIsRefusedPastWhatPostgresCompressesInOneValue) {
  auto input = std::make_shared<Bytes>();
  const auto s = WorkflowSnapshot::with_initial_input("i", kDef, input, kT0);
  WorkflowSnapshot empty = s;
  const std::size_t around = encode_snapshot_blob(empty).blob.size() - 2;  // all but the input's "[]"
  // n bytes write out as 4n + 1 ("[120,...,120]"), less one for each "65".
  const std::size_t written = kBlobLimit + 1 - around;
  const std::size_t n = (written - 1 + 3) / 4;
  input->assign(n, 'x');
  std::fill_n(input->begin(), 4 * n + 1 - written, 'A');
  ASSERT_LT(kBlobLimit + 1, statement_limit());
  ASSERT_LT(kBlobLimit + 1, read_limit());
  EXPECT_EQ(refused(StatementLoad("i").measure_blob(s).check()),
            "Serialization error: the input of instance 'i' (" + std::to_string(n) +
                " bytes) is too large to store: saving it takes a snapshot of " + std::to_string(kBlobLimit + 1) +
                " bytes, over PostgreSQL's limit of " + std::to_string(kBlobLimit) + " bytes for one compressed value");
  input->back() = 'A';
  EXPECT_EQ(refused(StatementLoad("i").measure_blob(s).check()), "");
}

}  // namespace
}  // namespace tamzel::postgres
