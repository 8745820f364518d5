"""Ensemble rules and the ensemble road: native facade against plain Python.

Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_ensemble.py
"""
import sys
import timeit

import numpy as np

for name in ["korvane_ai.modules.agent_zoo", "korvane_ai.modules.booster_head", "korvane_ai.modules.exposure_guard",
             "korvane_ai.modules.chart_signals", "korvane_ai.utils.bucket_backend", "korvane_ai.modules.replay_engine",
             "korvane_ai.modules.hook_dispatcher", "korvane_ai.modules.feed_hub"]:
    sys.modules[name] = None
import logging  # noqa: E402

logging.disable(logging.CRITICAL)
from korvane_ai.conductor import KorvaneAIFramework  # noqa: E402

WEIGHTS = {"sb3": 0.4, "xgboost": 0.3, "ensemble": 0.2, "exposure_guard": 0.05, "chart_signals": 0.05}


def py_weighted(predictions, model_weights=WEIGHTS):
    actions, confs, weights = [], [], []
    for name, p in predictions.items():
        if isinstance(p, dict) and "action" in p:
            actions.append(p["action"])
            confs.append(p.get("confidence", 0.5))
            weights.append(model_weights.get(name, 0.1))
    if not actions or sum(weights) == 0:
        return {"action": "HOLD", "confidence": 0.5, "reasoning": "No valid predictions"}
    conf = sum(c * w for c, w in zip(confs, weights)) / sum(weights)
    scores = {}
    for a, w in zip(actions, weights):
        scores[a] = scores.get(a, 0) + w
    best = max(scores, key=scores.get)
    return {"action": best, "confidence": conf, "reasoning": f"Weighted ensemble decision based on {len(actions)} models"}


def py_voting(predictions):
    actions, confs = [], []
    for p in predictions.values():
        if isinstance(p, dict) and "action" in p:
            actions.append(p["action"])
            confs.append(p.get("confidence", 0.5))
    if not actions:
        return {"action": "HOLD", "confidence": 0.5, "reasoning": "No valid predictions"}
    counts = {}
    for a in actions:
        counts[a] = counts.get(a, 0) + 1
    return {"action": max(counts, key=counts.get), "confidence": sum(confs) / len(confs),
            "reasoning": f"Voting ensemble decision based on {len(actions)} models"}


def main():
    fw = KorvaneAIFramework()
    fw.model_weights.update(WEIGHTS)
    answers = {"sb3": {"action": "BUY", "confidence": 0.8}, "xgboost": {"action": "SELL", "confidence": 0.6},
               "exposure_guard": {"risk_score": 0.2}, "chart_signals": {"action": "SELL", "confidence": 0.9}}
    assert fw._weighted_average_decision(answers)["action"] == py_weighted(answers)["action"]
    n = 50000
    rows = [
        ("weighted average", lambda: fw._weighted_average_decision(answers), lambda: py_weighted(answers)),
        ("voting", lambda: fw._voting_decision(answers), lambda: py_voting(answers)),
    ]
    print(f"{'rule':<20}{'native us':>12}{'python us':>12}{'python/native':>15}")
    for label, native, python in rows:
        tn = min(timeit.repeat(native, number=n, repeat=3)) / n * 1e6
        tp = min(timeit.repeat(python, number=n, repeat=3)) / n * 1e6
        print(f"{label:<20}{tn:>12.2f}{tp:>12.2f}{tp / tn:>15.2f}")
    fw.enable_model("ensemble")
    data = np.ones((60, 5))
    t = min(timeit.repeat(lambda: fw.predict(data), number=2000, repeat=3)) / 2000 * 1e6
    print(f"ensemble road without answering members: {t:.1f} us per predict")
    fw.executor.shutdown()


if __name__ == "__main__":
    main()
