"""PyRetryPolicy and PyTaskMetadata: construction, properties, refusals and
the borrow discipline."""
import math
import unittest

from _tamzel import PyRetryPolicy, PyTaskMetadata


class Index:
    """An object that is usable as an int through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def tag_generator():
    yield "a"


class RetryPolicyConstruction(unittest.TestCase):
    def test_defaults(self):
        policy = PyRetryPolicy()
        self.assertEqual((policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier), (2, 1.0, 2.0))
        self.assertIsInstance(policy.initial_delay_secs, float)

    def test_accepted_values_read_back_unchanged(self):
        cases = [
            # (kwargs, (max_retries, initial_delay_secs, backoff_multiplier))
            ({"max_retries": 0}, (0, 1.0, 2.0)),
            ({"max_retries": 4294967295}, (4294967295, 1.0, 2.0)),
            ({"max_retries": Index(5)}, (5, 1.0, 2.0)),
            ({"max_retries": True}, (1, 1.0, 2.0)),
            ({"initial_delay_secs": 3}, (2, 3.0, 2.0)),
            ({"initial_delay_secs": Floaty(0.25)}, (2, 0.25, 2.0)),
            ({"initial_delay_secs": Index(4)}, (2, 4.0, 2.0)),
            ({"initial_delay_secs": -1.5}, (2, -1.5, 2.0)),
            ({"initial_delay_secs": math.inf}, (2, math.inf, 2.0)),
            ({"backoff_multiplier": 1.1}, (2, 1.0, 1.1)),
        ]
        for kwargs, expected in cases:
            with self.subTest(kwargs):
                policy = PyRetryPolicy(**kwargs)
                self.assertEqual((policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier), expected)

    def test_positional_arguments_in_signature_order(self):
        policy = PyRetryPolicy(5, 0.5, 3.0)
        self.assertEqual((policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier), (5, 0.5, 3.0))

    def test_nan_is_stored_without_complaint(self):
        self.assertTrue(math.isnan(PyRetryPolicy(initial_delay_secs=math.nan).initial_delay_secs))

    def test_multipliers_that_no_snapshot_could_hold_are_refused(self):
        # Made or changed, a policy never holds a multiplier that is not
        # finite as a 32-bit float, nor a negative one (every engine would
        # read its waits differently); the stored value stays as it was.
        for value in (math.nan, math.inf, -math.inf, 1e39, -1e39, -5.0, -1e-50):
            with self.subTest(value):
                with self.assertRaises(ValueError) as caught:
                    PyRetryPolicy(backoff_multiplier=value)
                self.assertEqual(str(caught.exception), "backoff_multiplier must be a finite non-negative number")
                policy = PyRetryPolicy(backoff_multiplier=3.0)
                with self.assertRaises(ValueError) as caught:
                    policy.backoff_multiplier = value
                self.assertEqual(str(caught.exception), "backoff_multiplier must be a finite non-negative number")
                self.assertEqual(policy.backoff_multiplier, 3.0)
        largest_f32 = 3.4028234663852886e38
        self.assertEqual(PyRetryPolicy(backoff_multiplier=largest_f32).backoff_multiplier, largest_f32)
        self.assertEqual(PyRetryPolicy(backoff_multiplier=-0.0).backoff_multiplier, 0.0)

    def test_refused_values(self):
        cases = [
            # (kwargs, exception, text in the message)
            ({"max_retries": -1}, OverflowError, "out of range integral type conversion attempted"),
            ({"max_retries": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
            ({"max_retries": 2**64}, OverflowError, "too large"),
            ({"max_retries": 1.0}, TypeError, "argument 'max_retries'"),
            ({"max_retries": "3"}, TypeError, "argument 'max_retries'"),
            ({"max_retries": None}, TypeError, "argument 'max_retries'"),
            ({"initial_delay_secs": "1"}, TypeError, "argument 'initial_delay_secs'"),
            ({"initial_delay_secs": None}, TypeError, "argument 'initial_delay_secs'"),
            ({"backoff_multiplier": []}, TypeError, "argument 'backoff_multiplier'"),
            ({"backoff_multiplier": 10**400}, OverflowError, ""),
        ]
        for kwargs, exception, text in cases:
            with self.subTest(kwargs):
                with self.assertRaises(exception) as caught:
                    PyRetryPolicy(**kwargs)
                self.assertIn(text, str(caught.exception))

    def test_binding_refusals(self):
        cases = [
            ((1, 2.0, 3.0, 4), {}, "takes 3 positional arguments but 4 were given"),
            ((), {"retries": 1}, "unexpected keyword argument 'retries'"),
            ((1,), {"max_retries": 1}, "multiple values for argument 'max_retries'"),
        ]
        for args, kwargs, text in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as caught:
                    PyRetryPolicy(*args, **kwargs)
                self.assertIn(text, str(caught.exception))

    def test_arguments_are_read_in_signature_order(self):
        # Both are wrong; the earlier parameter is reported.
        with self.assertRaises(OverflowError):
            PyRetryPolicy(backoff_multiplier="x", max_retries=-1)
        with self.assertRaisesRegex(TypeError, "argument 'initial_delay_secs'"):
            PyRetryPolicy(backoff_multiplier="x", initial_delay_secs="y")


class RetryPolicyProperties(unittest.TestCase):
    def test_set_then_read(self):
        policy = PyRetryPolicy()
        policy.max_retries = 9
        policy.initial_delay_secs = 2
        policy.backoff_multiplier = Floaty(1.5)
        self.assertEqual((policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier), (9, 2.0, 1.5))

    def test_refused_write_names_the_property_and_keeps_the_value(self):
        cases = [
            ("max_retries", -1, OverflowError, "out of range"),
            ("max_retries", 2.5, TypeError, "argument 'max_retries'"),
            ("max_retries", None, TypeError, "argument 'max_retries'"),
            ("initial_delay_secs", "soon", TypeError, "argument 'initial_delay_secs'"),
            ("backoff_multiplier", None, TypeError, "argument 'backoff_multiplier'"),
        ]
        for name, value, exception, text in cases:
            with self.subTest(name=name, value=value):
                policy = PyRetryPolicy(7, 0.5, 3.0)
                with self.assertRaises(exception) as caught:
                    setattr(policy, name, value)
                self.assertIn(text, str(caught.exception))
                self.assertEqual((policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier), (7, 0.5, 3.0))

    def test_properties_cannot_be_deleted(self):
        policy = PyRetryPolicy()
        for name in ("max_retries", "initial_delay_secs", "backoff_multiplier"):
            with self.subTest(name):
                with self.assertRaisesRegex(AttributeError, "^property has no deleter$"):
                    delattr(policy, name)
        self.assertEqual(policy.max_retries, 2)

    def test_no_repr_equality_or_other_attributes_of_its_own(self):
        a, b = PyRetryPolicy(), PyRetryPolicy()
        self.assertNotEqual(a, b)
        self.assertTrue(repr(a).startswith("<builtins.PyRetryPolicy object at "))
        with self.assertRaises(AttributeError):
            a.max_delay = 1.0


METADATA_FIELDS = ("display_name", "description", "timeout_secs", "retries", "tags", "version", "priority")


def metadata_values(metadata):
    values = {name: getattr(metadata, name) for name in METADATA_FIELDS}
    if values["retries"] is not None:
        retries = values["retries"]
        values["retries"] = (retries.max_retries, retries.initial_delay_secs, retries.backoff_multiplier)
    return values


class TaskMetadataConstruction(unittest.TestCase):
    def test_defaults_are_all_none(self):
        self.assertEqual(metadata_values(PyTaskMetadata()), dict.fromkeys(METADATA_FIELDS))

    def test_every_value_given(self):
        metadata = PyTaskMetadata(
            "Fetch", "fetches", 2.5, PyRetryPolicy(3, 0.5, 1.5), ["io", "net"], "v2", 1
        )
        self.assertEqual(
            metadata_values(metadata),
            {
                "display_name": "Fetch",
                "description": "fetches",
                "timeout_secs": 2.5,
                "retries": (3, 0.5, 1.5),
                "tags": ["io", "net"],
                "version": "v2",
                "priority": 1,
            },
        )

    def test_accepted_values_read_back(self):
        cases = [
            # (name, given, read back)
            ("display_name", "", ""),
            ("description", "naïve ✓", "naïve ✓"),
            ("timeout_secs", 3, 3.0),
            ("timeout_secs", -0.0, -0.0),
            ("timeout_secs", Floaty(0.25), 0.25),
            ("tags", ("x", "x"), ["x", "x"]),
            ("tags", [], []),
            ("priority", 0, 0),
            ("priority", 9, 9),
            ("priority", 255, 255),
            ("priority", Index(4), 4),
            ("version", None, None),
        ]
        for name, given, expected in cases:
            with self.subTest(name=name, given=given):
                self.assertEqual(getattr(PyTaskMetadata(**{name: given}), name), expected)

    def test_refused_values_name_the_parameter(self):
        cases = [
            ("display_name", 5, TypeError, "argument 'display_name'"),
            ("description", b"bytes", TypeError, "argument 'description'"),
            ("version", 1.0, TypeError, "argument 'version'"),
            ("timeout_secs", "1", TypeError, "argument 'timeout_secs'"),
            ("retries", PyTaskMetadata(), TypeError, "argument 'retries'"),
            ("retries", (2, 1.0, 2.0), TypeError, "argument 'retries'"),
            ("tags", "io", TypeError, "argument 'tags': Can't extract `str` to `Vec`"),
            ("tags", ["io", 1], TypeError, "argument 'tags'"),
            ("tags", {"io": 1}, TypeError, "argument 'tags'"),
            ("tags", {"io"}, TypeError, "argument 'tags'"),
            ("tags", tag_generator(), TypeError, "argument 'tags'"),
            ("priority", 256, OverflowError, "out of range integral type conversion attempted"),
            ("priority", -1, OverflowError, "out of range integral type conversion attempted"),
            ("priority", 1.0, TypeError, "argument 'priority'"),
        ]
        for name, given, exception, text in cases:
            with self.subTest(name=name, given=given):
                with self.assertRaises(exception) as caught:
                    PyTaskMetadata(**{name: given})
                self.assertIn(text, str(caught.exception))

    def test_arguments_are_read_in_signature_order(self):
        with self.assertRaisesRegex(TypeError, "argument 'display_name'"):
            PyTaskMetadata(priority=-1, tags="x", display_name=1)

    def test_binding_refusals(self):
        with self.assertRaisesRegex(TypeError, "takes 7 positional arguments but 8 were given"):
            PyTaskMetadata(*([None] * 8))
        with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'name'"):
            PyTaskMetadata(name="x")


class TaskMetadataCopies(unittest.TestCase):
    def test_retry_policy_is_copied_in(self):
        policy = PyRetryPolicy(max_retries=4)
        metadata = PyTaskMetadata(retries=policy)
        policy.max_retries = 9
        self.assertEqual(metadata.retries.max_retries, 4)

    def test_each_read_of_retries_is_a_new_copy(self):
        metadata = PyTaskMetadata(retries=PyRetryPolicy(max_retries=4))
        read = metadata.retries
        self.assertIsNot(read, metadata.retries)
        read.max_retries = 9
        self.assertEqual(metadata.retries.max_retries, 4)
        metadata.retries = read
        self.assertEqual(metadata.retries.max_retries, 9)

    def test_tags_are_copied_both_ways(self):
        given = ["a"]
        metadata = PyTaskMetadata(tags=given)
        given.append("b")
        read = metadata.tags
        read.append("c")
        self.assertEqual(metadata.tags, ["a"])
        self.assertIsNot(metadata.tags, metadata.tags)


class TaskMetadataProperties(unittest.TestCase):
    def test_every_property_accepts_none(self):
        metadata = PyTaskMetadata("n", "d", 1.0, PyRetryPolicy(), ["t"], "v", 3)
        for name in METADATA_FIELDS:
            setattr(metadata, name, None)
        self.assertEqual(metadata_values(metadata), dict.fromkeys(METADATA_FIELDS))

    def test_refused_write_keeps_the_value(self):
        cases = [
            ("display_name", 1, TypeError, "argument 'display_name'"),
            ("timeout_secs", "x", TypeError, "argument 'timeout_secs'"),
            ("retries", 3, TypeError, "argument 'retries'"),
            ("tags", "single", TypeError, "argument 'tags'"),
            ("priority", 300, OverflowError, "out of range"),
        ]
        for name, value, exception, text in cases:
            with self.subTest(name=name, value=value):
                metadata = PyTaskMetadata("n", "d", 1.0, PyRetryPolicy(), ["t"], "v", 3)
                before = metadata_values(metadata)
                with self.assertRaises(exception) as caught:
                    setattr(metadata, name, value)
                self.assertIn(text, str(caught.exception))
                self.assertEqual(metadata_values(metadata), before)

    def test_delete_is_refused_and_keeps_the_value(self):
        metadata = PyTaskMetadata(priority=2)
        for name in METADATA_FIELDS:
            with self.subTest(name):
                with self.assertRaisesRegex(AttributeError, "^property has no deleter$"):
                    delattr(metadata, name)
        self.assertEqual(metadata.priority, 2)


class BorrowDiscipline(unittest.TestCase):
    """A value conversion that calls back into the object being written meets
    the exclusive borrow of that write."""

    def test_write_during_a_write_is_already_borrowed(self):
        metadata = PyTaskMetadata(priority=2, timeout_secs=1.0)

        class Sneaky:
            def __float__(self):
                metadata.priority = 5
                return 9.0

        with self.assertRaisesRegex(RuntimeError, "^Already borrowed$"):
            metadata.timeout_secs = Sneaky()
        self.assertEqual((metadata.priority, metadata.timeout_secs), (2, 1.0))

    def test_read_during_a_write_is_already_mutably_borrowed(self):
        metadata = PyTaskMetadata(tags=["a"])

        class Peeking:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                if index == 0:
                    return metadata.version or "b"
                raise IndexError

        with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
            metadata.tags = Peeking()
        self.assertEqual(metadata.tags, ["a"])

    def test_policy_written_from_its_own_conversion(self):
        policy = PyRetryPolicy()

        class Sneaky:
            def __index__(self):
                return policy.max_retries + 1

        with self.assertRaisesRegex(RuntimeError, "^Already mutably borrowed$"):
            policy.max_retries = Sneaky()
        # The flag is free again after the refusal.
        policy.max_retries = 3
        self.assertEqual(policy.max_retries, 3)


if __name__ == "__main__":
    unittest.main()
