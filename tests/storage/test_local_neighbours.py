"""Neighbouring stored names (x, x.gz, a folder and a file in it, names near the file system's
length limit): what one name's upload or delete does never reaches another name's data."""
import gzip
import os

import pytest

STORES = {
    "plain": {},
    "compressed": {"enable_compression": True},
    "scrambled": {"enable_compression": True, "enable_encryption": True, "encryption_key": "k"},
}


@pytest.fixture
def sources(tmp_path):
    """Local files called `y` (so an upload onto a folder lands as <folder>/y), by content."""
    out = {}
    for v in ("one", "two", "three"):
        (tmp_path / v).mkdir()
        out[v] = tmp_path / v / "y"
        out[v].write_bytes(v.encode() * 1000)
    return out


def stored(p, name, tmp_path):
    """(content, metadata) of a stored name, or None when it downloads nothing."""
    out = tmp_path / "dl"
    if not p.download_file(name, out):
        return None
    return out.read_bytes(), (p.get_file_info(name) or {}).get("metadata")


@pytest.mark.parametrize("meta", [{"v": 2}, None])
def test_plain_upload_onto_a_folder_goes_in_as_the_pair_of_the_name_it_lands_on(make_provider, sources, tmp_path,
                                                                              meta):
    p = make_provider()
    assert p.upload_file(sources["one"], "a/y", {"v": 1})
    assert p.upload_file(sources["two"], "a", meta) is True
    content, md = stored(p, "a/y", tmp_path)
    assert content == sources["two"].read_bytes()
    assert md["v"] == (2 if meta else 1)  # without a map the earlier one stays, vouching for the new bytes
    assert sorted(os.listdir(p.base_path / "a")) == ["y", "y.metadata.json"]
    # a folder in the way of the landing name refuses the upload and changes nothing
    (p.base_path / "b/y").mkdir(parents=True)
    assert p.upload_file(sources["one"], "b", {"v": 3}) is False
    assert os.listdir(p.base_path / "b") == ["y"] and os.listdir(p.base_path / "b/y") == []


def view(p, name, tmp_path):
    """(content, the name its metadata was uploaded under), or None."""
    got = stored(p, name, tmp_path)
    return got and (got[0], got[1]["name"])


@pytest.mark.parametrize("store", STORES)
def test_deleting_one_name_leaves_its_neighbours(make_provider, sources, tmp_path, store):
    # In a plain store x is the folder of x/y (an upload of x would land as x/y).
    names = [n for n in ["x", "x.gz", "x/y", "x.gz.gz", "xx"] if not (store == "plain" and n == "x")]
    versions = dict(zip(names, ["one", "two", "three", "one", "two"]))

    def filled(base):
        q = make_provider(**STORES[store], base_path=str(base))
        for n in names:
            assert q.upload_file(sources[versions[n]], n, {"name": n}), n
        return q

    before = {n: view(filled(tmp_path / "all"), n, tmp_path) for n in names}
    assert before == {n: (sources[versions[n]].read_bytes(), n) for n in names}
    for gone in names:
        q = filled(tmp_path / f"without-{gone.replace('/', '_')}")
        assert q.delete_file(gone) is True
        # in a compressed store the path x.gz is then x's stored-file name, and x.gz.gz that of x.gz
        below = gone[:-3] if store == "compressed" and gone.endswith(".gz") else None
        assert view(q, gone, tmp_path) == (below and before[below])
        assert {n: view(q, n, tmp_path) for n in names if n != gone} == {n: before[n] for n in names if n != gone}
        # Asked again, the path finds nothing of its own.  Only in a compressed store is
        # x.gz also the stored-file name of x (x.gz.gz of x.gz), and x the name of a folder.
        if gone == "x" or (store == "compressed" and gone.endswith(".gz")):
            continue
        assert q.delete_file(gone) is False
        assert {n: view(q, n, tmp_path) for n in names if n != gone} == {n: before[n] for n in names if n != gone}


def test_a_stored_file_name_is_the_uploaded_name_first(make_provider, sources, tmp_path):
    # In a compressed store x is stored as x.gz: the path x.gz names the upload of x.gz while
    # one is stored, and x's stored file only when none is.
    p = make_provider(enable_compression=True)
    assert p.upload_file(sources["one"], "x", {"name": "x"}) and p.upload_file(sources["two"], "x.gz", {"name": "x.gz"})
    assert stored(p, "x.gz", tmp_path)[1]["name"] == "x.gz"
    assert p.delete_file("x.gz") and stored(p, "x", tmp_path)[1]["name"] == "x"
    assert stored(p, "x.gz", tmp_path) == (sources["one"].read_bytes(), {**stored(p, "x", tmp_path)[1]})
    assert p.delete_file("x.gz") and not p.exists("x") and os.listdir(p.base_path) == []


def test_a_plain_store_finds_another_stored_form_only_by_its_side_file(make_provider, sources, tmp_path):
    p = make_provider(enable_compression=True)
    assert p.upload_file(sources["one"], "m", {"v": 1}) and p.upload_file(sources["two"], "n")
    p.enable_compression = False
    assert stored(p, "m", tmp_path) == (b"one" * 1000, p.get_file_info("m")["metadata"])
    # n.gz without a side file that claims it is the plain store's own name n.gz
    assert not p.exists("n") and p.delete_file("n") is False and p.exists("n.gz")
    assert p.delete_file("m") and os.listdir(p.base_path) == ["n.gz"]


@pytest.mark.parametrize("store", ["plain", "scrambled"])
@pytest.mark.parametrize("length", [242, 245, 249, 255])
def test_names_too_long_for_a_side_file_are_refused_and_old_ones_can_be_deleted(make_provider, sources, tmp_path,
                                                                               logs, store, length):
    p = make_provider(**STORES[store])
    name = "n" * length
    assert p.upload_file(sources["one"], f"d/{name}", {"v": 1}) is False
    assert "Stored name too long" in logs.records[-1].message
    assert not (p.base_path / "d").exists() or os.listdir(p.base_path / "d") == []
    # stored as they were before such names were refused: bytes without a side file (taken
    # for gzip data by a compressed store, as any stored file asked for by its own name)
    (p.base_path / "d").mkdir(exist_ok=True)
    (p.base_path / "d" / name).write_bytes(gzip.compress(b"old") if store == "scrambled" else b"old")
    assert p.exists(f"d/{name}") and stored(p, f"d/{name}", tmp_path)[0] == b"old"
    assert p.delete_file(f"d/{name}") is True and os.listdir(p.base_path / "d") == []


def test_longest_name_with_a_side_file_is_stored_whole(make_provider, sources, tmp_path):
    p = make_provider(enable_compression=True, enable_encryption=True, encryption_key="k")
    name = "n" * 241  # + .metadata.json: 255 bytes
    assert p.upload_file(sources["one"], name, {"v": 1})
    assert stored(p, name, tmp_path) == (b"one" * 1000, p.get_file_info(name)["metadata"])
    assert p.delete_file(name) and os.listdir(p.base_path) == []
