// What step and reset hand back, made fresh for every call and cheaply: the
// observation array and the info maps.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "arena_binding.hpp"

namespace kta {

namespace {

// Observation memory.  numpy takes each array's data from malloc, and an observation of the default
// 545 floats is past the sizes malloc keeps at hand: a step spent about a tenth of its time there.
// The arrays therefore take their data from a small pool; a holder object, the array's base, gives
// the memory back when the array (and every view of it) is gone.
struct ObsBuffer {
    PyObject_HEAD
    void *mem;
    size_t size;
};

struct Pool {
    std::vector<void *> free;  // blocks of `size` bytes
    size_t size = 0;
};
Pool &pool() {
    static Pool *p = new Pool;  // outlives every array, even at interpreter exit
    return *p;
}

void obs_buffer_dealloc(PyObject *o) {
    auto *b = reinterpret_cast<ObsBuffer *>(o);
    Pool &p = pool();
    if (b->size == p.size && p.free.size() < 64) p.free.push_back(b->mem);
    else std::free(b->mem);
    PyTypeObject *tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyTypeObject *make_obs_buffer_type() {
    // the type copies the slots; its name stays in the literal
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&obs_buffer_dealloc)}, {0, nullptr}};
    PyType_Spec spec = {"korvane_ai.trading_arena._ObsBuffer", sizeof(ObsBuffer), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject *>(korvane::or_raise(PyType_FromSpec(&spec)));  // kept
}

PyTypeObject *obs_buffer_type() { return KORVANE_ONCE_AS(PyTypeObject *, make_obs_buffer_type()); }

// A fresh float32 array of n values (uninitialised) and its data.
py::object new_f32(int64_t n, float *&data) {
    size_t bytes = std::max<size_t>(1, static_cast<size_t>(n) * sizeof(float));
    Pool &p = pool();
    if (bytes != p.size) {  // another length: the pool starts over
        for (void *m : p.free) std::free(m);
        p.free.clear();
        p.size = bytes;
    }
    void *mem = nullptr;
    if (!p.free.empty()) {
        mem = p.free.back();
        p.free.pop_back();
    } else if ((mem = std::malloc(bytes)) == nullptr) {
        throw std::bad_alloc();
    }
    PyTypeObject *bt = obs_buffer_type();
    auto *holder = PyObject_New(ObsBuffer, bt);
    if (holder == nullptr) {
        std::free(mem);
        throw py::error_already_set();
    }
    holder->mem = mem;
    holder->size = bytes;
    py::object base = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(holder));
    auto &api = py::detail::npy_api::get();
    PyObject *descr = KORVANE_ONCE_AS(  // kept
        PyObject *, korvane::or_raise(api.PyArray_DescrFromType_(py::detail::npy_api::NPY_FLOAT_)));
    Py_INCREF(descr);  // the array takes this reference
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    PyObject *a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, mem,
                                            py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                                                py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                                                py::detail::npy_api::NPY_ARRAY_WRITEABLE_,
                                            nullptr);
    if (a == nullptr) throw py::error_already_set();
    py::object arr = py::reinterpret_steal<py::object>(a);
    if (api.PyArray_SetBaseObject_(a, base.release().ptr()) != 0) throw py::error_already_set();
    data = static_cast<float *>(mem);
    return arr;
}

// A fresh dict of `n` fixed keys (interned): a copy of a template holding the keys takes the key
// table as one block, and the values are then replaced in place (no insertion, no resizing).
struct DictShape {
    PyObject *keys[5];
    PyObject *tmpl;
    int n = 0;
    DictShape(std::initializer_list<const char *> names) {
        for (const char *name : names) keys[n++] = korvane::intern_kept(name).ptr();
        tmpl = korvane::or_raise(PyDict_New());
        for (int i = 0; i < n; ++i)
            if (PyDict_SetItem(tmpl, keys[i], Py_None) != 0) throw py::error_already_set();
    }
    py::dict make(PyObject **values) const {  // steals the values
        PyObject *d = PyDict_Copy(tmpl);
        int bad = d == nullptr;
        for (int i = 0; i < n; ++i) {
            if (!bad && values[i] != nullptr) bad = PyDict_SetItem(d, keys[i], values[i]) != 0;
            else bad = 1;
            Py_XDECREF(values[i]);
        }
        if (bad) {
            Py_XDECREF(d);
            if (!PyErr_Occurred()) PyErr_NoMemory();
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::dict>(d);
    }
};

const char *kInfoKeys[13] = {"balance",        "equity",         "positions",    "episode_step", "max_episode_steps",
                             "episode_pnl",    "episode_trades", "total_return", "avg_reward",   "close_decision",
                             "current_drawdown", "max_drawdown", "win_rate"};

PyObject **make_info_keys() {
    auto **k = new PyObject *[13];
    for (int i = 0; i < 13; ++i) k[i] = korvane::intern_kept(kInfoKeys[i]).ptr();
    return k;
}

PyObject **info_keys() { return KORVANE_ONCE_AS(PyObject **, make_info_keys()); }

bool same_float(PyObject *old, double x) {
    if (!PyFloat_CheckExact(old)) return false;
    double y = PyFloat_AS_DOUBLE(old);
    return std::memcmp(&x, &y, sizeof x) == 0;  // NaN payloads and signed zeros included
}

bool same_int(PyObject *old, long long x) {
    if (!PyLong_CheckExact(old)) return false;
    int overflow = 0;
    long long y = PyLong_AsLongLongAndOverflow(old, &overflow);
    return !overflow && y == x;
}

}  // namespace

py::object fill_state(Core &c) {
    int64_t dim = c.env.s.state_dim;
    float *data = nullptr;
    py::object obs = new_f32(dim, data);  // runs no Python code
    c.env.state(data, dim);
    return obs;
}

py::object state_array(Core &c) {
    return guarded(c, [&] { return fill_state(c); });
}

// The info map of a step: a copy of the environment's last one, whose entries are replaced only where
// a value changed (most steps change about half of them).
py::dict info_dict(Core &c) {
    const auto &e = c.env;
    // every number first (they may throw), then the objects
    double total_return = e.total_return(), avg = e.reward_mean(), dd = e.drawdown(), win = e.win_rate_lifetime();
    PyObject **keys = info_keys();
    InfoCache &ic = c.info;
    if (!ic.tmpl) {
        py::object t = py::reinterpret_steal<py::object>(PyDict_New());
        for (int i = 0; i < 13; ++i) {
            if (!t || PyDict_SetItem(t.ptr(), keys[i], Py_None) != 0) throw py::error_already_set();
            ic.vals[i] = Py_None;
        }
        ic.tmpl = std::move(t);
    }
    PyObject *t = ic.tmpl.ptr();
    auto slot = [&](int i) { return ic.vals[i]; };
    auto put = [&](int i, PyObject *v) {  // steals v; the template then holds it
        if (v == nullptr || PyDict_SetItem(t, keys[i], v) != 0) {
            Py_XDECREF(v);
            throw py::error_already_set();
        }
        ic.vals[i] = v;
        Py_DECREF(v);
    };
    const double floats[] = {e.balance, e.equity, e.episode_pnl, total_return, avg, dd, e.max_drawdown_episode, win};
    const int float_at[] = {0, 1, 5, 7, 8, 10, 11, 12};
    for (int k = 0; k < 8; ++k)
        if (!same_float(slot(float_at[k]), floats[k])) put(float_at[k], PyFloat_FromDouble(floats[k]));
    const long long ints[] = {static_cast<long long>(e.positions.size()), e.episode_step, e.episode_trades};
    const int int_at[] = {2, 3, 6};
    for (int k = 0; k < 3; ++k)
        if (!same_int(slot(int_at[k]), ints[k])) put(int_at[k], PyLong_FromLongLong(ints[k]));
    if (slot(4) != c.max_steps.ptr()) put(4, c.max_steps.inc_ref().ptr());
    PyObject *decision = e.positions.empty() ? Py_False : Py_True;
    if (slot(9) != decision) put(9, py::bool_(!e.positions.empty()).release().ptr());
    PyObject *d = PyDict_Copy(t);
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

py::dict reset_info(Core &c) {
    const DictShape &shape = KORVANE_ONCE_AS(
        DictShape, DictShape{"balance", "equity", "positions", "episode_step", "max_episode_steps"});
    const auto &e = c.env;
    PyObject *v[5] = {PyFloat_FromDouble(e.balance), PyFloat_FromDouble(e.equity),
                      PyLong_FromSize_t(e.positions.size()), PyLong_FromLongLong(e.episode_step),
                      c.max_steps.inc_ref().ptr()};
    return shape.make(v);
}

}  // namespace kta
