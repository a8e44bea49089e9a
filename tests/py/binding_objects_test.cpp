// Objects made by the system (statuses, node records, task contexts), the
// borrow flag, and leaving and joining the interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "py/binding/borrow_flag.hpp"
#include "py/binding/interpreter.hpp"
#include "py/binding/runtime_marker.hpp"
#include "py/engine/workflow_status.hpp"
#include "py/exceptions.hpp"
#include "py/flow/node_info.hpp"
#include "py/task/task_context.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using testing::eval;
using testing::raised;

// If repr itself raises, the pending exception's text is returned instead, so a failing repr shows
// up in the comparison.
std::string repr_of(const OwnedRef& obj) {
  OwnedRef text = OwnedRef::steal(PyObject_Repr(obj.get()));
  if (!text) return testing::take_exception();
  return PyUnicode_AsUTF8(text.get());
}

TEST(BorrowFlag, SharedBorrowsCoexistAndExcludeAnExclusiveOne) {
  BorrowFlag flag;
  {
    auto first = borrow_shared(flag);
    auto second = borrow_shared(flag);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    auto writer = borrow_exclusive(flag);
    ASSERT_FALSE(writer);
    // An exclusive borrow fails with AlreadyBorrowed while any borrow is held. A shared borrow
    // fails with AlreadyMutablyBorrowed only while an exclusive one is held.
    EXPECT_EQ(writer.error(), BorrowConflict::AlreadyBorrowed);
  }
  {
    auto writer = borrow_exclusive(flag);
    ASSERT_TRUE(writer);
    auto reader = borrow_shared(flag);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), BorrowConflict::AlreadyMutablyBorrowed);
    auto other_writer = borrow_exclusive(flag);
    ASSERT_FALSE(other_writer);
    EXPECT_EQ(other_writer.error(), BorrowConflict::AlreadyBorrowed);
    // A copied state starts free, whatever the original's borrows.
    BorrowFlag copy(flag);
    EXPECT_TRUE(borrow_exclusive(copy));
  }
  // Borrows are released when their guards leave scope, so the flag is free again here.
  EXPECT_TRUE(borrow_exclusive(flag));
}

TEST(BorrowFlag, AtMostOneWriterAndNoReaderDuringItAcrossThreads) {
  BorrowFlag flag;
  std::atomic<int> writers{0};
  std::atomic<int> readers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Half of each thread's attempts are writes and half are reads, offset by the thread
        // number so the threads mix both kinds.
        if ((i + t) % 2 == 0) {
          if (auto guard = borrow_exclusive(flag)) {
            // The counters are raised only while a guard is held, so a second writer, or any
            // reader, seen here means the flag let borrows overlap.
            if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
            writers.fetch_sub(1);
          }
        } else if (auto guard = borrow_shared(flag)) {
          readers.fetch_add(1);
          if (writers.load() != 0) overlap = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  // Every guard has been dropped, so the flag must be free.
  EXPECT_TRUE(borrow_exclusive(flag));
}

TEST(WorkflowStatusObject, ReprFollowsTheStatus) {
  struct Case {
    WorkflowStatusFields fields;
    const char* expected;
  };
  const std::string hex(64, 'a');
  // Absent fields print as None, and present texts are quoted with quotes and newlines escaped.
  // The in_progress case shows that status printed as the lowercase text it was given.
  const Case cases[] = {
      {{.status = "completed"}, "WorkflowStatus::Completed"},
      {{.status = "in_progress"}, "WorkflowStatus::in_progress"},
      {{.status = "failed", .error = "ValueError: boom"}, "WorkflowStatus::Failed(ValueError: boom)"},
      {{.status = "paused", .reason = "maintenance"}, "WorkflowStatus::Paused(reason=Some(\"maintenance\"), by=None)"},
      {{.status = "cancelled", .reason = "say \"stop\"", .cancelled_by = "ops\n"},
       "WorkflowStatus::Cancelled(reason=Some(\"say \\\"stop\\\"\"), by=Some(\"ops\\n\"))"},
      {{.status = "waiting", .wake_at = "2025-01-01T00:00:05+00:00", .delay_id = hex},
       "WorkflowStatus::Waiting(delay_id=Some(\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"), "
       "wake_at=Some(\"2025-01-01T00:00:05+00:00\"))"},
      {{.status = "awaiting_signal", .signal_id = "s", .signal_name = "approve"},
       "WorkflowStatus::AwaitingSignal(signal_name=Some(\"approve\"), signal_id=Some(\"s\"), wake_at=None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each status is built with an empty output reference.
    auto status = make_workflow_status(c.fields, OwnedRef());
    ASSERT_TRUE(status) << raised(std::move(status).error());
    EXPECT_EQ(repr_of(*status), c.expected);
  }
}

TEST(WorkflowStatusObject, AnOutputThatRefersBackIsCollected) {
  testing::exec("import gc, weakref\nclass Marker: pass\n");
  OwnedRef output = eval("[Marker()]");
  OwnedRef marker_ref = OwnedRef::steal(PyWeakref_NewRef(PyList_GET_ITEM(output.get(), 0), nullptr));
  ASSERT_TRUE(marker_ref);
  {
    // The status gets its own reference to the list, and the list is then given the status. This
    // makes a cycle that reference counting alone cannot free.
    auto status = make_workflow_status({.status = "completed"}, output.clone());
    ASSERT_TRUE(status);
    ASSERT_EQ(PyList_Append(output.get(), status->get()), 0);
  }
  // Dropping the last outside reference leaves only the cycle, which gc.collect must find through
  // the status.
  output.reset();
  OwnedRef collected = eval("gc.collect()");
  PyObject* target = nullptr;
  // PyWeakref_GetRef gives 0 once the marker object is gone, which shows the whole cycle was
  // freed.
  ASSERT_EQ(PyWeakref_GetRef(marker_ref.get(), &target), 0) << "the cycle through the status was not collected";
}

TEST(SystemMadeObjects, ReprsShowTheirTextsAsTheyAre) {
  auto node = make_node_info({.id = "a||c", .kind = "fork"});
  ASSERT_TRUE(node);
  // Ids are shown exactly as given, even with "||" or "::" in them.
  EXPECT_EQ(repr_of(*node), "NodeInfo(id='a||c', kind='fork')");

  TaskContextFields fields{.workflow_id = "wf", .instance_id = "wf", .task_id = "branch_0::key_fn"};
  fields.workflow_metadata = "{\"team\": \"x\"}";
  auto context = make_task_context(fields);
  ASSERT_TRUE(context);
  // The workflow metadata is not part of the repr.
  EXPECT_EQ(repr_of(*context), "TaskExecutionContext(workflow_id='wf', instance_id='wf', task_id='branch_0::key_fn')");

  auto task_context_type_object = task_context_type();
  ASSERT_TRUE(task_context_type_object);
  // The context's type is exactly the registered task context type.
  EXPECT_TRUE(Py_IS_TYPE(context->get(), *task_context_type_object));
}

TEST(TaskMetadataFromModel, DurationsBecomeSecondsAndTagsAList) {
  tamzel::TaskMetadata model;
  model.timeout = Duration(0, 250'000'000);
  model.retries = tamzel::RetryPolicy{3, Duration(1, 500'000'000), 1.1f, Duration::from_secs(60)};
  const TaskMetadataValues values = task_metadata_values_from(model);
  // Durations become float seconds: 250000000 nanoseconds is 0.25, and 1 s plus 500000000 ns is
  // 1.5.
  EXPECT_EQ(values.timeout_secs, 0.25);
  ASSERT_TRUE(values.retries);
  EXPECT_EQ(values.retries->max_retries, 3u);
  EXPECT_EQ(values.retries->initial_delay_secs, 1.5);
  // The multiplier is held as a float, so 1.1f widened to double reads 1.100000023841858.
  EXPECT_EQ(values.retries->backoff_multiplier, 1.100000023841858);
  ASSERT_TRUE(values.tags);
  // With no tags on the model, tags are an empty list rather than absent, while priority stays
  // absent.
  EXPECT_TRUE(values.tags->empty());
  EXPECT_FALSE(values.priority);
}

TEST(Interpreter, DetachingLetsAnotherThreadAttachAndRunPython) {
  testing::exec("counter = [0]\n");
  {
    // While this thread is detached, the other thread can attach and run the increment in __main__
    // before join returns.
    Detached detached;
    std::thread other([] {
      Attached attached;
      ASSERT_TRUE(attached.attached());
      OwnedRef result = OwnedRef::steal(PyRun_String("counter.__setitem__(0, counter[0] + 1)", Py_eval_input,
                                                     PyModule_GetDict(PyImport_AddModule("__main__")),
                                                     PyModule_GetDict(PyImport_AddModule("__main__"))));
      EXPECT_TRUE(result);
    });
    other.join();
  }
  OwnedRef counter = eval("counter[0]");
  EXPECT_EQ(PyLong_AsLong(counter.get()), 1);
}

TEST(Interpreter, ExceptionTypesAreMadeOnceAcrossThreads) {
  std::vector<PyObject*> seen(4, nullptr);
  {
    Detached detached;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        // Four threads ask for the same exception type at once. Each must see one shared object,
        // the same one this thread gets afterwards.
        Attached attached;
        auto type = exception_type(ExcKind::DeserializationError);
        if (type) seen[i] = *type;
      });
    }
    for (auto& thread : threads) thread.join();
  }
  auto type = exception_type(ExcKind::DeserializationError);
  ASSERT_TRUE(type);
  for (PyObject* s : seen) EXPECT_EQ(s, *type);
}

// The mark names the runtime a thread works for: a call on that runtime is
// refused, a call on another one (an object of its own that a task body
// made) is not, also while marks for several runtimes nest.
TEST(RuntimeMarker, RefusesOnlyCallsOnTheRuntimeThisThreadWorksFor) {
  runtime::ObjectRuntime own;
  runtime::ObjectRuntime other;
  // Before any mark is set, a call on any runtime passes.
  EXPECT_TRUE(refuse_if_driving(own, "PyDurableEngine.run"));
  {
    DrivingRuntime outer(own);
    EXPECT_TRUE(refuse_if_driving(other, "status"));
    {
      DrivingRuntime inner(other);
      // While both marks are held, calls on both runtimes are refused.
      EXPECT_FALSE(refuse_if_driving(other, "status"));
      EXPECT_FALSE(refuse_if_driving(own, "status"));
    }
    // Leaving a nested guard keeps the outer mark, and only that one.
    EXPECT_TRUE(refuse_if_driving(other, "status"));
    auto refused = refuse_if_driving(own, "PyDurableEngine.run");
    ASSERT_FALSE(refused);
    const std::string text = raised(std::move(refused).error());
    // rfind at position 0 checks that the message begins with this text.
    EXPECT_EQ(text.rfind("RuntimeError: PyDurableEngine.run cannot be called from inside a task body", 0), 0u) << text;
    bool other_thread_marked = true;
    // Marks belong to the thread that set them, so a new thread sees none.
    std::thread([&] { other_thread_marked = DrivingRuntime::drives(own); }).join();
    EXPECT_FALSE(other_thread_marked);
  }
  // Leaving the outer guard clears the last mark on this thread.
  EXPECT_FALSE(DrivingRuntime::on_this_thread());
}

}  // namespace
}  // namespace tamzel::py
