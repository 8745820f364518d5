#include "korvane/process.hpp"

#include "korvane/once.hpp"
#include "korvane/pyclass.hpp"

#include <optional>
#include <vector>

namespace korvane {

void at_exit(py::object fn) {
    pid_t owner = this_process();
    imp("atexit").attr("register")(py::cpp_function([owner, fn = std::move(fn)]() {
        if (this_process() == owner) fn();
    }));
}

void abandon(py::handle obj) {
    // never freed: what it holds must outlive the interpreter's clean-up
    KORVANE_ONCE_AS(py::list, py::list()).append(obj);
}

namespace {

py::handle owner_name() { return KORVANE_NAME("_owner"); }

pid_t as_pid(PyObject *o) {
    long v = PyLong_Check(o) ? PyLong_AsLong(o) : 0;
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return static_cast<pid_t>(v);
}

}  // namespace

void own(py::handle self) { self.attr(owner_name()) = py::int_(this_process()); }

pid_t owner_of(py::handle self) {
    py::object o = py::getattr(self, owner_name(), py::none());
    return as_pid(o.ptr());
}

bool owned_here(py::handle self) {
    PyObject *o = PyObject_GetAttr(self.ptr(), owner_name().ptr());
    if (o == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    bool mine = !PyLong_Check(o) || as_pid(o) == this_process();
    Py_DECREF(o);
    return mine;
}

bool adopt(py::handle self, std::initializer_list<std::pair<const char *, py::handle>> fresh) {
    // Everything that allocates (and so may run the collector, and through it
    // code that lets the GIL go) is made before the check.
    py::object dict = py::reinterpret_steal<py::object>(or_raise(PyObject_GenericGetDict(self.ptr(), nullptr)));
    py::object me = py::int_(this_process());
    py::handle owner = owner_name();
    std::vector<py::object> names;
    names.reserve(fresh.size());
    for (auto &f : fresh) names.push_back(py::reinterpret_steal<py::object>(or_raise(PyUnicode_InternFromString(f.first))));
    std::vector<PyObject *> inherited;  // strong references, taken in the install
    inherited.reserve(fresh.size());

    // From here to the install no call can let the GIL go: the dict reads and
    // writes are of exact str keys, and every value replaced stays referenced.
    PyObject *seen = PyDict_GetItemWithError(dict.ptr(), owner.ptr());
    if (seen == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (seen != nullptr && as_pid(seen) == this_process()) return false;
    size_t i = 0;
    for (auto &f : fresh) {
        PyObject *old = PyDict_GetItemWithError(dict.ptr(), names[i].ptr());
        if (old != nullptr) {
            Py_INCREF(old);
            inherited.push_back(old);
        }
        if (PyDict_SetItem(dict.ptr(), names[i].ptr(), f.second.ptr()) != 0) break;
        ++i;
    }
    bool installed = i == fresh.size() && PyDict_SetItem(dict.ptr(), owner.ptr(), me.ptr()) == 0;
    std::optional<py::error_already_set> failed;  // out of memory
    if (!installed) failed.emplace();
    py::list kept;
    for (PyObject *old : inherited) kept.append(py::reinterpret_steal<py::object>(old));
    abandon(kept);
    if (failed) throw *failed;
    return true;
}

namespace {

// self.__dict__ (made on first need, as the interpreter does)
py::object dict_of(py::handle self) {
    return py::reinterpret_steal<py::object>(or_raise(PyObject_GenericGetDict(self.ptr(), nullptr)));
}

[[noreturn]] void no_attribute(py::handle self, py::handle name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                 name.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object owned_property(const char *name, void (*take_over)(py::handle), const char *doc) {
    py::object key = py::reinterpret_steal<py::object>(or_raise(PyUnicode_InternFromString(name)));
    py::cpp_function get([key, take_over](py::handle self) {
        own_at_use(self, take_over);
        py::object dict = dict_of(self);
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (v == nullptr) no_attribute(self, key);
        return py::reinterpret_borrow<py::object>(v);
    });
    py::cpp_function set([key, take_over](py::handle self, py::object value) {
        own_at_use(self, take_over);  // a child's own value is not replaced by its first use
        if (PyDict_SetItem(dict_of(self).ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    });
    py::cpp_function del([key, take_over](py::handle self) {
        own_at_use(self, take_over);
        py::object dict = dict_of(self);
        if (PyDict_DelItem(dict.ptr(), key.ptr()) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            no_attribute(self, key);
        }
    });
    return builtin("property")(get, set, del, doc ? py::object(py::str(doc)) : py::object(py::none()));
}

}  // namespace korvane
