#include "korvane/records.hpp"

#include <string>

namespace korvane {

void text_ids_to_uuid(py::handle self, py::dict fields, std::initializer_list<const char *> names) {
    py::object uuid_cls = imp("uuid").attr("UUID");
    for (const char *n : names) {
        if (!fields.contains(n)) continue;
        py::object v = fields[n];
        if (PyUnicode_Check(v.ptr())) py::setattr(self, n, uuid_cls(v));
    }
}

py::object list_or_none(py::object answer, const char *operation) {
    if (answer.is_none() || PyList_Check(answer.ptr())) return answer;
    throw py::type_error(std::string(operation) + " expected a list or None, got " + Py_TYPE(answer.ptr())->tp_name);
}

py::str id_text(py::handle id) { return py::str(id); }

}  // namespace korvane
