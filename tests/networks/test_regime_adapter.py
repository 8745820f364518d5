import math

import pytest
import torch

from korvane_ai.data_structures import MarketRegime
from korvane_ai.modules.regime_adapter import MetaLearningModule


def with_logits(logits):
    class Fixed(MetaLearningModule):
        def forward(self, x):
            return torch.tensor([logits])

    return Fixed


def test_forward_shape_and_layers(cfg):
    net = MetaLearningModule(cfg)
    assert net.training and net.lstm.batch_first and net.lstm.num_layers == 1
    assert net(torch.randn(3, 6, 4)).shape == (3, 3)
    assert net(torch.randn(2, 1, 4)).shape == (2, 3)  # one time step
    assert list(net.state_dict())[-2:] == ["head.weight", "head.bias"]


WIN = math.exp(3) / (math.exp(3) + 2)


@pytest.mark.parametrize("logits, regime, conf", [
    ([3.0, 0.0, 0.0], MarketRegime.BULLISH, WIN),
    ([0.0, 3.0, 0.0], MarketRegime.BEARISH, WIN),
    ([0.0, 0.0, 3.0], MarketRegime.NEUTRAL, WIN),
    ([1.0, 1.0, 1.0], MarketRegime.BULLISH, 1 / 3),  # ties go to the first class
])
def test_predict_regime_coding(cfg, logits, regime, conf):
    got, c = with_logits(logits)(cfg).predict_regime(torch.zeros(1, 2, 4))
    assert got is regime and type(c) is float
    assert c == pytest.approx(conf)


def test_predict_regime_needs_one_sequence_and_keeps_grads(cfg):
    net = MetaLearningModule(cfg).eval()
    net(torch.randn(1, 3, 4)).sum().backward()
    before = [p.grad.clone() for p in net.parameters()]
    regime, conf = net.predict_regime(torch.randn(1, 3, 4))
    assert isinstance(regime, MarketRegime) and 1 / 3 <= conf <= 1
    assert all(torch.equal(a, p.grad) for a, p in zip(before, net.parameters()))
    with pytest.raises(RuntimeError):
        net.predict_regime(torch.randn(2, 3, 4))


def test_inner_loop_update_steps_by_accumulated_grads_and_zeroes_them(cfg):
    net = MetaLearningModule(cfg).eval()
    net.head.bias.requires_grad_(False)
    x = torch.randn(2, 3, 4)
    net(x).sum().backward()  # left-over gradients add to the new ones
    named = [(n, p) for n, p in net.named_parameters() if p.requires_grad]
    leftover = {n: p.grad.clone() for n, p in named}
    loss = net(x).pow(2).mean()
    fresh = torch.autograd.grad(loss, [p for _, p in named], retain_graph=True)
    old = {n: p.detach().clone() for n, p in net.named_parameters()}
    assert net.inner_loop_update(loss, 0.5) is None
    for (n, p), g in zip(named, fresh):
        torch.testing.assert_close(p.detach(), old[n] - 0.5 * (leftover[n] + g))
        assert torch.count_nonzero(p.grad) == 0
    assert net.head.bias.grad is None and torch.equal(net.head.bias, old["head.bias"])


def test_inner_loop_update_lr_zero_and_type(cfg):
    net = MetaLearningModule(cfg)
    old = [p.detach().clone() for p in net.parameters()]
    net.inner_loop_update(net(torch.randn(2, 3, 4)).sum(), 0)
    assert all(torch.equal(a, p) and torch.count_nonzero(p.grad) == 0 for a, p in zip(old, net.parameters()))
    with pytest.raises(TypeError, match="lr"):
        net.inner_loop_update(net(torch.randn(2, 3, 4)).sum(), "0.1")
    assert all(torch.count_nonzero(p.grad) == 0 for p in net.parameters())  # refused before backward


def test_train_step_learns_a_tiny_problem(cfg):
    cfg.model.dropout_rate = 0.0
    net = MetaLearningModule(cfg)
    x = torch.cat([torch.full((4, 3, 4), 1.0), torch.full((4, 3, 4), -1.0)]) + 0.1 * torch.randn(8, 3, 4)
    y = torch.tensor([0] * 4 + [1] * 4)
    opt = torch.optim.Adam(net.parameters(), lr=0.05)
    net.eval()
    with torch.no_grad():
        first = torch.nn.functional.cross_entropy(net(x), y).item()
    losses = [net.train_step(x, y, opt) for _ in range(30)]
    assert net.training and type(losses[0]) is float
    assert losses[0] == pytest.approx(first, rel=1e-5)  # loss before the step
    assert losses[-1] < 0.2 * first
    assert net.eval().predict_regime(x[:1])[0] is MarketRegime.BULLISH
    assert net.predict_regime(x[-1:])[0] is MarketRegime.BEARISH
