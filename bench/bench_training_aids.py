"""Training aids hot paths, native against the pure-Python peer a user would write.

- Import hook of korvane_ai.utils.patch: every import statement of the process goes
  through it.  Timed on a cached `import json` (the common case) and on `import gym`,
  against the built-in import alone and a pure-Python hook with the same rules.
- PolicyValidator checks, called once per environment step by careful callers.

Run: PYTHONPATH=build/<dir>/pkg python3 bench/bench_training_aids.py
"""
import builtins
import timeit

import numpy as np

N = 200_000


def best(stmt, number=N, repeat=5, **ns):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=ns)) / number * 1e9


def python_hook(original, fake):
    def patched_import(name, *args, **kwargs):
        if name == "gym" or name.startswith("gym."):
            new_name = name.replace("gym", "gymnasium", 1)
            try:
                return original(new_name, *args, **kwargs)
            except ImportError:
                if name == "gym":
                    return fake
                raise
        return original(name, *args, **kwargs)

    return patched_import


class PyValidator:
    def validate_observation(self, obs, expected_dim):
        if type(expected_dim) is not int:
            raise TypeError("expected_dim")
        if not hasattr(obs, "shape"):
            raise ValueError("Observation has no shape")
        if obs.shape[-1] != expected_dim:
            raise ValueError(f"Unexpected observation shape {obs.shape}, expected last dim {expected_dim}")

    def validate_action(self, action, action_space_n):
        if type(action) is not int or type(action_space_n) is not int:
            raise TypeError("action")
        if not (0 <= action < action_space_n):
            raise ValueError(f"Action {action} out of bounds for Discrete({action_space_n})")


def main():
    import gymnasium  # noqa: F401  (loaded once, as in a real run)
    import json  # noqa: F401

    plain = builtins.__import__
    t_plain = best("import json")
    import korvane_ai.utils.patch  # noqa: F401  installs the native hook over the built-in
    native = builtins.__import__
    t_native = best("import json")
    t_native_gym = best("import gym")
    builtins.__import__ = python_hook(plain, object())
    t_py = best("import json")
    t_py_gym = best("import gym")
    builtins.__import__ = native

    print("import hook (ns per import statement)")
    print(f"  built-in only        {t_plain:8.1f}")
    print(f"  native hook          {t_native:8.1f}   overhead {t_native - t_plain:6.1f}")
    print(f"  pure-Python hook     {t_py:8.1f}   overhead {t_py - t_plain:6.1f}")
    print(f"  python/native per import statement = {t_py / t_native:.2f}x")
    print(f"  import gym           native {t_native_gym:8.1f}   python {t_py_gym:8.1f}   "
          f"ratio {t_py_gym / t_native_gym:.2f}x")

    from korvane_ai.modules.strategy_auditor import PolicyValidator

    obs = np.zeros((545,), dtype=np.float32)
    nv, pv = PolicyValidator(), PyValidator()
    rows = []
    for label, stmt in [("validate_observation", "v.validate_observation(obs, 545)"),
                        ("validate_action", "v.validate_action(2, 4)")]:
        tn = best(stmt, v=nv, obs=obs)
        tp = best(stmt, v=pv, obs=obs)
        rows.append((label, tn, tp))
    print("policy validator (ns per call)")
    for label, tn, tp in rows:
        print(f"  {label:22s} native {tn:7.1f}   python {tp:7.1f}   python/native {tp / tn:.2f}x")


if __name__ == "__main__":
    main()
