// What the pool needs besides its idle list: the lending limit, the settings,
// the sessions' UTC offset and new connections.  The checks run at every borrow
// (once per statement), so they are kept cheap: the limit is a counter under a
// C++ mutex (a thread waits for a free connection without the GIL); the settings
// and the offset are read from the C library, which the interpreter's calls read too.
#include "base_model.hpp"

#include "korvane/pgconnect.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace korvane::record {

namespace {

const auto &kSettings = pg::kServerSettings;

// The C environment's values when os.environ was last read (null: unset).
struct Seen {
    py::object environ;  // the os.environ object read
    bool set[5] = {};
    std::string value[5];
    py::object key;  // what os.environ held then, kept for the process
};

Seen &seen() {
    static Seen *s = new Seen();  // never destroyed: holds a Python object
    return *s;
}

}  // namespace

struct Slots {
    std::mutex m;
    std::condition_variable cv;
    long free, size;
};

Slots *new_slots(long size) { return new Slots{{}, {}, size, size}; }

bool take_slot(Slots &s, double seconds) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.free > 0) {
            --s.free;
            return true;
        }
    }
    using clock = std::chrono::steady_clock;
    clock::time_point deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        bool got = false;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(s.m);
            // in slices, so a signal (Ctrl-C) reaches the waiting main thread as it did a lock's wait
            clock::time_point until = std::min(deadline, clock::now() + std::chrono::milliseconds(100));
            got = s.cv.wait_until(lock, until, [&s] { return s.free > 0; });
            if (got) --s.free;
        }
        if (got) return true;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (clock::now() >= deadline) return false;
    }
}

void give_slot(Slots &s) {
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.free < s.size) ++s.free;
    }
    s.cv.notify_one();
}

// os.environ writes reach the C environment (putenv / unsetenv), so while the C
// environment holds the values seen at the last read and os.environ is the same
// object, that read still stands; otherwise os.environ is read again.
py::tuple settings() {
    Seen &s = seen();
    py::object environ = KORVANE_ONCE(imp("os")).attr("environ");
    bool same = s.key && environ.is(s.environ);
    const char *now[5];
    for (int i = 0; i < 5; ++i) {
        now[i] = std::getenv(kSettings[i][1]);
        same = same && (now[i] != nullptr) == s.set[i] && (now[i] == nullptr || s.value[i] == now[i]);
    }
    if (same) return py::reinterpret_borrow<py::tuple>(s.key);
    py::tuple key(5);
    for (size_t i = 0; i < 5; ++i) key[i] = environ.attr("get")(kSettings[i][1], kSettings[i][2]);
    for (int i = 0; i < 5; ++i) {
        s.set[i] = now[i] != nullptr;
        s.value[i] = now[i] ? now[i] : "";
    }
    s.environ = environ;
    s.key = key;
    return key;
}

void set_zone(py::handle conn, const std::string &zone) {
    py::object cur = conn.attr("cursor")();
    cur.attr("execute")("SET TIME ZONE INTERVAL %s HOUR TO MINUTE", py::make_tuple(zone));
    cur.attr("close")();
    conn.attr("commit")();
}

py::object open_connection(py::tuple key) {
    py::dict kw;
    for (size_t i = 0; i < 5; ++i) kw[kSettings[i][0]] = key[i];
    py::object conn = pg::connect(kw);  // with the connect and dead-peer time limits
    try {
        py::object ext = imp("psycopg2.extensions");
        imp("psycopg2.extras").attr("register_uuid")(py::arg("conn_or_curs") = conn);  // its adapter too
        register_uuid_casters(conn);
        register_json_casters(conn);
        // NUMERIC as float so stored amounts mix with float arithmetic.
        py::handle numeric = KORVANE_ONCE(ext.attr("new_type")(
            ext.attr("DECIMAL").attr("values"), "KORVANE_NUMERIC",
            py::cpp_function([](py::object v, py::object) -> py::object {
                return v.is_none() ? v : py::object(py::float_(v));
            })));
        ext.attr("register_type")(numeric, conn);
        conn.attr("autocommit") = true;  // Tx::Block turns it off for its transaction
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    return conn;
}

// Naive timestamps are local wall-clock times: NOW() follows the local UTC offset,
// checked at each borrow so a pooled session follows daylight-saving changes.
// localtime_r is what datetime.astimezone() reads the offset from (TZ and
// time.tzset() apply to both).
std::string local_offset() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) throw py::value_error("the local time is out of range");
    long minutes = static_cast<long>(local.tm_gmtoff) / 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                  std::labs(minutes) % 60);
    return buf;
}

}  // namespace korvane::record
