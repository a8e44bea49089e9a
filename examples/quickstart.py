"""Quick start: an order workflow run in process.

The order is checked for stock and for fraud in the two branches of a fork
(one after the other), the two answers are joined into one decision, and the
decision picks the path the order takes (a keyed branch). Task bodies are plain Python functions looked up
by task id; values travel between them as JSON.
"""
import _tamzel

builder = _tamzel.PyFlowBuilder("order_fulfilment")
builder.then("validate")
builder.add_fork([[("check_stock", None)], [("score_fraud", None)]], "decide")
route = builder.add_branch(
    [("ship", [("charge_card", None), ("ship_parcel", None)]),
     ("review", [("queue_for_review", None)])],
    default=[("reject", None)],
)
builder.then("notify")
workflow = builder.build()

STOCK = {"kettle": 12, "toaster": 0}


def validate(order):
    if not order["items"]:
        raise ValueError("an order needs at least one item")
    return order


def check_stock(order):
    return all(STOCK.get(item, 0) > 0 for item in order["items"])


def score_fraud(order):
    return 0.9 if order["total"] > 1000 else 0.1


def decide(results):
    # A join receives every branch's output under the branch's first task id.
    order_ok = results["check_stock"]
    risk = results["score_fraud"]
    return "review" if risk > 0.5 else "ship" if order_ok else "out_of_stock"


def notify(outcome):
    # A keyed branch hands on which key was taken and what its path returned.
    return f"{outcome['branch']}: {outcome['result']}"


tasks = {
    "validate": validate,
    "check_stock": check_stock,
    "score_fraud": score_fraud,
    "decide": decide,
    f"{route}::key_fn": lambda decision: decision,
    "charge_card": lambda decision: {"charged": True},
    "ship_parcel": lambda payment: "parcel on its way",
    "queue_for_review": lambda decision: "waiting for a person to look",
    "reject": lambda decision: "sorry, not in stock",
    "notify": notify,
}

engine = _tamzel.PyWorkflowEngine()
for order in [
    {"id": 1, "items": ["kettle"], "total": 40},
    {"id": 2, "items": ["kettle"], "total": 4000},
    {"id": 3, "items": ["toaster"], "total": 25},
]:
    print(f"order {order['id']} -> {engine.run(workflow, order, tasks)}")
