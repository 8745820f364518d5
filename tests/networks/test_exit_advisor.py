import logging

import pytest
import torch

from korvane_ai.data_structures import CloseOrderDecision
from korvane_ai.modules.exit_advisor import CloseOrderDecisionMaker


def fixed(probs):
    """A maker whose network answers the given probabilities and records its input."""

    class Fixed(CloseOrderDecisionMaker):
        def forward(self, position_features):
            self.seen = position_features
            return torch.tensor([probs])

    return Fixed


class Recorder:
    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def trigger_close_order_callback(self, **kw):
        self.calls.append(kw)
        if self.fail:
            raise self.fail
        return "ignored"


def test_network_shapes_and_state_paths(cfg):
    net = CloseOrderDecisionMaker(cfg)
    assert net(torch.randn(3, 4, 8)).shape == (3, 4)
    keys = list(net.state_dict())
    assert keys[:2] == ["input_proj.weight", "input_proj.bias"] and keys[-1] == "head.3.bias"
    assert "transformer.attention.W_q.weight" in keys
    assert net.head[0].out_features == 4 and net.transformer.ff.fc1.out_features == 32
    p = net(torch.randn(1, 1, 8))
    assert p.shape == (1, 1) and 0 <= p.item() <= 1
    with pytest.raises(TypeError, match="position_feature_dim"):
        CloseOrderDecisionMaker(cfg, 8.0)


@pytest.mark.parametrize("pnls, probs, selected", [
    ([0.1, 0.05, 0.3], [0.5, 0.9, 0.4], [0]),   # equality passes both tests
    ([0.2, 0.0, 0.5], [0.6, 0.99, 0.7], [0, 2]),
    ([0.01, 0.3], [0.9, 0.1], []),
])
def test_selection_table(cfg, make_position, pnls, probs, selected):
    net = fixed(probs)(cfg)
    d = net.make_decision([make_position(pnl_percentage=p) for p in pnls])
    assert isinstance(d, CloseOrderDecision)
    assert d.should_close is bool(selected) and d.close_indices == selected
    assert d.close_probabilities == pytest.approx([probs[i] for i in selected])
    assert d.close_all is False and d.reasons == ["probabilistic_close", f"selected={len(selected)}"]


def test_features(cfg, make_position):
    net = fixed([0.1] * 4)(cfg)
    ps = [make_position(side="long", entry_price=2, current_price=3, quantity=4, unrealized_pnl=5,
                        pnl_percentage=0.5, take_profit=7, stop_loss=8),
          make_position(side="Long"), make_position(side="short", take_profit=None), make_position(side=None)]
    net.make_decision(ps)
    assert net.seen.dtype == torch.float32 and net.seen.shape == (1, 4, 8)
    assert net.seen[0, 0].tolist() == [1.0, 2, 3, 4, 5, 0.5, 7, 8]
    assert net.seen[0, 1:, 0].tolist() == [-1.0, -1.0, -1.0]
    assert net.seen[0, 2, 6:].tolist() == [0.0, 0.0]


def test_empty_list_reads_nothing_and_reports_nothing(cfg):
    cfg.trading = None  # any read of take_profit would fail
    rec = Recorder()
    d = fixed([])(cfg).make_decision([], rec, "pid")
    assert d == CloseOrderDecision(should_close=False) and rec.calls == []


@pytest.mark.parametrize("kwargs, arg", [
    (dict(positions=()), "positions"),
    (dict(positions=(1,)), "positions"),
    (dict(positions=None), "positions"),
    (dict(positions=[], prediction_id=5), "prediction_id"),
])
def test_argument_types(cfg, kwargs, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        CloseOrderDecisionMaker(cfg).make_decision(**kwargs)


def test_report_carries_first_identifiers_and_event_map(cfg, make_position):
    net = fixed([0.9, 0.9, 0.9])(cfg)
    ps = [make_position(bare=True, pnl_percentage=0.2),
          make_position(pnl_percentage=0.3, position_id="pos-2", trade_id="tr-2"),
          make_position(pnl_percentage=0.0)]
    rec = Recorder()
    d = net.make_decision(ps, rec, "pred-1")
    assert d.close_indices == [0, 1]
    (call,) = rec.calls
    assert call["prediction_id"] == "pred-1"
    assert (call["position_id"], call["trade_id"]) == ("pos-2", "tr-2")
    ev = call["event_data"]
    assert list(ev) == ["positions_count", "close_indices", "close_probabilities", "profit_threshold",
                        "decision_reason"]
    assert ev["positions_count"] == 3 and ev["close_indices"] == [0, 1] and ev["profit_threshold"] == 0.1
    assert ev["decision_reason"] == "probabilistic_close"

    rec = Recorder()
    net.make_decision([make_position(bare=True, pnl_percentage=0.2)], rec, "p")
    assert (rec.calls[0]["position_id"], rec.calls[0]["trade_id"]) == (None, None)


@pytest.mark.parametrize("hook, pid, probs", [
    (Recorder(), None, [0.9]),
    (Recorder(), "", [0.9]),
    (None, "pid", [0.9]),
    (Recorder(), "pid", [0.1]),  # nothing selected
])
def test_no_report(cfg, make_position, hook, pid, probs):
    fixed(probs)(cfg).make_decision([make_position(pnl_percentage=0.5)], hook, pid)
    assert hook is None or hook.calls == []


@pytest.mark.parametrize("hook", [Recorder(fail=RuntimeError("boom")), object()])
def test_failed_report_is_logged_and_decision_kept(cfg, make_position, caplog, hook):
    net = fixed([0.9])(cfg)
    with caplog.at_level(logging.ERROR, logger="korvane_ai.modules.exit_advisor"):
        d = net.make_decision([make_position(pnl_percentage=0.5)], hook, "pid")
    assert d.should_close and d.close_indices == [0]
    (rec,) = caplog.records
    assert rec.name == "korvane_ai.modules.exit_advisor"
    assert rec.getMessage().startswith("Failed to trigger close order callback: ")


def test_real_network_decision_is_order_equivariant_and_gradient_free(cfg, make_position):
    net = CloseOrderDecisionMaker(cfg).eval()
    ps = [make_position(pnl_percentage=p, entry_price=1 + p) for p in (0.1, 0.2, 0.3)]
    cfg.trading.take_profit = -1.0  # every position is a candidate
    with torch.no_grad():
        net.head[3].bias += 3.0  # and every probability passes 0.5
    seen = []
    net.input_proj.register_forward_hook(lambda m, i, o: seen.append(o.requires_grad))
    fwd = net.make_decision(ps)
    back = net.make_decision(ps[::-1])
    assert seen == [False, False]
    probs = dict(zip(fwd.close_indices, fwd.close_probabilities))
    probs_back = {2 - i: p for i, p in zip(back.close_indices, back.close_probabilities)}
    assert list(probs) == [0, 1, 2] and probs.keys() == probs_back.keys()
    for k in probs:
        assert probs[k] == pytest.approx(probs_back[k], abs=1e-6)
