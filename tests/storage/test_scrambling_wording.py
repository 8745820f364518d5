"""The keyed scrambling is documented as scrambling, never as encryption."""
import importlib
import re

import pytest

MODULES = ["korvane_ai.utils.disk_backend", "korvane_ai.utils.bucket_backend", "korvane_ai.utils.backend_contract",
           "korvane_ai.utils.persistence_hub"]


def docs(module):
    for name, obj in vars(module).items():
        if isinstance(obj, type) and obj.__module__ == module.__name__:
            yield name, obj.__doc__ or ""
            for attr, member in vars(obj).items():
                yield f"{name}.{attr}", getattr(member, "__doc__", None) or ""


def test_no_text_calls_scrambling_encryption():
    seen = 0
    for dotted in MODULES:
        try:
            module = importlib.import_module(dotted)
        except ImportError:
            continue
        for where, text in docs(module):
            # setting and method names keep their names; the text itself says scrambling
            plain = re.sub(r"\w*_\w*|not encryption|storage-level encryption", "", text)
            assert not re.search(r"(?i)encrypt", plain), (where, text)
            if "scrambl" in text:
                seen += 1
                if "_xor_encrypt_decrypt" in where or where.count(".") == 0:
                    assert "not encryption" in text and "integrity" in text, (where, text)
    assert seen >= 3
