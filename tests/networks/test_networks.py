"""Signal, policy and indicator networks, and what every network shares:
saved states load into fresh instances, and evaluation mode is deterministic."""
import io
import os
import subprocess
import sys
import textwrap

import pytest
import torch

from korvane_ai import focus_layers as fl
from korvane_ai.actor_nets import AttentionPolicyNetwork
from korvane_ai.modules.adaptive_gauge import AdaptiveIndicatorModule
from korvane_ai.modules.chart_signals import TechnicalAnalysisModule
from korvane_ai.modules.exit_advisor import CloseOrderDecisionMaker
from korvane_ai.modules.exposure_guard import RiskManagementModule
from korvane_ai.modules.regime_adapter import MetaLearningModule


@pytest.mark.parametrize("shape", [(2, 60, 1), (1, 1, 1), (1, 500, 1)])
def test_technical_analysis_answers_three_logits(cfg, shape):
    assert TechnicalAnalysisModule(cfg)(torch.randn(*shape)).shape == (shape[0], 3)


def test_technical_analysis_construction(cfg):
    a, b = TechnicalAnalysisModule(cfg), TechnicalAnalysisModule(cfg, 1, seq_len=10, feature_dim=5)
    assert {k: v.shape for k, v in a.state_dict().items()} == {k: v.shape for k, v in b.state_dict().items()}
    assert a.conv.padding == "same" and a.conv.kernel_size == (3,) and a.head.out_features == 3
    with pytest.raises(RuntimeError):
        a(torch.randn(2, 60, 4))
    for kw in ({"input_channels": 1.0}, {"seq_len": None}, {"feature_dim": False}):
        with pytest.raises(TypeError, match=next(iter(kw))):
            TechnicalAnalysisModule(cfg, **kw)
    assert TechnicalAnalysisModule(cfg, input_channels=4)(torch.randn(2, 7, 4)).shape == (2, 3)


def test_policy_network(cfg):
    net = AttentionPolicyNetwork(10, 3, cfg)
    logits, value = net(torch.randn(4, 10))
    assert logits.shape == (4, 3) and value.shape == (4, 1)
    assert [t.shape for t in net(torch.randn(1, 10))] == [(1, 3), (1, 1)]
    assert net.input_proj.out_features == 8 and net.policy_head[0].out_features == 8
    assert net.transformer.ff.fc1.out_features == 16 and net.value_head[3].out_features == 1
    for args, name in (((10.0, 3), "state_dim"), ((True, 3), "state_dim"), ((10, "3"), "action_dim")):
        with pytest.raises(TypeError, match=name):
            AttentionPolicyNetwork(*args, cfg)
    cfg.model.num_heads = 3
    with pytest.raises(AssertionError):
        AttentionPolicyNetwork(10, 3, cfg)


def test_policy_samples_do_not_mix_in_eval(cfg):
    net = AttentionPolicyNetwork(6, 2, cfg).eval()
    x = torch.randn(5, 6)
    alone = net(x[2:3])[0]
    torch.testing.assert_close(net(x)[0][2:3], alone)


def test_policy_module_fallbacks_when_nothing_imports():
    # Neither the package's nor top-level focus_layers/config: stand-in classes.
    code = textwrap.dedent("""
        import sys, torch
        for name in ("korvane_ai.focus_layers", "korvane_ai.config", "focus_layers", "config"):
            sys.modules[name] = None
        import korvane_ai.actor_nets as an
        cfg = an.KorvaneAIConfig()
        m = cfg.model
        print(m.hidden_dim, m.num_heads, m.ff_dim, m.dropout_rate, isinstance(an.TransformerBlock, type))
        net = an.AttentionPolicyNetwork(10, 3, cfg)
        print(net.input_proj.out_features, net.policy_head[3].out_features)
        try:
            net(torch.randn(4, 10))
        except TypeError:
            print("TypeError")
        try:
            an.TransformerBlock(1)
        except TypeError:
            print("positional refused")
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["128 8 512 0.1 True", "128 3", "TypeError", "positional refused"]


def test_indicator_autoencoder(cfg):
    net = AdaptiveIndicatorModule(cfg)
    code, rec = net(torch.randn(4, 32))
    assert code.shape == (4, 3) and rec.shape == (4, 32)
    assert [t.shape for t in net(torch.randn(4, 20, 32))] == [(4, 20, 3), (4, 20, 32)]
    wide = AdaptiveIndicatorModule(cfg, input_dim=64)
    assert wide.encoder[0].in_features == 64 and wide.decoder[2].out_features == 64
    with pytest.raises(RuntimeError):
        net(torch.randn(4, 31))
    for bad in (32.0, True):
        with pytest.raises(TypeError, match="input_dim"):
            AdaptiveIndicatorModule(cfg, bad)
    x = torch.randn(2, 32)
    assert torch.equal(net.train()(x)[0], net.eval()(x)[0])
    code.sum().backward()
    assert net.encoder[0].weight.grad is not None


# (factory, input maker); outputs compared after a state round trip in eval mode.
NETWORKS = {
    "MultiHeadAttention": (lambda c: fl.MultiHeadAttention(8, 2), lambda: [torch.randn(2, 3, 8)] * 3),
    "TransformerBlock": (lambda c: fl.TransformerBlock(8, 2, 16), lambda: [torch.randn(2, 3, 8)]),
    "PositionalEncoding": (lambda c: fl.PositionalEncoding(8, 10), lambda: [torch.randn(4, 2, 8)]),
    "SelfAttentionPooling": (lambda c: fl.SelfAttentionPooling(8), lambda: [torch.randn(2, 3, 8)]),
    "CrossAttention": (lambda c: fl.CrossAttention(8, 2), lambda: [torch.randn(2, 3, 8), torch.randn(2, 5, 8)]),
    "TemporalAttention": (lambda c: fl.TemporalAttention(4, 8, 2), lambda: [torch.randn(2, 3, 4)]),
    "AdaptiveAttention": (lambda c: fl.AdaptiveAttention(8), lambda: [torch.randn(2, 3, 8)]),
    "CloseOrderDecisionMaker": (CloseOrderDecisionMaker, lambda: [torch.randn(1, 3, 8)]),
    "MetaLearningModule": (MetaLearningModule, lambda: [torch.randn(2, 3, 4)]),
    "RiskManagementModule": (RiskManagementModule, lambda: [torch.randn(2, 3, 8)]),
    "TechnicalAnalysisModule": (TechnicalAnalysisModule, lambda: [torch.randn(2, 9, 1)]),
    "AttentionPolicyNetwork": (lambda c: AttentionPolicyNetwork(6, 3, c), lambda: [torch.randn(2, 6)]),
    "AdaptiveIndicatorModule": (AdaptiveIndicatorModule, lambda: [torch.randn(2, 32)]),
}


def flat(out):
    return list(out) if isinstance(out, tuple) else [out]


@pytest.mark.parametrize("name", list(NETWORKS))
def test_saved_state_round_trip_and_eval_determinism(cfg, name):
    factory, inputs = NETWORKS[name]
    torch.manual_seed(1)
    src = factory(cfg).eval()
    torch.manual_seed(2)
    dst = factory(cfg).eval()
    buf = io.BytesIO()
    torch.save(src.state_dict(), buf)
    buf.seek(0)
    dst.load_state_dict(torch.load(buf))
    xs = inputs()
    with torch.no_grad():
        a, b, again = flat(src(*xs)), flat(dst(*xs)), flat(src(*xs))
    for u, v, w in zip(a, b, again):
        assert torch.equal(u, v) and torch.equal(u, w)
