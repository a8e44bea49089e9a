"""PyWorkflow: the definition hash against canonical texts written out here,
what the hash ignores and what it sees, the node listing with its
predecessors, and NodeInfo records."""
import hashlib
import unittest

from _tamzel import PyFlowBuilder, PyRetryPolicy, PyTaskMetadata, PyWorkflow


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def build(steps, name="wf"):
    builder = PyFlowBuilder(name)
    steps(builder)
    return builder.build()


def listing(workflow):
    return [(n.id, n.kind, n.predecessor_id) for n in workflow.iter_nodes()]


def example_steps(b):
    """The reference workflow: every node kind once."""
    b.then("fetch", PyTaskMetadata(timeout_secs=30, retries=PyRetryPolicy(3, 1.5, 2.0)))
    b.add_fork([[("a", None), ("b", None)], [("c", None)]], "merge")
    b.delay("wait1", 60)
    b.wait_for_signal("sig1", "approve", 3600)
    b.add_branch([("y", [("hy", None)]), ("x", [("hx", None)])], [("hd", None)])
    b.add_loop("body", None, 5, "exit_with_last")
    child = PyFlowBuilder("child")
    child.then("k")
    b.add_child_workflow("child1", child)


EXAMPLE_TEXT = (
    "T:fetch:t:30000:r:3:1500:2;"
    "F:a||c[T:a;T:b;,T:c;,]J:"
    "T:merge;D:wait1:60000;S:sig1:approve:t:3600000;"
    "B:branch_0{x=>T:hx;,y=>T:hy;,}_=>T:hd;;"
    "L:loop_0:5:exit_with_last{T:body;};CW:child1{T:k;};"
)


def nested_steps(b):
    """Every kind again, with the optional pieces the example leaves out and
    nesting inside a child workflow."""
    b.then(
        "t1",
        PyTaskMetadata(
            timeout_secs=0.0015, retries=PyRetryPolicy(0, 0.0004, 1.1), version="v2", tags=["io"], priority=1
        ),
    )
    b.wait_for_signal("s", "go")
    b.add_fork([[("p", PyTaskMetadata(version="x"))]], "j", PyTaskMetadata(timeout_secs=2))
    b.delay("d0", 0.0009)
    b.add_branch([("b", [("bb", None)]), ("ab", [("ab1", None), ("ab2", None)]), ("a", [("aa", None)])])
    b.add_loop("poll", PyTaskMetadata(retries=PyRetryPolicy(1, 2, 1e-7)), 1)
    child = PyFlowBuilder("child")
    child.add_fork([[("cx", None)], [("cy", None)]], "cj")
    grandchild = PyFlowBuilder("grandchild")
    grandchild.delay("gd", 1.5)
    child.add_child_workflow("gc", grandchild)
    b.add_child_workflow("c", child)
    b.then("last")


NESTED_TEXT = (
    "T:t1:t:1:r:0:0:1.1:v:v2;"
    "S:s:go;"
    "F:p[T:p:v:x;,]J:T:j:t:2000;"
    "D:d0:0;"
    "B:branch_0{a=>T:aa;,ab=>T:ab1;T:ab2;,b=>T:bb;,};"
    "L:loop_0:1:fail{T:poll:r:1:2000:0.0000001;};"
    "CW:c{F:cx||cy[T:cx;,T:cy;,]J:T:cj;CW:gc{D:gd:1500;};};"
    "T:last;"
)


class DefinitionHash(unittest.TestCase):
    def test_hash_is_the_digest_of_the_canonical_text(self):
        cases = [
            ("reference example", example_steps, EXAMPLE_TEXT),
            ("optional pieces and nesting", nested_steps, NESTED_TEXT),
            ("one task", lambda b: b.then("t"), "T:t;"),
            ("two tasks", lambda b: (b.then("t"), b.then("u")), "T:t;T:u;"),
            ("unicode ids go in as they are", lambda b: b.then("naïve ✓"), "T:naïve ✓;"),
        ]
        for description, steps, text in cases:
            with self.subTest(description):
                workflow = build(steps)
                self.assertEqual(workflow.definition_hash, sha256_hex(text))

    def test_hash_form(self):
        digest = build(example_steps).definition_hash
        self.assertEqual(len(digest), 64)
        self.assertTrue(set(digest) <= set("0123456789abcdef"))

    def test_what_the_hash_ignores(self):
        plain = build(example_steps, name="first").definition_hash

        def decorated(b):
            b.set_metadata_json('{"owner": "ops"}')
            b.then(
                "fetch",
                PyTaskMetadata(
                    display_name="Fetch",
                    description="fetches",
                    timeout_secs=30,
                    retries=PyRetryPolicy(3, 1.5, 2.0),
                    tags=["io", "net"],
                    priority=1,
                ),
            )
            b.add_fork([[("a", PyTaskMetadata(priority=5)), ("b", None)], [("c", PyTaskMetadata(tags=["x"]))]],
                       "merge", PyTaskMetadata(display_name="Merge"))
            b.delay("wait1", 60.0009)  # less than a whole millisecond more
            b.wait_for_signal("sig1", "approve", 3600)
            # Keys listed in the other order; lambda ids drawn in between.
            b.next_lambda_id()
            b.add_branch([("x", [("hx", None)]), ("y", [("hy", None)])], [("hd", PyTaskMetadata(priority=2))])
            b.add_loop("body", PyTaskMetadata(tags=["cpu"]), 5, "exit_with_last")
            child = PyFlowBuilder("another child name")
            child.then("k", PyTaskMetadata(description="k"))
            b.add_child_workflow("child1", child)

        other = build(decorated, name="second")
        self.assertEqual(other.definition_hash, plain)
        self.assertNotEqual(other.workflow_id, build(example_steps, name="first").workflow_id)

    def test_what_the_hash_sees(self):
        def digest(timeout=1.0, version="v1", retries=(2, 1.0, 2.0), forks=("a", "c"), signal="n", iterations=3,
                   on_max="fail"):
            def steps(b):
                b.then("t", PyTaskMetadata(timeout_secs=timeout, retries=PyRetryPolicy(*retries), version=version))
                b.add_fork([[(first, None)] for first in forks], "j")
                b.wait_for_signal("s", signal)
                b.add_loop("l", None, iterations, on_max)
            return build(steps).definition_hash

        base = digest()
        changes = {
            "timeout one millisecond longer": {"timeout": 1.001},
            "version": {"version": "v2"},
            "max_retries": {"retries": (3, 1.0, 2.0)},
            "initial delay": {"retries": (2, 1.001, 2.0)},
            "multiplier": {"retries": (2, 1.0, 2.5)},
            "fork branch order": {"forks": ("c", "a")},
            "signal name": {"signal": "m"},
            "max_iterations": {"iterations": 4},
            "on_max": {"on_max": "exit_with_last"},
        }
        for description, change in changes.items():
            with self.subTest(description):
                self.assertNotEqual(digest(**change), base)
        # Below a millisecond, or below what a 32-bit multiplier holds, is the same definition.
        self.assertEqual(digest(timeout=1.0009), base)
        self.assertEqual(digest(retries=(2, 1.0, 2.0000000001)), base)


class NodeListing(unittest.TestCase):
    def test_predecessors(self):
        def child_of(b):
            child = PyFlowBuilder("child")
            child.then("k1")
            child.then("k2")
            b.add_child_workflow("cw", child)
            b.then("after")

        cases = [
            ("sequence", lambda b: (b.then("a"), b.then("b")), [
                ("a", "task", None),
                ("b", "task", "a"),
            ]),
            ("fork then a task",
             lambda b: (b.add_fork([[("a", None), ("b", None)], [("c", None)]], "j"), b.then("x")), [
                 ("a||c", "fork", None),
                 ("a", "task", "a||c"),
                 ("b", "task", "a"),
                 ("c", "task", "a||c"),
                 ("j", "task", "a||c"),
                 ("x", "task", "j"),
             ]),
            ("branch keys sorted by bytes, then default, then next",
             lambda b: (b.add_branch([("b", [("b1", None), ("b2", None)]), ("a", [("a1", None)]),
                                      ("B", [("B1", None)])], [("d", None)]), b.then("n")), [
                 ("branch_0", "branch", None),
                 ("B1", "task", "branch_0"),
                 ("a1", "task", "branch_0"),
                 ("b1", "task", "branch_0"),
                 ("b2", "task", "b1"),
                 ("d", "task", "branch_0"),
                 ("n", "task", "branch_0"),
             ]),
            ("a repeated key keeps the later chain",
             lambda b: b.add_branch([("x", [("first", None)]), ("y", [("y1", None)]), ("x", [("second", None)])]), [
                 ("branch_0", "branch", None),
                 ("second", "task", "branch_0"),
                 ("y1", "task", "branch_0"),
             ]),
            ("loop", lambda b: (b.then("pre"), b.add_loop("body"), b.delay("d", 1)), [
                ("pre", "task", None),
                ("loop_0", "loop", "pre"),
                ("body", "task", "loop_0"),
                ("d", "delay", "loop_0"),
            ]),
            ("child workflow", child_of, [
                ("cw", "child_workflow", None),
                ("k1", "task", "cw"),
                ("k2", "task", "k1"),
                ("after", "task", "cw"),
            ]),
            ("signal wait listed by its id", lambda b: (b.wait_for_signal("sid", "name"), b.then("t")), [
                ("sid", "await_signal", None),
                ("t", "task", "sid"),
            ]),
        ]
        for description, steps, expected in cases:
            with self.subTest(description):
                self.assertEqual(listing(build(steps)), expected)

    def test_nodes_sharing_an_id_are_refused(self):
        def one_task(task_id):
            child = PyFlowBuilder("child")
            child.then(task_id)
            return child

        # They would share one stored result.
        for description, steps in [
            ("two tasks", lambda b: (b.then("same"), b.then("same"))),
            ("a task and a signal wait", lambda b: (b.then("same"), b.wait_for_signal("same", "name"))),
            ("a parent's task and its child's", lambda b: (b.then("k1"), b.add_child_workflow("cw", one_task("k1")))),
        ]:
            with self.subTest(description):
                with self.assertRaises(ValueError) as caught:
                    build(steps)
                self.assertRegex(str(caught.exception), r"^Duplicate node id '(same|k1)'")

    def test_reference_example_listing(self):
        self.assertEqual(
            listing(build(example_steps)),
            [
                ("fetch", "task", None),
                ("a||c", "fork", "fetch"),
                ("a", "task", "a||c"),
                ("b", "task", "a"),
                ("c", "task", "a||c"),
                ("merge", "task", "a||c"),
                ("wait1", "delay", "merge"),
                ("sig1", "await_signal", "wait1"),
                ("branch_0", "branch", "sig1"),
                ("hx", "task", "branch_0"),
                ("hy", "task", "branch_0"),
                ("hd", "task", "branch_0"),
                ("loop_0", "loop", "branch_0"),
                ("body", "task", "loop_0"),
                ("child1", "child_workflow", "loop_0"),
                ("k", "task", "child1"),
            ],
        )

    def test_every_call_gives_new_records(self):
        workflow = build(example_steps)
        first, second = workflow.iter_nodes(), workflow.iter_nodes()
        self.assertIsInstance(first, list)
        self.assertIsNot(first, second)
        self.assertIsNot(first[0], second[0])
        self.assertEqual([repr(n) for n in first], [repr(n) for n in second])

    def test_a_long_chain_is_listed_whole(self):
        def steps(b):
            for i in range(20000):
                b.then(f"t{i}")

        nodes = build(steps).iter_nodes()
        self.assertEqual(len(nodes), 20000)
        self.assertEqual((nodes[-1].id, nodes[-1].predecessor_id), ("t19999", "t19998"))


class NodeRecords(unittest.TestCase):
    def fields(self, node):
        policy = node.retry_policy
        return (
            node.timeout_secs,
            None if policy is None else (policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier),
            node.priority,
        )

    def test_values_per_kind(self):
        def steps(b):
            b.then("t", PyTaskMetadata(timeout_secs=0.25, retries=PyRetryPolicy(3, 8.2, 1.1), priority=5))
            b.then("plain", PyTaskMetadata(priority=0, tags=["x"], version="v"))
            b.then("p9", PyTaskMetadata(priority=9))
            b.add_fork([[("a", None)]], "j")
            b.delay("d", 0.25)
            b.wait_for_signal("s_none", "n")
            b.wait_for_signal("s", "n", 1.5)
            b.add_branch([("k", [("x", None)])])
            b.add_loop("body", PyTaskMetadata(retries=PyRetryPolicy(1, 0.5, 2.0), priority=2))
            child = PyFlowBuilder("child")
            child.then("k")
            b.add_child_workflow("c", child)

        by_id = {}
        for node in build(steps).iter_nodes():
            by_id.setdefault(node.id, node)
        cases = [
            ("t", (0.25, (3, 8.2, 1.100000023841858), 5)),
            ("plain", (None, None, None)),
            ("p9", (None, None, None)),
            ("a", (None, None, None)),
            ("d", (0.25, None, None)),
            ("s_none", (None, None, None)),
            ("s", (1.5, None, None)),
            ("branch_0", (None, None, None)),
            ("loop_0", (None, None, None)),
            ("body", (None, (1, 0.5, 2.0), 2)),
            ("c", (None, None, None)),
        ]
        for node_id, expected in cases:
            with self.subTest(node_id):
                self.assertEqual(self.fields(by_id[node_id]), expected)
        self.assertEqual(by_id["j"].kind, "task")
        self.assertIsNone(by_id["j"].timeout_secs)

    def test_retry_policy_is_a_new_object_on_every_read(self):
        node = build(lambda b: b.then("t", PyTaskMetadata(retries=PyRetryPolicy(4, 1.0, 2.0)))).iter_nodes()[0]
        first, second = node.retry_policy, node.retry_policy
        self.assertIsNot(first, second)
        first.max_retries = 99
        self.assertEqual(node.retry_policy.max_retries, 4)
        self.assertEqual(second.max_retries, 4)

    def test_repr_shows_the_texts_as_they_are(self):
        cases = [
            (lambda b: b.then("a"), "NodeInfo(id='a', kind='task')"),
            (lambda b: b.add_fork([[("a", None)], [("c", None)]], "j"), "NodeInfo(id='a||c', kind='fork')"),
            (lambda b: b.wait_for_signal("it's", "n"), "NodeInfo(id='it's', kind='await_signal')"),
            (lambda b: b.add_loop("x"), "NodeInfo(id='loop_0', kind='loop')"),
        ]
        for steps, expected in cases:
            with self.subTest(expected):
                self.assertEqual(repr(build(steps).iter_nodes()[0]), expected)

    def test_records_and_workflows_are_read_only(self):
        workflow = build(lambda b: b.then("a"))
        node = workflow.iter_nodes()[0]
        for obj, names in (
            (node, ("id", "kind", "predecessor_id", "timeout_secs", "retry_policy", "priority")),
            (workflow, ("workflow_id", "definition_hash", "metadata_json")),
        ):
            for name in names:
                with self.subTest(name), self.assertRaises(AttributeError):
                    setattr(obj, name, None)

    def test_records_outlive_their_workflow(self):
        workflow = build(lambda b: b.add_loop("body", PyTaskMetadata(priority=3)))
        nodes = workflow.iter_nodes()
        del workflow
        self.assertEqual([(n.id, n.predecessor_id, n.priority) for n in nodes],
                         [("loop_0", None, None), ("body", "loop_0", 3)])

    def test_workflow_getters(self):
        workflow = build(lambda b: (b.set_metadata_json('{"a": 1}'), b.then("t")), name="orders")
        self.assertIsInstance(workflow, PyWorkflow)
        self.assertEqual((workflow.workflow_id, workflow.metadata_json), ("orders", '{"a": 1}'))
        self.assertEqual(workflow.definition_hash, sha256_hex("T:t;"))


if __name__ == "__main__":
    unittest.main()
