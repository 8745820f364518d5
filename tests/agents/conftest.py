"""Fixtures for the agent wrapper and reward shaper tests."""
import gymnasium as gym
import pytest
import torch


@pytest.fixture(autouse=True)
def _one_thread():
    # Tiny networks: torch's thread start-up costs more than the maths.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def cfg():
    from korvane_ai.config import KorvaneAIConfig

    return KorvaneAIConfig()


@pytest.fixture
def cartpole():
    env = gym.make("CartPole-v1")
    yield env
    env.close()


@pytest.fixture
def observations(cartpole):
    """A handful of real CartPole observations."""
    obs, _ = cartpole.reset(seed=3)
    out = [obs]
    for i in range(7):
        obs, *_ = cartpole.step(i % 2)
        out.append(obs)
    return out
