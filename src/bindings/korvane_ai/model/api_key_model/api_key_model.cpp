// ApiKeyModel: the API keys of the service layer's users (table api_keys).
// Only the SHA-256 of a key is stored; the key itself exists once, on the
// record that generated it, until the creator takes it.
#include "korvane/glue.hpp"
#include "korvane/pydef.hpp"
#include "korvane/records.hpp"
#include "korvane/relimport.hpp"

namespace {

py::handle g_cls, g_mod;

py::str hash_key_impl(py::object key) {
    korvane::require(key, korvane::Kind::Str, "key");
    py::bytes raw = key.attr("encode")("utf-8");
    return korvane::imp("hashlib").attr("sha256")(raw).attr("hexdigest")();
}

// A new record without a hash gets a fresh key: its hash is stored, the key is
// kept on the record (not a column) for take_key().
bool save_impl(py::object self) {
    py::dict state = self.attr("__dict__");
    bool fresh = self.attr("id").is_none() && self.attr("key_hash").is_none();
    if (fresh) {
        py::str key("kai_" + py::str(korvane::imp("secrets").attr("token_urlsafe")(32)).cast<std::string>());
        self.attr("key_hash") = hash_key_impl(key);
        state["_new_key"] = key;
    }
    bool ok = py::bool_(korvane::super_attr(g_cls, self, "save")());
    if (!ok && fresh) {
        state.attr("pop")("_new_key", py::none());
        self.attr("key_hash") = py::none();
    }
    return ok;
}

py::object take_key(py::object self) {
    return py::dict(self.attr("__dict__")).attr("pop")("_new_key", py::none());
}

// The active, unexpired key record for a presented key, or None; expiry is the database's clock.
py::object find_active(py::object cls, py::object key) {
    korvane::require(key, korvane::Kind::Str, "key");
    std::string sql = "SELECT * FROM " + py::str(cls.attr("table_name")).cast<std::string>() +
                      " WHERE key_hash = %s AND is_active AND (expires_at IS NULL OR expires_at > LOCALTIMESTAMP)"
                      " LIMIT 1";
    py::list rows = cls.attr("raw_query")(sql, py::make_tuple(hash_key_impl(key)));
    if (py::len(rows) == 0) return py::none();
    return cls.attr("from_row")(rows[0]);
}

py::handle user_class() {
    py::module_ m = py::reinterpret_borrow<py::module_>(g_mod);
    // imported at the first lookup: that module imports this one
    return KORVANE_ONCE(korvane::import_names(m, 1, "account_records", {"UserModel"})[0]);
}

// The key test joined with its user, in one statement: the selected user columns
// when the key is active and unexpired and its user is active, else None.
py::object active_user_row(py::object cls, py::object key, const char *columns) {
    korvane::require(key, korvane::Kind::Str, "key");
    std::string sql = std::string("SELECT ") + columns + " FROM " + py::str(cls.attr("table_name")).cast<std::string>() +
                      " k JOIN " + py::str(user_class().attr("table_name")).cast<std::string>() +
                      " u ON u.id = k.user_id WHERE k.key_hash = %s AND k.is_active"
                      " AND (k.expires_at IS NULL OR k.expires_at > LOCALTIMESTAMP) AND u.is_active LIMIT 1";
    py::list rows = cls.attr("raw_query")(sql, py::make_tuple(hash_key_impl(key)));
    if (py::len(rows) == 0) return py::none();
    return rows[0];
}

py::object find_active_user(py::object cls, py::object key) {
    py::object row = active_user_row(cls, key, "u.*");
    return row.is_none() ? row : py::reinterpret_borrow<py::object>(user_class()).attr("from_row")(row);
}

// What a bearer check reads of that user, without building the record.
py::object active_identity(py::object cls, py::object key) {
    return active_user_row(cls, key, "u.id, u.username, u.role, u.is_active");
}

bool is_expired(py::object self) {
    py::object at = self.attr("expires_at");
    if (at.is_none()) return false;
    return py::bool_(at.attr("__le__")(korvane::imp("datetime").attr("datetime").attr("now")()));
}

bool revoke_impl(py::object self) {
    korvane::assign(self, "is_active", py::bool_(false));
    return py::bool_(self.attr("save")());
}

}  // namespace

PYBIND11_MODULE(KORVANE_MODULE_NAME, m) {
    m.doc() = "API keys of the service layer's users, stored as SHA-256 hashes.";
    g_mod = m.ptr();
    py::object base = korvane::import_names(m, 1, "base_model", {"BaseModel"})[0];
    py::object mod = m.attr("__name__");
    py::dict ns;
    ns["__doc__"] = "API key of a user; only key_hash (SHA-256 of the key) is stored.";
    ns["table_name"] = "api_keys";
    ns["primary_key"] = "id";
    ns["fillable_fields"] =
        py::make_tuple("user_id", "name", "key_hash", "permissions", "is_active", "expires_at", "last_used_at");
    ns["hidden_fields"] = py::make_tuple("key_hash");
    ns["_uuid_fields"] = py::make_tuple("id", "user_id");  // given as text, they become UUIDs
    ns["save"] = korvane::python_def("save", "self", "self", py::cpp_function(&save_impl), py::dict(),
                                     "Store the record; a new one without key_hash gets a fresh key (see take_key).",
                                     mod);
    ns["take_key"] = korvane::python_def("take_key", "self", "self", py::cpp_function(&take_key), py::dict(),
                                         "The key generated by the last save, once; None afterwards.", mod);
    ns["hash_key"] = korvane::staticmethod(korvane::python_def(
        "hash_key", "key", "key", py::cpp_function(&hash_key_impl), py::dict(), "SHA-256 of a key, as 64 hex digits.", mod));
    ns["find_active"] = korvane::classmethod(korvane::python_def(
        "find_active", "cls, key", "cls, key", py::cpp_function(&find_active), py::dict(),
        "The active, unexpired key record for a presented key, or None.", mod));
    ns["find_active_user"] = korvane::classmethod(korvane::python_def(
        "find_active_user", "cls, key", "cls, key", py::cpp_function(&find_active_user), py::dict(),
        "The active user (UserModel) of an active, unexpired key, or None; one statement.", mod));
    ns["_active_identity"] = korvane::classmethod(korvane::python_def(
        "_active_identity", "cls, key", "cls, key", py::cpp_function(&active_identity), py::dict(),
        "find_active_user's test: the user's id, username, role and is_active as a row, or None.", mod));
    ns["is_expired"] = korvane::python_def("is_expired", "self", "self", py::cpp_function(&is_expired), py::dict(),
                                           "True once expires_at has passed.", mod);
    ns["revoke"] = korvane::python_def("revoke", "self", "self", py::cpp_function(&revoke_impl), py::dict(),
                                       "Deactivate the key for good; what save() answers.", mod);
    g_cls = korvane::leak(korvane::new_class(m, "ApiKeyModel", py::make_tuple(base), ns));
}
