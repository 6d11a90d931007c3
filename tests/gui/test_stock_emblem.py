"""The built-in window icon: its ICO structure, the shipped PNG and the per-user cache file."""

from __future__ import annotations

import os
import struct

import pytest

from zornkit import stock_emblem as se

SIZES = [16, 24, 32, 48, 64, 72, 96, 128, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def images(icon: bytes):
    reserved, kind, count = struct.unpack_from("<HHH", icon, 0)
    assert (reserved, kind, count) == (0, 1, 9)
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", icon, 6 + 16 * i)
        yield (w or 256, h or 256, colours, planes, bits), icon[offset:offset + size], offset, size


def png_size(data: bytes):
    assert data.startswith(PNG_SIGNATURE) and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_icon_structure():
    icon = se.default_window_icon_bytes()
    found = list(images(icon))
    assert [entry[0] for entry, *_ in found] == SIZES
    end = 6 + 16 * 9
    for (side, height, colours, planes, bits), data, offset, size in found:
        assert (side == height, colours, planes, bits) == (True, 0, 1, 32)
        assert offset == end  # images follow each other, nothing between
        end = offset + size
        if side == 256:
            assert png_size(data) == (256, 256)
            continue
        header = struct.unpack_from("<IiiHHI", data, 0)
        assert header == (40, side, 2 * side, 1, 32, 0)
        mask_row = (side + 31) // 32 * 4
        assert size == 40 + side * side * 4 + mask_row * side
    assert end == len(icon)


def test_constant_pieces_and_memo():
    pieces = se._DEFAULT_WINDOW_ICON_GZIP_B64
    assert isinstance(pieces, tuple) and all(len(p) == 76 for p in pieces[:-1]) and 0 < len(pieces[-1]) <= 76
    assert se.default_window_icon_bytes() is se.default_window_icon_bytes()


def test_png_for_iconphoto_is_the_same_glyph():
    path = se.default_window_icon_png_path()
    assert path.name == "zornkit.png" and path.parent.name == "icons"
    last = list(images(se.default_window_icon_bytes()))[-1][1]
    assert path.read_bytes() == last


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """Fresh memo, no LOCALAPPDATA, a per-user cache home under tmp_path; returns the expected file."""
    se.default_window_icon_path.cache_clear()
    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "shared"))
    yield tmp_path / "xdg" / "zornkit" / "default_window.ico"
    se.default_window_icon_path.cache_clear()


def test_fresh_cache_file(cache):
    path = se.default_window_icon_path()
    assert path == cache and path.read_bytes() == se.default_window_icon_bytes()
    assert os.listdir(cache.parent) == ["default_window.ico"]  # no temporary file left
    # Memoised: the same object, and no look at the file any more.
    cache.unlink()
    assert se.default_window_icon_path() is path and not cache.exists()


def test_same_content_is_left_alone(cache):
    cache.parent.mkdir(parents=True)
    cache.write_bytes(se.default_window_icon_bytes())
    os.utime(cache, (1_000_000, 1_000_000))
    inode = cache.stat().st_ino
    se.default_window_icon_path()
    assert (cache.stat().st_mtime, cache.stat().st_ino) == (1_000_000, inode)


@pytest.mark.parametrize("content", [b"other", se.default_window_icon_bytes()[:-1],
                                     se.default_window_icon_bytes()[:-1] + b"!"])
def test_other_content_is_replaced(cache, content):
    cache.parent.mkdir(parents=True)
    cache.write_bytes(content)
    assert se.default_window_icon_path().read_bytes() == se.default_window_icon_bytes()


@pytest.mark.parametrize("end_content", [b"old", se.default_window_icon_bytes()])
def test_a_link_at_the_cache_path_is_written_through(cache, tmp_path, end_content):
    end = tmp_path / "kept" / "icon.ico"
    end.parent.mkdir()
    end.write_bytes(end_content)
    os.utime(end, (1_000_000, 1_000_000))
    cache.parent.mkdir(parents=True)
    cache.symlink_to(end)
    se.default_window_icon_path()
    assert cache.is_symlink() and end.read_bytes() == se.default_window_icon_bytes()
    assert (end.stat().st_mtime == 1_000_000) == (end_content == se.default_window_icon_bytes())
    assert os.listdir(cache.parent) == ["default_window.ico"]


def test_a_cache_file_of_two_names_keeps_both_in_step(cache, tmp_path):
    cache.parent.mkdir(parents=True)
    cache.write_bytes(b"old content, longer than nothing")
    other = tmp_path / "other_name.ico"
    os.link(cache, other)
    se.default_window_icon_path()
    assert other.read_bytes() == se.default_window_icon_bytes() and os.path.samefile(cache, other)
    assert cache.stat().st_nlink == 2


def test_directory_in_the_way_fails_and_keeps_nothing(cache):
    cache.mkdir(parents=True)
    with pytest.raises(OSError):
        se.default_window_icon_path()
    assert os.listdir(cache.parent) == ["default_window.ico"]
    cache.rmdir()
    assert se.default_window_icon_path() == cache  # the failed call was not memoised


@pytest.mark.parametrize("env, expected", [
    ({"LOCALAPPDATA": "{tmp}/appdata"}, "{tmp}/appdata/zornkit"),
    ({"LOCALAPPDATA": "", "XDG_CACHE_HOME": "{tmp}/xdg"}, "{tmp}/xdg/zornkit"),
    ({"XDG_CACHE_HOME": "relative/dir", "HOME": "{tmp}/home"}, "{tmp}/home/.cache/zornkit"),
    ({"XDG_CACHE_HOME": None, "HOME": "{tmp}/home"}, "{tmp}/home/.cache/zornkit"),
])
def test_cache_location(cache, tmp_path, monkeypatch, env, expected):
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value.format(tmp=tmp_path))
    path = se.default_window_icon_path()
    assert str(path.parent) == expected.format(tmp=tmp_path)
    assert path.name == "default_window.ico" and path.is_file()
    assert not (tmp_path / "shared").exists()  # never the shared temporary directory
