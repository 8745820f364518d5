// Attention layers of korvane_ai.focus_layers, split over three sources.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/torchnn.hpp"

namespace focus {

namespace tn = korvane::torchnn;

// The extension module itself: layers built from other layers look their
// classes up there, as module globals would be.
py::handle module();
void set_module(py::module_ m);

// Elementwise `t == 0` (a tensor comparison, not pybind11's equal()).
py::object eq_zero(py::handle t);

// Exact-int argument check.
inline void need_int(py::handle v, const char *arg) { korvane::require(v, korvane::Kind::Int, arg); }
// Real-number argument, integers converted.
inline py::float_ need_rate(py::handle v, const char *arg) { return py::float_(korvane::require_number(v, arg)); }

void init_core(py::module_ m);      // MultiHeadAttention, PositionwiseFeedForward, TransformerBlock
void init_sequence(py::module_ m);  // PositionalEncoding, SelfAttentionPooling, CrossAttention
void init_temporal(py::module_ m);  // TemporalAttention, AdaptiveAttention

}  // namespace focus
