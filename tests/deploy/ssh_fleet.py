# -*- coding: utf-8 -*-
"""Hosts reached over real SSH on this one computer: each a network namespace
with its own sshd on a bridge in a controller namespace, at addresses of a
range of this process's own that exist only there, each serving a sample
computer through the fake system tools and its own emulated module. Root's
shell startup is kept out of the logins (SHLVL=1), as it would swamp every
figure. Used by the fleet test and bench/bench-fleet; run as root."""

import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TAG = str(os.getpid() % 1000)


def sh(*command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


class Fleet:
    """The namespaces, their sshd and the module emulators, one host per
    sample computer of machines; ended by stop(). Commands reach the hosts
    from inside the controller namespace (in_controller)."""

    def __init__(self, work, emulator, machines):
        self.work, self.namespaces, self.emulators, self.ports = work, [], [], []
        self.daemons, self._sshd = {}, {}
        pid = os.getpid()
        self.network = f"10.{200 + pid % 50}.{pid // 50 % 250}"
        self.controller = f"mmfc{TAG}"
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(work / "id"))
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(work / "host_key"))
        shutil.copy(work / "id.pub", work / "authorized_keys")
        os.makedirs("/run/sshd", exist_ok=True)
        self._namespace(self.controller)
        sh("ip", "-n", self.controller, "link", "add", "mmbr", "type", "bridge")
        sh("ip", "-n", self.controller, "addr", "add", f"{self.network}.1/24", "dev", "mmbr")
        sh("ip", "-n", self.controller, "link", "set", "mmbr", "up")
        for i, machine in enumerate(machines):
            self._host(i, emulator, machine)

    def address(self, i):
        return f"{self.network}.{i + 10}"

    def in_controller(self, *command):
        return ["ip", "netns", "exec", self.controller, *command]

    def _namespace(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def _host(self, i, emulator, machine):
        name = f"mmfh{TAG}-{i}"
        self._namespace(name)
        outer, inner = f"mv{TAG}a{i}", f"mv{TAG}b{i}"
        sh("ip", "link", "add", outer, "netns", self.controller, "type", "veth", "peer", "name", inner, "netns", name)
        sh("ip", "-n", self.controller, "link", "set", outer, "master", "mmbr", "up")
        sh("ip", "-n", name, "addr", "add", f"{self.address(i)}/24", "dev", inner)
        sh("ip", "-n", name, "link", "set", inner, "up")
        process = subprocess.Popen(
            [emulator, "--file", f"BF01={machine}/module/BF01", "--file", f"EF01={machine}/module/EF01",
             "--quit-on-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.emulators.append(process)
        self.ports.append(process.stdout.readline().strip())
        config = self.work / f"sshd-{i}.conf"
        config.write_text(
            f"ListenAddress {self.address(i)}\nHostKey {self.work}/host_key\n"
            f"AuthorizedKeysFile {self.work}/authorized_keys\nPermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\nLogLevel ERROR\n"
            "Subsystem sftp internal-sftp\n"
            f"SetEnv SHLVL=1 PATH={ROOT}/tests/fakes:/usr/sbin:/usr/bin:/sbin:/bin MM_FAKE_MACHINE={machine}\n")
        self._sshd[i] = ["ip", "netns", "exec", name, "/usr/sbin/sshd", "-D", "-f", str(config)]
        self.switch_on(i)

    def host_vars(self, i):
        """What Ansible needs to reach host i as root with the fleet's key."""
        return {"ansible_host": self.address(i), "ansible_user": "root",
                "ansible_ssh_private_key_file": str(self.work / "id"),
                "ansible_ssh_common_args": "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null",
                "ansible_python_interpreter": "/usr/bin/python3", "ansible_become": False,
                "mm_check_port": self.ports[i]}

    def switch_on(self, i):
        """Host i's sshd starts."""
        self.daemons[i] = subprocess.Popen(self._sshd[i])

    def switch_off(self, i):
        """Host i's sshd ends: the host cannot be reached."""
        daemon = self.daemons.pop(i)
        daemon.terminate()
        daemon.wait(timeout=10)

    def stop(self):
        for daemon in self.daemons.values():
            daemon.terminate()
            daemon.wait(timeout=10)
        for process in self.emulators:
            process.stdin.close()
            process.wait(timeout=10)
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", name], check=False)
