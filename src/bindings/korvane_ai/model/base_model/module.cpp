// BaseModel: the active-record base of the service layer's record classes.
// A real Python class, so record classes subclass it from Python or from C++
// (new_class with BaseModel as base) and override class attributes.
#include "base_model.hpp"
#include "korvane/pysig.hpp"
#include "korvane/pgconnect.hpp"

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "Record base over PostgreSQL (psycopg2; POSTGRES_* settings read at each use).";
    korvane::pg::import_driver();
    py::dict ns;
    ns["__doc__"] =
        "Active-record base.  Subclasses declare table_name, primary_key (a column or None),\n"
        "fillable_fields (columns save writes) and hidden_fields (columns to_dict leaves out);\n"
        "_uuid_fields names fields that construction turns from text into uuid.UUID.\n"
        "Column names given by callers must be declared columns; values are always parameters.\n"
        "Without a primary key a row is addressed by identity_fields when declared, else by the\n"
        "table's own primary or unique key, else by every fillable column.";
    ns["table_name"] = py::none();
    ns["primary_key"] = "id";
    ns["fillable_fields"] = py::list();
    ns["hidden_fields"] = py::list();
    ns["_uuid_fields"] = py::tuple();
    korvane::record::init_queries(ns);
    korvane::record::init_record(ns);
    py::object cls = korvane::new_class(m, "BaseModel", py::make_tuple(korvane::builtin("object")), ns);
    korvane::record::init_fields(cls);
    korvane::record::init_pool(m);
    korvane::record::init_schema(m);
    korvane::sign_functions(m);  // parameter lists for inspect and help()
}
