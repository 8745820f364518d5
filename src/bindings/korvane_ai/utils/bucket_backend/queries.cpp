// exists, list_files, get_file_info, delete_file and create_directory.  A file
// is found by the name it was uploaded under: the key the current switches
// store it as, then the name itself.
#include "s3.hpp"

namespace s3b {

namespace {

// The key an upload of `path` with the current switches writes.
py::object stored_key(py::handle self, py::handle path) {
    // The switches are read at each call, so a file uploaded under other switches is found only if
    // it is stored under its bare name.
    bool comp = korvane::truthy(self.attr("enable_compression"));
    bool enc = korvane::truthy(self.attr("enable_encryption"));
    py::object p = py::reinterpret_borrow<py::object>(path);
    // Scrambling takes precedence over compression: with both on, or only scrambling, "a.txt" maps
    // to "a.txt.enc"; with compression only, it maps to "a.txt.gz".
    return enc ? p + py::str(".enc") : comp ? p + py::str(".gz") : p;
}

py::object head(py::handle self, py::handle key) {
    return client(self).attr("head_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = key);
}

}  // namespace

py::object locate(py::handle self, py::handle path) {
    py::object first = stored_key(self, path);
    std::vector<py::object> keys{first};
    // With no switch on, the stored key equals path, so only one head request is made.
    if (!first.equal(path)) keys.push_back(py::reinterpret_borrow<py::object>(path));
    for (auto &k : keys) {
        try {
            return py::make_tuple(k, head(self, k));
        } catch (py::error_already_set &e) {
            // A 404 moves on to the next key; any other service error, and any non-service error,
            // goes to the caller.
            if (!is_client_error(e) || error_code(e) != "404") throw;
        }
    }
    return py::none();
}

py::object tie_of(py::handle user_metadata, bool take) {
    // Anything that is not a dict, such as a missing Metadata entry, yields None.
    if (user_metadata.is_none() || !PyDict_Check(user_metadata.ptr())) return py::none();
    py::str want(kTie);
    // Iterating over a list copy of the keys lets pop remove an entry without changing the dict
    // while it is being iterated.
    for (py::handle name : py::list(py::reinterpret_borrow<py::dict>(user_metadata).attr("keys")())) {
        // Non-string names are skipped, and names are lowercased before comparison, so
        // "Korvane-Version-Token" matches.
        if (!PyUnicode_Check(name.ptr()) || !name.attr("lower")().equal(want)) continue;
        // Only the first matching name is returned, or removed when take is set.
        return take ? user_metadata.attr("pop")(name) : user_metadata.attr("__getitem__")(name);
    }
    return py::none();
}

namespace {

py::object exists(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    // Without a client and bucket, the answer is False instead of an error.
    if (!ready(self)) return py::bool_(false);
    try {
        // With compression on, path "a.txt" is true when either "a.txt.gz" or "a.txt" exists.
        return py::bool_(!locate(self, path).is_none());
    } catch (py::error_already_set &e) {
        py::str err(e.value());
        // Both kinds of error are logged and turned into False; only the wording of the message
        // tells a service error from any other.
        const char *text = is_client_error(e) ? "Error checking if " : "Unexpected error checking ";
        log(self, "error", korvane::join_text({py::str(text), path, py::str(is_client_error(e) ? " exists: " : ": "), err}));
        return py::bool_(false);
    }
}

py::object list_files(py::object self, py::object prefix) {
    korvane::require(prefix, korvane::Kind::Str, "prefix");
    if (!ready(self)) return py::list();
    try {
        // The paginator follows continuation from page to page, so keys are collected beyond what
        // one listing page returns.
        py::object pages = client(self).attr("get_paginator")("list_objects_v2").attr("paginate")(
            py::arg("Bucket") = bucket(self), py::arg("Prefix") = prefix);
        py::list keys;
        py::str meta(kMeta);
        for (py::handle page : pages) {
            // A page with no matching keys has no Contents entry.
            py::object contents = page.attr("get")("Contents");
            if (contents.is_none()) continue;
            for (py::handle obj : contents) {
                py::object key = obj[py::str("Key")];
                // Metadata objects are dropped by their suffix; data objects keep their stored
                // keys, .gz or .enc included.
                if (!key.attr("endswith")(meta).cast<bool>()) keys.append(key);
            }
        }
        keys.attr("sort")();
        return keys;
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error", korvane::join_text({py::str("Failed to list files with prefix "), prefix, py::str(": "), err}));
        return py::list();
    }
}

py::object get_or(py::handle d, const char *key, py::object def) { return d.attr("get")(key, def); }

py::object file_info(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    if (!ready(self)) return py::none();
    try {
        py::object found;
        try {
            // A service error while locating is logged here and answers None; other errors reach
            // the outer handler, which logs a different message.
            found = locate(self, path);
        } catch (py::error_already_set &e) {
            if (!is_client_error(e)) throw;
            py::str err(e.value());
            log(self, "error", korvane::join_text({py::str("Error getting file info for "), path, py::str(": "), err}));
            return py::none();
        }
        if (found.is_none()) return py::none();
        py::object resp = found[py::int_(1)];
        py::dict info;
        info["path"] = path;
        // Defaults fill in fields the head response lacks: size 0, modified None, etag "".
        info["size"] = get_or(resp, "ContentLength", py::int_(0));
        py::object lm = get_or(resp, "LastModified", py::none());
        // When present, LastModified is turned into seconds through its timestamp method.
        info["modified"] = lm.is_none() ? lm : lm.attr("timestamp")();
        info["etag"] = get_or(resp, "ETag", py::str("")).attr("strip")("\"");
        info["content_type"] = get_or(resp, "ContentType", py::none());
        info["storage_class"] = get_or(resp, "StorageClass", py::none());
        py::dict md;
        py::object user = get_or(resp, "Metadata", py::none());
        if (!user.is_none()) md.attr("update")(user);
        // The token is removed from the metadata the caller sees and kept for comparison with the
        // metadata object's token.
        py::object tie = tie_of(md, /*take=*/true);  // ours, not the caller's
        info["metadata"] = md;
        py::object answer;
        try {
            // The metadata object sits under the uploaded name plus kMeta, not under the stored
            // key; for "a.txt" stored as "a.txt.gz", the lookup is "a.txt.metadata.json".
            answer = client(self).attr("get_object")(py::arg("Bucket") = bucket(self),
                                                     py::arg("Key") = path + py::str(kMeta));
        } catch (py::error_already_set &e) {
            // A service error, such as a missing metadata object, leaves answer null, and info
            // goes back with the object's user metadata only.
            if (!is_client_error(e)) throw;
        }
        // This checks that the object was never assigned, not Python falsiness.
        if (!answer) return info;
        py::object body = answer["Body"];
        // A metadata object left by an upload that did not finish, or by an
        // earlier one, describes other bytes: the object's own metadata stands.
        // Untied pairs (written before the tie) are read as before.
        if (!tie_of(get_or(answer, "Metadata", py::none())).equal(tie)) {
            // The body stream is closed without being read.
            body.attr("close")();
            return info;
        }
        py::object doc = handles().json.attr("loads")(body.attr("read")().attr("decode")("utf-8"));
        // A JSON array or scalar raises ValueError; the outer handler logs it, and the call
        // answers None.
        if (!PyDict_Check(doc.ptr())) {
            PyErr_SetString(PyExc_ValueError, "metadata object is not a JSON object");
            throw py::error_already_set();
        }
        // Keys from the metadata object override user metadata with the same name.
        md.attr("update")(doc);
        return info;
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error",
            korvane::join_text({py::str("Unexpected error getting file info for "), path, py::str(": "), err}));
        return py::none();
    }
}

void delete_key(py::handle self, py::handle key) {
    client(self).attr("delete_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = key);
}

py::object delete_file(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    if (!ready(self)) return py::bool_(false);
    try {
        // The stored key is found the same way exists finds it, so with scrambling on, path
        // "a.txt" deletes "a.txt.enc".
        py::object found = locate(self, path);
        if (found.is_none()) {
            log(self, "warning", korvane::join_text({py::str("File not found for deletion: "), path}));
            return py::bool_(false);
        }
        delete_key(self, found[py::int_(0)]);
        try {
            // A service error while deleting the metadata object is ignored, so the call still
            // reports success once the data object is gone.
            delete_key(self, path + py::str(kMeta));
        } catch (py::error_already_set &e) {
            if (!is_client_error(e)) throw;
        }
        log(self, "info", korvane::join_text({py::str("Successfully deleted "), path, py::str(" from S3/MinIO")}));
        return py::bool_(true);
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error", korvane::join_text({py::str("Failed to delete "), path, py::str(": "), err}));
        return py::bool_(false);
    }
}

py::object create_directory(py::object self, py::object path) {
    korvane::require(path, korvane::Kind::Str, "path");
    if (!ready(self)) return py::bool_(false);
    // For example, "docs" becomes "docs/", and "docs/" stays as it is.
    py::object marker = path.attr("endswith")("/").cast<bool>() ? path : path + py::str("/");
    try {
        // The marker is a zero-byte object whose key ends in a slash.
        client(self).attr("put_object")(py::arg("Bucket") = bucket(self), py::arg("Key") = marker,
                                                  py::arg("Body") = py::bytes(""));
        log(self, "info", korvane::join_text({py::str("Successfully created directory "), marker, py::str(" in S3/MinIO")}));
        return py::bool_(true);
    } catch (...) {
        py::str err = korvane::handled_error_text();
        log(self, "error", korvane::join_text({py::str("Failed to create directory "), marker, py::str(": "), err}));
        return py::bool_(false);
    }
}

}  // namespace

void init_queries(py::dict &ns) {
    def(ns, "exists", "self, path", "self, path", py::cpp_function(&exists),
        "Whether a file is stored under path (in the form the switches store it, or as path itself).");
    // Only list_files has a default argument, an empty prefix that lists the whole bucket.
    def(ns, "list_files", "self, prefix=''", "self, prefix", py::cpp_function(&list_files),
        "Stored keys starting with prefix, sorted; metadata objects left out.");
    def(ns, "get_file_info", "self, path", "self, path", py::cpp_function(&file_info),
        "path, size, modified, etag, content_type, storage_class and metadata (user metadata updated with the "
        "metadata object written together with the stored object), or None when nothing is stored under path.");
    def(ns, "delete_file", "self, path", "self, path", py::cpp_function(&delete_file),
        "Delete the stored object of path and its metadata object; False when nothing was stored.");
    def(ns, "create_directory", "self, path", "self, path", py::cpp_function(&create_directory),
        "Write the empty directory marker path + '/'.");
}

}  // namespace s3b
