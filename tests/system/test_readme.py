"""The README as a newcomer reads it: the files it says ship with the kit are where it says, and what it says of
the programs is what they do."""

import pathlib
import re
import subprocess
import sys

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


# A server address as a usage line writes it ("http(s)://host:port").
ADDRESS_FORM = re.compile(r"[\w()]+://host:port")


def test_the_console_address_is_named_as_its_help_names_it():
    usage = next(line for line in README.splitlines() if line.strip().startswith("console_launcher ["))
    done = subprocess.run([pathlib.Path(sys.executable).parent / "console_launcher", "--help"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    helped = set(ADDRESS_FORM.findall(done.stdout))
    assert helped and set(ADDRESS_FORM.findall(usage)) == helped


def test_the_results_keys_say_when_kind_is_missing():
    listed = re.search(r"`--results-json PATH` writes[^(]*\(([^)]*)\)", README).group(1)
    assert "kind" in re.findall(r"`(\w+)`", listed)
    # The line of an action that cannot be run has no kind to give.
    assert re.search(r"invalid action[^.;]*no `kind`", README)


def test_a_page_template_of_ones_own_is_found_where_the_readme_says(tmp_path):
    from zornkit import screen_blueprints

    forms = re.findall(r"`(templates/<name>[.\w]+)`", README)
    assert forms, "the README says where a page template of one's own is looked up"
    for n, form in enumerate(forms):
        template = tmp_path / str(n) / form.replace("<name>", "mine")
        template.parent.mkdir(parents=True)
        template.write_text('{"title": "from my template"}', encoding="utf-8")
        layout = {"_path": str(tmp_path / str(n) / "my_spec.json"), "pages": [{"id": "p", "template": "mine"}]}
        assert screen_blueprints.expand_layout_pages(layout)["pages"] == [{"title": "from my template", "id": "p"}]


def test_the_files_the_bundled_spec_refers_to_are_named_with_the_folder_to_copy():
    # A copy of the spec alone, put elsewhere, loses the data files it names beside it ("@file").
    spec = (REPO / "data" / "config" / "screen_spec.json").read_text(encoding="utf-8")
    named = set(re.findall(r'"@([^"]+)"', spec))
    assert named and all((REPO / "data" / "config" / name).is_file() for name in named)
    assert all(f'"@{name}"' in README for name in named)
    assert "copy of the whole folder `data/config/`" in README
