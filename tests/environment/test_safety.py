"""Odd input and re-entrant or concurrent use: errors, never a crashed interpreter.

Each crash case runs in a child interpreter and checks its exit code; the child prints what the
environment answered so a wrong answer fails as clearly as a crash.
"""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvane_ai.trading_arena import BaseEnvironment

from .conftest import bars

PRELUDE = """
import datetime, sys, threading
import numpy as np, pandas as pd
from korvane_ai.trading_arena import BaseEnvironment, Position

def bars(n=50):
    c = 100.0 + np.arange(n) * 0.1
    return pd.DataFrame({"open": c, "high": c, "low": c, "close": c, "volume": 1000.0})

env = BaseEnvironment({}, bars())
env.reset()
"""


def run_child(body):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, f"exit code {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout.split()


def test_position_whose_entry_time_empties_the_list():
    out = run_child("""
        class P(Position):
            @property
            def entry_time(self):
                env.positions.clear()
                return 0
            @entry_time.setter
            def entry_time(self, value):
                pass
        env.positions.extend(P("x", "long", 10.0, 100.0, 100.0, 0) for _ in range(5))
        for _ in range(3):
            env.step(0)
        print(env.current_step, len(env.positions), env._get_position_features()[0])
    """)
    assert out[0] == "3" and out[1] == out[2]  # the core and the list agree


def test_position_whose_entry_time_changes_state_dim():
    out = run_child("""
        class P(Position):
            @property
            def entry_time(self):
                env.state_dim = 4000
                return 0
            @entry_time.setter
            def entry_time(self, value):
                pass
        env.state_dim = 5
        env.positions.append(P("x", "long", 10.0, 100.0, 100.0, 0))
        print(len(env.step(0)[0]), len(env._get_state()))
    """)
    assert out == ["4000", "4000"]  # the observation has the length in force when it is built


def test_reward_whose_float_empties_the_list():
    out = run_child("""
        class R:
            def __float__(self):
                env.episode_rewards.clear()
                return 1.0
        env.episode_rewards.extend(R() for _ in range(100))
        for _ in range(3):
            env.step(0)
        print(len(env.episode_rewards))
    """)
    assert int(out[0]) <= 3


def test_frame_reporting_more_rows_than_it_holds():
    out = run_child("""
        class Liar(pd.DataFrame):
            def __len__(self):
                return 10**9
        env = BaseEnvironment({"max_episode_steps": 10**9}, Liar(bars()))
        env.reset()
        print(env.step(0)[0][3])
        env.current_step = 10**8
        try:
            env.step(0)
        except IndexError:
            print("IndexError")
    """)
    assert out == [str(np.float32(100.1)), "IndexError"]


def test_a_column_that_fails_conversion_keeps_failing():
    out = run_child("""
        frame = bars(5)
        frame["when"] = pd.date_range("2024-01-01", periods=5)
        env = BaseEnvironment({}, frame)
        for call in (env.reset, lambda: env.step(1), lambda: env.step(1)):
            try:
                call()
            except TypeError:
                print("TypeError")
        del frame["when"]
        print(len(env.step(0)[0]))
    """)
    assert out == ["TypeError"] * 3 + ["545"]


def test_other_threads_are_refused_while_a_step_runs():
    out = run_child("""
        inside, done = threading.Event(), threading.Event()
        class Waits(BaseEnvironment):
            def _get_info(self):
                inside.set()
                done.wait(30)
                return super()._get_info()
        env = Waits({}, bars())
        env.reset()
        answers = []
        def intrude():
            inside.wait(30)
            for call in (env.reset, lambda: env.step(1), lambda: setattr(env, "market_data", bars(3)),
                         lambda: setattr(env, "state_dim", 7), lambda: env.positions):
                try:
                    call()
                    answers.append("ran")
                except RuntimeError as exc:
                    answers.append("refused" if "another thread" in str(exc) else str(exc))
            done.set()
        t = threading.Thread(target=intrude)
        t.start()
        env.step(1)
        t.join()
        print(*answers, len(env.step(0)[0]), len(env.positions))
    """)
    assert out == ["refused"] * 5 + ["545", "1"]


def test_threads_racing_on_one_environment():
    out = run_child("""
        sys.setswitchinterval(1e-6)
        class P(Position):
            @property
            def entry_time(self):
                sum(range(50))  # room for a thread switch
                return 0
            @entry_time.setter
            def entry_time(self, value):
                pass
        stop, refused = False, [0, 0]
        def other():
            i = 0
            while not stop:
                i += 1
                try:
                    (env.reset, lambda: setattr(env, "market_data", bars(10 + i % 40)),
                     lambda: setattr(env, "state_dim", 5 + i % 600), lambda: env.step(i % 4))[i % 4]()
                except RuntimeError:
                    refused[1] += 1
        t = threading.Thread(target=other)
        t.start()
        try:
            for i in range(5000):
                try:
                    if len(env.positions) < 3:
                        env.positions.append(P("x", "long", 10.0, 100.0, 100.0, 0))
                    env.step(i % 4)
                except RuntimeError:
                    refused[0] += 1
        finally:
            stop = True
            t.join()
        print("done")
    """)
    assert out == ["done"]


@pytest.mark.parametrize("value, error", [
    (float("inf"), TypeError), (12.0, TypeError), ("12", TypeError), (None, TypeError),
    (-1, ValueError), (2**70, OverflowError), (2**62, OverflowError)])
def test_invalid_state_dim_is_refused(value, error):
    with pytest.raises(error, match="state_dim"):
        BaseEnvironment({"state_dim": value})
    env = BaseEnvironment({"state_dim": 30}, bars([100.0] * 3))
    env.reset()
    with pytest.raises(error, match="state_dim"):
        env.state_dim = value
    assert env.state_dim == 30 and env.step(0)[0].shape == (30,)


def test_state_dim_takes_any_integer_type():
    env = BaseEnvironment({"state_dim": np.int64(8)}, bars([100.0] * 3))
    env.reset()
    assert env.step(0)[0].shape == (8,)
    env.state_dim = True  # a bool is the integer 1, as in a list length
    assert env.step(0)[0].shape == (1,)
