// Shared pieces of the remote model loader's binding files.
#pragma once

#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include <string>

namespace fetch {

inline constexpr const char *kModule = "korvane_ai.utils.remote_fetcher";

struct Handles {
    py::handle module;
    py::handle path_cls, os, tempfile, time, hashlib, urlsplit;
};
Handles &handles();

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);
py::object setting(py::handle self, const char *name);
py::object module_attr(const char *name);

// A new empty file "<cache_dir>/<unique>.models", kept after closing; its path.
py::object new_download_file(py::handle self);
void remove_quietly(py::handle path);

// Raise a plain Exception with this text.
[[noreturn]] void fail(py::handle message);

void init_cache(py::dict &ns);
void init_http(py::dict &ns);
void init_cloud(py::dict &ns);

}  // namespace fetch
