"""Policy validator: last observation dimension and discrete action bounds."""
import numpy as np
import pytest

from korvane_ai.modules.strategy_auditor import PolicyValidator


@pytest.fixture
def v():
    return PolicyValidator()


def test_class_shape():
    assert PolicyValidator.__doc__ == "Validate policy and environment compatibility."
    assert PolicyValidator.__mro__ == (PolicyValidator, object)


@pytest.mark.parametrize("shape", [(545,), (32, 545), (2, 3, 545)])
def test_observation_passes_on_its_last_dimension(v, shape):
    assert v.validate_observation(np.zeros(shape), 545) is None


@pytest.mark.parametrize("obs, message", [
    (np.zeros((545, 1)), "Unexpected observation shape (545, 1), expected last dim 545"),
    ([0.0] * 545, "Observation has no shape"),
    (np.float64(1.0), "Unexpected observation shape (), expected last dim 545"),
])
def test_observation_failures(v, obs, message):
    with pytest.raises(ValueError) as info:
        v.validate_observation(obs, 545)
    assert str(info.value) == message


@pytest.mark.parametrize("action, n", [(0, 1), (3, 4), (10**30, 10**31)])
def test_action_in_bounds(v, action, n):
    assert v.validate_action(action, n) is None


@pytest.mark.parametrize("action, n", [(4, 4), (-1, 4), (0, 0), (0, -2)])
def test_action_out_of_bounds(v, action, n):
    with pytest.raises(ValueError) as info:
        v.validate_action(action, n)
    assert str(info.value) == f"Action {action} out of bounds for Discrete({n})"


@pytest.mark.parametrize("call, arg", [
    (lambda v: v.validate_action(True, 4), "action"),
    (lambda v: v.validate_action(np.int64(1), 4), "action"),
    (lambda v: v.validate_action(1, None), "action_space_n"),
    (lambda v: v.validate_observation(np.zeros(545), 545.0), "expected_dim"),
    (lambda v: v.validate_observation([1], True), "expected_dim"),  # type check comes first
])
def test_exact_int_arguments(v, call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call(v)


def test_argument_counts(v):
    with pytest.raises(TypeError):
        v.validate_action(1)
    with pytest.raises(TypeError):
        v.validate_observation(np.zeros(3), 3, 4)
    assert v.validate_action(action=1, action_space_n=2) is None
    with pytest.raises(TypeError):
        v.validate_observation(obs=np.zeros(3), dim=3)
