"""Forward-pass time of the C++-defined network modules against the same
architectures written in plain Python torch.

Both versions share one set of weights (the Python twin loads the C++ module's
state_dict, which also checks that the parameter paths match and the outputs
agree), run in eval mode under no_grad on one thread, and are timed in
interleaved rounds; the best round counts.  Small tensors make the per-call
binding overhead visible; the medium size shows it vanishing behind the maths.

    PYTHONPATH=build/<dir>/pkg python3 bench/bench_networks.py
"""
import math
import time
import types

import torch
import torch.nn as nn
import torch.nn.functional as F

from korvane_ai import focus_layers as fl
from korvane_ai.actor_nets import AttentionPolicyNetwork
from korvane_ai.modules.adaptive_gauge import AdaptiveIndicatorModule
from korvane_ai.modules.chart_signals import TechnicalAnalysisModule
from korvane_ai.modules.exit_advisor import CloseOrderDecisionMaker
from korvane_ai.modules.exposure_guard import RiskManagementModule
from korvane_ai.modules.regime_adapter import MetaLearningModule


# ---- plain Python twins -------------------------------------------------------------------------
class MultiHeadAttention(nn.Module):
    def __init__(self, d_model, num_heads, dropout=0.1):
        super().__init__()
        assert d_model % num_heads == 0
        self.d_model, self.num_heads, self.d_k = d_model, num_heads, d_model // num_heads
        self.W_q, self.W_k = nn.Linear(d_model, d_model), nn.Linear(d_model, d_model)
        self.W_v, self.W_o = nn.Linear(d_model, d_model), nn.Linear(d_model, d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, query, key, value, mask=None):
        B, L = query.size(0), query.size(1)
        Q = self.W_q(query).view(B, L, self.num_heads, self.d_k).transpose(1, 2)
        K = self.W_k(key).view(B, key.size(1), self.num_heads, self.d_k).transpose(1, 2)
        V = self.W_v(value).view(B, value.size(1), self.num_heads, self.d_k).transpose(1, 2)
        scores = torch.matmul(Q, K.transpose(-2, -1)) / math.sqrt(self.d_k)
        if mask is not None:
            scores = scores.masked_fill(mask == 0, -1e9)
        attn = self.dropout(F.softmax(scores, dim=-1))
        ctx = torch.matmul(attn, V).transpose(1, 2).contiguous().view(B, L, self.d_model)
        return self.W_o(ctx), attn


class PositionwiseFeedForward(nn.Module):
    def __init__(self, d_model, d_ff, dropout=0.1):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(d_model, d_ff), nn.Linear(d_ff, d_model)
        self.dropout, self.activation = nn.Dropout(dropout), nn.ReLU()

    def forward(self, x):
        return self.fc2(self.dropout(self.activation(self.fc1(x))))


class TransformerBlock(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout=0.1):
        super().__init__()
        self.attention = MultiHeadAttention(d_model, num_heads, dropout)
        self.norm1, self.dropout1 = nn.LayerNorm(d_model), nn.Dropout(dropout)
        self.ff = PositionwiseFeedForward(d_model, d_ff, dropout)
        self.norm2, self.dropout2 = nn.LayerNorm(d_model), nn.Dropout(dropout)

    def forward(self, x, mask=None):
        a, _ = self.attention(x, x, x, mask)
        x = self.norm1(x + self.dropout1(a))
        return self.norm2(x + self.dropout2(self.ff(x)))


class PositionalEncoding(nn.Module):
    def __init__(self, d_model, max_len=5000):
        super().__init__()
        pe = torch.zeros(max_len, d_model)
        position = torch.arange(0, max_len, dtype=torch.float).unsqueeze(1)
        div = torch.exp(torch.arange(0, d_model, 2).float() * (-math.log(10000.0) / d_model))
        pe[:, 0::2], pe[:, 1::2] = torch.sin(position * div), torch.cos(position * div)
        self.register_buffer("pe", pe.unsqueeze(0).transpose(0, 1))

    def forward(self, x):
        return x + self.pe[: x.size(0), :]


class SelfAttentionPooling(nn.Module):
    def __init__(self, input_dim):
        super().__init__()
        self.attention_weights = nn.Linear(input_dim, 1)

    def forward(self, x, mask=None):
        scores = self.attention_weights(x).squeeze(-1)
        if mask is not None:
            scores = scores.masked_fill(mask == 0, -1e9)
        return (x * F.softmax(scores, dim=-1).unsqueeze(-1)).sum(dim=1)


class CrossAttention(nn.Module):
    def __init__(self, d_model, num_heads, dropout=0.1):
        super().__init__()
        self.multihead_attn = MultiHeadAttention(d_model, num_heads, dropout)

    def forward(self, query, context, mask=None):
        return self.multihead_attn(query, context, context, mask)


class TemporalAttention(nn.Module):
    def __init__(self, input_dim, hidden_dim, num_heads=4):
        super().__init__()
        self.input_projection = nn.Linear(input_dim, hidden_dim)
        self.attention = MultiHeadAttention(hidden_dim, num_heads)
        self.output_projection = nn.Linear(hidden_dim, input_dim)
        self.temporal_encoding = nn.Parameter(torch.randn(1, 1000, hidden_dim))

    def forward(self, x):
        _, seq_len, _ = x.shape
        x = self.input_projection(x) + self.temporal_encoding[:, :seq_len, :]
        attended, _ = self.attention(x, x, x)
        return self.output_projection(attended)


class AdaptiveAttention(nn.Module):
    def __init__(self, input_dim, num_heads=8):
        super().__init__()
        self.num_heads = num_heads
        self.attention_modules = nn.ModuleList([MultiHeadAttention(input_dim, h) for h in (2, 4, 8)])
        self.gate = nn.Sequential(nn.Linear(input_dim, 64), nn.ReLU(), nn.Linear(64, 3), nn.Softmax(dim=-1))

    def forward(self, x):
        gw = self.gate(x.mean(dim=1))
        outs = [m(x, x, x)[0] for m in self.attention_modules]
        return (torch.stack(outs, dim=1) * gw.unsqueeze(-1).unsqueeze(-1)).sum(dim=1)


class CloseOrderNet(nn.Module):
    def __init__(self, config, position_feature_dim=8):
        super().__init__()
        self.config = config
        h = config.model.hidden_dim
        self.input_proj = nn.Linear(position_feature_dim, h)
        self.transformer = TransformerBlock(d_model=h, num_heads=config.model.transformer_heads, d_ff=h * 4,
                                            dropout=config.model.attention_dropout)
        self.head = nn.Sequential(nn.Linear(h, h // 2), nn.ReLU(), nn.Dropout(config.model.attention_dropout),
                                  nn.Linear(h // 2, 1), nn.Sigmoid())

    def forward(self, x):
        return self.head(self.transformer(self.input_proj(x))).squeeze(-1)


class RegimeNet(nn.Module):
    def __init__(self, config):
        super().__init__()
        m = config.model
        self.config = config
        self.lstm = nn.LSTM(m.state_dim, m.hidden_dim, num_layers=m.num_layers, batch_first=True)
        self.dropout, self.head = nn.Dropout(m.dropout_rate), nn.Linear(m.hidden_dim, 3)

    def forward(self, x):
        out, _ = self.lstm(x)
        return self.head(self.dropout(out[:, -1, :]))


class RiskNet(nn.Module):
    def __init__(self, config, feature_dim=8):
        super().__init__()
        h = config.model.hidden_dim
        self.config = config
        self.gru = nn.GRU(input_size=feature_dim, hidden_size=h, num_layers=config.model.num_layers,
                          batch_first=True)
        self.head = nn.Sequential(nn.Linear(h, h // 2), nn.ReLU(), nn.Linear(h // 2, 2))

    def forward(self, x):
        out, _ = self.gru(x)
        return self.head(out[:, -1, :])


class SignalNet(nn.Module):
    def __init__(self, config, input_channels=1):
        super().__init__()
        m = config.model
        self.config = config
        self.conv = nn.Conv1d(input_channels, m.num_filters, m.kernel_size, padding="same")
        self.lstm = nn.LSTM(input_size=m.num_filters, hidden_size=m.hidden_dim, num_layers=m.num_layers,
                            batch_first=True)
        self.dropout, self.head = nn.Dropout(m.dropout_rate), nn.Linear(m.hidden_dim, 3)

    def forward(self, x):
        x = F.relu(self.conv(x.transpose(1, 2))).transpose(1, 2)
        out, _ = self.lstm(x)
        return self.head(self.dropout(out[:, -1, :]))


class PolicyNet(nn.Module):
    def __init__(self, state_dim, action_dim, config):
        super().__init__()
        m = config.model
        D = m.hidden_dim
        self.config = config
        self.input_proj = nn.Linear(state_dim, D)
        self.transformer = TransformerBlock(d_model=D, num_heads=m.num_heads, d_ff=m.ff_dim, dropout=m.dropout_rate)
        self.policy_head = nn.Sequential(nn.Linear(D, D), nn.ReLU(), nn.Dropout(m.dropout_rate), nn.Linear(D, action_dim))
        self.value_head = nn.Sequential(nn.Linear(D, D), nn.ReLU(), nn.Dropout(m.dropout_rate), nn.Linear(D, 1))

    def forward(self, x):
        h = self.transformer(self.input_proj(x).unsqueeze(1)).squeeze(1)
        return self.policy_head(h), self.value_head(h)


class IndicatorNet(nn.Module):
    def __init__(self, config, input_dim=32):
        super().__init__()
        E, H = config.model.encoding_dim, config.model.hidden_dim
        self.config = config
        self.encoder = nn.Sequential(nn.Linear(input_dim, H), nn.ReLU(), nn.Linear(H, E))
        self.decoder = nn.Sequential(nn.Linear(E, H), nn.ReLU(), nn.Linear(H, input_dim))

    def forward(self, x):
        code = self.encoder(x)
        return code, self.decoder(code)


# ---- cases -------------------------------------------------------------------------------------
def config(hidden):
    model = types.SimpleNamespace(hidden_dim=hidden, num_layers=1, transformer_heads=4, attention_dropout=0.1,
                                  num_heads=4, ff_dim=hidden * 2, dropout_rate=0.1, state_dim=8, num_filters=8,
                                  kernel_size=3, encoding_dim=4)
    return types.SimpleNamespace(model=model)


def cases(d, batch, seq):
    c = config(d)
    x = torch.randn(batch, seq, d)
    return [
        ("MultiHeadAttention", lambda: fl.MultiHeadAttention(d, 4), lambda: MultiHeadAttention(d, 4), (x, x, x)),
        ("PositionwiseFeedForward", lambda: fl.PositionwiseFeedForward(d, 2 * d),
         lambda: PositionwiseFeedForward(d, 2 * d), (x,)),
        ("TransformerBlock", lambda: fl.TransformerBlock(d, 4, 2 * d), lambda: TransformerBlock(d, 4, 2 * d), (x,)),
        ("PositionalEncoding", lambda: fl.PositionalEncoding(d, 100), lambda: PositionalEncoding(d, 100),
         (x.transpose(0, 1).contiguous(),)),
        ("SelfAttentionPooling", lambda: fl.SelfAttentionPooling(d), lambda: SelfAttentionPooling(d), (x,)),
        ("CrossAttention", lambda: fl.CrossAttention(d, 4), lambda: CrossAttention(d, 4),
         (x, torch.randn(batch, seq + 3, d))),
        ("TemporalAttention", lambda: fl.TemporalAttention(8, d), lambda: TemporalAttention(8, d),
         (torch.randn(batch, seq, 8),)),
        ("AdaptiveAttention", lambda: fl.AdaptiveAttention(d), lambda: AdaptiveAttention(d), (x,)),
        ("CloseOrderDecisionMaker", lambda: CloseOrderDecisionMaker(c), lambda: CloseOrderNet(c),
         (torch.randn(1, seq, 8),)),
        ("MetaLearningModule", lambda: MetaLearningModule(c), lambda: RegimeNet(c), (torch.randn(batch, seq, 8),)),
        ("RiskManagementModule", lambda: RiskManagementModule(c), lambda: RiskNet(c), (torch.randn(batch, seq, 8),)),
        ("TechnicalAnalysisModule", lambda: TechnicalAnalysisModule(c), lambda: SignalNet(c),
         (torch.randn(batch, seq, 1),)),
        ("AttentionPolicyNetwork", lambda: AttentionPolicyNetwork(8, 3, c), lambda: PolicyNet(8, 3, c),
         (torch.randn(batch, 8),)),
        ("AdaptiveIndicatorModule", lambda: AdaptiveIndicatorModule(c), lambda: IndicatorNet(c),
         (torch.randn(batch, 32),)),
    ]


def per_call(fn, args, n):
    t = time.perf_counter()
    for _ in range(n):
        fn(*args)
    return (time.perf_counter() - t) / n


def run(label, d, batch, seq, n, rounds=7):
    print(f"\n{label}: width {d}, batch {batch}, length {seq}  (best of {rounds} rounds x {n} calls)")
    print(f"{'module':26s} {'C++ us':>9s} {'Python us':>10s} {'C++/Py':>7s}")
    ratios = []
    for name, make_cpp, make_py, args in cases(d, batch, seq):
        cpp, py = make_cpp().eval(), make_py().eval()
        py.load_state_dict(cpp.state_dict())
        with torch.no_grad():
            a, b = cpp(*args), py(*args)
            for u, v in zip(a if isinstance(a, tuple) else (a,), b if isinstance(b, tuple) else (b,)):
                assert torch.allclose(u, v, atol=1e-6), name
            per_call(cpp, args, 50), per_call(py, args, 50)
            tc, tp = [], []
            for r in range(rounds):  # alternate which side runs first
                if r % 2:
                    tp.append(per_call(py, args, n))
                    tc.append(per_call(cpp, args, n))
                else:
                    tc.append(per_call(cpp, args, n))
                    tp.append(per_call(py, args, n))
        ratio = min(tc) / min(tp)
        ratios.append(ratio)
        print(f"{name:26s} {min(tc) * 1e6:9.1f} {min(tp) * 1e6:10.1f} {ratio:7.3f}")
    geo = math.exp(sum(map(math.log, ratios)) / len(ratios))
    print(f"{'geometric mean':26s} {'':9s} {'':10s} {geo:7.3f}   (worst {max(ratios):.3f})")


if __name__ == "__main__":
    torch.set_num_threads(1)
    torch.manual_seed(0)
    run("small (binding overhead visible)", 16, 1, 4, 400)
    run("medium", 64, 16, 32, 60)
