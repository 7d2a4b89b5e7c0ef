"""The Python client's tests run against a built tree: TELEMETRY_BIN names its
folder of programs and libraries (default build/bin). Telquin is registered in
a temporary per-user store; the machine store is an empty temporary one. The
simulated driver serves the small network of network.ini."""

import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("TELEMETRY_BIN", ROOT / "build" / "bin")).resolve()

_work = tempfile.TemporaryDirectory(prefix="telquin-python-")
os.environ["COM_REGISTRY"] = os.path.join(_work.name, "user", "com-registry.ini")
os.environ["COM_MACHINE_REGISTRY"] = os.path.join(_work.name, "machine", "com-registry.ini")
os.environ["TMP"] = _work.name
os.environ["TELQUIN_LIBRARY_DIR"] = str(BIN)
os.environ.pop("SystemRoot", None)
os.environ.pop("ZEBDRV_USB_ABSENT", None)
os.environ["ZEBDRV_NETWORK"] = str(pathlib.Path(__file__).with_name("network.ini"))
sys.path.insert(0, str(ROOT / "python"))

if not (BIN / "libTelquin.so").exists():
    raise pytest.UsageError(f"no built Telquin in {BIN}; build the tree or set TELEMETRY_BIN")
subprocess.run([str(BIN / "regsvr"), str(BIN / "libTelquin.so")], check=True, capture_output=True)


@pytest.fixture
def provider():
    import telquin
    with telquin.Provider() as p:
        yield p


def pytest_sessionfinish(session, exitstatus):
    _work.cleanup()
