// Column standardisation: source labels renamed through one table, one column
// per standard name, missing open/high/low/volume derived from close.
#include "feed_hub.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace feed_hub {
namespace {

const char *const kRequired[] = {"open", "high", "low", "close", "volume"};
const char *const kTargets[] = {"open", "high", "low", "close", "volume", "adj_close"};

// Source label -> standard name; the order is the preference order when
// several source columns map to one name (after the name itself).
const char *const kTable[][2] = {
    {"Open", "open"},     {"High", "high"},     {"Low", "low"},          {"Close", "close"},
    {"Volume", "volume"}, {"Adj Close", "adj_close"}, {"open", "open"}, {"high", "high"},
    {"low", "low"},       {"close", "close"},   {"volume", "volume"},    {"adj_close", "adj_close"},
    {"price", "close"},   {"amount", "volume"}, {"vol", "volume"},       {"adjusted_close", "adj_close"},
};

bool is_label(py::handle label, const std::string &text) {
    return py::isinstance<py::str>(label) && label.cast<std::string>() == text;
}

int preference(py::handle label, const std::string &target) {
    if (is_label(label, target)) return 0;
    for (size_t i = 0; i < std::size(kTable); ++i)
        if (is_label(label, kTable[i][0])) return 1 + static_cast<int>(i);
    return 1000;
}

bool has(py::handle df, const char *name) { return df.attr("columns").attr("__contains__")(name).cast<bool>(); }

// New labels, label by label; when several columns would become one standard
// name, the preferred one takes it and the others keep their own labels, so
// the result never holds the same standard column twice and loses nothing.
py::list relabel(py::handle logger, py::object columns) {
    py::dict mapping = column_mapping();
    py::list labels(columns);
    py::list out;
    for (auto label : labels) out.append(mapping.contains(label) ? py::object(mapping[label]) : py::reinterpret_borrow<py::object>(label));
    for (const char *t : kTargets) {
        std::vector<size_t> idx;
        for (size_t i = 0; i < out.size(); ++i)
            if (is_label(out[i], t)) idx.push_back(i);
        if (idx.size() < 2) continue;
        size_t best = idx[0];
        for (size_t i : idx)
            if (preference(labels[i], t) < preference(labels[best], t)) best = i;
        py::list sources;
        for (size_t i : idx) {
            sources.append(labels[i]);
            if (i != best && labels[i].equal(labels[best]))
                korvane::raise(korvane::builtin("ValueError"),
                               "Duplicate column " + korvane::str_of(py::repr(labels[best])) +
                                   ": the data holds it more than once; keep one of them");
        }
        for (size_t i : idx)
            if (i != best) out[i] = labels[i];
        korvane::log_warning(logger, "Columns " + korvane::str_of(sources) + " all map to '" + t + "': using " +
                                         korvane::str_of(py::repr(labels[best])) + " as '" + t +
                                         "', the others keep their own labels");
    }
    return out;
}

// Standardisation of a frame with single labels; works in place on `df`, a copy.
py::object standardize_flat(py::handle logger, py::object df) {
    df.attr("columns") = relabel(logger, df.attr("columns"));
    py::list missing;
    for (const char *c : kRequired)
        if (!has(df, c)) missing.append(c);
    if (missing.empty()) return df;
    korvane::log_warning(logger, "Missing required columns: " + korvane::str_of(missing));
    bool rows = py::len(df) > 0;
    if (!has(df, "close") && rows)
        korvane::raise(korvane::builtin("ValueError"),
                       "Missing required columns " + korvane::str_of(missing) +
                           " and no close column to derive them from (columns: " +
                           korvane::str_of(py::list(df.attr("columns"))) + ")");
    if (has(df, "close")) {
        py::object close = df.attr("__getitem__")("close");
        if (!has(df, "open")) {
            py::object open = close.attr("shift")(1);
            if (rows) open.attr("iloc").attr("__setitem__")(0, close.attr("iloc").attr("__getitem__")(0));
            df.attr("__setitem__")("open", open);
        }
        if (!has(df, "high")) df.attr("__setitem__")("high", close.attr("copy")());
        if (!has(df, "low")) df.attr("__setitem__")("low", close.attr("copy")());
    }
    if (!has(df, "volume")) df.attr("__setitem__")("volume", 1000);
    return df;
}

// Level of a two-level column index that holds the price fields, or -1.
int field_level(py::handle columns) {
    if (!py::isinstance(columns, pandas().attr("MultiIndex")) || columns.attr("nlevels").cast<int>() != 2) return -1;
    py::dict mapping = column_mapping();
    for (int level = 0; level < 2; ++level)
        for (auto v : columns.attr("get_level_values")(level))
            if (py::isinstance<py::str>(v) && mapping.contains(v)) return level;
    return -1;
}

// (field, ticker) columns, as a multi-symbol download gives them: each ticker
// is standardised on its own, the result keeps the fields first.
py::object standardize_grouped(py::handle logger, py::object df, int fl) {
    py::object pd = pandas();
    py::object columns = df.attr("columns");
    int other = 1 - fl;
    py::object names = columns.attr("names");
    py::list keys(columns.attr("get_level_values")(other).attr("unique")());
    py::list parts;
    for (auto key : keys)
        parts.append(standardize_flat(logger, df.attr("xs")(key, py::arg("axis") = 1, py::arg("level") = other).attr("copy")()));
    py::object res = pd.attr("concat")(parts, py::arg("axis") = 1, py::arg("keys") = keys);
    py::list pairs(res.attr("columns"));  // (ticker, field)
    py::dict field_pos, key_pos;
    for (size_t i = 0; i < keys.size(); ++i) key_pos[keys[i]] = i;
    for (auto p : pairs) {
        py::object f = p.cast<py::tuple>()[1];
        if (!field_pos.contains(f)) field_pos[f] = py::len(field_pos);
    }
    std::vector<size_t> perm(pairs.size());
    std::vector<std::pair<size_t, size_t>> rank(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        py::tuple p = pairs[i].cast<py::tuple>();
        rank[i] = {field_pos[p[1]].cast<size_t>(), key_pos[p[0]].cast<size_t>()};
        perm[i] = i;
    }
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    py::list tuples, order;
    for (size_t i : perm) {
        order.append(i);
        py::tuple p = pairs[i].cast<py::tuple>();
        tuples.append(py::make_tuple(p[1], p[0]));
    }
    res = res.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), order)];
    res.attr("columns") = pd.attr("MultiIndex").attr("from_tuples")(
        tuples, py::arg("names") = py::make_tuple(names[py::int_(fl)], names[py::int_(other)]));
    return res;
}

}  // namespace

py::dict column_mapping() {
    py::dict m;
    for (auto &row : kTable) m[py::str(row[0])] = py::str(row[1]);
    return m;
}

py::object standardize(py::object self, py::object data) {
    py::object logger = self.attr("logger");
    py::object df = data.attr("copy")(py::arg("deep") = true);
    int fl = field_level(df.attr("columns"));
    if (fl >= 0) return standardize_grouped(logger, df, fl);
    return standardize_flat(logger, df);
}

}  // namespace feed_hub
