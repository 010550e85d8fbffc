"""The guest's first process: sets up what the tests need (USB drivers, udev), then runs
each shell script the host puts into SHARE/cmd, its output and exit status into SHARE/out.
It never ends by itself: the host ends the guest."""

import os
import subprocess
import sys
import time

share = sys.argv[1]
cmd = os.path.join(share, "cmd")
out = os.path.join(share, "out")
os.environ.update(PATH="/usr/sbin:/usr/bin:/sbin:/bin", HOME="/tmp/home", LANG="C.UTF-8",
                  XDG_RUNTIME_DIR="/tmp/runtime")
for d in ("/tmp/home", "/tmp/runtime", "/dev/pts", "/run/lock"):
    os.makedirs(d, mode=0o700, exist_ok=True)


def sh(script):
    subprocess.run(["/bin/sh", "-c", script], stdout=log, stderr=subprocess.STDOUT)


def putfile(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


log = open(os.path.join(out, "agent.log"), "w", buffering=1)
sh("mount -t devpts devpts /dev/pts; modprobe xhci_pci; modprobe ftdi_sio; "
   "/lib/systemd/systemd-udevd --daemon; udevadm trigger --action=add; udevadm settle")
putfile(os.path.join(out, "ready"), "")

running = {}
seen = set()
while True:
    for name in sorted(os.listdir(cmd)):
        if not name.endswith(".sh") or name in seen:
            continue
        seen.add(name)
        base = name[:-3]
        with open(os.path.join(out, base + ".out"), "w") as f:
            p = subprocess.Popen(["/bin/sh", os.path.join(cmd, name)], stdout=f,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 cwd=share)
        putfile(os.path.join(out, base + ".pid"), str(p.pid))
        running[base] = p
    for base, p in list(running.items()):
        if p.poll() is not None:
            putfile(os.path.join(out, base + ".rc"), str(p.returncode))
            del running[base]
    # Orphans of the commands (daemons) come to the first process: reap them.
    try:
        while True:
            pid, _ = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                break
            for base, p in list(running.items()):
                if p.pid == pid:  # reaped here: Popen would not see it end
                    putfile(os.path.join(out, base + ".rc"), str(os.waitstatus_to_exitcode(_)))
                    del running[base]
    except ChildProcessError:
        pass
    time.sleep(0.05)
