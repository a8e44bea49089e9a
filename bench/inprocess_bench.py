"""What the in-process engine costs per step.

A long sequence of trivial Python bodies runs through PyWorkflowEngine.run;
the same bodies then run in a plain Python loop that does the same
json.dumps/json.loads per step that the engine does at the boundary. The
difference is the engine's own cost: the walk, the registry lookup, the task
context and the byte handling. Both are measured in this one run, best of a
few repeats.
"""
import json
import sys
import time

import _tamzel

STEPS = 2000
REPEATS = 5


def body(value):
    return {"n": value["n"] + 1, "tag": value["tag"]}


def plain_loop(task_ids, registry, value):
    encoded = json.dumps(value)
    for task_id in task_ids:
        value = registry[task_id](json.loads(encoded))
        encoded = json.dumps(value)
    return json.loads(encoded)


def best_of(call):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    task_ids = [f"step_{i}" for i in range(STEPS)]
    builder = _tamzel.PyFlowBuilder("bench")
    for task_id in task_ids:
        builder.then(task_id)
    workflow = builder.build()
    registry = {task_id: body for task_id in task_ids}
    engine = _tamzel.PyWorkflowEngine()
    start_value = {"n": 0, "tag": "bench"}

    engine_time, engine_out = best_of(lambda: engine.run(workflow, start_value, registry))
    loop_time, loop_out = best_of(lambda: plain_loop(task_ids, registry, start_value))
    if engine_out != loop_out:
        sys.exit(f"outputs differ: {engine_out!r} != {loop_out!r}")

    engine_step = engine_time / STEPS * 1e6
    loop_step = loop_time / STEPS * 1e6
    print(f"in-process engine, {STEPS} sequential steps (best of {REPEATS})")
    print(f"  engine.run       {engine_step:8.2f} us/step")
    print(f"  plain loop       {loop_step:8.2f} us/step (same json.dumps/json.loads per step)")
    print(f"  ratio            {engine_step / loop_step:8.2f}x")
    print(f"  engine overhead  {engine_step - loop_step:8.2f} us/step")


if __name__ == "__main__":
    main()
