// Values going in (statement parameters) and coming out (fetched rows).  uuid.UUID
// values pass without Python calls per value: text in the canonical 8-4-4-4-12
// form (what PostgreSQL writes) becomes a UUID as UUID.__init__ makes it (its int
// and is_safe set on a bare instance), and a UUID parameter goes in as the
// literal psycopg2's UUID adapter writes.
#include "base_model.hpp"

#include <cctype>

#include "korvane/fastcall.hpp"

namespace korvane::record {

py::object text_uuid(py::handle text) {
    py::handle uuid = KORVANE_ONCE(imp("uuid").attr("UUID"));
    py::handle unknown = KORVANE_ONCE(imp("uuid").attr("SafeUUID").attr("unknown"));
    py::handle int_name = KORVANE_NAME("int"), safe_name = KORVANE_NAME("is_safe");
    Py_ssize_t n = 0;
    const char *s = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
    if (s == nullptr) PyErr_Clear();
    char hex[33];
    size_t o = 0;
    bool canonical = s != nullptr && n == 36;
    for (Py_ssize_t i = 0; canonical && i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        canonical = dash ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
        if (!dash) hex[o++] = s[i];
    }
    if (!canonical) return uuid(text);  // any other spelling: UUID's own parsing and errors
    hex[32] = '\0';
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromString(hex, nullptr, 16));
    if (!value) throw py::error_already_set();
    auto *type = reinterpret_cast<PyTypeObject *>(uuid.ptr());
    py::handle no_args = KORVANE_ONCE(py::tuple());
    py::object out = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr));
    if (!out || PyObject_GenericSetAttr(out.ptr(), int_name.ptr(), value.ptr()) < 0 ||
        PyObject_GenericSetAttr(out.ptr(), safe_name.ptr(), unknown.ptr()) < 0)
        throw py::error_already_set();
    return out;
}

py::object uuid_param(py::handle value) {
    py::handle uuid = KORVANE_ONCE(imp("uuid").attr("UUID"));
    py::handle as_is = KORVANE_ONCE(imp("psycopg2.extensions").attr("AsIs"));
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject *>(uuid.ptr())) return py::object();
    return as_is("'" + py::str(json_ready(value)).cast<std::string>() + "'::uuid");
}

// The uuid and uuid[] typecasters of a connection, in place of psycopg2.extras.register_uuid's
// (a Python lambda and UUID.__init__ per value): the same values, a few times faster.
void register_uuid_casters(py::handle conn) {
    py::object ext = imp("psycopg2.extensions");
    py::handle caster = KORVANE_ONCE(ext.attr("new_type")(
        py::make_tuple(2950), "KORVANE_UUID", py::cpp_function([](py::object data, py::object) -> py::object {
            if (data.is_none() || !py::bool_(data)) return py::none();
            return text_uuid(data);
        })));
    py::handle array = KORVANE_ONCE(ext.attr("new_array_type")(py::make_tuple(2951), "KORVANE_UUID[]", caster));
    ext.attr("register_type")(caster, conn);
    ext.attr("register_type")(array, conn);
}

namespace {

// json.loads(text), for the text PostgreSQL writes: the decoder's scanner is called
// directly, without loads' two Python frames and two whitespace regexes.  Text the
// scanner does not take whole from its first character (surrounding whitespace,
// trailing data, a fault) goes to json.loads: its value or its error, as before.
PyObject *json_cast(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return fast_call([&]() -> PyObject * {
        if (nargs != 2) throw py::type_error("a typecaster takes the value and the cursor");
        PyObject *s = args[0];
        if (s == Py_None) return Py_NewRef(Py_None);
        py::handle scan = KORVANE_ONCE(imp("json").attr("JSONDecoder")().attr("scan_once"));
        py::handle loads = KORVANE_ONCE(imp("json").attr("loads"));
        Py_ssize_t n = PyUnicode_Check(s) ? PyUnicode_GET_LENGTH(s) : 0;
        Py_UCS4 first = n > 0 ? PyUnicode_READ_CHAR(s, 0) : ' ';
        if (first != ' ' && first != '\t' && first != '\n' && first != '\r') {
            py::object at = py::int_(0);
            PyObject *call[2] = {s, at.ptr()};
            PyObject *got = PyObject_Vectorcall(scan.ptr(), call, 2, nullptr);
            if (got != nullptr) {
                py::object pair = py::reinterpret_steal<py::object>(got);
                if (PyTuple_Check(got) && PyTuple_GET_SIZE(got) == 2) {
                    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(got, 1));
                    if (end == n) return Py_NewRef(PyTuple_GET_ITEM(got, 0));
                    if (end == -1) PyErr_Clear();
                }
            } else {
                PyErr_Clear();
            }
        }
        PyObject *call[1] = {s};
        return PyObject_Vectorcall(loads.ptr(), call, 1, nullptr);
    });
}

PyMethodDef json_cast_def = {"json_cast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&json_cast)),
                             METH_FASTCALL, nullptr};

}  // namespace

// The json and jsonb typecasters of a connection, in place of psycopg2's default
// ones (json.loads per value): the same values and errors.
void register_json_casters(py::handle conn) {
    py::object ext = imp("psycopg2.extensions");
    py::handle fn = KORVANE_ONCE(py::reinterpret_steal<py::object>(or_raise(PyCFunction_New(&json_cast_def, nullptr))));
    py::handle json = KORVANE_ONCE(ext.attr("new_type")(py::make_tuple(114), "KORVANE_JSON", fn));
    py::handle jsonb = KORVANE_ONCE(ext.attr("new_type")(py::make_tuple(3802), "KORVANE_JSONB", fn));
    ext.attr("register_type")(json, conn);
    ext.attr("register_type")(jsonb, conn);
}

py::object adapt(py::handle value, bool json_column) {
    // A json column takes any JSON value (text, number, flag, list, map) as JSON;
    // elsewhere only maps are JSON, lists stay arrays.
    if (PyDict_Check(value.ptr()) || (json_column && !value.is_none())) {
        return KORVANE_ONCE(imp("psycopg2.extras").attr("Json"))(json_ready(value));
    }
    py::object literal = uuid_param(value);
    return literal ? literal : py::reinterpret_borrow<py::object>(value);
}

py::object read_value(py::handle value) {
    PyObject *dt = KORVANE_ONCE(imp("datetime").attr("datetime")).ptr();
    if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(dt)))
        return py::reinterpret_borrow<py::object>(value);
    if (value.attr("tzinfo").is_none()) return py::reinterpret_borrow<py::object>(value);
    return value.attr("astimezone")().attr("replace")(py::arg("tzinfo") = py::none());
}

py::list fetch_dicts(py::handle cur) {
    py::handle name = KORVANE_NAME("name");
    py::list out;
    py::object desc = cur.attr(KORVANE_NAME("description"));
    if (desc.is_none()) return out;
    py::list names;
    for (auto col : desc) names.append(col.attr(name));
    const Py_ssize_t width = PyList_GET_SIZE(names.ptr());
    py::object rows = cur.attr(KORVANE_NAME("fetchall"))();
    for (auto row : rows) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(row);
        if (!PyTuple_Check(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != width)
            throw py::type_error("a fetched row does not match the cursor's description");
        py::dict d;
        for (Py_ssize_t i = 0; i < width; ++i) {
            py::object v = read_value(PyTuple_GET_ITEM(values.ptr(), i));
            if (PyDict_SetItem(d.ptr(), PyList_GET_ITEM(names.ptr(), i), v.ptr()) < 0) throw py::error_already_set();
        }
        out.append(std::move(d));
    }
    return out;
}

bool is_json_type(py::handle type_code) {
    long oid = PyLong_AsLong(type_code.ptr());
    if (oid == -1 && PyErr_Occurred()) throw py::error_already_set();
    return oid == 114 || oid == 3802;  // json, jsonb
}

}  // namespace korvane::record
