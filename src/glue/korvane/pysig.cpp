/*
 * Wraps single pybind11 functions in a small heap type whose instances forward each call by
 * vectorcall to the wrapped function and keep names, doc and an inspect-readable __signature__ in
 * an instance __dict__. record_of decides what qualifies, signature_of turns the function record's
 * argument list into parameters, and signed_function builds the instance. The two sign_functions
 * overloads walk a copy of a class namespace or of a module's attributes and replace qualifying
 * entries in place, re-wrapping them in the same classmethod or staticmethod, or repointing a
 * decorator's __wrapped__. The type object is made once and shared by every instance.
 */
#include "korvane/pysig.hpp"

#include <structmember.h>

#include <vector>

namespace korvane {

namespace {

// The record of a pybind11 function that is not an overload chain.
const py::detail::function_record *record_of(py::handle fn) {
    // A pybind11 function is a builtin whose self is its function record; any other callable,
    // including Python functions, yields nullptr here.
    if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(fn.ptr());
    if (self == nullptr || !py::detail::is_function_record_PyObject(self)) return nullptr;
    const py::detail::function_record *rec = py::detail::function_record_ptr_from_PyObject(self);
    // A record with a next link heads an overload chain, whose several signatures cannot be one
    // __signature__, so it is refused.
    return rec != nullptr && rec->next == nullptr ? rec : nullptr;
}

// The signed callable: the wrapped function and a __dict__ holding its names,
// doc and __signature__.
struct Signed {
    // The vectorcall field's offset is published through __vectorcalloffset__ and dict's through
    // __dictoffset__, so CPython calls through `vectorcall` and attribute lookup finds __name__,
    // __doc__ and __signature__ in `dict`.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned reference to the wrapped pybind11 function.
    PyObject *target;
    PyObject *dict;
};

// nargsf is passed on as is, keeping the PY_VECTORCALL_ARGUMENTS_OFFSET flag, so the target may
// reuse the caller's argument slot.
PyObject *signed_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<Signed *>(self)->target, args, nargsf, kwnames);
}

// Binds like a function: an instance gets a bound method, the class the callable itself.
PyObject *signed_get(PyObject *self, PyObject *obj, PyObject *) {
    // Access through the class (obj null or None) returns the callable itself with a new
    // reference, so C.f(x, ...) passes x as the first argument explicitly.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *signed_repr(PyObject *self) {
    PyObject *d = reinterpret_cast<Signed *>(self)->dict;
    // Borrowed lookup; a missing key or missing dict falls back to the plain "<function>".
    PyObject *q = d != nullptr ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (q != nullptr) return PyUnicode_FromFormat("<function %U>", q);
    return PyUnicode_FromString("<function>");
}

int signed_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *s = reinterpret_cast<Signed *>(self);
    // Instances of a heap type hold a reference to their type, so the collector must be shown it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->target);
    Py_VISIT(s->dict);
    return 0;
}

int signed_clear(PyObject *self) {
    auto *s = reinterpret_cast<Signed *>(self);
    Py_CLEAR(s->target);
    Py_CLEAR(s->dict);
    return 0;
}

void signed_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked before clearing so the collector never traverses a half-cleared object.
    PyObject_GC_UnTrack(self);
    signed_clear(self);
    tp->tp_free(self);
    // Drops the type reference that PyObject_GC_New took for this heap-type instance.
    Py_DECREF(tp);
}

PyMemberDef signed_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Signed, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Signed, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef signed_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot signed_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(signed_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(signed_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(signed_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(signed_get)},
    {Py_tp_repr, reinterpret_cast<void *>(signed_repr)},
    {Py_tp_members, signed_members},
    {Py_tp_getset, signed_getset},
    {0, nullptr},
};

// A method descriptor (Py_TPFLAGS_METHOD_DESCRIPTOR): obj.name(...) calls it
// with obj first, without making a bound method.
PyType_Spec signed_spec = {
    "korvane.signed_function", sizeof(Signed), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    signed_slots,
};

// Built under the GIL on first use; the stored object keeps the type alive and later calls reuse
// it.
PyTypeObject *signed_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return reinterpret_cast<PyTypeObject *>(
        storage
            .call_once_and_store_result([] {
                PyObject *t = PyType_FromSpec(&signed_spec);
                if (t == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(t);
            })
            .get_stored()
            .ptr());
}

// inspect.Signature of a pybind11 function, from its py::arg annotations.
py::object signature_of(const py::detail::function_record *rec, const char *first) {
    // Slots for *args and **kwargs are excluded; e.g. f(a, *args, b) has nargs 3 and nrec 2, and
    // *args is inserted just before index nargs_pos (1), making b KEYWORD_ONLY.
    const size_t nrec = rec->nargs - rec->has_args - rec->has_kwargs;
    // Functions bound without py::arg annotations have an empty args list, so every name falls
    // back to `first` or arg<i>.
    const bool named = !rec->args.empty();
    std::vector<Param> params;
    for (size_t i = 0; i < nrec; ++i) {
        if (i == rec->nargs_pos && rec->has_args) params.push_back(varargs("args"));
        const py::detail::argument_record *a = named && i < rec->args.size() ? &rec->args[i] : nullptr;
        Param p;
        // An unannotated method with two parameters becomes (self, arg1) when `first` is "self".
        if (a != nullptr && a->name != nullptr && a->name[0] != '\0') p.name = a->name;
        else if (i == 0 && first != nullptr) p.name = first;
        else p.name = "arg" + std::to_string(i);
        p.kind = i < rec->nargs_pos_only ? "POSITIONAL_ONLY"
                 : i < rec->nargs_pos    ? "POSITIONAL_OR_KEYWORD"
                                         : "KEYWORD_ONLY";
        // The default is the very object pybind11 stored for the argument, not a copy.
        if (a != nullptr && a->value) p.default_ = py::reinterpret_borrow<py::object>(a->value);
        params.push_back(std::move(p));
    }
    // When *args follows every positional parameter the loop never reached index nargs_pos, so it
    // is appended here.
    if (rec->has_args && nrec <= rec->nargs_pos) params.push_back(varargs("args"));
    if (rec->has_kwargs) params.push_back(varkw("kwargs"));
    return signature(params);
}

}  // namespace

py::object signed_function(py::handle fn, const std::string &name, py::object module_name,
                           const std::string &qualname, const char *first) {
    const py::detail::function_record *rec = record_of(fn);
    // Anything record_of refuses comes back as a new reference to the same object.
    if (rec == nullptr) return py::reinterpret_borrow<py::object>(fn);
    py::dict d;
    d["__name__"] = name;
    d["__qualname__"] = qualname;
    d["__module__"] = module_name;
    // An empty or absent doc string becomes None, as for a Python function without a docstring.
    d["__doc__"] = rec->doc != nullptr && rec->doc[0] != '\0' ? py::object(py::str(rec->doc)) : py::none();
    d["__signature__"] = signature_of(rec, first);
    PyTypeObject *tp = signed_type();
    auto *s = PyObject_GC_New(Signed, tp);
    if (s == nullptr) throw py::error_already_set();
    s->vectorcall = signed_call;
    // The target is referenced before tracking, and the dict's ownership moves from `d` into the
    // instance, so traverse sees both fields set.
    s->target = Py_NewRef(fn.ptr());
    s->dict = d.release().ptr();
    PyObject_GC_Track(s);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(s));
}

void sign_functions(py::dict ns, py::object module_name, const std::string &class_qualname) {
    py::handle classmethod_type = builtin("classmethod"), staticmethod_type = builtin("staticmethod");
    // a function generated for this class (python_def) is named by its bare name until it is placed
    auto place = [&](py::handle f) {
        if (!PyFunction_Check(f.ptr())) return;
        py::object bare = f.attr("__name__"), qual = f.attr("__qualname__"), mod = f.attr("__module__");
        if (qual.equal(bare) && mod.equal(module_name))
            f.attr("__qualname__") = class_qualname + "." + bare.cast<std::string>();
    };
    // Iterates over a copy because entries are reassigned during the walk.
    for (auto kv : py::dict(ns.attr("copy")())) {  // the namespace changes under the walk
        std::string name = py::str(kv.first);
        std::string qualname = class_qualname + "." + name;
        py::handle v = kv.second;
        if (PyFunction_Check(v.ptr()) && !py::hasattr(v, "__wrapped__")) {
            place(v);
        } else if (PyInstanceMethod_Check(v.ptr())) {
            // pybind11 methods arrive wrapped in instancemethod; the signed callable binds by
            // itself through tp_descr_get, so the wrapper is dropped.
            py::handle f = PyInstanceMethod_GET_FUNCTION(v.ptr());
            if (record_of(f)) ns[kv.first] = signed_function(f, name, module_name, qualname, "self");
        } else if (py::isinstance(v, classmethod_type) || py::isinstance(v, staticmethod_type)) {
            bool cm = py::isinstance(v, classmethod_type);
            py::object f = v.attr("__func__");
            if (record_of(f))
                ns[kv.first] = py::type::handle_of(v)(signed_function(f, name, module_name, qualname, cm ? "cls" : nullptr));
            else
                place(f);
        } else if (record_of(v)) {  // a bare builtin does not bind: it stays static
            // The signed callable would bind like a method, so staticmethod keeps the plain
            // builtin's unbound behaviour.
            ns[kv.first] = py::reinterpret_borrow<py::object>(staticmethod_type)(
                signed_function(v, name, module_name, qualname));
        } else if (PyFunction_Check(v.ptr()) && py::hasattr(v, "__wrapped__")) {
            // a decorator's wrapper (functools.wraps): inspect.signature reads what it wraps
            py::object inner = v.attr("__wrapped__");
            if (record_of(inner)) {
                // inspect.signature follows __wrapped__, so pointing it at the signed callable
                // exposes the written parameter list through the decorator.
                v.attr("__wrapped__") = signed_function(inner, name, module_name, qualname, "self");
                v.attr("__qualname__") = qualname;  // functools.wraps copied the binding's names
                v.attr("__module__") = module_name;
            }
        }
    }
}

void sign_functions(py::module_ m) {
    py::object module_name = m.attr("__name__");
    for (auto kv : py::dict(m.attr("__dict__").attr("copy")())) {
        if (!record_of(kv.second)) continue;
        std::string name = py::str(kv.first);
        // At module level the qualname is the bare name.
        m.attr(kv.first) = signed_function(kv.second, name, module_name, name);
    }
}

}  // namespace korvane
