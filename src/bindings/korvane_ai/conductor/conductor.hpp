// korvane_ai.conductor: the KorvaneAIFramework facade.  The class namespace is
// filled by one add_* function per binding file, so further operations plug in
// as new files without touching the existing ones.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"
#include "korvane/runtime.hpp"

#include <optional>
#include <string>

namespace korvane::conductor {

// The extension module itself (for imports relative to the package).
py::module_ module();

void add_lifecycle(py::dict ns);     // construction, _initialize_modules, context manager
void add_registry(py::dict ns);      // registry, states, weights, enable/disable
void add_instances(py::dict ns);     // _initialize_model_instances
void add_storage_setup(py::dict ns); // _initialize_persistence_hub
void add_component_setup(py::dict ns);  // backtest engine, callbacks, data sources
void add_prediction(py::dict ns);    // predict
void add_batch(py::dict ns);         // _predict_batch
py::object shown_id(py::object model_id);  // model_id, or "ensemble" when empty
void check_args(py::handle model_id, py::handle symbol, py::handle prediction_type);
void add_stored_model(py::dict ns);  // metadata lookup, restoring, asking a stored model
void add_db(py::dict ns);            // prediction rows, identifiers
void add_ensemble(py::dict ns);      // ensemble rules
void add_members(py::dict ns);       // member calls of the ensemble road
void add_decision(py::dict ns);      // action selector or ensemble rule
void add_labels(py::dict ns);        // features and labels from training or validation data
// Boosted-tree inputs from labelled rows: at least two classes (a copy of the
// first row is added with the missing one), labels renumbered 0..k-1;
// answers (X, y, classes) where classes[i] is the label class i stands for.
py::tuple fit_inputs(py::object X, py::object y);
void add_predictions(py::dict ns);   // per-row member predictions, model signals
void add_metrics(py::dict ns);       // validation metrics, weights from performance
void add_training(py::dict ns);      // train, fine-tuning
void add_training_tasks(py::dict ns);  // _train_single_model
// The calibrator's run over the trained members' answers on rows they did not learn from.
py::object calibrate_members(py::object self, py::object data, py::object validation, py::object epochs,
                             py::dict kwargs);
// The calibrator's held-out fit of the trees depends only on the trained trees,
// so a run starts it on the pool once they are trained, beside members still
// training; the calibrator then takes its answers.  end_held_out waits for it
// and forgets it, at the end of the run.
void start_held_out(py::object self, py::object data, py::object epochs, py::dict kwargs);
void end_held_out(py::object self);
void add_persistence(py::dict ns);   // save_model, load_model, search and analysis
void add_evaluation(py::dict ns);    // backtest, evaluate
void add_operations(py::dict ns);    // backtest runs, webhooks, close-order notices
void add_loading(py::dict ns);       // data loading through the data source manager

// An object's fields as a new map: a dataclass's fields, else its __dict__.
py::dict fields_map(py::handle obj);
// The facade's pool or one of its locks ("executor", "lock", "_training_lock"),
// as this process's own: in a forked child the first use puts a pool and locks
// of its own in place of the parent's (lifecycle.cpp).
py::object owned(py::handle self, const char *name);
// models_states / model_performance single-key writes under the facade's lock.
void set_locked(py::object self, const char *map, py::handle key, py::handle value);
// What a training run marks (run_marks.cpp): is_training for the run, and a
// member's state, "training" while its task runs, written under the facade's
// lock.  Each mark keeps what it replaced, which a forked child puts back.
void run_begins(py::object self);
void run_ends(py::object self);
void set_member_state(py::object self, py::handle name, const char *state);
void init_run_marks();  // at module init: the child's side of it

// A Python method with a written parameter list forwarding to `impl`.
inline py::object def(const char *name, const char *params, const char *call, py::object impl,
                      const char *doc = nullptr) {
    py::object f = python_def(name, params, call, std::move(impl), py::dict(), doc, py::str("korvane_ai.conductor"));
    f.attr("__qualname__") = std::string("KorvaneAIFramework.") + name;
    return f;
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// x[n:] and x[:n] as Python slices.
inline py::slice from(py::ssize_t n) { return py::slice(std::optional<py::ssize_t>(n), std::nullopt, std::nullopt); }
inline py::slice upto(py::ssize_t n) { return py::slice(std::nullopt, std::optional<py::ssize_t>(n), std::nullopt); }

inline py::object logger_of(py::handle self) { return self.attr("logger"); }

// hasattr / getattr(obj, name, default) as the interpreter does them: only an
// AttributeError means "absent"; any other error of the lookup passes on.
inline py::object attr_or(py::handle obj, const char *name, py::object def) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return def;
}
inline bool has_attr(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// `from .<module> import <name>` seen from korvane_ai.conductor.
inline py::object import_from(const char *module, const char *name) {
    return import_names(conductor::module(), 1, module, {name})[0];
}

// Runs f, turning C++ exceptions into the Python exception they stand for, so
// that one `catch (py::error_already_set &)` sees every failure.
template <typename F>
decltype(auto) as_python(F &&f) {
    try {
        return f();
    } catch (py::error_already_set &) {
        throw;
    } catch (py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        throw py::error_already_set();
    }
}

// Runs f; answers None on success, else the caught exception instance of the
// Exception family (anything else passes through).
template <typename F>
py::object catch_exception(F &&f) {
    try {
        as_python(f);
        return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    }
}

inline bool is_instance_of(py::handle exc, PyObject *type) {
    return PyObject_IsInstance(exc.ptr(), type) == 1;
}
inline std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

inline py::object now_iso() { return imp("datetime").attr("datetime").attr("now")().attr("isoformat")(); }

// os.environ.get(name, default) read at every use.
inline py::object env_get(const char *name, py::object def) {
    return imp("os").attr("environ").attr("get")(name, def);
}
bool db_enabled();
py::dict db_connect_kwargs();

// Decision names of the trading environment's action codes.
const char *action_name(long code);

}  // namespace korvane::conductor
