"""The README as a newcomer reads it: the files it says ship with the kit are where it says."""

import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text(encoding="utf-8")
# A file named as bundled, built in or given as an example, up to the end of its sentence.
SHIPPED = re.findall(r"\b(?:bundled|built-in|example)\b[^`.]*`([^`]+)`", README)


def test_the_readme_names_shipped_files():
    assert len(SHIPPED) >= 3  # the screen spec, the line routing, the client configuration


@pytest.mark.parametrize("path", SHIPPED)
def test_a_shipped_file_is_named_by_its_path_in_the_repository(path):
    assert (REPO / path).is_file(), f"the README names {path}, which is not in the repository"
