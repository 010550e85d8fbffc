"""A QEMU guest with real USB-serial adapters, for the tests.

The guest runs Debian's own kernel from the host's /boot; its root is the host's root,
shared read-only over 9p, so it runs the host's own programs and the project's build. A
small initramfs, built here from the host's kernel modules, mounts that root and hands over
to agent.py, which starts udev and then runs the commands the host drops into a writable
shared folder (the test's own). Adapters are QEMU's emulated FTDI chips (usb-serial),
plugged and unplugged through QEMU's machine protocol (QMP), each with a serial number of
the test's choosing; the guest's ftdi_sio driver binds to them. The host end of each
adapter is a pseudo-terminal, served by the project's device simulator (devsim --port).
"""

import glob
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# What the initramfs loads so that it can mount the host's root; dependencies come first.
BOOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]


class GuestError(Exception):
    pass


def kernel():
    """The newest of the host's kernels that has its modules, as (version, vmlinuz)."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        version = os.path.basename(path)[len("vmlinuz-"):]
        if os.path.isdir("/lib/modules/" + version):
            found.append((version, path))
    if not found:
        raise GuestError("no kernel with its modules in /boot and /lib/modules "
                         "(tools/setup installs linux-image-amd64)")
    return sorted(found)[-1]


def qemu():
    path = shutil.which("qemu-system-x86_64")
    if path is None:
        raise GuestError("qemu-system-x86_64 is missing (tools/setup installs qemu-system-x86)")
    return path


def modinfo(version, field, name):
    out = subprocess.run(["/sbin/modinfo", "-k", version, "-F", field, name],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise GuestError("modinfo %s: %s" % (name, out.stderr.strip()))
    return out.stdout.strip()


def moduleorder(version, names):
    """Module files in load order: each after what it depends on."""
    order, seen = [], set()

    def visit(name):
        name = name.replace("-", "_")
        if name in seen:
            return
        seen.add(name)
        for dep in filter(None, modinfo(version, "depends", name).split(",")):
            visit(dep)
        order.append(modinfo(version, "filename", name))

    for n in names:
        visit(n)
    return order


def cpio(entries, path):
    """Writes a newc cpio archive of (name, mode, data) entries."""
    with open(path, "wb") as f:
        def put(ino, name, mode, data):
            name_b = name.encode() + b"\0"
            head = "070701" + "".join("%08X" % v for v in (
                ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
            f.write(head.encode() + name_b)
            f.write(b"\0" * (-(110 + len(name_b)) % 4))
            f.write(data)
            f.write(b"\0" * (-len(data) % 4))

        for ino, (name, mode, data) in enumerate(entries, 1):
            put(ino, name, mode, data)
        put(0, "TRAILER!!!", 0, b"")


def initramfs(version, path):
    modules = moduleorder(version, BOOT_MODULES)
    entries = [(d, stat.S_IFDIR | 0o755, b"") for d in
               ("bin", "dev", "proc", "sys", "newroot", "modules")]
    with open("/bin/busybox", "rb") as f:
        entries.append(("bin/busybox", stat.S_IFREG | 0o755, f.read()))
    names = []
    for i, m in enumerate(modules):
        if m.endswith((".xz", ".zst", ".gz")):
            raise GuestError("compressed kernel module %s: the initramfs's insmod takes plain "
                             "ones" % m)
        name = "modules/%02d-%s" % (i, os.path.basename(m))
        with open(m, "rb") as f:
            entries.append((name, stat.S_IFREG | 0o644, f.read()))
        names.append("/" + name)
    with open(os.path.join(HERE, "init"), "rb") as f:
        entries.append(("init", stat.S_IFREG | 0o755, f.read()))
    cpio(entries, path)


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise GuestError("QEMU's machine protocol socket did not come up")
                time.sleep(0.05)
        self.buf = b""
        self.events = []
        self.read()  # the greeting
        self.call("qmp_capabilities")

    def read(self, timeout=30):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise GuestError("QEMU did not answer on its machine protocol")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise GuestError("QEMU closed its machine protocol")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, command, **args):
        msg = {"execute": command}
        if args:
            msg["arguments"] = args
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            r = self.read()
            if "event" in r:
                self.events.append(r)
            elif "error" in r:
                raise GuestError("QMP %s: %s" % (command, r["error"].get("desc")))
            elif "return" in r:
                return r["return"]

    def event(self, name, match, timeout):
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name and all(e.get("data", {}).get(k) == v
                                              for k, v in match.items()):
                    self.events.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise GuestError("no QMP event %s %s" % (name, match))
            r = self.read(left)
            if "event" in r:
                self.events.append(r)


class Sim:
    """The device simulator on an adapter's host end: one device, until it restarts,
    hangs up or stays idle."""

    def __init__(self, devsim, pty, args, name):
        self.name = name
        self.proc = subprocess.Popen([devsim, "--port", pty] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.blockwrites = 0
        self.errlines = []
        self.summary = None

    def waitblocks(self, n, timeout):
        """Waits until the device has written n blocks (protocol 3)."""
        end = time.monotonic() + timeout
        while self.blockwrites < n:
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not self._readerr(0):
                raise GuestError("%s: %d block writes, not %d" % (self.name,
                                                                  self.blockwrites, n))
            self._readerr(min(left, 0.2))

    def _readerr(self, timeout):
        if not select.select([self.proc.stderr], [], [], timeout)[0]:
            return False
        line = self.proc.stderr.readline()
        if not line:
            return False
        self.errlines.append(line.rstrip())
        if "block write" in line:
            self.blockwrites += 1
        return True

    def wait(self, timeout=60):
        """The simulator's key=value summary, once it has ended."""
        if self.summary is None:
            try:
                out, err = self.proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                out, err = self.proc.communicate()
            self.errlines += err.splitlines()
            self.summary = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
            self.summary["exit"] = self.proc.returncode
        return self.summary

    def stop(self):
        """Ends the simulator (it prints its summary) if it still serves."""
        if self.proc.poll() is None:
            self.proc.terminate()
        self.wait(10)


class Command:
    """A command running in the guest."""

    def __init__(self, guest, name):
        self.guest, self.name = guest, name
        self.outpath = os.path.join(guest.share, "out", name + ".out")
        self.rcpath = os.path.join(guest.share, "out", name + ".rc")

    def done(self):
        return os.path.exists(self.rcpath)

    def wait(self, timeout):
        end = time.monotonic() + timeout
        while not self.done():
            if self.guest.proc.poll() is not None:
                raise GuestError("the guest ended while %s ran; console:\n%s" %
                                 (self.name, self.guest.console()))
            if time.monotonic() > end:
                raise GuestError("%s did not end within %d s; its output:\n%s" %
                                 (self.name, timeout, self.output()))
            time.sleep(0.05)
        with open(self.rcpath) as f:
            return int(f.read().strip())

    def output(self):
        try:
            with open(self.outpath, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def pid(self, timeout=10):
        """The process id of the command's shell in the guest."""
        path = os.path.join(self.guest.share, "out", self.name + ".pid")
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                raise GuestError("%s did not start" % self.name)
            time.sleep(0.05)
        with open(path) as f:
            return int(f.read())


class Guest:
    """One guest: start() boots it, close() always ends it (also as a context manager)."""

    shares = []  # every guest's folder, for the caller to keep or remove

    def __init__(self, build, memory=1024):
        self.build = os.path.abspath(build)
        self.devsim = os.path.join(self.build, "tools", "devsim")
        self.cli = os.path.join(self.build, "src", "cli", "download-cli")
        self.window = os.path.join(self.build, "src", "app", "download")
        # The test's own folder: written by both sides, at the same path in the guest.
        root = os.path.join(self.build, "usbvm")
        os.makedirs(root, exist_ok=True)
        if any(c.isspace() for c in root):
            raise GuestError("the build folder's path %r holds a space: the guest's kernel "
                             "command line, which carries it, cannot" % root)
        self.share = tempfile.mkdtemp(prefix="guest-", dir=root)
        Guest.shares.append(self.share)
        for d in ("cmd", "out"):
            os.mkdir(os.path.join(self.share, d))
        self.memory = memory
        self.proc = None
        self.qmp = None
        self.sims = []
        self.ncommands = 0
        self.adapters = {}  # id -> serial

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, timeout=120):
        t0 = time.monotonic()
        version, vmlinuz = kernel()
        binary = qemu()
        initrd = os.path.join(self.share, "initrd.cpio")
        initramfs(version, initrd)
        self.qmppath = os.path.join(self.share, "qmp.sock")
        agent = os.path.join(HERE, "agent.py")
        # The guest's /tmp is a tmpfs of its own: a checkout or a build under the host's /tmp
        # (a CI clone) is kept in sight through it, each by its folder just under /tmp.
        keep = sorted({"/tmp/" + os.path.realpath(p).split("/")[2]
                       for p in (agent, self.share)
                       if os.path.realpath(p).startswith("/tmp/")})
        args = [binary, "-accel", "tcg", "-cpu", "max", "-smp", "2", "-M", "q35",
                "-m", str(self.memory), "-display", "none", "-no-reboot", "-nic", "none",
                "-serial", "file:" + os.path.join(self.share, "console.log"),
                "-qmp", "unix:%s,server=on,wait=off" % self.qmppath,
                "-kernel", vmlinuz, "-initrd", initrd,
                "-append", "console=ttyS0 quiet panic=-1 usbvm.share=%s usbvm.agent=%s "
                           "usbvm.keep=%s" % (self.share, agent, ":".join(keep) or "-"),
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                           "multidevs=remap",
                "-virtfs", "local,path=%s,mount_tag=share,security_model=none,multidevs=remap"
                % self.share,
                "-device", "qemu-xhci,id=xhci,p2=8,p3=8"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        try:
            self.qmp = Qmp(self.qmppath, time.monotonic() + 10)
            ready = os.path.join(self.share, "out", "ready")
            while not os.path.exists(ready):
                if self.proc.poll() is not None:
                    raise GuestError("QEMU ended (status %d): %s\nconsole:\n%s" %
                                     (self.proc.returncode, self.proc.stdout.read().strip(),
                                      self.console()))
                if time.monotonic() - t0 > timeout:
                    raise GuestError("the guest was not ready within %d s; console:\n%s" %
                                     (timeout, self.console()))
                time.sleep(0.05)
        except BaseException:
            self.close()
            raise
        self.boottime = time.monotonic() - t0
        log("guest ready in %.1f s (kernel %s)" % (self.boottime, version))

    def crashed(self):
        """QEMU itself ended on a signal (a segmentation fault), not ended by close()."""
        return self.proc is not None and self.proc.poll() is not None and \
            self.proc.returncode < 0

    def console(self):
        try:
            with open(os.path.join(self.share, "console.log"), errors="replace") as f:
                return f.read()[-4000:]
        except FileNotFoundError:
            return ""

    def close(self):
        for s in self.sims:
            s.stop()
        if self.proc is not None and self.proc.poll() is None:
            try:
                if self.qmp is not None:
                    self.qmp.call("quit")
                self.proc.wait(timeout=10)
            except (GuestError, OSError, subprocess.TimeoutExpired):
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.qmp is not None:
            self.qmp.sock.close()
            self.qmp = None
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()

    # ---- adapters

    def plug(self, ident, serial, port=None, sim=None):
        """Plugs an FTDI adapter with this serial number into the xhci port given (or the
        next free one); sim, a list of devsim options, serves it from before it appears.
        Returns the Sim, or the host end's pty path without one."""
        self.qmp.call("chardev-add", id="c" + ident, backend={"type": "pty", "data": {}})
        pty = self.pty("c" + ident)
        served = None
        if sim is not None:
            served = Sim(self.devsim, pty, sim, ident)
            self.sims.append(served)
        dev = {"driver": "usb-serial", "id": ident, "serial": serial, "chardev": "c" + ident,
               "bus": "xhci.0", "always-plugged": True}
        if port is not None:
            dev["port"] = str(port)
        self.qmp.call("device_add", **dev)
        self.adapters[ident] = serial
        return served if served is not None else pty

    def unplug(self, ident, timeout=20):
        # QEMU 7.2 may crash in device_del while the guest's processors run (a fault of its
        # own, seen about once in two runs of the station window's test); with them paused
        # for the instant of the unplug it has not. The guest sees the adapter go as it
        # resumes, its tty gone under whatever holds it open.
        self.qmp.call("stop")
        try:
            self.qmp.call("device_del", id=ident)
        finally:
            self.qmp.call("cont")
        self.qmp.event("DEVICE_DELETED", {"device": ident}, timeout)
        self.qmp.call("chardev-remove", id="c" + ident)
        del self.adapters[ident]

    def pty(self, chardev):
        for c in self.qmp.call("query-chardev"):
            if c["label"] == chardev:
                return c["filename"].split(":", 1)[1]
        raise GuestError("no chardev " + chardev)

    # ---- commands

    def spawn(self, script, name=None):
        """Starts a shell script in the guest; returns its Command."""
        self.ncommands += 1
        name = name or "c%03d" % self.ncommands
        tmp = os.path.join(self.share, "cmd", "." + name)
        with open(tmp, "w") as f:
            f.write(script)
        os.rename(tmp, os.path.join(self.share, "cmd", name + ".sh"))
        return Command(self, name)

    def run(self, script, timeout=60, check=True):
        """Runs a shell script in the guest to its end; its output (stdout and stderr), and
        with check False also its exit status."""
        c = self.spawn(script)
        rc = c.wait(timeout)
        if check:
            if rc != 0:
                raise GuestError("in the guest, exit %d from:\n%s\noutput:\n%s" %
                                 (rc, script, c.output()))
            return c.output()
        return rc, c.output()

    def settle(self):
        self.run("udevadm settle --timeout=20")

    def waitpath(self, path, present=True, timeout=20):
        """Waits in the guest until path exists (or, present False, is gone)."""
        test = "[ -e '%s' ]" % path if present else "[ ! -e '%s' ]" % path
        rc, _ = self.run("i=0; until %s; do i=$((i+1)); [ $i -gt %d ] && exit 1; sleep 0.1; "
                         "done" % (test, timeout * 10), timeout=timeout + 30, check=False)
        if rc != 0:
            raise GuestError("%s did not %s within %d s" %
                             (path, "appear" if present else "go", timeout))


def log(text):
    sys.stderr.write("usbvm: %s\n" % text)
    sys.stderr.flush()
