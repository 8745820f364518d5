// Section dataclasses.  Plain defaults are constants; storage and database
// fields default from the process environment when the section is built.
// Secret fields stay out of repr and out of pickles (they are read again from
// the environment when a pickle is loaded), so a pickled agent or config never
// carries a password or key in clear.
#include "config.hpp"

#include <vector>

namespace korvane::config {

namespace {

// One section field: a name, a type tag for annotation, and either a constant default or, when env
// is set, an environment variable with value as its fallback. secret keeps the field out of repr
// and pickles.
struct Spec {
    const char *name;
    const char *type;         // "int", "float", "str", "bool", "optstr", "optint"
    py::object value;         // constant default (when env == nullptr)
    const char *env = nullptr;
    bool secret = false;
};

// e always builds an env-backed field typed Optional[str], so even a port arrives as a string, for
// example "5432" when POSTGRES_PORT is unset.
Spec c(const char *n, const char *t, py::object v) { return Spec{n, t, std::move(v)}; }
Spec e(const char *n, const char *var, py::object def, bool secret = false) {
    return Spec{n, "optstr", std::move(def), var, secret};
}

// os.environ.get returns the variable's text when it is set, otherwise def unchanged, which may be
// None.
py::object env_value(const std::string &var, py::object def) {
    return imp("os").attr("environ").attr("get")(var, def);
}

// The two opt tags map to Optional[...]. Every other tag is looked up as a builtin by name, so it
// must name one, such as int or bool.
py::object annotation(const char *t) {
    std::string s = t;
    if (s == "optstr") return imp("typing").attr("Optional")[builtin("str")];
    if (s == "optint") return imp("typing").attr("Optional")[builtin("int")];
    return builtin(t);
}

// Each spec becomes a (name, annotation, field) triple for make_dataclass. Env-backed fields use a
// default_factory, so the variable is read each time an instance is built without that field, not
// once at import. Only classes with a secret field get _secret_fields (field to (variable,
// default)) and the four copy and pickle hooks below.
py::object make_section(py::module_ m, const char *name, const char *doc, const std::vector<Spec> &specs) {
    py::object field = imp("dataclasses").attr("field");
    py::list fields;
    py::dict secrets;  // field -> (variable, default)
    for (const Spec &s : specs) {
        py::object f;
        if (s.env != nullptr) {
            std::string var = s.env;
            py::object def = s.value;
            py::object factory = py::cpp_function([var, def]() { return env_value(var, def); });
            f = field(py::arg("default_factory") = factory, py::arg("repr") = !s.secret);
            if (s.secret) secrets[s.name] = py::make_tuple(var, def);
        } else {
            f = field(py::arg("default") = s.value);
        }
        fields.append(py::make_tuple(s.name, annotation(s.type), f));
    }
    py::dict ns;
    ns["__doc__"] = doc;
    if (py::len(secrets) > 0) {
        ns["_secret_fields"] = secrets;
        // Works on a copy of __dict__ and removes each secret field it finds, so the pickled state
        // has no credentials while the live object keeps them.
        ns["__getstate__"] = method("__getstate__", [secrets](py::object self) {
            // a copy: py::dict(d) of a dict is d itself, and the live object keeps its secrets
            py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(self.attr("__dict__").ptr()));
            if (!state) throw py::error_already_set();
            for (auto kv : secrets) {
                if (state.contains(kv.first) && PyDict_DelItem(state.ptr(), kv.first.ptr()) != 0)
                    throw py::error_already_set();
            }
            return state;
        }, py::arg("self"));
        // Restores the pickled fields, then sets every secret field from its variable, or its
        // default, as read at load time.
        ns["__setstate__"] = method("__setstate__", [secrets](py::object self, py::dict state) {
            py::object d = self.attr("__dict__");
            d.attr("update")(state);
            for (auto kv : secrets) {
                py::tuple src = py::reinterpret_borrow<py::tuple>(kv.second);
                d[kv.first] = env_value(src[0].cast<std::string>(), src[1]);
            }
        }, py::arg("self"), py::arg("state"));
        // In-process copies keep explicitly set secrets (only pickles drop them).
        py::object replace = imp("dataclasses").attr("replace");
        // dataclasses.replace builds a new instance from the current field values, secrets
        // included, so the environment is not read again.
        ns["__copy__"] = method("__copy__", [replace](py::object self) { return replace(self); }, py::arg("self"));
        // Bypasses __init__ and the field factories. A bare instance gets a deep copy of __dict__
        // through the shared memo, so secrets and nested values carry over as they are.
        ns["__deepcopy__"] = method("__deepcopy__", [](py::object self, py::object memo) {
            py::object copy = py::type::of(self).attr("__new__")(py::type::of(self));
            py::object state = imp("copy").attr("deepcopy")(py::dict(self.attr("__dict__")), memo);
            copy.attr("__dict__").attr("update")(state);
            return copy;
        }, py::arg("self"), py::arg("memo"));
    }
    return make_dataclass(m, name, fields, ns);
}

// A new list on each call, used by both BacktestConfig and CallbackConfig. Only db_password is
// secret, so host, port, name and user still appear in repr and pickles.
std::vector<Spec> database_fields() {
    return {e("db_host", "POSTGRES_HOST", py::str("localhost")),
            e("db_port", "POSTGRES_PORT", py::str("5432")),
            e("db_name", "POSTGRES_DB", py::str("korvane_ai")),
            e("db_user", "POSTGRES_USER", py::str("korvane_user")),
            e("db_password", "POSTGRES_PASSWORD", py::str("mosaic_lanterns"), true)};
}

}  // namespace

// KorvaneAIConfig reads these classes from m by the names in its kSections table, so every class
// name here must match an entry there.
void init_sections(py::module_ m) {
    py::object none = py::none();
    make_section(m, "ModelConfig", "Network and boosted-tree sizes.",
                 {c("hidden_dim", "int", py::int_(128)), c("num_layers", "int", py::int_(2)),
                  c("transformer_heads", "int", py::int_(8)), c("attention_dropout", "float", py::float_(0.1)),
                  c("num_heads", "int", py::int_(8)), c("ff_dim", "int", py::int_(512)),
                  c("dropout_rate", "float", py::float_(0.1)), c("state_dim", "int", py::int_(64)),
                  c("num_filters", "int", py::int_(64)), c("kernel_size", "int", py::int_(3)),
                  c("encoding_dim", "int", py::int_(32)), c("xgb_top_k_features", "int", py::int_(20)),
                  c("xgb_n_estimators", "int", py::int_(100)), c("xgb_max_depth", "int", py::int_(6)),
                  c("xgb_learning_rate", "float", py::float_(0.1)), c("xgb_n_jobs", "optint", none)});
    make_section(m, "TradingConfig", "Trading limits and costs (fractions of price or notional).",
                 {c("take_profit", "float", py::float_(0.04)), c("stop_loss", "float", py::float_(0.02)),
                  c("max_positions", "int", py::int_(5)), c("commission_rate", "float", py::float_(0.001)),
                  c("slippage", "float", py::float_(0.0005))});
    make_section(m, "TrainingConfig", "Agent training settings.",
                 {c("log_interval", "int", py::int_(10)), c("total_timesteps", "int", py::int_(10000))});
    make_section(m, "EnvironmentConfig", "Reward-shaping weights.",
                 {c("pnl_weight", "float", py::float_(1.0)), c("close_rule_weight", "float", py::float_(0.5)),
                  c("risk_penalty_weight", "float", py::float_(0.5)), c("cost_weight", "float", py::float_(1.0)),
                  c("drawdown_penalty_weight", "float", py::float_(0.5)),
                  c("volatility_penalty_weight", "float", py::float_(0.1)),
                  c("reward_scale", "float", py::float_(1.0))});
    make_section(m, "PersistenceConfig", "Remote model download and cache settings.",
                 {c("url_timeout", "int", py::int_(300)), c("url_retries", "int", py::int_(3)),
                  c("url_chunk_size", "int", py::int_(8192)), c("cache_dir", "str", py::str("./cache")),
                  c("enable_cache", "bool", py::bool_(true)), c("cache_expiry", "int", py::int_(24))});
    // All eight fields are env-backed. The three AWS credentials are secret, so a pickle carries
    // only type, bucket, region, prefix and local path, and the credentials are read again on
    // load.
    make_section(m, "StorageConfig", "Model storage settings (defaults from the environment).",
                 {e("type", "STORAGE_TYPE", py::str("local")), e("s3_bucket", "S3_BUCKET", none),
                  e("s3_region", "S3_REGION", none), e("s3_prefix", "S3_PREFIX", py::str("models")),
                  e("local_path", "LOCAL_MODEL_PATH", py::str("./models")),
                  e("aws_access_key_id", "AWS_ACCESS_KEY_ID", none, true),
                  e("aws_secret_access_key", "AWS_SECRET_ACCESS_KEY", none, true),
                  e("aws_session_token", "AWS_SESSION_TOKEN", none, true)});
    // Database values come from POSTGRES_* when each instance is built. An unset port stays the
    // string "5432".
    make_section(m, "BacktestConfig", "Backtest engine database settings (defaults from POSTGRES_*).",
                 database_fields());
    make_section(m, "CallbackConfig", "Callback registry database settings (defaults from POSTGRES_*).",
                 database_fields());
    make_section(m, "DataSourceConfig", "Market data source settings.",
                 {c("yfinance_cache_size", "int", py::int_(100)), c("yfinance_timeout", "int", py::int_(30)),
                  c("csv_encoding", "str", py::str("utf-8"))});
}

}  // namespace korvane::config
