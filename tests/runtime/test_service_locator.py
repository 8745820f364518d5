"""Dependency container: lifetimes, scopes, registration rules and failures."""
import dataclasses

import pytest

from korvane_ai.utils import service_locator
from korvane_ai.utils.service_locator import DependencyContainer, ServiceLifetime, ServiceRegistration


class Service:
    made = 0

    def __init__(self):
        Service.made += 1


class Impl(Service):
    pass


@pytest.fixture
def c():
    return DependencyContainer()


def test_types():
    assert [(m.name, m.value) for m in ServiceLifetime] == [
        ("TRANSIENT", "transient"), ("SINGLETON", "singleton"), ("SCOPED", "scoped")]
    assert [f.name for f in dataclasses.fields(ServiceRegistration)] == [
        "service_type", "implementation_type", "factory", "lifetime", "instance"]
    reg = ServiceRegistration(Service)
    assert (reg.implementation_type, reg.factory, reg.lifetime, reg.instance) == \
        (None, None, ServiceLifetime.SINGLETON, None)
    assert reg == ServiceRegistration(Service)
    c = DependencyContainer()
    assert (c.services, c.singleton_instances, c.scoped_instances, c._current_scope) == ({}, {}, {}, None)


def test_lifetimes(c, logs):
    c.register_transient("t", Service)
    c.register_singleton("s", Service)
    c.register_scoped("sc", Service)
    c.register("default", Service)
    assert c.get("t") is not c.get("t")
    assert c.get("s") is c.get("s") is c.singleton_instances["s"]
    assert c.get("sc") is not c.get("sc") and c.scoped_instances == {}  # no scope: like transient
    assert c.services["default"].lifetime is ServiceLifetime.SINGLETON
    assert logs("service_locator", "DEBUG") == [
        "Registered service: t (transient)", "Registered service: s (singleton)",
        "Registered service: sc (scoped)", "Registered service: default (singleton)"]


def test_maker_order(c):
    c.register("f", Service, implementation_type=Impl, factory=lambda: "from factory")
    c.register("i", Service, implementation_type=Impl)
    c.register("n", Service, factory=lambda: None)
    assert c.get("f") == "from factory"
    assert type(c.get("i")) is Impl
    assert c.get("n") is None and "n" in c.singleton_instances


def test_singleton_factory_runs_once_even_when_it_answers_none(c):
    calls = []
    c.register("n", Service, factory=lambda: calls.append(1))
    assert c.get("n") is None and c.get("n") is None and calls == [1]


def test_scopes(c):
    c.register_scoped("sc", Service)
    c.register_singleton("s", Service)
    parent_single = c.get("s")
    s1, s2 = c.begin_scope("one"), c.begin_scope("two")
    assert type(s1) is DependencyContainer and s1._current_scope == "one" and c._current_scope is None
    assert s1.get("sc") is s1.get("sc") and s1.get("sc") is not s2.get("sc")
    assert s1.get("s") is parent_single
    s1.register_transient("only_in_scope", Service)
    c.register_transient("only_in_parent", Service)
    assert not c.is_registered("only_in_scope") and not s1.is_registered("only_in_parent")
    # a singleton first made in a scope stays there
    c.register_singleton("late", Service)
    s3 = c.begin_scope("three")
    assert s3.get("late") is not c.get("late")
    s1.end_scope()
    assert s1._current_scope is None and s1.scoped_instances == {}
    assert s1.get("sc") is not s1.get("sc")
    empty = c.begin_scope("")
    assert empty.get("sc") is not empty.get("sc")  # an empty scope name is no active scope
    nested = s2.begin_scope("nested")
    assert nested.get("sc") is not s2.get("sc") and nested.get("s") is parent_single


def test_reregistration(c, logs):
    c.register_singleton("x", Service, factory=lambda: "first")
    assert c.get("x") == "first"
    c.register_singleton("x", Service, factory=lambda: "second")
    assert c.get("x") == "first"  # the cached singleton survives re-registration
    c.register_transient("x", Service)
    assert isinstance(c.get("x"), Service) and c.singleton_instances["x"] == "first"
    assert logs("service_locator", "WARNING") == ["Service x already registered, overwriting"] * 2
    c.clear()
    assert logs("service_locator", "INFO") == ["Dependency container cleared"]
    with pytest.raises(KeyError, match="Service x not registered"):
        c.get("x")


def test_failures(c, logs):
    with pytest.raises(KeyError) as ei:
        c.get("missing")
    assert ei.value.args == ("Service missing not registered",)
    attempts = []

    def broken():
        attempts.append(1)
        raise RuntimeError("cannot build")

    c.register_singleton("b", Service, factory=broken)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="cannot build"):
            c.get("b")
    assert attempts == [1, 1] and "b" not in c.singleton_instances
    assert logs("service_locator", "ERROR") == [f"Failed to create instance of {Service}: cannot build"] * 2
    with pytest.raises(TypeError):
        c.resolve_dependencies(Service, unexpected=1)
    assert logs("service_locator", "ERROR")[-1].startswith(f"Failed to resolve dependencies for {Service}: ")


def test_self_referencing_factory_ends_in_an_error(c):
    c.register("loop", Service, factory=lambda: c.get("loop"))
    with pytest.raises(RecursionError):
        c.get("loop")


def test_helpers(c):
    c.register_singleton("a", Service)
    listing = c.get_registered_services()
    listing["fake"] = listing["a"]
    assert not c.is_registered("fake") and listing["a"] is c.services["a"]
    made = c.resolve_dependencies(dict, x=1, y=2)
    assert made == {"x": 1, "y": 2}
    scoped = c.begin_scope("s")
    scoped.clear()
    assert scoped._current_scope is None and c.is_registered("a")


def test_module_functions(monkeypatch):
    assert service_locator.get_container() is service_locator._container
    fresh = DependencyContainer()
    monkeypatch.setattr(service_locator, "_container", fresh)
    service_locator.register_service("s", Service)
    service_locator.register_service("t", Service, lifetime=ServiceLifetime.TRANSIENT)
    assert fresh.services["s"].lifetime is ServiceLifetime.SINGLETON
    assert service_locator.get_service("s") is service_locator.get_service("s")
    assert service_locator.get_service("t") is not service_locator.get_service("t")
    scope = service_locator.begin_scope("req")
    assert scope is not service_locator.begin_scope("req") and fresh._current_scope is None
