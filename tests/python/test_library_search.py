"""The client finds the COM runtime by itself: from a clone, the build tree
beside the package; and when nothing is found, the error says where it
looked and names TELQUIN_LIBRARY_DIR. Run in fresh interpreters without the
variable the other tests set."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_import(python_path: pathlib.Path) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("TELQUIN_LIBRARY_DIR", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(python_path)
    return subprocess.run([sys.executable, "-c", "import telquin._com as c; print(c.runtime._name)"],
                          env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(not (ROOT / "build" / "bin" / "libplatform.so").exists(), reason="no build tree in this clone")
def test_a_clone_finds_its_build_tree_without_a_setting() -> None:
    found = run_import(ROOT / "python")
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(ROOT / "build" / "bin" / "libplatform.so")


def test_nothing_found_says_where_it_looked_and_what_to_set(tmp_path: pathlib.Path) -> None:
    installed = [p for p in ("/usr/local/lib", "/usr/lib", sys.prefix + "/lib") if pathlib.Path(p, "telquin").exists()]
    if installed:
        pytest.skip(f"an installation is there: {installed}")
    shutil.copytree(ROOT / "python" / "telquin", tmp_path / "telquin",
                    ignore=shutil.ignore_patterns("_installed.py", "__pycache__"))
    failed = run_import(tmp_path)
    assert failed.returncode != 0
    assert "libplatform.so was not found; tried" in failed.stderr
    assert "Set TELQUIN_LIBRARY_DIR to its folder." in failed.stderr
