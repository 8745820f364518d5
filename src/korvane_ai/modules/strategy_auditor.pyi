from typing import Any

class PolicyValidator:
    # ValueError unless the last dimension of obs.shape is expected_dim
    def validate_observation(self, obs: Any, expected_dim: int) -> None: ...
    # ValueError unless 0 <= action < action_space_n
    def validate_action(self, action: int, action_space_n: int) -> None: ...
