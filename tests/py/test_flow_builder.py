"""PyFlowBuilder: every step kind, generated ids, refusals (each leaving the
builder as it was and usable), argument reading, copies and borrows."""
import math
import unittest

from _tamzel import NodeInfo, PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorkflow


def listing(workflow):
    return [(n.id, n.kind, n.predecessor_id) for n in workflow.iter_nodes()]


def base_builder():
    builder = PyFlowBuilder("wf")
    builder.then("start")
    return builder


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class EveryStepKind(unittest.TestCase):
    def test_a_workflow_with_every_step_kind_builds_and_lists_each(self):
        builder = PyFlowBuilder("orders")
        builder.then("fetch", PyTaskMetadata(timeout_secs=30, retries=PyRetryPolicy(3, 1.5, 2.0), priority=2))
        builder.add_fork([[("a", None), ("b", PyTaskMetadata(version="v1"))], (("c", None),)], "merge")
        builder.add_fork([[("solo", None)]], "after_solo", PyTaskMetadata(tags=["io"]))
        builder.delay("wait1", 60)
        builder.wait_for_signal("sig1", "approve", 3600.0)
        builder.wait_for_signal("sig2", "review")
        self.assertEqual(builder.add_branch([("y", [("hy", None)]), ("x", [("hx", None)])], [("hd", None)]), "branch_0")
        self.assertEqual(builder.add_branch([("only", [("ho", None)])]), "branch_1")
        self.assertEqual(builder.add_loop("body", PyTaskMetadata(priority=4), 5, "exit_with_last"), "loop_0")
        self.assertEqual(builder.add_loop("poll"), "loop_1")
        child = PyFlowBuilder("child")
        child.then("k")
        builder.add_child_workflow("child1", child)
        workflow = builder.build()

        self.assertIsInstance(workflow, PyWorkflow)
        self.assertEqual(workflow.workflow_id, "orders")
        self.assertIsNone(workflow.metadata_json)
        self.assertEqual(
            [(n.id, n.kind) for n in workflow.iter_nodes()],
            [
                ("fetch", "task"),
                ("a||c", "fork"),
                ("a", "task"),
                ("b", "task"),
                ("c", "task"),
                ("merge", "task"),
                ("solo", "fork"),
                ("solo", "task"),
                ("after_solo", "task"),
                ("wait1", "delay"),
                ("sig1", "await_signal"),
                ("sig2", "await_signal"),
                ("branch_0", "branch"),
                ("hx", "task"),
                ("hy", "task"),
                ("hd", "task"),
                ("branch_1", "branch"),
                ("ho", "task"),
                ("loop_0", "loop"),
                ("body", "task"),
                ("loop_1", "loop"),
                ("poll", "task"),
                ("child1", "child_workflow"),
                ("k", "task"),
            ],
        )

    def test_accepted_number_forms(self):
        builder = PyFlowBuilder("wf")
        builder.delay("d_int", 0)
        builder.delay("d_negative_zero", -0.0)
        builder.delay("d_floaty", Floaty(0.25))
        builder.delay("d_index", Index(2))
        builder.wait_for_signal("s_none", "n", None)
        builder.wait_for_signal("s_int", "n", 5)
        builder.then("t")
        self.assertEqual(builder.add_loop("b", max_iterations=Index(3)), "loop_0")
        self.assertEqual(builder.add_loop("b2", max_iterations=4294967295), "loop_1")
        nodes = builder.build().iter_nodes()
        self.assertEqual([n.timeout_secs for n in nodes[:6]], [0.0, 0.0, 0.25, 2.0, None, 5.0])

    def test_chain_forms(self):
        # Branches given as a tuple of lists and chains as tuples are sequences too.
        builder = PyFlowBuilder("wf")
        builder.add_fork(([("a", None)], (("b", None), ("c", None))), "j")
        builder.add_branch((("k", (("x", None),)),), default=(("d", None),))
        self.assertEqual(
            [n.id for n in builder.build().iter_nodes()], ["a||b", "a", "b", "c", "j", "branch_0", "x", "d"]
        )

    def test_keyword_arguments(self):
        builder = PyFlowBuilder(name="wf")
        builder.then(task_id="t", metadata=None)
        builder.delay(seconds=1.0, delay_id="d")
        builder.wait_for_signal(signal_name="n", signal_id="s", timeout_secs=2.0)
        builder.add_fork(join_id="j", branches=[[("a", None)]], join_metadata=None)
        self.assertEqual(builder.add_branch(default=None, branches=[("k", [("x", None)])]), "branch_0")
        self.assertEqual(builder.add_loop(on_max="fail", max_iterations=2, body_task_id="b"), "loop_0")
        builder.add_child_workflow(child_builder=base_builder(), child_id="c")
        builder.set_metadata_json(json="{}")
        self.assertEqual(len(builder.build().iter_nodes()), 12)


class GeneratedIds(unittest.TestCase):
    def test_each_counter_starts_at_zero_and_runs_on_its_own(self):
        builder = PyFlowBuilder("wf")
        self.assertEqual(builder.next_lambda_id(), "lambda_0")
        self.assertEqual(builder.next_lambda_id(), "lambda_1")
        self.assertEqual(builder.add_loop("l"), "loop_0")
        self.assertEqual(builder.add_branch([("k", [("x", None)])]), "branch_0")
        self.assertEqual(builder.next_lambda_id(), "lambda_2")
        self.assertEqual(builder.add_loop("l"), "loop_1")
        self.assertEqual(builder.add_branch([("k", [("x", None)])]), "branch_1")

    def test_lambda_ids_append_nothing(self):
        builder = PyFlowBuilder("wf")
        builder.next_lambda_id()
        with self.assertRaisesRegex(ValueError, "^Workflow must have at least one task$"):
            builder.build()

    def test_a_refused_branch_or_loop_leaves_its_counter(self):
        builder = PyFlowBuilder("wf")
        with self.assertRaisesRegex(ValueError, "^Branch must have at least one step$"):
            builder.add_branch([("k", [])])
        with self.assertRaisesRegex(ValueError, r"^Loop 'loop_0': max_iterations must be at least 1$"):
            builder.add_loop("l", max_iterations=0)
        self.assertEqual(builder.add_branch([("k", [("x", None)])]), "branch_0")
        self.assertEqual(builder.add_loop("l"), "loop_0")
        with self.assertRaisesRegex(ValueError, r"^Loop 'loop_1': max_iterations must be at least 1$"):
            builder.add_loop("l", max_iterations=0)
        self.assertEqual(builder.add_loop("l"), "loop_1")

    def test_a_childs_loops_are_numbered_after_the_parents(self):
        child = PyFlowBuilder("child")
        self.assertEqual(child.add_loop("inner"), "loop_0")
        parent = PyFlowBuilder("parent")
        self.assertEqual(parent.add_loop("outer"), "loop_0")
        parent.add_child_workflow("c", child)
        self.assertEqual(parent.add_loop("next"), "loop_2")
        self.assertEqual(child.add_loop("more"), "loop_1")
        self.assertEqual(
            [n.id for n in parent.build().iter_nodes()], ["loop_0", "outer", "c", "loop_1", "inner", "loop_2", "next"]
        )


# (description, call on the builder, exception, exact message or None when
# only the start of the message is checked against `prefix`)
def refusal_cases():
    meta_bad_timeout = PyTaskMetadata(timeout_secs=-1.0)
    return [
        # The number checks of delays and signal timeouts.
        ("negative delay", lambda b: b.delay("d", -1.0), ValueError,
         "delay duration must be a finite non-negative number"),
        ("negative subnormal delay", lambda b: b.delay("d", -1e-310), ValueError,
         "delay duration must be a finite non-negative number"),
        ("nan delay", lambda b: b.delay("d", math.nan), ValueError,
         "delay duration must be a finite non-negative number"),
        ("infinite delay", lambda b: b.delay("d", math.inf), ValueError,
         "delay duration must be a finite non-negative number"),
        ("delay of 2^64 s", lambda b: b.delay("d", 2.0**64), ValueError,
         "delay duration must be a finite non-negative number"),
        ("negative timeout", lambda b: b.wait_for_signal("s", "n", -1.0), ValueError,
         "timeout must be a finite non-negative number"),
        ("nan timeout", lambda b: b.wait_for_signal("s", "n", math.nan), ValueError,
         "timeout must be a finite non-negative number"),
        ("timeout of 2^64 s", lambda b: b.wait_for_signal("s", "n", 2.0**64), ValueError,
         "timeout must be a finite non-negative number"),
        # Metadata the model cannot hold.
        ("negative task timeout", lambda b: b.then("t", meta_bad_timeout), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("infinite task timeout", lambda b: b.then("t", PyTaskMetadata(timeout_secs=math.inf)), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("task timeout of 2^64 s", lambda b: b.then("t", PyTaskMetadata(timeout_secs=2.0**64)), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("nan retry delay",
         lambda b: b.then("t", PyTaskMetadata(retries=PyRetryPolicy(initial_delay_secs=math.nan))), ValueError,
         "initial_delay_secs must be a finite non-negative number"),
        ("negative retry delay in a fork chain",
         lambda b: b.add_fork([[("a", PyTaskMetadata(retries=PyRetryPolicy(initial_delay_secs=-2.0)))]], "j"),
         ValueError, "initial_delay_secs must be a finite non-negative number"),
        ("bad join metadata", lambda b: b.add_fork([[("a", None)]], "j", meta_bad_timeout), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("bad metadata in a keyed chain", lambda b: b.add_branch([("k", [("x", meta_bad_timeout)])]), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("bad metadata in the default chain",
         lambda b: b.add_branch([("k", [("x", None)])], [("d", meta_bad_timeout)]), ValueError,
         "timeout_secs must be a finite non-negative number"),
        ("bad loop body metadata", lambda b: b.add_loop("l", meta_bad_timeout), ValueError,
         "timeout_secs must be a finite non-negative number"),
        # Structure.
        ("fork without branches", lambda b: b.add_fork([], "j"), ValueError, "Fork must have at least one branch"),
        ("fork with an empty branch", lambda b: b.add_fork([[("a", None)], []], "j"), ValueError,
         "Branch must have at least one step"),
        ("branch without keyed chains", lambda b: b.add_branch([]), ValueError, "Branch must have at least one step"),
        ("branch with an empty keyed chain", lambda b: b.add_branch([("a", [("x", None)]), ("b", [])]), ValueError,
         "Branch must have at least one step"),
        ("loop of 0 iterations", lambda b: b.add_loop("l", max_iterations=0), ValueError,
         "Loop 'loop_0': max_iterations must be at least 1"),
        ("unknown on_max", lambda b: b.add_loop("l", on_max="never"), ValueError,
         "Invalid on_max policy: 'never'. Use 'fail' or 'exit_with_last'."),
        ("on_max is case-sensitive", lambda b: b.add_loop("l", on_max="Fail"), ValueError,
         "Invalid on_max policy: 'Fail'. Use 'fail' or 'exit_with_last'."),
        ("on_max text is quoted as given", lambda b: b.add_loop("l", on_max=" fail'"), ValueError,
         "Invalid on_max policy: ' fail''. Use 'fail' or 'exit_with_last'."),
        # Argument errors name the parameter.
        ("task id not a str", lambda b: b.then(1), TypeError, "argument 'task_id'"),
        ("metadata a str", lambda b: b.then("t", "meta"), TypeError, "argument 'metadata'"),
        ("metadata a retry policy", lambda b: b.then("t", PyRetryPolicy()), TypeError, "argument 'metadata'"),
        ("delay seconds a str", lambda b: b.delay("d", "1"), TypeError, "argument 'seconds'"),
        ("delay seconds None", lambda b: b.delay("d", None), TypeError, "argument 'seconds'"),
        ("signal name None", lambda b: b.wait_for_signal("s", None), TypeError, "argument 'signal_name'"),
        ("timeout a str", lambda b: b.wait_for_signal("s", "n", "1"), TypeError, "argument 'timeout_secs'"),
        ("branches a str", lambda b: b.add_fork("ab", "j"), TypeError,
         "argument 'branches': Can't extract `str` to `Vec`"),
        ("branches a dict", lambda b: b.add_fork({"a": 1}, "j"), TypeError, "argument 'branches'"),
        ("branches a generator", lambda b: b.add_fork(([("a", None)] for _ in range(1)), "j"), TypeError,
         "argument 'branches'"),
        ("chain a str", lambda b: b.add_fork(["ab"], "j"), TypeError,
         "argument 'branches': Can't extract `str` to `Vec`"),
        ("pair given as a list", lambda b: b.add_fork([[["a", None]]], "j"), TypeError,
         "argument 'branches': 'list' object cannot be converted to 'tuple'"),
        ("pair of one element", lambda b: b.add_fork([[("a",)]], "j"), TypeError,
         "argument 'branches': expected tuple of length 2, but got tuple of length 1"),
        ("pair of three elements", lambda b: b.add_fork([[("a", None, None)]], "j"), TypeError,
         "argument 'branches': expected tuple of length 2, but got tuple of length 3"),
        ("pair with a bad metadata", lambda b: b.add_fork([[("a", 3)]], "j"), TypeError, "argument 'branches'"),
        ("join id None", lambda b: b.add_fork([[("a", None)]], None), TypeError, "argument 'join_id'"),
        ("keyed pair without a tuple", lambda b: b.add_branch([["k", [("x", None)]]]), TypeError,
         "argument 'branches'"),
        ("key not a str", lambda b: b.add_branch([(1, [("x", None)])]), TypeError, "argument 'branches'"),
        ("keyed chain a str", lambda b: b.add_branch([("k", "x")]), TypeError,
         "argument 'branches': Can't extract `str` to `Vec`"),
        ("default a str", lambda b: b.add_branch([("k", [("x", None)])], "d"), TypeError,
         "argument 'default': Can't extract `str` to `Vec`"),
        ("default a set", lambda b: b.add_branch([("k", [("x", None)])], {("d", None)}), TypeError,
         "argument 'default'"),
        ("max_iterations None", lambda b: b.add_loop("l", max_iterations=None), TypeError,
         "argument 'max_iterations'"),
        ("max_iterations a float", lambda b: b.add_loop("l", max_iterations=2.0), TypeError,
         "argument 'max_iterations'"),
        ("max_iterations negative", lambda b: b.add_loop("l", max_iterations=-1), OverflowError,
         "out of range integral type conversion attempted"),
        ("max_iterations above 32 bits", lambda b: b.add_loop("l", max_iterations=2**32), OverflowError,
         "out of range integral type conversion attempted"),
        ("on_max None", lambda b: b.add_loop("l", on_max=None), TypeError, "argument 'on_max'"),
        ("child not a builder", lambda b: b.add_child_workflow("c", "builder"), TypeError,
         "argument 'child_builder'"),
        ("json None", lambda b: b.set_metadata_json(None), TypeError, "argument 'json'"),
        # The binding's own refusals.
        ("missing argument", lambda b: b.then(), TypeError, "then() missing 1 required positional argument: 'task_id'"),
        ("surplus argument", lambda b: b.delay("d", 1.0, 2.0), TypeError,
         "delay() takes 2 positional arguments but 3 were given"),
        ("unknown keyword", lambda b: b.add_loop("l", iterations=3), TypeError,
         "add_loop() got an unexpected keyword argument 'iterations'"),
        ("argument to next_lambda_id", lambda b: b.next_lambda_id(1), TypeError, None),
        # The builder passed as its own child.
        ("own child", lambda b: b.add_child_workflow("c", b), RuntimeError, "Already mutably borrowed"),
    ]


class Refusals(unittest.TestCase):
    def test_every_refusal_has_its_text_and_leaves_the_builder_unchanged(self):
        for description, call, exception, text in refusal_cases():
            with self.subTest(description):
                builder = base_builder()
                builder.set_metadata_json('{"v": 1}')
                before = listing(builder.build())
                with self.assertRaises(exception) as caught:
                    call(builder)
                if text is not None:
                    if exception is TypeError and text.startswith("argument '"):
                        self.assertTrue(str(caught.exception).startswith(text), str(caught.exception))
                    else:
                        self.assertEqual(str(caught.exception), text)
                workflow = builder.build()
                self.assertEqual(listing(workflow), before)
                self.assertEqual(workflow.metadata_json, '{"v": 1}')
                # Counters did not move and the builder goes on working.
                self.assertEqual(builder.add_loop("l"), "loop_0")
                self.assertEqual(builder.add_branch([("k", [("x", None)])]), "branch_0")
                self.assertEqual(builder.next_lambda_id(), "lambda_0")
                self.assertEqual(len(builder.build().iter_nodes()), len(before) + 4)

    def test_arguments_are_read_in_signature_order(self):
        builder = base_builder()
        # An unknown on_max beats max_iterations 0; a bad body id beats both.
        with self.assertRaisesRegex(ValueError, "^Invalid on_max policy"):
            builder.add_loop("l", None, 0, "sometimes")
        with self.assertRaisesRegex(TypeError, "argument 'body_task_id'"):
            builder.add_loop(1, None, 0, "sometimes")
        # The on_max text is checked before the metadata is converted...
        with self.assertRaisesRegex(ValueError, "^Invalid on_max policy"):
            builder.add_loop("l", PyTaskMetadata(timeout_secs=-1.0), 1, "sometimes")
        # ...and the metadata before max_iterations.
        with self.assertRaisesRegex(ValueError, "^timeout_secs must"):
            builder.add_loop("l", PyTaskMetadata(timeout_secs=-1.0), 0)
        # Every argument is read before a fork's metadata is converted.
        with self.assertRaisesRegex(TypeError, "argument 'join_id'"):
            builder.add_fork([[("a", PyTaskMetadata(timeout_secs=-1.0))]], 5)
        # Metadata is converted before the fork's structure is checked.
        with self.assertRaisesRegex(ValueError, "^timeout_secs must"):
            builder.add_fork([[("a", PyTaskMetadata(timeout_secs=-1.0))], []], "j")
        self.assertEqual(builder.add_loop("l"), "loop_0")

    def test_build_refusals(self):
        cases = [
            ("no steps", lambda b: None, "Workflow must have at least one task"),
            ("empty default chain", lambda b: b.add_branch([("k", [("x", None)])], []),
             "Branch must have at least one step"),
            ("empty child", lambda b: b.add_child_workflow("c", PyFlowBuilder("child")),
             "Workflow must have at least one task"),
        ]
        for description, prepare, text in cases:
            with self.subTest(description):
                builder = PyFlowBuilder("wf")
                prepare(builder)
                with self.assertRaises(ValueError) as caught:
                    builder.build()
                self.assertEqual(str(caught.exception), text)
                # The builder stays usable; a refused build changed nothing.
                with self.assertRaises(ValueError):
                    builder.build()

    def test_constructor_refusals(self):
        for args, kwargs, text in [
            ((), {}, "PyFlowBuilder() missing 1 required positional argument: 'name'"),
            ((None,), {}, "argument 'name'"),
            (("a", "b"), {}, "PyFlowBuilder() takes 1 positional argument but 2 were given"),
        ]:
            with self.subTest(args=args), self.assertRaises(TypeError) as caught:
                PyFlowBuilder(*args, **kwargs)
            self.assertTrue(str(caught.exception).startswith(text), str(caught.exception))

    def test_any_name_is_accepted(self):
        for name in ("", "naïve ✓", "with 'quotes'"):
            with self.subTest(name):
                builder = PyFlowBuilder(name)
                builder.then("t")
                self.assertEqual(builder.build().workflow_id, name)


class CopiesAndSharing(unittest.TestCase):
    def test_metadata_is_copied_when_the_step_is_added(self):
        metadata = PyTaskMetadata(priority=2, retries=PyRetryPolicy(max_retries=4))
        builder = PyFlowBuilder("wf")
        builder.then("t", metadata)
        metadata.priority = 5
        metadata.retries = PyRetryPolicy(max_retries=9)
        node = builder.build().iter_nodes()[0]
        self.assertEqual((node.priority, node.retry_policy.max_retries), (2, 4))

    def test_a_child_is_copied_when_it_is_added(self):
        child = PyFlowBuilder("child")
        child.then("k")
        parent = PyFlowBuilder("parent")
        parent.add_child_workflow("c", child)
        child.then("later")
        self.assertEqual([n.id for n in parent.build().iter_nodes()], ["c", "k"])
        # The child keeps its own steps and can still be built on its own.
        self.assertEqual([n.id for n in child.build().iter_nodes()], ["k", "later"])

    def test_a_built_workflow_does_not_follow_its_builder(self):
        builder = base_builder()
        first = builder.build()
        builder.then("more")
        builder.set_metadata_json("[1]")
        self.assertEqual([n.id for n in first.iter_nodes()], ["start"])
        self.assertIsNone(first.metadata_json)
        second = builder.build()
        self.assertEqual([n.id for n in second.iter_nodes()], ["start", "more"])
        self.assertEqual(second.metadata_json, "[1]")

    def test_metadata_text_is_carried_unchecked_and_replaced(self):
        builder = base_builder()
        builder.set_metadata_json("not json {")
        self.assertEqual(builder.build().metadata_json, "not json {")
        builder.set_metadata_json('{"team": "x"}')
        self.assertEqual(builder.build().metadata_json, '{"team": "x"}')

    def test_two_builds_give_separate_equal_workflows(self):
        builder = base_builder()
        a, b = builder.build(), builder.build()
        self.assertIsNot(a, b)
        self.assertEqual((a.workflow_id, a.definition_hash, listing(a)), (b.workflow_id, b.definition_hash, listing(b)))

    def test_the_workflow_outlives_its_builder(self):
        builder = base_builder()
        workflow = builder.build()
        del builder
        self.assertEqual([n.id for n in workflow.iter_nodes()], ["start"])


class Borrows(unittest.TestCase):
    """A conversion that calls back into the builder meets the builder's own
    borrow and fails at once; the builder is unchanged afterwards."""

    def test_a_method_called_during_a_method_is_already_borrowed(self):
        builder = base_builder()

        class Sneaky:
            def __float__(self):
                builder.then("sneaked")
                return 1.0

        with self.assertRaisesRegex(RuntimeError, "^Already borrowed$"):
            builder.delay("d", Sneaky())
        self.assertEqual([n.id for n in builder.build().iter_nodes()], ["start"])

    def test_a_build_during_a_method_is_already_mutably_borrowed(self):
        builder = base_builder()

        class Sneaky:
            def __index__(self):
                builder.build()
                return 3

        with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
            builder.add_loop("l", max_iterations=Sneaky())
        self.assertEqual(builder.add_loop("l"), "loop_0")

    def test_metadata_being_written_cannot_be_read(self):
        builder = base_builder()
        metadata = PyTaskMetadata()

        class Sneaky:
            def __float__(self):
                builder.then("t", metadata)
                return 1.0

        # The write holds the metadata, and its conversion calls the builder,
        # which then meets the metadata's exclusive borrow.
        with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
            metadata.timeout_secs = Sneaky()
        self.assertEqual([n.id for n in builder.build().iter_nodes()], ["start"])


class Documentation(unittest.TestCase):
    def test_method_signatures_and_texts(self):
        cases = {
            "then": ("($self, task_id, metadata=None)", "Add a sequential task."),
            "delay": ("($self, delay_id, seconds)", "Add a durable delay."),
            "wait_for_signal": (
                "($self, signal_id, signal_name, timeout_secs=None)",
                "Wait for an external signal before continuing.",
            ),
            "add_fork": (
                "($self, branches, join_id, join_metadata=None)",
                "Add a fork with branches (each branch is a chain of tasks) and a join.",
            ),
            "add_branch": (
                "($self, branches, default=None)",
                "Add a conditional branch node.\n\n"
                "The branch ID is auto-generated internally. The key function is\n"
                'registered in the Python registry as `"{branch_id}::key_fn"`.\n'
                "`branches` is a list of `(key, [(task_id, metadata), ...])` pairs.\n"
                "`default` is an optional chain for unmatched keys.\n\n"
                "Returns the generated branch ID.",
            ),
            "add_loop": (
                '($self, body_task_id, body_metadata=None, max_iterations=10, on_max="fail")',
                "Add a loop node.\n\n"
                "The loop ID is auto-generated internally.\n"
                "`body_task_id` is the task that runs each iteration.\n"
                "`max_iterations` caps the iteration count.\n"
                '`on_max` is `"fail"` (default) or `"exit_with_last"`.\n\n'
                "Returns the generated loop ID.",
            ),
            "add_child_workflow": ("($self, child_id, child_builder)", "Add a child workflow (inline composition)."),
            "set_metadata_json": ("($self, json)", "Set workflow-level metadata as a JSON string."),
            "next_lambda_id": ("($self)", "Generate the next lambda ID (`lambda_0`, `lambda_1`, …)."),
            "build": ("($self)", "Build the workflow."),
        }
        for name, (signature, doc) in cases.items():
            with self.subTest(name):
                method = getattr(PyFlowBuilder, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__, doc)

    def test_node_info_documentation(self):
        self.assertEqual(
            NodeInfo.kind.__doc__,
            'Node kind: ``"task"``, ``"fork"``, ``"delay"``, ``"await_signal"``,\n'
            '``"branch"``, ``"loop"``, or ``"child_workflow"``.',
        )
        self.assertEqual(NodeInfo.priority.__doc__, "Execution priority 1–5 (tasks only).")
        self.assertEqual(
            PyWorkflow.iter_nodes.__doc__,
            "Return all nodes in topological (execution) order.\n\n"
            "Each :class:`NodeInfo` carries the node's ID, kind, predecessor ..",
        )


if __name__ == "__main__":
    unittest.main()
