"""download-cli and the station window against the Linux kernel's own USB-serial driver
(ftdi_sio) and udev's names, in a QEMU guest (usbvm.py), as an operator runs them.

Usage: test_usbvm.py BUILD-DIR [unittest arguments, e.g. UsbSerial.test_hub]
"""

import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usbvm  # noqa: E402

BUILD = None
IMAGE_SIZE = 4096  # about 2.7 s at the line's rate
LOWLATENCY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lowlatency.py")
MORVIK = ["--protocol", "3", "--block", "256", "--pace", "--pace-in", "--idle-ms", "4000"]


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def byid(serial):
    return "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_%s-if00-port0" % serial


def qemucrash(test):
    """QEMU 7.2 died now and then of a segmentation fault of its own in device_del while
    the guest was busy (the station window's test, about one run in two), until the harness
    paused the guest for the unplug (Guest.unplug). Should it happen again, the test runs
    once more in a new guest, and says so. Any other failure stands."""
    def once_more(self):
        try:
            test(self)
        except Exception as e:
            if not self.guest.crashed():
                raise
            usbvm.log("QEMU crashed (status %d) in %s (%s: %s); once more in a new guest" %
                      (self.guest.proc.returncode, test.__name__, type(e).__name__, e))
            self.setUp()
            test(self)
    return once_more


class UsbSerial(unittest.TestCase):
    def setUp(self):
        self.guest = usbvm.Guest(BUILD)
        self.addCleanup(self.guest.close)
        self.guest.start()
        self.image = os.path.join(self.guest.share, "fw.bin")
        with open(self.image, "wb") as f:
            f.write(os.urandom(IMAGE_SIZE))
        self.sim = MORVIK + ["--expect", self.image]

    def cli(self, args, log="run.jsonl"):
        """A download-cli command line for the guest, flashing Morvik with a restart."""
        self.log = os.path.join(self.guest.share, log)
        return "exec %s %s --product Morvik --restart --log %s %s 2>&1" % (
            self.guest.cli, args, self.log, self.image)

    def flashed(self, sim):
        s = sim.wait()
        self.assertEqual((s.get("match"), s.get("restart")), ("yes", "yes"),
                         "%s: %s\n%s" % (sim.name, s, "\n".join(sim.errlines[-5:])))

    def tty(self, serial):
        """The ttyUSB device the guest's driver gave the adapter with this serial number."""
        link = byid(serial)
        self.guest.waitpath(link)
        return self.guest.run("readlink -f " + link).strip()

    def bypath(self, tty):
        """udev's by-path link (the USB port's slot) to the tty."""
        return self.guest.run("for l in /dev/serial/by-path/*; do "
                              "if [ \"$(readlink -f $l)\" = %s ]; then echo $l; fi; done"
                              % tty).strip()

    def latency(self, tty):
        path = "/sys/bus/usb-serial/devices/%s/latency_timer" % os.path.basename(tty)
        return int(self.guest.run("cat " + path).strip())

    def assertIdle(self, pid):
        """The guest's process pid, waiting, uses under half of a processor (a spin, all)."""
        ticks = self.guest.run("a=$(cut -d' ' -f14,15 /proc/%d/stat); sleep 3; "
                               "b=$(cut -d' ' -f14,15 /proc/%d/stat); echo $a $b" %
                               (pid, pid)).split()
        cpu = (int(ticks[2]) + int(ticks[3]) - int(ticks[0]) - int(ticks[1])) / 100.0
        self.assertLess(cpu, 1.5, "seconds of CPU in 3 s of waiting for the next device")

    # --list-ports and a USB identity, found again under another ttyUSB after a replug.
    @qemucrash
    def test_identity(self):
        g = self.guest
        others = [g.plug("o1", "OTHER1", sim=self.sim), None, None]
        line = g.plug("line", "LINE1", sim=self.sim)
        others[1] = g.plug("o2", "OTHER2", sim=self.sim)
        first = self.tty("LINE1")
        slots = [self.bypath(first)]
        for serial in ("OTHER1", "OTHER2"):
            g.waitpath(byid(serial))

        # What the system knows of each adapter (udev's reading of its USB descriptors), and
        # what --list-ports shows.
        props = g.run("for t in /dev/ttyUSB*; do udevadm info -q property -n $t; echo; done")
        system = {}
        for block in props.split("\n\n"):
            p = dict(l.split("=", 1) for l in block.splitlines() if "=" in l)
            if "DEVNAME" in p:
                system[p["DEVNAME"]] = (p["ID_VENDOR_ID"], p["ID_MODEL_ID"],
                                        p["ID_SERIAL_SHORT"])
        self.assertEqual(sorted(s for _, _, s in system.values()), ["LINE1", "OTHER1", "OTHER2"])
        listed = {}
        for row in g.run(g.cli + " --list-ports").splitlines()[1:]:
            cols = row.split()
            if cols[1].startswith("/dev/ttyUSB"):
                vendor, product = cols[-2].split(":")
                listed[cols[1]] = (vendor, product, cols[-1])
        self.assertEqual(listed, system)
        for vendor, product, _ in listed.values():
            self.assertEqual((vendor, product), ("0403", "6001"))

        run = g.spawn(self.cli("--port usb:0403:6001:LINE1 --loop --count 2"))
        self.flashed(line)
        # The unit is unplugged; another adapter takes its ttyUSB number; it comes back.
        g.unplug("line")
        g.waitpath(byid("LINE1"), present=False)
        others[2] = g.plug("o3", "OTHER3", sim=self.sim)
        g.waitpath(byid("OTHER3"))
        again = g.plug("line2", "LINE1", sim=self.sim)
        rc = run.wait(90)
        self.assertEqual(rc, 0, run.output())
        self.flashed(again)
        second = self.tty("LINE1")
        slots.append(self.bypath(second))
        self.assertNotEqual(first, second)
        self.assertEqual(self.tty("OTHER3"), first)
        # Nothing went to the other adapters.
        for o in others:
            o.stop()
            self.assertEqual(o.wait()["frames"], "0", o.name)
        runs = records(self.log)
        self.assertEqual([r["links"]["by_path"] for r in runs], slots, runs)
        self.assertEqual(len(set(slots)), 2)
        for r in runs:
            self.assertEqual(r["outcome"], "done")
            self.assertEqual(r["usb"], {"vendor": "0403", "product": "6001", "serial": "LINE1"})
            self.assertIn("LINE1", r["links"]["by_id"])
            # The simulator takes the image in at the line's rate, as a device on a real wire.
            self.assertGreaterEqual(r["duration_s"], IMAGE_SIZE * 11 / 38400)

    # The low-latency flag meets ftdi_sio: the latency timer while the port is open and after,
    # the line settings the driver took, and an adapter pulled out under the open port.
    @qemucrash
    def test_lowlatency(self):
        g = self.guest
        sim = g.plug("lat", "LAT1", sim=self.sim)
        tty = self.tty("LAT1")
        fresh = self.latency(tty)  # what the driver read from the chip: QEMU's holds 0
        # A real FT232 starts at 16 ms.
        g.run("echo 16 > /sys/bus/usb-serial/devices/%s/latency_timer" % os.path.basename(tty))
        before = self.latency(tty)
        run = g.spawn(self.cli("--port usb:0403:6001:LAT1"))
        sim.waitblocks(2, 30)
        self.assertEqual(self.latency(tty), 1)
        settings = g.run("stty -a -F " + tty)
        self.assertIn("speed 38400 baud", settings)
        words = set(settings.split())
        for word in ("cs8", "parenb", "parodd", "-cstopb", "-crtscts", "-ixon"):
            self.assertIn(word, words, settings)
        self.assertEqual(run.wait(60), 0, run.output())
        self.flashed(sim)
        self.assertEqual(self.latency(tty), before)
        self.assertEqual(before, 16)
        g.unplug("lat")

        # Where the flag was set before, it stays set after.
        sim = g.plug("lat2", "LAT1", sim=self.sim)
        tty = self.tty("LAT1")
        g.run("python3 %s %s set" % (LOWLATENCY, tty))
        self.assertEqual(self.latency(tty), 1)
        run = g.spawn(self.cli("--port usb:0403:6001:LAT1"))
        self.assertEqual(run.wait(60), 0, run.output())
        self.flashed(sim)
        self.assertEqual(self.latency(tty), 1)
        g.unplug("lat2")

        # Pulled out mid-transfer: the tty goes under the open port; the device fails as
        # "port lost", the flasher waits for the next one without spinning, and takes the
        # next adapter's flag back at close.
        sim = g.plug("lat3", "LAT1", sim=self.sim)
        tty = self.tty("LAT1")
        run = g.spawn(self.cli("--port usb:0403:6001:LAT1 --loop --count 2", log="pull.jsonl"))
        sim.waitblocks(2, 30)
        pid = run.pid()
        self.assertIn(tty, g.run("ls -l /proc/%d/fd" % pid))
        g.unplug("lat3")
        g.waitpath(tty, present=False)
        g.waitpath(self.log)
        lost = records(self.log)
        self.assertEqual([(r["outcome"], r["exit_code"]) for r in lost], [("port-lost", 6)], lost)
        self.assertEqual(sim.wait()["match"], "no")
        self.assertIdle(pid)
        sim = g.plug("lat4", "LAT1", sim=self.sim)
        tty = self.tty("LAT1")
        self.assertEqual(run.wait(60), 6, run.output())
        self.flashed(sim)
        self.assertEqual(self.latency(tty), fresh)
        self.assertEqual([r["outcome"] for r in records(self.log)], ["port-lost", "done"])
        self.assertIn("device 1: failed: port lost", run.output())

    # A hub's slots by pattern: eight adapters plugged one after another, the sixth pulled out
    # mid-transfer, another plugged into its slot.
    @qemucrash
    def test_hub(self):
        g = self.guest
        run = g.spawn(self.cli("--port '/dev/serial/by-path/*' --all --loop --count 9",
                               log="hub.jsonl"))
        sims = {}
        for slot in range(1, 9):
            if slot == 7:
                pulled = sims.pop(6)
                pulled.waitblocks(2, 30)
                pid = run.pid()
                tty = self.tty("HUB6")
                self.assertIn(tty, g.run("ls -l /proc/%d/fd" % pid))
                g.unplug("hub6")
                g.waitpath(tty, present=False)
            sims[slot] = g.plug("hub%d" % slot, "HUB%d" % slot, port=slot, sim=self.sim)
            time.sleep(0.5)
        for slot, sim in sims.items():
            self.flashed(sim)
        self.assertEqual(pulled.wait()["match"], "no")
        # Every port waits for its next device now; none of them spins.
        self.assertIdle(pid)
        again = g.plug("hub9", "HUB9", port=6, sim=self.sim)
        self.assertEqual(run.wait(60), 6, run.output())
        self.flashed(again)

        runs = records(self.log)
        got = sorted((r["usb"]["serial"], r["outcome"]) for r in runs)
        self.assertEqual(got, sorted([("HUB%d" % n, "done") for n in (1, 2, 3, 4, 5, 7, 8, 9)] +
                                     [("HUB6", "port-lost")]), runs)
        for r in runs:
            serial = r["usb"]["serial"]
            slot = 6 if serial == "HUB9" else int(serial[3:])
            self.assertRegex(r["links"]["by_path"], r"-usb-0:%d:1\.0-port0$" % slot)
            self.assertEqual(r["port"], r["links"]["by_path"])
            self.assertEqual(r["links"]["by_id"], byid(serial))
            self.assertEqual((r["usb"]["vendor"], r["usb"]["product"]), ("0403", "6001"))
        self.assertRegex(run.output(), r"usb-0:6:1\.0-port0: device 1: failed: port lost")

    # The station window, on an X server in the guest: four adapters, one pulled out.
    @qemucrash
    def test_station_window(self):
        g = self.guest
        self.log = os.path.join(g.share, "station.jsonl")
        g.run("mkdir -p $HOME/.config/download && printf '%%s\\n' product=Morvik image=%s "
              "'ports=/dev/serial/by-path/*' log=%s restart=1 > $HOME/.config/download/station.ini"
              % (self.image, self.log))
        g.spawn("exec Xvfb :9 -screen 0 1366x768x24 -nolisten tcp", name="xvfb")
        g.waitpath("/tmp/.X11-unix/X9")
        window = g.spawn("export DISPLAY=:9 QT_QPA_PLATFORM=xcb; exec %s --station" % g.window,
                         name="window")
        # Only once it is shown: a window found before it is mapped cannot take the focus.
        g.run("export DISPLAY=:9; xdotool search --sync --onlyvisible --name '^Download station$' "
              "windowfocus --sync key --delay 200 alt+s", timeout=120)
        sims = {}
        for slot in range(1, 5):
            sims[slot] = g.plug("st%d" % slot, "ST%d" % slot, port=slot, sim=self.sim)
            time.sleep(0.5)
        pulled = sims.pop(3)
        pulled.waitblocks(2, 30)
        g.unplug("st3")
        for sim in sims.values():
            self.flashed(sim)
        self.assertEqual(pulled.wait()["match"], "no")
        end = time.monotonic() + 30
        while len(records(self.log) if os.path.exists(self.log) else []) < 4:
            self.assertLess(time.monotonic(), end, "the run log has not its four lines")
            time.sleep(0.2)
        got = sorted((r["usb"]["serial"], r["outcome"]) for r in records(self.log))
        self.assertEqual(got, [("ST1", "done"), ("ST2", "done"), ("ST3", "port-lost"),
                               ("ST4", "done")])
        # For a look at the tiles: three DONE, one FAILED with "port lost".
        shot = os.path.join(BUILD, "usbvm", "station-window.png")
        g.run("DISPLAY=:9 import -window root %s/station.png" % g.share, timeout=60)
        shutil.copy(os.path.join(g.share, "station.png"), shot)
        usbvm.log("the station window: " + shot)
        self.assertFalse(window.done(), window.output())


def main():
    global BUILD
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = sys.argv.pop(1)
    result = unittest.main(module=__name__, verbosity=2, exit=False).result
    # A failed run's folders stay for a look: console, agent log, commands' output.
    for share in usbvm.Guest.shares:
        if result.wasSuccessful():
            shutil.rmtree(share, ignore_errors=True)
        else:
            usbvm.log("the guest's folder: " + share)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
