"""gymnasium and stable-baselines3 accept the environment, and PPO learns on it."""
import warnings

import numpy as np
import pandas as pd
import pytest

from korvane_ai.trading_arena import BaseEnvironment


def test_gymnasium_env_checker(daily_frame):
    from gymnasium.utils.env_checker import check_env

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_env(BaseEnvironment({}, daily_frame), skip_render_check=True)


def test_stable_baselines3_env_checker(daily_frame):
    from stable_baselines3.common.env_checker import check_env

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_env(BaseEnvironment({}, daily_frame), warn=True)


def mean_return(vec, model, episodes=8):
    vec.training = False
    obs, totals = vec.reset(), []
    for _ in range(episodes):
        done, total = False, 0.0
        while not done:
            action, _ = model.predict(obs)
            obs, _, dones, _ = vec.step(action)
            total += float(vec.get_original_reward()[0])
            done = bool(dones[0])
        totals.append(total)
    vec.training = True
    return float(np.mean(totals))


def test_ppo_learns_to_ride_a_rising_market():
    torch = pytest.importorskip("torch")
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import DummyVecEnv, VecNormalize

    torch.set_num_threads(1)
    closes = 100.0 + np.arange(200, dtype=float)  # a long pays on every bar, a short is stopped out
    frame = pd.DataFrame({"open": closes, "high": closes, "low": closes, "close": closes, "volume": 1.0})
    config = {"max_episode_steps": 32, "state_dim": 32, "max_drawdown": 0.9}
    vec = VecNormalize(DummyVecEnv([lambda: BaseEnvironment(dict(config), frame)]), norm_reward=False)
    model = PPO("MlpPolicy", vec, n_steps=256, batch_size=64, n_epochs=10, learning_rate=1e-3, gamma=0.9,
                policy_kwargs={"net_arch": [16]}, seed=0, device="cpu")
    before = mean_return(vec, model)
    model.learn(2048)
    after = mean_return(vec, model)
    assert after > before + 10.0 and after > 10.0


@pytest.mark.parametrize("algo", ["PPO", "DQN"])
def test_stable_baselines3_predict_then_step(daily_frame, algo):
    """SB3's own loop: predict answers a 0-d integer array for one observation, which step takes as
    the int of the same value."""
    pytest.importorskip("torch")
    import stable_baselines3

    config = {"state_dim": 32, "max_drawdown": 0.9}
    env, twin = BaseEnvironment(dict(config), daily_frame), BaseEnvironment(dict(config), daily_frame)
    model = getattr(stable_baselines3, algo)("MlpPolicy", env, policy_kwargs={"net_arch": [8]}, seed=0, device="cpu")
    if algo == "DQN":
        model.exploration_rate = 0.5  # half the answers from its own action_space.sample() branch
    obs, _ = env.reset(seed=0)
    twin.reset(seed=0)
    seen = set()
    for _ in range(40):
        action, _ = model.predict(obs)
        assert isinstance(action, np.ndarray) and action.shape == () and env.action_space.contains(action)
        seen.add(int(action))
        obs, reward, terminated, truncated, info = env.step(action)
        want = twin.step(int(action))
        assert np.array_equal(obs, want[0]) and (reward, terminated, truncated, info) == want[1:]
    assert len(env.trades) == len(twin.trades) and env.balance == twin.balance
    assert len(seen) > 1, seen  # the loop did more than hold
