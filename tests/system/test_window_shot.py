"""The main job's window picture: the whole window as a user sees it, written whole."""

import tkinter as tk

import pytest
from PIL import Image

from zornkit import window_shot

MENU, BODY = (255, 0, 0), (0, 0, 255)


@pytest.fixture
def window_with_menu(tk_root):
    """A window with a red menu bar over a blue body, at the screen's corner."""
    top = tk.Toplevel(tk_root, background="#0000ff", width=160, height=90)
    menu = tk.Menu(top, background="#ff0000", relief="flat", borderwidth=0, tearoff=False)
    menu.add_command(label=" ")
    top.configure(menu=menu)
    top.geometry("+0+0")
    top.update()
    top.lift()  # above the session's root window, which may be mapped at the same corner
    top.update()
    return top


def test_the_picture_holds_the_menu_bar(window_with_menu, tmp_path):
    top = window_with_menu
    out = tmp_path / "shot.png"
    # The bench names its window by `wm frame`, which is the inner window when no window manager runs.
    assert window_shot.main([top.wm_frame(), str(out)]) == 0
    menu_height = top.winfo_rooty()
    assert menu_height > 0
    with Image.open(out) as image:
        assert image.size == (top.winfo_width(), menu_height + top.winfo_height())
        picture = image.convert("RGB")
        assert picture.getpixel((2, 1)) == MENU
        assert picture.getpixel((2, menu_height + top.winfo_height() - 2)) == BODY


def test_a_failed_write_leaves_the_old_picture_and_no_part(window_with_menu, tmp_path, monkeypatch, capsys):
    out = tmp_path / "shot.png"
    out.write_bytes(b"old picture")

    def half_written(self, path, format=None):
        with open(path, "wb") as f:
            f.write(b"\x89PNG half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Image.Image, "save", half_written)
    assert window_shot.main([window_with_menu.wm_frame(), str(out)]) == 1
    assert capsys.readouterr().err == f"window_shot: cannot write {out}: [Errno 28] No space left on device\n"
    assert [p.name for p in tmp_path.iterdir()] == ["shot.png"] and out.read_bytes() == b"old picture"


@pytest.mark.parametrize("name", ["shot.jpg", "shot.jpeg", "shot.png.gif", "shot"])
def test_a_name_of_another_format_is_refused(tmp_path, capsys, name):
    out = tmp_path / name
    assert window_shot.main(["0x1", str(out)]) == 2
    assert capsys.readouterr().err == (f"window_shot: the picture is a PNG: its file name must end in .png, "
                                       f"not {str(out)!r}\n")
    assert list(tmp_path.iterdir()) == []
