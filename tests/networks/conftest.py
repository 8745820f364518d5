"""Tiny configurations and helpers for the network tests."""
import types

import pytest
import torch


@pytest.fixture(autouse=True)
def _seed_and_one_thread():
    # Tiny tensors: thread start-up costs more than the maths on a shared machine.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    torch.manual_seed(0)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def cfg():
    from korvane_ai.config import KorvaneAIConfig

    c = KorvaneAIConfig()
    m = c.model
    m.hidden_dim, m.num_layers, m.transformer_heads, m.attention_dropout = 8, 1, 2, 0.1
    m.num_heads, m.ff_dim, m.dropout_rate, m.state_dim = 2, 16, 0.1, 4
    m.num_filters, m.kernel_size, m.encoding_dim = 4, 3, 3
    c.trading.take_profit, c.trading.stop_loss, c.trading.max_positions = 0.1, 0.02, 10
    return c


@pytest.fixture
def make_position():
    """Position records; with bare=True a plain object without the optional identifiers."""
    from korvane_ai.data_structures import Position

    def make(bare=False, **kw):
        base = dict(side="long", entry_price=1.0, current_price=1.0, quantity=1.0, unrealized_pnl=0.0,
                    pnl_percentage=0.0, take_profit=None, stop_loss=None)
        base.update(kw)
        return types.SimpleNamespace(**base) if bare else Position(**base)

    return make
