// korvane_ai.conductor: the KorvaneAIFramework facade.  The class namespace is
// filled by one add_* function per binding file, so further operations plug in
// as new files without touching the existing ones.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/relimport.hpp"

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

// Runs f; answers None on success, else the caught exception instance of the
// Exception family (anything else passes through).
template <typename F>
py::object catch_exception(F &&f) {
    try {
        f();
        return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return e.value();
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set ee;
        return ee.value();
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
