// The restricted unpickler.  Every global a stream names must be one exact
// (module, name) pair of the table below; the pair is checked before its
// module is imported, so dotted names, whole packages and anything reaching
// getattr, eval, exec, subprocesses, files or imports never resolve.
#include "korvane/safeload.hpp"

#include "korvane/errors.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace korvane {
namespace {

// Call: the object itself (harmless to call with any decoded arguments).
// New: a stand-in class whose call makes an instance without running the
//      constructor (the pickle's state is then set as usual).
// Sub: a checked replacement of a reconstruction helper.
enum class Use { Call, New, Sub };
// Scope bits: an entry's scopes field is a mask (kAll sets both), and lookup matches when it
// shares a bit with the scope asked for. A kStored entry (1) answers StoredModel (1) but not
// AgentArchive (2).
constexpr unsigned kStored = 1, kArchive = 2, kAll = 3;

// One allowed global: its exact module and name, the way resolve turns it into what the unpickler
// receives, and the scopes it serves.
struct Allowed {
    const char *module, *name;
    Use use;
    unsigned scopes;
};

// Only exact pairs are listed, never a whole module. Order matters where a pair appears twice:
// torch ReLU and Sigmoid come first as New for stored models, then as Call for archives. Since
// lookup takes the first entry sharing a scope bit, each scope finds its own use.
const Allowed kAllowed[] = {
    // plain containers and values
    {"builtins", "set", Use::Call, kAll}, {"builtins", "frozenset", Use::Call, kAll},
    {"builtins", "list", Use::Call, kAll}, {"builtins", "dict", Use::Call, kAll},
    {"builtins", "tuple", Use::Call, kAll}, {"builtins", "bytearray", Use::Call, kAll},
    {"builtins", "bytes", Use::Call, kAll}, {"builtins", "complex", Use::Call, kAll},
    {"builtins", "slice", Use::Call, kAll}, {"builtins", "range", Use::Call, kAll},
    {"builtins", "str", Use::Call, kAll}, {"builtins", "int", Use::Call, kAll},
    {"builtins", "float", Use::Call, kAll}, {"builtins", "bool", Use::Call, kAll},
    {"builtins", "object", Use::Call, kAll},
    {"collections", "OrderedDict", Use::Call, kAll}, {"collections", "defaultdict", Use::Call, kAll},
    {"collections", "deque", Use::Call, kAll},
    {"datetime", "datetime", Use::Call, kStored}, {"datetime", "date", Use::Call, kStored},
    {"datetime", "time", Use::Call, kStored}, {"datetime", "timedelta", Use::Call, kStored},
    {"datetime", "timezone", Use::Call, kStored},
    {"copyreg", "_reconstructor", Use::Sub, kAll}, {"_codecs", "encode", Use::Sub, kAll},
    // numpy arrays, dtypes, scalars and random generators
    {"numpy", "dtype", Use::Call, kAll}, {"numpy", "ndarray", Use::New, kAll},
    {"numpy._core.multiarray", "_reconstruct", Use::Sub, kAll},
    {"numpy.core.multiarray", "_reconstruct", Use::Sub, kAll},
    {"numpy._core.multiarray", "scalar", Use::Call, kAll}, {"numpy.core.multiarray", "scalar", Use::Call, kAll},
    {"numpy._core.numeric", "_frombuffer", Use::Call, kAll}, {"numpy.core.numeric", "_frombuffer", Use::Call, kAll},
    {"numpy.random._pickle", "__randomstate_ctor", Use::Call, kAll},
    {"numpy.random._pickle", "__generator_ctor", Use::Call, kAll},
    {"numpy.random._pickle", "__bit_generator_ctor", Use::Call, kAll},
    {"numpy.random._mt19937", "MT19937", Use::Call, kAll}, {"numpy.random._pcg64", "PCG64", Use::Call, kAll},
    {"numpy.random._pcg64", "PCG64DXSM", Use::Call, kAll}, {"numpy.random._philox", "Philox", Use::Call, kAll},
    {"numpy.random._sfc64", "SFC64", Use::Call, kAll},
    {"numpy.random.bit_generator", "SeedSequence", Use::Call, kAll},
    {"numpy.random.bit_generator", "__pyx_unpickle_SeedSequence", Use::Call, kAll},
    // estimators the members keep
    {"sklearn.preprocessing._data", "StandardScaler", Use::New, kStored},
    {"sklearn.preprocessing._data", "MinMaxScaler", Use::New, kStored},
    {"sklearn.preprocessing._data", "RobustScaler", Use::New, kStored},
    {"sklearn.linear_model._logistic", "LogisticRegression", Use::New, kStored},
    {"sklearn.linear_model._base", "LinearRegression", Use::New, kStored},
    {"sklearn.isotonic", "IsotonicRegression", Use::New, kStored},
    {"xgboost.core", "Booster", Use::New, kStored}, {"xgboost.sklearn", "XGBClassifier", Use::New, kStored},
    {"xgboost.sklearn", "XGBRegressor", Use::New, kStored},
    // the package's own classes
    {"korvane_ai.config", "KorvaneAIConfig", Use::New, kStored}, {"korvane_ai.config", "ModelConfig", Use::New, kStored},
    {"korvane_ai.config", "TradingConfig", Use::New, kStored}, {"korvane_ai.config", "TrainingConfig", Use::New, kStored},
    {"korvane_ai.config", "EnvironmentConfig", Use::New, kStored},
    {"korvane_ai.config", "PersistenceConfig", Use::New, kStored},
    {"korvane_ai.config", "StorageConfig", Use::New, kStored}, {"korvane_ai.config", "BacktestConfig", Use::New, kStored},
    {"korvane_ai.config", "CallbackConfig", Use::New, kStored},
    {"korvane_ai.config", "DataSourceConfig", Use::New, kStored},
    {"korvane_ai.data_structures", "Position", Use::New, kStored},
    {"korvane_ai.data_structures", "RiskAssessment", Use::New, kStored},
    {"korvane_ai.data_structures", "TradingDecision", Use::New, kStored},
    {"korvane_ai.data_structures", "CloseOrderDecision", Use::New, kStored},
    {"korvane_ai.modules.booster_head", "XGBoostModule", Use::New, kStored},
    {"korvane_ai.modules.agent_zoo", "Baseline3Integration", Use::New, kStored},
    {"korvane_ai.modules.calibration", "EnsembleCalibrator", Use::New, kStored},
    {"korvane_ai.modules.chart_signals", "TechnicalAnalysisModule", Use::New, kStored},
    {"korvane_ai.modules.exposure_guard", "RiskManagementModule", Use::New, kStored},
    {"korvane_ai.feature_pipeline", "DataPreprocessor", Use::New, kStored},
    // layers of the package's networks (their tensors come as persistent ids)
    {"torch.nn.modules.conv", "Conv1d", Use::New, kStored}, {"torch.nn.modules.rnn", "LSTM", Use::New, kStored},
    {"torch.nn.modules.rnn", "GRU", Use::New, kStored}, {"torch.nn.modules.linear", "Linear", Use::New, kStored},
    {"torch.nn.modules.dropout", "Dropout", Use::New, kStored},
    {"torch.nn.modules.activation", "ReLU", Use::New, kStored},
    {"torch.nn.modules.activation", "Sigmoid", Use::New, kStored},
    {"torch.nn.modules.activation", "Softmax", Use::New, kStored},
    {"torch.nn.modules.normalization", "LayerNorm", Use::New, kStored},
    {"torch.nn.modules.container", "Sequential", Use::New, kStored},
    {"torch.nn.modules.container", "ModuleList", Use::New, kStored},
    // agent archives: spaces, schedules, buffers, policies and what they build
    {"gymnasium.spaces.box", "Box", Use::Call, kArchive}, {"gymnasium.spaces.discrete", "Discrete", Use::Call, kArchive},
    {"gymnasium.spaces.multi_discrete", "MultiDiscrete", Use::Call, kArchive},
    {"gymnasium.spaces.multi_binary", "MultiBinary", Use::Call, kArchive},
    {"gymnasium.spaces.dict", "Dict", Use::Call, kArchive}, {"gymnasium.spaces.tuple", "Tuple", Use::Call, kArchive},
    {"stable_baselines3.common.utils", "FloatSchedule", Use::Call, kArchive},
    {"stable_baselines3.common.utils", "ConstantSchedule", Use::Call, kArchive},
    {"stable_baselines3.common.utils", "LinearSchedule", Use::Call, kArchive},
    {"stable_baselines3.common.type_aliases", "TrainFreq", Use::Call, kArchive},
    {"stable_baselines3.common.type_aliases", "TrainFrequencyUnit", Use::Call, kArchive},
    {"stable_baselines3.common.buffers", "RolloutBuffer", Use::Call, kArchive},
    {"stable_baselines3.common.buffers", "DictRolloutBuffer", Use::Call, kArchive},
    {"stable_baselines3.common.buffers", "ReplayBuffer", Use::Call, kArchive},
    {"stable_baselines3.common.buffers", "DictReplayBuffer", Use::Call, kArchive},
    {"stable_baselines3.common.policies", "ActorCriticPolicy", Use::Call, kArchive},
    {"stable_baselines3.common.policies", "ActorCriticCnnPolicy", Use::Call, kArchive},
    {"stable_baselines3.common.policies", "MultiInputActorCriticPolicy", Use::Call, kArchive},
    {"stable_baselines3.common.torch_layers", "FlattenExtractor", Use::Call, kArchive},
    {"stable_baselines3.common.torch_layers", "NatureCNN", Use::Call, kArchive},
    {"stable_baselines3.common.torch_layers", "CombinedExtractor", Use::Call, kArchive},
    {"stable_baselines3.dqn.policies", "DQNPolicy", Use::Call, kArchive},
    {"stable_baselines3.dqn.policies", "CnnPolicy", Use::Call, kArchive},
    {"stable_baselines3.dqn.policies", "MultiInputPolicy", Use::Call, kArchive},
    {"stable_baselines3.sac.policies", "SACPolicy", Use::Call, kArchive},
    {"stable_baselines3.sac.policies", "CnnPolicy", Use::Call, kArchive},
    {"stable_baselines3.sac.policies", "MultiInputPolicy", Use::Call, kArchive},
    {"stable_baselines3.td3.policies", "TD3Policy", Use::Call, kArchive},
    {"stable_baselines3.td3.policies", "CnnPolicy", Use::Call, kArchive},
    {"stable_baselines3.td3.policies", "MultiInputPolicy", Use::Call, kArchive},
    {"sb3_contrib.qrdqn.policies", "QRDQNPolicy", Use::Call, kArchive},
    {"sb3_contrib.qrdqn.policies", "CnnPolicy", Use::Call, kArchive},
    {"sb3_contrib.qrdqn.policies", "MultiInputPolicy", Use::Call, kArchive},
    {"torch.nn.modules.activation", "ReLU", Use::Call, kArchive},
    {"torch.nn.modules.activation", "Tanh", Use::Call, kArchive},
    {"torch.nn.modules.activation", "ELU", Use::Call, kArchive},
    {"torch.nn.modules.activation", "LeakyReLU", Use::Call, kArchive},
    {"torch.nn.modules.activation", "SiLU", Use::Call, kArchive},
    {"torch.nn.modules.activation", "GELU", Use::Call, kArchive},
    {"torch.nn.modules.activation", "Sigmoid", Use::Call, kArchive},
    {"torch.optim.adam", "Adam", Use::Call, kArchive}, {"torch.optim.adamw", "AdamW", Use::Call, kArchive},
    {"torch.optim.rmsprop", "RMSprop", Use::Call, kArchive}, {"torch.optim.sgd", "SGD", Use::Call, kArchive},
};

// A linear scan comparing whole strings, so a prefix, a parent package or a dotted suffix of an
// allowed pair never matches; null means refused.
const Allowed *lookup(const std::string &module, const std::string &name, unsigned scope) {
    for (const Allowed &a : kAllowed)
        if ((a.scopes & scope) && module == a.module && name == a.name) return &a;
    return nullptr;
}

// Any scope other than StoredModel is treated as the archive scope.
unsigned scope_bit(DecodeScope s) { return s == DecodeScope::StoredModel ? kStored : kArchive; }

// Declared noreturn: every caller relies on it leaving by exception.
[[noreturn]] void refuse(const std::string &what) { raise(imp("pickle").attr("UnpicklingError"), what); }

// numpy.core.* names stored by numpy 1.x live in numpy._core since numpy 2.
py::object import_exact(const std::string &module) {
    py::object importlib = imp("importlib");
    // The prefix test plus substr(11) drop the eleven characters of 'numpy.core.', so
    // 'numpy.core.multiarray' is first tried as 'numpy._core.multiarray'.
    if (module.rfind("numpy.core.", 0) == 0) {
        try {
            return importlib.attr("import_module")("numpy._core." + module.substr(11));
        } catch (py::error_already_set &e) {
            // Only an ImportError falls back to the name as stored; other failures propagate.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    // A module outside the numpy.core prefix is imported under the name it has in the table.
    return importlib.attr("import_module")(module);
}

// Builds a bare class named like the real one. Constructing it, with any arguments, returns
// real.__new__(real), an uninitialised instance of the real class.
py::object new_only(py::object real, const std::string &name) {
    py::dict ns;
    // Because the returned object is not an instance of this new class, type.__call__ runs no
    // __init__ on it; the arguments from the stream are dropped.
    ns["__new__"] = staticmethod(py::cpp_function([real](py::args, py::kwargs) { return real.attr("__new__")(real); }));
    ns["__module__"] = real.attr("__module__");
    ns["__doc__"] = "Stand-in of " + name + " in a restricted pickle: instances are made without the constructor.";
    return builtin("type")(name, py::tuple(), ns);
}

// The ndarray substitute as held by the resolve cache, null until that entry first resolves.
// reconstruct accepts it because the stream passes _reconstruct the class it named, which
// find_class answered with this substitute.
py::handle g_ndarray_standin;

// _codecs.encode as protocol 2 and 3 pickles use it for bytes: latin-1 only.
py::object latin1(py::object text, py::object encoding) {
    std::string enc = PyUnicode_CheckExact(encoding.ptr()) ? encoding.cast<std::string>() : std::string();
    // Only an exact str text with the encoding spelled 'latin1' or 'latin-1' passes. Any other
    // encoding, or an encoding that is not an exact str, is refused.
    if (!PyUnicode_CheckExact(text.ptr()) || (enc != "latin1" && enc != "latin-1")) refuse("Refusing to restore '_codecs.encode' with other than latin-1 text");
    // Latin-1 maps each code point below 256 to one byte, the form in which those protocols write
    // bytes objects as text.
    return text.attr("encode")("latin1");
}

// copyreg._reconstructor(cls, object, None), the protocol 0/1 form of a plain
// instance; other bases would run their constructors.
py::object reconstructor(py::object cls, py::object base, py::object state) {
    // Only the exact (cls, object, None) form passes, and a cls that is not a type is refused
    // before its __new__ is looked up.
    if (!base.is(builtin("object")) || !state.is_none() || !PyType_Check(cls.ptr()))
        refuse("Refusing to restore 'copyreg._reconstructor' over other than object");
    // The instance is made by cls's own __new__, with no __init__ run.
    return cls.attr("__new__")(cls);
}

// numpy's _reconstruct for plain arrays only: other ndarray subclasses
// (memmap and the like) are refused.
py::object reconstruct(py::object subtype, py::object shape, py::object dtype) {
    py::object ndarray = imp("numpy").attr("ndarray");
    // Compared by identity, so ndarray subclasses fail even though they are ndarray types.
    if (!subtype.is(ndarray) && !subtype.is(g_ndarray_standin)) refuse("Refusing to restore an array of another type");
    // The real helper is always given plain ndarray, so the substitute class never becomes the
    // array's type; the shape and dtype arguments pass through unchanged.
    return import_exact("numpy._core.multiarray").attr("_reconstruct")(ndarray, shape, dtype);
}

// Turns an allowed entry into the object given to the unpickler, building it once and caching it
// in a dict kept across calls.
py::object resolve(const Allowed &a) {
    py::handle cache = KORVANE_ONCE(py::dict());
    // Keying by the entry's address keeps the New and Call uses of the same torch pair apart.
    py::int_ key(reinterpret_cast<std::uintptr_t>(&a));  // one entry per pair and use
    py::dict c = py::reinterpret_borrow<py::dict>(cache);
    if (c.contains(key)) return c[key];
    py::object found;
    // Sub entries are told apart by name alone: encode, _reconstructor, and otherwise
    // _reconstruct, which serves both numpy module spellings.
    if (a.use == Use::Sub) {
        if (std::strcmp(a.name, "encode") == 0) found = py::cpp_function(&latin1);
        else if (std::strcmp(a.name, "_reconstructor") == 0) found = py::cpp_function(&reconstructor);
        else found = py::cpp_function(&reconstruct);
    } else {
        // The module is imported only here, after lookup has matched the exact pair.
        found = import_exact(a.module).attr(a.name);
        if (a.use == Use::New) found = new_only(found, a.name);
    }
    // threads that resolved the same name at once all take the first one stored
    PyObject *kept = PyDict_SetDefault(c.ptr(), key.ptr(), found.ptr());  // borrowed, held by the cache
    // PyDict_SetDefault returns null only on failure, with the Python error already set.
    if (kept == nullptr) throw py::error_already_set();
    // Only the ndarray entry is New with module 'numpy'. Storing the kept object means reconstruct
    // compares against the same object every thread receives.
    if (a.use == Use::New && std::strcmp(a.module, "numpy") == 0) g_ndarray_standin = kept;
    // The borrowed pointer becomes an owned handle for the caller, while the cache keeps its own
    // reference.
    return py::reinterpret_borrow<py::object>(kept);
}

py::object find_class(DecodeScope scope, py::handle module, py::handle name) {
    // Names must be exact str objects; subclasses and other types are refused before any
    // conversion.
    if (!PyUnicode_CheckExact(module.ptr()) || !PyUnicode_CheckExact(name.ptr())) refuse("Refusing to restore a global without a text name");
    std::string mod = py::str(module), nm = py::str(name);
    // protocol 0-2 streams name two modules by their Python 2 names
    const std::string current = mod == "__builtin__" ? "builtins" : mod == "copy_reg" ? "copyreg" : mod;
    // The translated name is the one looked up, so '__builtin__.set' matches the builtins entry,
    // while the refusal text keeps the stream's own spelling.
    const Allowed *a = lookup(current, nm, scope_bit(scope));
    // An unknown pair and a pair allowed only in the other scope are refused alike.
    if (a == nullptr)
        refuse("Refusing to restore '" + mod + "." + nm + "': not allowed in " +
               (scope == DecodeScope::StoredModel ? "stored models" : "agent archives"));
    // resolve sees only table entries, never a name taken from the stream.
    return resolve(*a);
}

// Subclasses pickle.Unpickler and overrides only find_class, so every global the stream names
// passes the allow-list before anything is imported.
py::object make_unpickler_class(DecodeScope scope) {
    py::dict ns;
    // self is ignored; the scope is fixed into each class when it is built.
    ns["find_class"] = method("find_class", [scope](py::object, py::object module, py::object name) {
        return find_class(scope, module, name);
    });
    ns["__module__"] = "korvane_ai";
    ns["__doc__"] = "Unpickler whose globals come from an allow-list of exact names.";
    const char *name = scope == DecodeScope::StoredModel ? "StoredModelUnpickler" : "AgentArchiveUnpickler";
    return builtin("type")(name, py::make_tuple(imp("pickle").attr("Unpickler")), ns);
}

py::object unpickler_class(DecodeScope scope) {
    // Each scope has its own KORVANE_ONCE site, so the two classes stay distinct.
    py::handle cls = scope == DecodeScope::StoredModel ? KORVANE_ONCE(make_unpickler_class(DecodeScope::StoredModel))
                                                       : KORVANE_ONCE(make_unpickler_class(DecodeScope::AgentArchive));
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace

py::object safe_loads(py::handle data, DecodeScope scope, py::object persistent_load) {
    // Each call makes a fresh unpickler over an in-memory stream, and load reads one pickle; any
    // bytes after it are left unread.
    py::object u = unpickler_class(scope)(imp("io").attr("BytesIO")(data));
    // persistent_load is set only when a non-null callable is given. Without one, a stream holding
    // persistent ids fails in the base Unpickler.
    if (persistent_load) u.attr("persistent_load") = persistent_load;
    return u.attr("load")();
}

}  // namespace korvane
