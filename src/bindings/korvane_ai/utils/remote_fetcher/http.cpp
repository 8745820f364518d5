// HTTP(S) downloads: streamed into a staging file of the cache directory, retried
// with back-off only when a later attempt can succeed.
#include "loader.hpp"

namespace fetch {

namespace {

// One mebibyte (1024 × 1024 bytes): a progress line is logged each time the running byte count
// moves into a new multiple of this.
constexpr long long kMiB = 1048576;

// Connection errors, time-outs, a body cut short, 5xx and 429 can pass later;
// a 4xx answer or a refused certificate cannot.
bool retryable(py::error_already_set &e) {
    py::object exc = korvane::imp("requests").attr("exceptions");
    // This test must come before the ConnectionError test below, because requests derives SSLError
    // from ConnectionError and would otherwise retry it.
    if (e.matches(exc.attr("SSLError"))) return false;  // a refused certificate stays refused
    if (e.matches(exc.attr("HTTPError"))) {
        py::object response = e.value().attr("response");
        // An HTTPError that carries no response gives no status to judge, so it is not retried.
        if (response.is_none()) return false;
        int status = response.attr("status_code").cast<int>();
        // For example, 503 and 429 are retried, while 404 and 403 are not.
        return status >= 500 || status == 429;
    }
    // Any other exception, including one that is not from requests, ends the retries.
    return e.matches(exc.attr("ConnectionError")) || e.matches(exc.attr("Timeout")) ||
           e.matches(exc.attr("ChunkedEncodingError"));
}

Staging attempt(py::object self, py::object url, py::object requests) {
    // The request is made outside the try below, so a failed connection has no response to close;
    // `stream` lets the body arrive chunk by chunk.
    py::object response = requests.attr("get")(url, py::arg("stream") = true, py::arg("timeout") = setting(self, "url_timeout"));
    Staging staged;
    try {
        // This raises HTTPError for a 4xx or 5xx status before any staging file is created.
        response.attr("raise_for_status")();
        staged = new_staging(self);
        py::object length = response.attr("headers").attr("get")("content-length");
        // With no content-length header, total stays 0 and progress logging is switched off.
        long long total = length.is_none() ? 0 : py::int_(length).cast<long long>();
        long long done = 0;
        for (py::handle chunk : response.attr("iter_content")(py::arg("chunk_size") = setting(self, "url_chunk_size"))) {
            // A negative length means Python raised while measuring the chunk.
            Py_ssize_t n = PyObject_Length(chunk.ptr());
            if (n < 0) throw py::error_already_set();
            if (n == 0) continue;
            write_chunk(*staged, chunk);
            long long before = done;
            done += n;
            // One line for every MiB boundary the download passes.
            if (total > 0 && done / kMiB > before / kMiB) {
                double progress = double(done) / double(total) * 100.0;
                py::str line = py::str("Download progress: {:.1f}%").format(progress);
                self.attr("logger").attr("info")(line);
            }
        }
    } catch (...) {
        response.attr("close")();
        throw;  // the staging file goes with `staged`
    }
    // On success the open staging file passes to the caller and stays held until it is published.
    response.attr("close")();
    return staged;
}

}  // namespace

Staging fetch_http(py::object self, py::object url) {
    korvane::require(url, korvane::Kind::Str, "url");
    py::object logger = self.attr("logger");
    py::str shown = korvane::redact_url(url);
    logger.attr("info")(korvane::join_text({py::str("Downloading model from HTTP URL: "), shown}));
    py::object requests = module_attr("requests");
    py::object retries = setting(self, "url_retries");
    // A url_retries value below 1 still allows one attempt; for example, 0 gives 1 and 3 gives 3.
    long long tries = std::max(1LL, py::int_(retries).cast<long long>());
    for (long long i = 0;; ++i) {
        try {
            return attempt(self, url, requests);
        } catch (py::error_already_set &e) {
            // Only Exception subclasses are retried or reported; KeyboardInterrupt and other
            // BaseExceptions pass straight through.
            if (!e.matches(PyExc_Exception)) throw;
            py::str err = korvane::redact_urls_in(py::str(e.value()));
            logger.attr("warning")(py::str("Download attempt {} failed: {}").format(i + 1, err));
            // With tries = 3 and retryable errors: after attempt 1 it sleeps 1 s, after attempt 2
            // it sleeps 2 s, and after attempt 3 it fails with "after 3 attempts".
            if (i + 1 >= tries || !retryable(e)) {
                fail(py::str("Failed to download from {} after {} attempts: {}").format(shown, i + 1, err));
            }
        }
        // The pause doubles each time: 2^i seconds after the (i+1)-th failure.
        handles().time.attr("sleep")(1LL << i);
    }
}

void init_http(py::dict &ns) {
    // The bound method moves the finished staging file to a new tmp*.models name and returns that
    // path.
    def(ns, "_download_http", "self, url", "self, url",
        py::cpp_function([](py::object self, py::object url) { return publish(self, *fetch_http(self, url)); }),
        "Stream an http(s) URL into a new *.models file of the cache directory; answers its path.  "
        "Connection errors, time-outs, 5xx and 429 are retried (url_retries attempts, pauses of 1, 2, 4 ... s).");
}

}  // namespace fetch
