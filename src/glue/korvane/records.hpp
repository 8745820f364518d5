// Helpers shared by the record classes over model.base_model.BaseModel.
#pragma once

#include "korvane/pyclass.hpp"

#include <initializer_list>

namespace korvane {

// After the base stored the keyword fields: each named field given as text
// (str or a subclass) becomes uuid.UUID(text); malformed text raises ValueError.
void text_ids_to_uuid(py::handle self, py::dict fields, std::initializer_list<const char *> names);

// A finder's answer: a list or None passes, anything else is a TypeError.
py::object list_or_none(py::object answer, const char *operation);

// Text form of an id for lookups keyed by text: str(uuid) (hyphenated lower case), text unchanged.
py::str id_text(py::handle id);

}  // namespace korvane
