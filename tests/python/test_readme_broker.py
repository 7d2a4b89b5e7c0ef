"""The README's TLS broker set-up, followed as written: its commands make the
CA and the broker's certificate, its configuration starts mosquitto, and a
client that trusts the CA completes a TLS handshake with the broker under the
README's host name. Paths move into a temporary folder; the listener moves to
a free port on 127.0.0.1; the broker runs as this user, not as mosquitto."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"

pytestmark = pytest.mark.skipif(
    not (shutil.which("mosquitto") and shutil.which("openssl") and shutil.which("mosquitto_passwd")),
    reason="mosquitto, mosquitto_passwd and openssl are installed by scripts/install.sh")


def blocks_after(text: str, marker: str) -> str:
    """The first fenced block after `marker`."""
    at = text.index(marker)
    match = re.compile(r"```[a-z]*\n(.*?)```", re.S).search(text, at)
    assert match, f"no block after {marker!r}"
    return match.group(1)


def moved(text: str, folder: Path) -> str:
    return (text.replace("/etc/mosquitto/certs", str(folder / "certs"))
                .replace("/etc/mosquitto/", f"{folder}/")
                .replace("/root/plant1.pw", str(folder / "plant1.pw")))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_readme_broker_configuration_starts_mosquitto_with_tls(tmp_path: Path) -> None:
    readme = README.read_text(encoding="utf-8")
    (tmp_path / "certs").mkdir()
    (tmp_path / "plant1.pw").write_text("a-password\n")
    commands = blocks_after(readme, "Across a network, use TLS")
    # Ownership is for the mosquitto user; this broker runs as us.
    script = "\n".join(line for line in moved(commands, tmp_path).splitlines() if not line.startswith("chown "))
    subprocess.run(["bash", "-euo", "pipefail", "-c", script], check=True, capture_output=True)

    conf = moved(blocks_after(readme, "`/etc/mosquitto/conf.d/telquin.conf`"), tmp_path)
    port = free_port()
    assert "listener 8883" in conf
    conf = conf.replace("listener 8883", f"listener {port} 127.0.0.1")
    acl = moved(blocks_after(readme, "`/etc/mosquitto/acl`"), tmp_path)
    (tmp_path / "acl").write_text(acl)
    me = os.environ.get("USER") or "root"
    (tmp_path / "mosquitto.conf").write_text(f"user {me}\npersistence false\nlog_dest stderr\n" + conf)

    broker = subprocess.Popen(["mosquitto", "-c", str(tmp_path / "mosquitto.conf")],
                              stderr=subprocess.PIPE, text=True)
    try:
        trusted = ssl.create_default_context(cafile=str(tmp_path / "certs" / "ca.crt"))
        deadline = time.monotonic() + 10
        while True:
            assert broker.poll() is None, f"mosquitto stopped: {broker.stderr.read() if broker.stderr else ''}"
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                    with trusted.wrap_socket(raw, server_hostname="broker-host") as tls:
                        assert tls.version()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "mosquitto does not listen"
                time.sleep(0.1)
    finally:
        broker.kill()
        broker.wait()
