import math

import pytest
import torch

from korvane_ai import focus_layers as fl



class IntSub(int):
    pass


NOT_INTS = [8.0, True, None, IntSub(8), "8"]

B, L, D, H = 2, 5, 16, 4


def x3(b=B, n=L, d=D):
    return torch.randn(b, n, d)


def test_module_offers_the_eight_layers_as_nn_modules():
    names = ["MultiHeadAttention", "PositionwiseFeedForward", "TransformerBlock", "PositionalEncoding",
             "SelfAttentionPooling", "CrossAttention", "TemporalAttention", "AdaptiveAttention"]
    for n in names:
        cls = getattr(fl, n)
        assert issubclass(cls, torch.nn.Module) and cls.__module__ == "korvane_ai.focus_layers"
    assert fl.MultiHeadAttention.__doc__ == "Multi-head attention mechanism"


@pytest.mark.parametrize("factory, arg_index, arg_name", [
    (lambda v: fl.MultiHeadAttention(v, 2), 0, "d_model"),
    (lambda v: fl.MultiHeadAttention(8, v), 1, "num_heads"),
    (lambda v: fl.PositionwiseFeedForward(8, v), 1, "d_ff"),
    (lambda v: fl.TransformerBlock(d_model=8, num_heads=2, d_ff=v), 2, "d_ff"),
    (lambda v: fl.PositionalEncoding(8, max_len=v), 1, "max_len"),
    (lambda v: fl.SelfAttentionPooling(v), 0, "input_dim"),
    (lambda v: fl.CrossAttention(8, v), 1, "num_heads"),
    (lambda v: fl.TemporalAttention(8, v), 1, "hidden_dim"),
    (lambda v: fl.AdaptiveAttention(16, num_heads=v), 1, "num_heads"),
])
@pytest.mark.parametrize("bad", NOT_INTS, ids=lambda v: type(v).__name__)
def test_integer_arguments_are_exact(factory, arg_index, arg_name, bad):
    with pytest.raises(TypeError, match=f"'{arg_name}'.*expected int, got {type(bad).__name__}"):
        factory(bad)


def test_dropout_takes_real_numbers_and_refuses_others():
    assert fl.MultiHeadAttention(8, 2, 0).dropout.p == 0.0
    with pytest.raises(TypeError, match="dropout"):
        fl.CrossAttention(8, 2, "0.1")


def test_attention_construction_checks():
    assert fl.MultiHeadAttention(64, 8).d_k == 8
    with pytest.raises(AssertionError):
        fl.MultiHeadAttention(64, 6)
    with pytest.raises(ZeroDivisionError):
        fl.MultiHeadAttention(64, 0)


def test_attention_shapes_and_state_paths():
    mha = fl.MultiHeadAttention(D, H)
    out, w = mha(x3(), x3(), x3())
    assert out.shape == (B, L, D) and w.shape == (B, H, L, L)
    assert [k for k in mha.state_dict()][:2] == ["W_q.weight", "W_q.bias"]
    blk = fl.TransformerBlock(d_model=D, num_heads=H, d_ff=32, dropout=0.1)
    assert blk(x3()).shape == (B, L, D)
    assert "attention.W_q.weight" in blk.state_dict() and "ff.fc2.bias" in blk.state_dict()
    assert fl.PositionwiseFeedForward(16, 64)(x3()).shape == (B, L, 16)
    assert fl.PositionwiseFeedForward(16, 64).fc1.out_features == 64


def reference_weights(mha, q, k, mask=None):
    Q = mha.W_q(q).view(q.size(0), q.size(1), mha.num_heads, mha.d_k).transpose(1, 2)
    K = mha.W_k(k).view(k.size(0), k.size(1), mha.num_heads, mha.d_k).transpose(1, 2)
    s = Q @ K.transpose(-2, -1) / math.sqrt(mha.d_k)
    if mask is not None:
        s = s.masked_fill(mask == 0, -1e9)
    return torch.softmax(s, dim=-1)


def test_eval_weights_are_softmax_of_scaled_masked_scores():
    mha = fl.MultiHeadAttention(D, H).eval()
    q = x3()
    mask = torch.ones(B, 1, 1, L)
    mask[0, ..., 3:] = 0
    with torch.no_grad():
        out1, w1 = mha(q, q, q, mask)
        out2, w2 = mha(q, q, q, mask)
        torch.testing.assert_close(w1, reference_weights(mha, q, q, mask))
    assert torch.equal(out1, out2) and torch.equal(w1, w2)
    assert torch.all(w1[0, ..., 3:] == 0)
    torch.testing.assert_close(w1.sum(-1), torch.ones(B, H, L))


def test_mask_of_ones_equals_no_mask_and_full_block_is_uniform():
    mha = fl.MultiHeadAttention(D, H).eval()
    q = x3()
    with torch.no_grad():
        assert torch.equal(mha(q, q, q)[0], mha(q, q, q, torch.ones(L, L))[0])
        blocked = torch.ones(L, L)
        blocked[2] = 0  # query row 2 sees no key
        w = mha(q, q, q, blocked)[1]
    torch.testing.assert_close(w[:, :, 2], torch.full((B, H, L), 1 / L))
    assert not torch.isnan(w).any()


def test_training_weights_are_the_dropped_out_ones():
    mha = fl.MultiHeadAttention(D, H, dropout=0.5).train()
    q = x3()
    out, w = mha(q, q, q)
    assert (w == 0).any()
    V = mha.W_v(q).view(B, L, H, D // H).transpose(1, 2)
    ctx = (w @ V).transpose(1, 2).contiguous().view(B, L, D)
    torch.testing.assert_close(out, mha.W_o(ctx))


def test_keys_and_values_keep_their_own_length():
    # Cross-attention between sequences of different lengths.
    mha = fl.MultiHeadAttention(D, H).eval()
    q, kv = x3(n=5), x3(n=7)
    with torch.no_grad():
        out, w = mha(q, kv, kv)
        torch.testing.assert_close(w, reference_weights(mha, q, kv))
    assert out.shape == (B, 5, D) and w.shape == (B, H, 5, 7)


def test_block_is_post_norm():
    blk = fl.TransformerBlock(d_model=D, num_heads=H, d_ff=32, dropout=0.0)
    y = blk(x3() * 10 + 3)
    torch.testing.assert_close(y.mean(-1), torch.zeros(B, L), atol=1e-5, rtol=0)
    torch.testing.assert_close(y.var(-1, unbiased=False), torch.ones(B, L), atol=1e-3, rtol=0)


def test_positional_encoding_table_and_forward():
    pe = fl.PositionalEncoding(4, max_len=3)
    expected = torch.tensor([[0, 1, 0, 1], [0.841471, 0.540302, 0.010000, 0.999950],
                             [0.909297, -0.416147, 0.019999, 0.999800]])
    assert pe.pe.shape == (3, 1, 4) and "pe" in pe.state_dict() and not list(pe.parameters())
    torch.testing.assert_close(pe.pe[:, 0], expected, atol=1e-6, rtol=0)
    x = torch.zeros(2, 5, 4)
    y = pe(x)
    assert torch.equal(y, pe.pe[:2].expand(2, 5, 4)) and torch.equal(x, torch.zeros(2, 5, 4))
    with pytest.raises(RuntimeError):
        pe(torch.zeros(4, 1, 4))  # longer than max_len
    with pytest.raises(RuntimeError):
        fl.PositionalEncoding(5, max_len=3)  # odd width
    one = fl.PositionalEncoding(4, max_len=1)
    assert one(torch.zeros(6, 2, 4)).shape == (6, 2, 4)


def test_self_attention_pooling_masks():
    pool = fl.SelfAttentionPooling(D)
    x = x3()
    assert pool(x).shape == (B, D)
    assert torch.equal(pool(x), pool(x, torch.ones(B, L)))
    only = torch.zeros(B, L)
    only[0, 2] = 1
    only[1] = 1
    y = pool(x, only)
    torch.testing.assert_close(y[0], x[0, 2])
    torch.testing.assert_close(y[1], pool(x)[1])
    none = torch.zeros(B, L, dtype=torch.bool)
    torch.testing.assert_close(pool(x, none), x.mean(1))
    one = x3(n=1)
    torch.testing.assert_close(pool(one), one[:, 0])
    torch.testing.assert_close(pool(one, torch.zeros(B, 1)), one[:, 0])


def test_cross_attention():
    cross = fl.CrossAttention(D, H).eval()
    t, ctx = x3(), x3(n=9)
    with torch.no_grad():
        a, b = cross(t, t), cross.multihead_attn(t, t, t)
        assert torch.equal(a[0], b[0]) and torch.equal(a[1], b[1])
        out, w = cross(t, ctx)
    assert out.shape == (B, L, D) and w.shape == (B, H, L, 9)

    class Plain(torch.nn.Module):
        def forward(self, q, k, v, mask=None):
            return q

    cross.multihead_attn = Plain()
    with pytest.raises(TypeError):
        cross(t, t)


def test_temporal_attention():
    tmp = fl.TemporalAttention(4, 8, num_heads=2)
    assert tmp.temporal_encoding.shape == (1, 1000, 8) and tmp.temporal_encoding.requires_grad
    assert tmp(torch.randn(1, 1000, 4)).shape == (1, 1000, 4)
    with pytest.raises(RuntimeError):
        tmp(torch.randn(1, 1001, 4))
    with pytest.raises(ValueError, match="unpack"):
        tmp(torch.randn(5, 4))
    with pytest.raises(AssertionError):
        fl.TemporalAttention(8, 6)
    fl.TemporalAttention(8, 6, num_heads=3)


def test_adaptive_attention():
    ada = fl.AdaptiveAttention(16, num_heads=3).eval()
    assert ada.num_heads == 3 and [m.num_heads for m in ada.attention_modules] == [2, 4, 8]
    assert ada.gate[0].out_features == 64 and ada.gate[2].out_features == 3
    with pytest.raises(AssertionError):
        fl.AdaptiveAttention(12)
    x = x3()
    perm = x[:, torch.randperm(L)]
    torch.testing.assert_close(ada.gate(x.mean(1)), ada.gate(perm.mean(1)))
    with torch.no_grad():
        ada.gate[2].weight.zero_()
        ada.gate[2].bias.zero_()
        mean = sum(m(x, x, x)[0] for m in ada.attention_modules) / 3
        torch.testing.assert_close(ada(x), mean)
