"""Import-time patches; every test runs in a fresh interpreter."""
import pytest

ENV_TABLE = {
    "PYTHONWARNINGS": "ignore", "PYTHONDONTWRITEBYTECODE": "1", "GYMNASIUM_NO_DEPRECATION_WARNINGS": "1",
    "GYM_IGNORE_DEPRECATION_WARNINGS": "1", "GYM_DEPRECATION_WARNINGS": "0", "TF_CPP_MIN_LOG_LEVEL": "3",
    "TF_ENABLE_ONEDNN_OPTS": "0", "TF_ENABLE_DEPRECATION_WARNINGS": "0", "TF_ENABLE_GPU_GARBAGE_COLLECTION": "0",
    "TF_DISABLE_SEGMENT_REDUCTION_OP_DETERMINISM_EXCEPTIONS": "1", "TF_DETERMINISTIC_OPS": "0",
    "TF_FORCE_GPU_ALLOW_GROWTH": "true", "CUDA_VISIBLE_DEVICES": "", "PYTORCH_DISABLE_PER_WORKER_INIT": "1",
}
TF_LOGGERS = ["tensorflow", "tensorflow.python", "tensorflow.python.util.deprecation", "absl", "absl.logging",
              "tensorboard", "keras"]


def test_import_sets_environment_filters_and_loggers(run_py):
    out, stderr = run_py(f"""
        import builtins, json, logging, os, re, warnings
        import korvane_ai.utils.patch as p
        hook = builtins.__import__
        out = {{"env": {{k: os.environ[k] for k in {list(ENV_TABLE)!r}}}}}
        out["loggers"] = [[logging.getLogger(n).level, logging.getLogger(n).disabled] for n in {TF_LOGGERS!r}]
        warnings.warn("plain user warning", UserWarning)
        warnings.warn("Gym has been unmaintained since 2022", DeprecationWarning)
        out["gym_filter"] = any(f[0] == "ignore" and f[1] is not None and f[1].pattern == ".*Gym has been unmaintained.*"
                                and f[1].flags & re.I and f[2] is DeprecationWarning for f in warnings.filters)
        out["module_filter"] = any(f[3] is not None and f[3].pattern == ".*stable_baselines3.*" and f[2] is ResourceWarning
                                   for f in warnings.filters)
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "1"
        out["again"] = p.setup_comprehensive_warning_suppression()
        out["restored"] = os.environ["TF_CPP_MIN_LOG_LEVEL"]
        errors = []
        for f in (p.setup_comprehensive_warning_suppression, p.patch_gym_imports):
            try:
                f(1)
            except TypeError:
                errors.append(f.__name__)
        out["refused"] = errors
        import korvane_ai.utils.patch
        out["same_hook"] = builtins.__import__ is hook
        out["names"] = sorted(k for k in vars(p) if not k.startswith("__"))
        out["doc"] = p.__doc__.splitlines()[0]
        print(json.dumps(out))
    """, env={"CUDA_VISIBLE_DEVICES": "0", "TF_CPP_MIN_LOG_LEVEL": "0", "PYTHONWARNINGS": "default"})
    assert out["env"] == ENV_TABLE
    assert out["loggers"] == [[40, True]] * 7
    assert stderr == ""  # neither warning was shown
    assert out["gym_filter"] and out["module_filter"]
    assert out["again"] is None and out["restored"] == "3"
    assert out["refused"] == ["setup_comprehensive_warning_suppression", "patch_gym_imports"]
    assert out["same_hook"]
    assert out["names"] == ["patch_gym_imports", "setup_comprehensive_warning_suppression", "sys", "warnings"]
    assert out["doc"] == "Gym to Gymnasium Monkey Patch"


def test_gym_names_load_gymnasium(run_py, tmp_path):
    pkg = tmp_path / "app"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "mod.py").write_text("from .gym import Env\n")  # no sibling gymnasium: the stand-in answers
    out, _ = run_py("""
        import builtins, importlib, json, sys
        import korvane_ai.utils.patch as p
        import gym, gymnasium
        fake = sys.modules["gym"]
        out = {"gym_is_gymnasium": gym is gymnasium, "fake_qualname": type(fake).__qualname__,
               "fake_module": type(fake).__module__, "programmatic": importlib.import_module("gym") is fake,
               "version": fake.__version__ == gymnasium.__version__, "dir": dir(fake) == dir(gymnasium),
               "spaces_entry": sys.modules["gym.spaces"] is gymnasium.spaces,
               "envs_entry": sys.modules["gym.envs"] is gymnasium.envs}
        from gym import spaces
        from gym.spaces import Box
        import gym.spaces as gs
        out["spaces"] = spaces is gymnasium.spaces and Box is gymnasium.spaces.Box and gs is gymnasium.spaces
        for name in ("gym.not_there", "gymx_not_there"):
            try:
                __import__(name)
            except ModuleNotFoundError as e:
                out[name] = e.name
        try:
            fake.not_an_attribute
        except AttributeError as e:
            out["missing_attr"] = str(e)
        out["keyword_name"] = builtins.__import__(name="gym") is gymnasium
        from app.mod import Env
        out["relative"] = Env is gymnasium.Env
        p.patch_gym_imports()
        out["second_call"] = sys.modules["gym"] is not fake and __import__("gym") is gymnasium
        print(json.dumps(out))
    """, path=[tmp_path])
    assert out.pop("fake_qualname") == "patch_gym_imports.<locals>.GymModule"
    assert out.pop("fake_module") == "korvane_ai.utils.patch"
    assert out.pop("gym.not_there") == "gymnasium.not_there"
    assert out.pop("gymx_not_there") == "gymx_not_there"  # not rewritten
    assert "gymnasium" in out.pop("missing_attr")
    assert all(out.values()), out


def _tensorflow_stub(root, optimizer_error):
    tf = root / "tensorflow"
    tf.mkdir()
    (tf / "__init__.py").write_text(f"""
calls = []
class _Logger:
    def setLevel(self, level):
        calls.append(["setLevel", level])
def get_logger():
    return _Logger()
class _V1Logging:
    ERROR = 40
    @staticmethod
    def set_verbosity(level):
        calls.append(["set_verbosity", level])
class compat:
    class v1:
        logging = _V1Logging
class config:
    class optimizer:
        @staticmethod
        def set_experimental_options(options):
            calls.append(["options", options])
            raise {optimizer_error}("optimizer already set up")
""")


@pytest.mark.parametrize("optimizer_error", ["RuntimeError", "AttributeError"])
def test_tensorflow_is_quieted_when_installed(run_py, tmp_path, optimizer_error):
    _tensorflow_stub(tmp_path, optimizer_error)
    out, _ = run_py("""
        import json, sys
        import korvane_ai.utils.patch
        import tensorflow
        print(json.dumps([tensorflow.calls, "gym" in sys.modules]))
    """, path=[tmp_path])
    assert out == [[["setLevel", "ERROR"], ["set_verbosity", 40], ["options", {"disable_meta_optimizer": True}]],
                   True]


def test_a_broken_tensorflow_fails_the_import_before_the_alias(run_py, tmp_path):
    (tmp_path / "tensorflow").mkdir()
    (tmp_path / "tensorflow" / "__init__.py").write_text("raise ValueError('broken build')\n")
    out, _ = run_py("""
        import builtins, json, logging, os, sys
        original = builtins.__import__
        try:
            import korvane_ai.utils.patch
            error = None
        except ValueError as e:
            error = str(e)
        print(json.dumps([error, "gym" in sys.modules, builtins.__import__ is original,
                          os.environ["CUDA_VISIBLE_DEVICES"], logging.getLogger("keras").disabled]))
    """, path=[tmp_path])
    assert out == ["broken build", False, True, "", True]


def test_without_gymnasium_nothing_is_aliased(run_py):
    out, _ = run_py("""
        import builtins, json, sys
        sys.modules["gymnasium"] = None
        original = builtins.__import__
        import korvane_ai.utils.patch
        print(json.dumps(["gym" in sys.modules, builtins.__import__ is original]))
    """)
    assert out == [False, True]


@pytest.mark.parametrize("init, expected", [
    # no envs and no __version__: the entry is None and the version falls back
    ("from . import spaces\n", [None, True, "0.26.2", False]),
    # no spaces: the import fails after the "gym" entry, without the hook
    ("", ["AttributeError", True, None, True]),
])
def test_incomplete_gymnasium(run_py, tmp_path, init, expected):
    g = tmp_path / "gymnasium"
    g.mkdir()
    (g / "__init__.py").write_text(init)
    (g / "spaces.py").write_text("")
    out, _ = run_py("""
        import builtins, json, sys
        original = builtins.__import__
        try:
            import korvane_ai.utils.patch
            first = sys.modules["gym.envs"]
        except AttributeError:
            first = "AttributeError"
        fake = sys.modules.get("gym")
        print(json.dumps([first, fake is not None, getattr(fake, "__version__", None) if first is None else None,
                          builtins.__import__ is original]))
    """, path=[tmp_path])
    assert out == expected
