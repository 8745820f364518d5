import logging
from typing import Any, Dict, Optional, Tuple, Type, Union

import gymnasium as gym
from sb3_contrib import QRDQN as _QRDQN
from sb3_contrib import TRPO as _TRPO
from stable_baselines3 import A2C as _A2C
from stable_baselines3 import DQN as _DQN
from stable_baselines3 import PPO as _PPO
from stable_baselines3 import SAC as _SAC
from stable_baselines3 import TD3 as _TD3
from stable_baselines3.common.base_class import BaseAlgorithm
from stable_baselines3.common.vec_env import VecEnv

from korvane_ai.config import KorvaneAIConfig as KorvaneAIConfig
from korvane_ai.utils.logger import get_logger as get_logger

# Each library is available whole or not at all: its classes are None and its
# error is the import's exception when it could not be imported.
A2C: Optional[Type[_A2C]]
DQN: Optional[Type[_DQN]]
PPO: Optional[Type[_PPO]]
SAC: Optional[Type[_SAC]]
TD3: Optional[Type[_TD3]]
except_import_error: Optional[BaseException]
QRDQN: Optional[Type[_QRDQN]]
TRPO: Optional[Type[_TRPO]]
sb3c_error: Optional[BaseException]

_Env = Union[gym.Env[Any, Any], VecEnv]

class Baseline3Integration:
    """Wrapper around Stable-Baselines3 algorithms with safe fallbacks."""

    config: KorvaneAIConfig
    logger: logging.Logger
    algorithm_name: Optional[str]
    model: Optional[BaseAlgorithm]
    def __init__(self, config: Optional[KorvaneAIConfig] = None) -> None: ...
    # algorithm: PPO, DQN, SAC, A2C, TD3, TRPO or QRDQN, any letter case
    def create(self, algorithm: str, env: _Env) -> None: ...
    def load(self, algorithm: str, env: Optional[_Env], path: str) -> None: ...
    def train(self, total_timesteps: int) -> None: ...
    # the deterministic action and the policy's probability of it
    def predict_action(self, observation: Any) -> Tuple[int, float]: ...
    def _calculate_confidence(self, observation: Any, action: Any) -> float: ...
    def cleanup(self) -> None: ...
    def get_model(self) -> Optional[BaseAlgorithm]: ...
    def save_model(self, path: str) -> None: ...
    def __getstate__(self) -> Dict[str, Any]: ...
    def __setstate__(self, state: Dict[str, Any]) -> None: ...
