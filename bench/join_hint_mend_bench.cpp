// How long a worker's mend of runs stored at a fork's join by an earlier
// version takes: MARKED marked runs (2,000 unless TAMZEL_BENCH_MARKED says
// otherwise) among ROWS rows (200,000 unless TAMZEL_BENCH_ROWS says
// otherwise), mended a transaction per run (as the mend was made before)
// and then in batches of the shipped size, each in a database of its own
// built the same way, with autovacuum off for the tables (so no ANALYZE:
// the statistics a table just upgraded meets).
//
//   join_hint_mend_bench URL
//
// join_hint_mend.py runs it on a throwaway cluster with the server's
// default durability.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "postgres/backend.hpp"
#include "postgres/join_hints.hpp"
#include "postgres/sql.hpp"

namespace {

using namespace tamzel;
using namespace tamzel::postgres;

const DefinitionHash kDefinition = DefinitionHash(Hash32(crypto::sha256("join-hint-mend-bench")));
const TaskHint kBranchHint{TaskId::from("b2"), 5, {"branch"}};
const TaskHint kJoinHint{TaskId::from("j"), 1, {"gpu"}};

std::size_t setting(const char* name, std::size_t otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : otherwise;
}

template <class T>
T run(boost::asio::io_context& context, Async<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      context, [](Async<T> inner, std::optional<T>& into) -> Async<void> { into.emplace(co_await std::move(inner)); }(
                   std::move(op), out),
      [&](std::exception_ptr e) { failure = e; });
  context.restart();
  while (!out && !failure) context.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

template <class R>
auto ok(R result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  if constexpr (requires { std::move(result).value(); }) {
    return std::move(result).value();
  } else {
    return;
  }
}

SharedBytes bytes_of(std::string_view text) { return share(Bytes(text.begin(), text.end())); }

SharedBytes padding() { return bytes_of(std::string(200, 'x')); }

// A run at the join j of a fork of b1 and b2, with the last branch's hint,
// as the earlier version stored it.
WorkflowSnapshot at_join(std::string id) {
  auto s = WorkflowSnapshot::with_initial_input(std::move(id), kDefinition, padding());
  s.mark_task_completed(TaskId::from("a"), padding());
  s.mark_task_completed(TaskId::from("b1"), padding());
  s.mark_task_completed(TaskId::from("b2"), padding());
  s.update_position(ExecutionPosition::AtJoin{TaskId::from("j"),
                                              {{"b1", TaskResult{TaskId::from("b1"), padding()}},
                                               {"b2", TaskResult{TaskId::from("b2"), padding()}}}});
  s.set_task_hint(kBranchHint);
  return s;
}

// The other rows: half of them finished, half at a task.
WorkflowSnapshot finished(std::string id) {
  auto s = WorkflowSnapshot::with_initial_input(std::move(id), kDefinition, padding());
  s.mark_task_completed(TaskId::from("a"), padding());
  s.mark_completed(padding());
  return s;
}

WorkflowSnapshot at_task(std::string id) {
  auto s = WorkflowSnapshot::with_initial_input(std::move(id), kDefinition, padding());
  s.mark_task_completed(TaskId::from("a"), padding());
  s.update_position(ExecutionPosition::AtTask{TaskId::from("c")});
  return s;
}

// `count` copies of the stored run `model` (its row, its history and its
// task rows), named `model` followed by a number, the blob naming each copy.
constexpr std::string_view kCopy = R"sql(
WITH copies AS (
SELECT $1 || g AS instance_id FROM generate_series(1, $2::integer) g
),
hist AS (
INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, current_task_id, data, data_hash)
SELECT c.instance_id, h.version, h.status, h.current_task_id, b.data, sha256(b.data)
FROM tamzel_workflow_snapshot_history h, copies c,
LATERAL (SELECT convert_to(replace(convert_from(h.data, 'UTF8'), '"' || $1 || '"', '"' || c.instance_id || '"'),
'UTF8') AS data) b
WHERE h.instance_id = $1
),
tasks AS (
INSERT INTO tamzel_workflow_tasks
SELECT (jsonb_populate_record(t, jsonb_build_object('instance_id', c.instance_id))).*
FROM tamzel_workflow_tasks t, copies c WHERE t.instance_id = $1
)
INSERT INTO tamzel_workflow_snapshots
SELECT (jsonb_populate_record(s, jsonb_build_object('instance_id', c.instance_id))).*
FROM tamzel_workflow_snapshots s, copies c WHERE s.instance_id = $1)sql";

std::string database_name(int round) { return "mend_bench_" + std::to_string(::getpid()) + "_" + std::to_string(round); }

// A fresh database holding the rows, the marked ones marked as schema
// version 19 marks them.
std::string build(boost::asio::io_context& context, PostgresBackend& admin, const std::string& url, int round,
                  std::size_t marked, std::size_t rows) {
  const std::string name = database_name(round);
  ok(run(context, run_on_pool(*admin.pool(), "CREATE DATABASE " + name)), "create database");
  const std::string db_url = url.substr(0, url.rfind('/') + 1) + name;
  auto backend = ok(run(context, PostgresBackend::connect_with_options(db_url, {})), "connect");
  for (const char* table : {"tamzel_workflow_snapshots", "tamzel_workflow_snapshot_history", "tamzel_workflow_tasks"}) {
    ok(run(context, run_on_pool(*backend.pool(), std::string("ALTER TABLE ") + table +
                                                     " SET (autovacuum_enabled = false)")),
       "autovacuum off");
  }
  const std::size_t others = rows - marked;
  const struct {
    WorkflowSnapshot model;
    std::size_t count;
  } kinds[] = {{at_join("marked-"), marked}, {finished("finished-"), others / 2}, {at_task("at-task-"), others - others / 2}};
  for (const auto& kind : kinds) {
    WorkflowSnapshot model = kind.model;
    ok(run(context, backend.save_snapshot(model)), "save");
    ok(run(context, run_on_pool(*backend.pool(), kCopy,
                                Params(model.instance_id, static_cast<std::int32_t>(kind.count - 1)))),
       "copy");
  }
  ok(run(context, run_on_pool(*backend.pool(),
                              "UPDATE tamzel_workflow_snapshots SET join_hint_stale = TRUE, status = status "
                              "WHERE position_kind = 'AtJoin' AND status IN ('InProgress', 'Paused')")),
     "mark");
  return db_url;
}

std::int64_t count_of(boost::asio::io_context& context, PostgresBackend& backend, std::string_view sql) {
  auto rows = ok(run(context, run_on_pool(*backend.pool(), sql)), "count");
  return ok(column<std::int64_t>(rows, 0, 0), "count");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: join_hint_mend_bench URL\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::size_t marked = setting("TAMZEL_BENCH_MARKED", 2000);
  const std::size_t rows = std::max(setting("TAMZEL_BENCH_ROWS", 200000), marked + 2);
  boost::asio::io_context context;
  try {
    auto admin = ok(run(context, PostgresBackend::connect_with_options(url, {})), "connect");
    std::printf("mend of %zu marked runs among %zu rows:\n", marked, rows);
    const struct {
      const char* label;
      std::size_t batch;
    } rounds[] = {{"a transaction per run (as before)", 1}, {"in batches", kMendBatch}};
    int round = 0;
    for (const auto& r : rounds) {
      const std::string db_url = build(context, admin, url, ++round, marked, rows);
      std::optional<PostgresBackend> backend =
          ok(run(context, PostgresBackend::connect_with_options(db_url, {})), "connect");
      const auto start = std::chrono::steady_clock::now();
      const bool held =
          ok(run(context, mend_join_hints_in_batches(*backend, {{kDefinition, kJoinHint}}, r.batch)), "mend");
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::int64_t left =
          count_of(context, *backend, "SELECT count(*) FROM tamzel_workflow_snapshots WHERE join_hint_stale");
      backend.reset();
      ok(run(context, run_on_pool(*admin.pool(), "DROP DATABASE " + database_name(round) + " WITH (FORCE)")),
         "drop database");
      std::printf("  %-36s batch %4zu: %7.3f s (%.2f ms a run), %lld left marked%s\n", r.label, r.batch, seconds,
                  1000.0 * seconds / static_cast<double>(marked), static_cast<long long>(left),
                  held ? ", some held" : "");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "join_hint_mend_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
