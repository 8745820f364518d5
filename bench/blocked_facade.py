"""The facade for benchmarks of its training road: built with the imports of the named components
blocked, so only the members a benchmark times take part; afterwards those modules import again."""
import sys


def facade_without(components, config):
    import korvane_ai.conductor  # noqa: F401  the package first, as an application imports it
    from korvane_ai.conductor import KorvaneAIFramework

    saved = {name: sys.modules.get(name) for name in components}
    for name in components:
        sys.modules[name] = None
    try:
        return KorvaneAIFramework(config)
    finally:
        for name, mod in saved.items():
            if mod is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = mod
