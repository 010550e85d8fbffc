// A production station: N devices plugged in one after another under one folder, about
// `over` seconds from the first to the last, each flashed as its port appears by ONE
// download-cli call that takes every port matching a pattern:
//
//   download-cli --port 'DIR/slot*' --all --loop --count N --protocol 3 --block 256
//                --restart --idle 30 --log FILE IMAGE
//
// Each device is a simulator behind the benchmarks' wire (wire.h: every byte at 38400 baud
// 8O1, both directions); what appears at its moment is DIR/slotK, a symbolic link to the
// host's side of the wire, as a device's port appears when it is plugged in. The reference
// is the same command with one slot and --count 1, the same image, in the same run: the one
// port's run and the station's alternate, one port first, R times each, and each run starts
// as many simulators and wires (all but the plugged ones idle), so that the processes beside
// the flasher are the same in both.
//
// Rows: every device's memory equals the image (each simulator's match=yes, and N log
// lines, each naming its own slot, with exit code 0); the station's PSS against the one
// port's (the peak of each run's samples taken while at least half of its ports are
// mid-transfer; medians of the runs); the station's CPU per data request against the one
// port's (CPU time of the flasher between its first port's first request and its last
// port's last, divided by the requests answered in between; medians of the runs).
//
// Then, side by side (station.h, the same runs as the station window's in
// bench_stationwindow): the flasher's N slots beside N links of the core under a bare poll()
// loop in one process, plugged in at the same moments, R runs (--beside), which side first
// alternating; the flasher's worst port (mean of the runs) against the core's worst port of the
// same runs. On a machine that carries fewer than N ports (--carries, the fleet's size), the
// target applies at that size and the N-port row is information.
//
// bench_station --devices N --over SECONDS --size BYTES --devsim PATH --cli PATH
//               [--runs R] [--beside R] [--carries N] [--delay-us N]
// bench_station --core-host --image PATH
//             (the core's links, one for each pseudo-terminal path read from stdin)
#include <cstdlib>
#include <filesystem>

#include "station.h"

int main(int argc, char** argv) {
    bench::stationsetup s;
    bench::stationoptions o;
    if (!bench::stationargs(argc, argv, "--cli", s, o)) return 2;
    if (o.corehost) return bench::corehostmain(o.image);
    if (!bench::stationfolder(s, "/tmp/bench-station-XXXXXX", o.size)) return 2;
    bench::precisetimers();
    std::printf("INFO station: %d devices over %.1f s, %ld-byte image, protocol 3, 256-byte "
                "blocks; the machine carries %d ports\n",
                s.devices, s.over, o.size, o.carries);

    // One slot against all of them, alternating; every device's image and log line.
    bool ok = true;
    const std::vector<bench::stationrun> station = bench::pairrows(s, o.runs, ok);
    int devices = 0, placed = 0;
    for (const bench::stationrun& r : station) {
        devices += r.ports;
        placed += std::min(r.matched, r.logged);
    }
    const double share = devices > 0 ? static_cast<double>(placed) / devices : 0;
    bench::row("station, " + std::to_string(s.devices) +
                   " devices: every image in place, each logged at its slot",
               std::to_string(placed) + " devices", std::to_string(devices) + " plugged in",
               bench::fmt("%.0f%%", share * 100), "all (100%)",
               ok && placed == devices ? "pass" : "FAIL");
    // Side by side: the flasher's slots and as many links of the core, at the same moments.
    const bool besideok = bench::besiderows(s, o.carries, o.beside);
    std::error_code gone;
    std::filesystem::remove_all(s.dir, gone);
    return ok && besideok ? 0 : 1;
}
