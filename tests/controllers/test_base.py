"""BaseController: envelopes, field checks, failure mapping, log lines and formats."""
import datetime
import logging
import uuid

import pytest

from korvane_ai.controller.service_core import BaseController

from .conftest import answer, lines


@pytest.fixture
def base():
    return BaseController()


@pytest.mark.parametrize("call, status, expected", [
    (lambda c: c.success_response(), 200, {"success": True, "message": "Success", "data": None}),
    (lambda c: c.success_response(message="Made", status_code=201), 201,
     {"success": True, "message": "Made", "data": None}),
    (lambda c: c.success_response({"a": [1]}, "ok"), 200, {"success": True, "message": "ok", "data": {"a": [1]}}),
    (lambda c: c.error_response("bad"), 400, {"success": False, "message": "bad", "error_code": None}),
    (lambda c: c.error_response("gone", 409, "X", {"k": 1}), 409,
     {"success": False, "message": "gone", "error_code": "X", "details": {"k": 1}}),
    (lambda c: c.not_found_response(), 404,
     {"success": False, "message": "Resource not found", "error_code": "NOT_FOUND"}),
    (lambda c: c.not_found_response("Model"), 404,
     {"success": False, "message": "Model not found", "error_code": "NOT_FOUND"}),
    (lambda c: c.validation_error_response("v"), 422,
     {"success": False, "message": "v", "error_code": "VALIDATION_ERROR"}),
    (lambda c: c.validation_error_response("v", {"f": ["a"]}), 422,
     {"success": False, "message": "v", "error_code": "VALIDATION_ERROR", "details": {"f": ["a"]}}),
    (lambda c: c.unauthorized_response(), 401,
     {"success": False, "message": "Unauthorized", "error_code": "UNAUTHORIZED"}),
    (lambda c: c.forbidden_response(), 403, {"success": False, "message": "Forbidden", "error_code": "FORBIDDEN"}),
    (lambda c: c.internal_error_response(), 500,
     {"success": False, "message": "Internal server error", "error_code": "INTERNAL_ERROR"}),
    (lambda c: c.internal_error_response("Failed"), 500,
     {"success": False, "message": "Failed", "error_code": "INTERNAL_ERROR"}),
])
def test_envelopes(base, call, status, expected):
    got_status, got = answer(call(base))
    assert got_status == status
    assert list(got.items()) == list(expected.items())  # key order too


@pytest.mark.parametrize("details", [None, {}, [], "", 0, False])
def test_empty_details_are_left_out(base, details):
    assert "details" not in answer(base.error_response("m", details=details))[1]


@pytest.mark.parametrize("total, page, per_page, pages, has_next, has_prev", [
    (0, 1, 20, 0, False, False),
    (45, 2, 20, 3, True, True),
    (45, 3, 20, 3, False, True),
    (40, 1, 20, 2, True, False),
    (45, 5, 20, 3, False, True),
    (1, 1, 1, 1, False, False),
])
def test_pagination_block(base, total, page, per_page, pages, has_next, has_prev):
    status, got = answer(base.paginated_response(["x"], total, page, per_page, "Listed"))
    assert status == 200 and list(got) == ["success", "message", "data", "pagination"]
    assert got["message"] == "Listed" and got["data"] == ["x"]
    assert list(got["pagination"].items()) == [
        ("total", total), ("page", page), ("per_page", per_page), ("total_pages", pages),
        ("has_next", has_next), ("has_prev", has_prev)]


def test_paginated_per_page_zero_raises(base):
    with pytest.raises(ZeroDivisionError):
        base.paginated_response([], 3, 1, 0)


class Flag(int):
    pass


@pytest.mark.parametrize("call, arg", [
    (lambda c: c.success_response(message=None), "message"),
    (lambda c: c.success_response(status_code="200"), "status_code"),
    (lambda c: c.success_response(status_code=True), "status_code"),
    (lambda c: c.error_response(None), "message"),
    (lambda c: c.error_response("m", 400.0), "status_code"),
    (lambda c: c.error_response("m", error_code=5), "error_code"),
    (lambda c: c.not_found_response(None), "resource"),
    (lambda c: c.paginated_response((), 0, 1, 1), "data"),
    (lambda c: c.paginated_response([], 0, Flag(1), 1), "page"),
    (lambda c: c.validate_required_fields(None, []), "data"),
    (lambda c: c.validate_field_types({}, None), "field_types"),
    (lambda c: c.handle_validation_error(None), "missing_fields"),
    (lambda c: c.handle_database_error("text"), "error"),
    (lambda c: c.log_info("m", None), "context"),
    (lambda c: c.log_info("m", "c", 7), "user_id"),
    (lambda c: c.parse_date(None), "value"),
])
def test_argument_types_are_refused(base, call, arg):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(base)


def test_validators(base):
    data = {"username": "", "email": None, "x": 1}
    assert base.validate_required_fields(data, ["username", "email", "password"]) == ["email", "password"]
    assert base.validate_required_fields(data, []) == []
    types = {"zeta": str, "open": (int, float), "tags": list, "flag": bool, "price": float, "name": str}
    data = {"tags": "a", "open": "5", "flag": 1, "price": 3, "name": None, "extra": object(), "zeta": True}
    assert base.validate_field_types(data, types) == [
        "zeta (expected str, got bool)", "open (expected int or float, got str)", "tags (expected list, got str)",
        "flag (expected bool, got int)", "price (expected float, got int)"]  # name: null passes
    for ok in (5, 5.5, True):
        assert base.validate_field_types({"open": ok}, {"open": (int, float)}) == []
    assert base.validate_field_types({"open": "5"}, {"open": {float, int}}) == ["open (expected float or int, got str)"]


def test_sanitize_input_trims_top_level_texts(base):
    data = {"b": " \tword\n", "a": "   ", "c": [" x "], "d": {"e": " y "}, "n": None, "f": 1.5, "t": True}
    clean = base.sanitize_input(data)
    assert list(clean.items()) == [("b", "word"), ("a", ""), ("c", [" x "]), ("d", {"e": " y "}),
                                   ("n", None), ("f", 1.5), ("t", True)]
    assert data["b"] == " \tword\n"


@pytest.mark.parametrize("missing, invalid, message, details", [
    ([], None, "Validation failed", None),
    (["a", "b"], None, "Validation failed: Missing required fields: a, b", {"missing_fields": ["a", "b"]}),
    ([], ["x (expected str, got int)"], "Validation failed: Invalid field types: x (expected str, got int)",
     {"invalid_fields": ["x (expected str, got int)"]}),
    (["a"], ["x (expected str, got int)"],
     "Validation failed: Missing required fields: a: Invalid field types: x (expected str, got int)",
     {"missing_fields": ["a"], "invalid_fields": ["x (expected str, got int)"]}),
])
def test_handle_validation_error(base, missing, invalid, message, details):
    status, got = answer(base.handle_validation_error(missing, invalid))
    assert status == 422 and got["error_code"] == "VALIDATION_ERROR" and got["message"] == message
    assert got.get("details") == details
    if details:
        assert list(got["details"]) == list(details)


@pytest.mark.parametrize("text, status, code, message", [
    ("ERROR: DUPLICATE KEY value violates unique constraint", 409, "DUPLICATE_RESOURCE", "Resource already exists"),
    ("duplicate key and foreign key", 409, "DUPLICATE_RESOURCE", "Resource already exists"),
    ("insert violates foreign key constraint", 400, "INVALID_REFERENCE", "Referenced resource not found"),
    ("connection lost", 500, "INTERNAL_ERROR", "Database operation failed"),
])
def test_handle_database_error(base, caplog, text, status, code, message):
    with caplog.at_level(logging.ERROR, logger="BaseController"):
        got_status, got = answer(base.handle_database_error(RuntimeError(text)))
    assert (got_status, got["error_code"], got["message"]) == (status, code, message) and "details" not in got
    assert lines(caplog, "BaseController") == ["Error in database operation: " + text]


def test_log_lines(base, caplog):
    with caplog.at_level(logging.DEBUG, logger="BaseController"):
        base.log_info("hello")
        base.log_info("hello", "ctx", "")
        base.log_warning("careful", "ctx", "u-1")
        try:
            raise ValueError("boom")
        except ValueError as exc:
            base.log_error(exc, "ctx", "u-2")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "Info in : hello"), ("INFO", "Info in ctx: hello"),
        ("WARNING", "Warning in ctx: careful (User: u-1)"), ("ERROR", "Error in ctx: boom (User: u-2)")]
    assert caplog.records[-1].exc_info[1].args == ("boom",)
    assert caplog.records[0].exc_info is None


def test_log_records_name_the_module_and_method(caplog):
    from korvane_ai.controller.catalog_service import ModelController

    with caplog.at_level(logging.INFO, logger="ModelController"):
        ModelController().log_info("hello")
    (r,) = caplog.records
    # Methods are Python functions made by the glue: their code names the module that defines them.
    assert (r.pathname, r.module, r.funcName) == ("korvane_ai/controller/service_core", "service_core", "log_info")


def test_one_logger_per_class():
    from korvane_ai.controller.account_service import UserController
    assert UserController().logger is UserController().logger
    assert UserController().logger.name == "UserController" and BaseController().logger.name == "BaseController"


def test_formats(base):
    assert base.format_datetime(None) is None and base.format_uuid(None) is None
    assert base.format_datetime("2024-01-01 x") == "2024-01-01 x" and base.format_uuid("abc") == "abc"
    assert base.format_datetime(datetime.datetime(2024, 3, 4, 5, 6, 7)) == "2024-03-04T05:06:07"
    assert base.format_datetime(datetime.datetime(2024, 3, 4, 5, 6, 7, 80)) == "2024-03-04T05:06:07.000080"
    aware = datetime.datetime(2024, 3, 4, 5, 6, 7, tzinfo=datetime.timezone(datetime.timedelta(hours=-2)))
    assert base.format_datetime(aware) == "2024-03-04T05:06:07-02:00"
    assert base.format_datetime(datetime.date(2024, 3, 4)) == "2024-03-04" and base.format_datetime(12) == "12"
    key = uuid.UUID("12345678-1234-5678-1234-567812345678")
    assert base.format_uuid(key) == "12345678-1234-5678-1234-567812345678" and base.format_uuid(7) == "7"


def test_parse_date(base):
    assert base.parse_date("2024-01-02") == datetime.datetime(2024, 1, 2)
    assert base.parse_date("2024-01-02T03:04:05") == datetime.datetime(2024, 1, 2, 3, 4, 5)
    aware = base.parse_date("2024-01-02T03:04:05+00:00")
    assert aware.tzinfo is None
    assert aware == datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc).astimezone().replace(tzinfo=None)
    assert base.parse_date("2024-01-02") < base.parse_date("2024-01-02 00:00:01")
    assert base.parse_date("2024-01-02 03:04Z") == base.parse_date("2024-01-02T03:04:00.000+00")
    assert base.parse_date("2024-01-02T03:04:05.1234567") == datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)
    # The basic forms the database reads too.
    for text, moment in [("20240102", (2024, 1, 2)), ("20240102T0304", (2024, 1, 2, 3, 4)),
                         ("20240102 030405.5", (2024, 1, 2, 3, 4, 5, 500000)), ("2024-01-02T030405", (2024, 1, 2, 3, 4, 5))]:
        assert base.parse_date(text) == datetime.datetime(*moment), text
    assert base.parse_date("20240102T030405Z") == base.parse_date("2024-01-02T03:04:05+00:00")
    assert base.parse_date("20240102T050405+0200") == base.parse_date("2024-01-02T03:04:05Z")
    # Forms Python reads but the database does not (or reads otherwise: an offset after a bare date) are refused.
    for bad in ["", "yesterday", "2024-13-01", "2024-W01-1", "2024-01-01T10", "2024-01-01T10:00:00,5", "20240101T10",
                "2024-01-01+05:00", "2024-0101", "20240101T10:2030", "2024-01-01\x00", "99999-01-01", "999990101"]:
        with pytest.raises(ValueError, match="Invalid date"):
            base.parse_date(bad)
