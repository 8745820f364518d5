// Shared pieces of the remote model loader's binding files.
#pragma once

#include "korvane/bytework.hpp"
#include "korvane/glue.hpp"
#include "korvane/textio.hpp"

#include "bytes/fileio.hpp"

#include <memory>
#include <string>

namespace fetch {

inline constexpr const char *kModule = "korvane_ai.utils.remote_fetcher";

struct Handles {
    py::handle module;
    py::handle path_cls, os, time, hashlib, urlsplit;
};
Handles &handles();

void def(py::dict &ns, const char *name, const std::string &params, const std::string &call, py::object impl,
         const char *doc);
py::object setting(py::handle self, const char *name);
py::object module_attr(const char *name);

namespace kvb = korvane::core::bytes;

// A download in the making: a staging file of the cache directory, held
// (flock) by its writer until it is renamed, and named so that it is never
// counted, listed or cleared as a model file.  Dropped, it is removed.
using Staging = std::unique_ptr<kvb::TempFile>;
// A new staging file, after removing those of downloads whose process died.
Staging new_staging(py::handle self);
// A binary Python file writing into it; closing that file keeps it held.
py::object writer(const kvb::TempFile &staged);
// Writes a chunk of bytes into it.
void write_chunk(const kvb::TempFile &staged, py::handle chunk);
// Renames it to a new "<cache_dir>/tmp<unique>.models" (a temporary download
// file); its path.
py::object publish(py::handle self, kvb::TempFile &staged);
// Renames it over the file `name` of the cache directory.
void commit_as(kvb::TempFile &staged, py::handle name);

// The fetchers into a staging file; a failed one leaves nothing.
Staging fetch_http(py::object self, py::object url);
Staging fetch_s3(py::object self, py::object url);
Staging fetch_gcs(py::object self, py::object url);
Staging fetch_azure(py::object self, py::object url);

// Raise a plain Exception with this text.
[[noreturn]] void fail(py::handle message);

void init_cache(py::dict &ns);
void init_http(py::dict &ns);
void init_cloud(py::dict &ns);

}  // namespace fetch
