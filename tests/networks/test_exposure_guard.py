import math

import pytest
import torch

from korvane_ai.data_structures import RiskAssessment
from korvane_ai.modules.exposure_guard import RiskManagementModule


def logit(p):
    return math.log(p / (1 - p))


def with_outputs(risk, adjustment):
    class Fixed(RiskManagementModule):
        def forward(self, x):
            self.seen = x
            return torch.tensor([[logit(risk), logit(adjustment)]], dtype=torch.float64)

    return Fixed


def test_forward_and_layers(cfg):
    net = RiskManagementModule(cfg)
    assert net(torch.randn(4, 20, 8)).shape == (4, 2)
    assert net.gru.batch_first and net.gru.input_size == 8 and net.head[0].out_features == 4
    assert list(net.state_dict())[-1] == "head.2.bias"
    with pytest.raises(TypeError, match="feature_dim"):
        RiskManagementModule(cfg, True)


@pytest.mark.parametrize("risk, adj, max_pos, stop, take, want", [
    # want: (position_size_adjustment, max_positions_allowed, warnings)
    (0.9, 0.02, 10, 0.02, 0.1, (0.1, 5, ["high_risk_market"])),
    (0.69, 0.5, 10, 0.02, 0.1, (1.0, 6, [])),
    (0.71, 0.8, 1, 0.02, 0.1, (1.5, 1, ["high_risk_market"])),
    (0.2, 0.3, 0, 0.0, 0.0, (0.6, 1, [])),
])
def test_assessment_table(cfg, risk, adj, max_pos, stop, take, want):
    cfg.trading.max_positions, cfg.trading.stop_loss, cfg.trading.take_profit = max_pos, stop, take
    a = with_outputs(risk, adj)(cfg).assess([0.0] * 8, [])
    assert isinstance(a, RiskAssessment)
    assert a.risk_score == pytest.approx(risk)
    assert (a.position_size_adjustment, a.max_positions_allowed, a.warnings) == pytest.approx(want)
    assert type(a.max_positions_allowed) is int
    assert a.stop_loss_adjustment == pytest.approx(max(stop * (1 + 0.5 * risk), 1e-6))
    assert a.take_profit_adjustment == pytest.approx(max(take * (1 - 0.25 * risk), 1e-6))


def test_assess_input_and_positions_ignored(cfg, make_position):
    net = RiskManagementModule(cfg)
    feats = [0.1 * i for i in range(8)]
    a = net.assess(feats, [])
    b = net.assess(market_features=feats, positions=[make_position(), make_position(side="short")])
    assert a == b and 0 <= a.risk_score <= 1 and 0.1 <= a.position_size_adjustment <= 1.5
    fixed = with_outputs(0.5, 0.5)(cfg)
    fixed.assess(feats, [])
    assert fixed.seen.shape == (1, 1, 8) and fixed.seen.dtype == torch.float32


@pytest.mark.parametrize("feats, positions, error", [
    (tuple([0.0] * 8), [], TypeError),
    ([0.0] * 8, (), TypeError),
    ([0.0] * 7, [], RuntimeError),
    ([0.0] * 9, [], RuntimeError),
    ([float("nan")] * 8, [], ValueError),
])
def test_assess_refusals(cfg, feats, positions, error):
    with pytest.raises(error):
        RiskManagementModule(cfg).assess(feats, positions)
