// Stand-ins bound when neither the package's nor a top-level focus_layers and
// config can be imported: the network can still be built (not run), and the
// configuration states the system's default model sizes.
#include "actor_nets.hpp"

#include "korvane/relimport.hpp"

namespace actor_nets {

void define_fallbacks(py::module_ m) {
    py::dict block;
    block["__init__"] = korvane::method("__init__", [](py::object, py::kwargs) {}, py::arg("self"));
    block["__doc__"] = py::none();
    korvane::new_class(m, "TransformerBlock", py::tuple(), block);

    py::list fields;
    fields.append(korvane::dc_field("hidden_dim", korvane::builtin("int"), py::int_(128)));
    fields.append(korvane::dc_field("num_heads", korvane::builtin("int"), py::int_(8)));
    fields.append(korvane::dc_field("ff_dim", korvane::builtin("int"), py::int_(512)));
    fields.append(korvane::dc_field("dropout_rate", korvane::builtin("float"), py::float_(0.1)));
    py::object model_cls = korvane::make_dataclass(m, "ModelConfig", fields);

    py::dict cfg;
    py::handle mc = korvane::leak(model_cls);
    cfg["__init__"] = korvane::method("__init__", [mc](py::object self) { self.attr("model") = mc(); },
                                      py::arg("self"));
    cfg["__doc__"] = py::none();
    korvane::new_class(m, "KorvaneAIConfig", py::tuple(), cfg);
}

void import_deps(py::module_ m) {
    for (int level : {1, 0}) {
        if (korvane::try_bind_imports(m, level,
                                      {{"focus_layers", {"TransformerBlock"}}, {"config", {"KorvaneAIConfig"}}}))
            return;
    }
    define_fallbacks(m);
}

}  // namespace actor_nets
