// The station window at a production station: N devices plugged in one after another under
// one folder, each flashed as its port appears by the station window, started as the
// operator starts it (its saved choices in station.ini in the settings folder: Morvik, the
// image, the pattern DIR/slot*, a run log; then Start). The window runs in a process of its
// own (bench_stationwindow_host), offscreen; each device is a simulator behind the
// benchmarks' wire (wire.h: every byte at 38400 baud 8O1, both directions), and what
// appears at its moment is DIR/slotK, a symbolic link to the host's side of its wire.
//
// Link utilisation, side by side (as bench_fleet; station.h, the same runs as download-cli's
// in bench_station): in the same run, the window's N slots and N links of the core under a
// bare poll() loop, all N in one process (as the window holds its ports in one), each link of
// the core started at the moment its twin slot of the window is plugged in, so that both sides
// meet the same moments of the machine. R runs, which side is plugged first alternating. For
// each port the wire gives the line limit and the elapsed time as in bench_link; the row sets
// the window's worst port (mean of the runs) against the core's worst port of the same runs.
// On a machine that carries fewer than N ports (--carries, the fleet's size), the target
// applies at that size and the N-port row is information.
//
// Memory and CPU: the window with one slot plugged against the same window with N, in
// alternating runs (one slot first), each with N simulators and wires started (all but the
// plugged ones idle), so that the processes beside the window are the same in both, and no
// core links beside it. The PSS of the window's process (the peak of the samples taken while
// at least half of its ports are mid-transfer; medians of the runs) and its CPU time between
// its first port's first request and its last port's last, divided by the requests answered
// in between (medians of the runs).
//
// Every run checks that each device holds the image (match=yes) and that the run log has one
// line for each slot with exit code 0; a run that does not makes the rows FAIL.
//
// bench_stationwindow --devices N --over SECONDS --size BYTES --devsim PATH --host PATH
//                     [--beside R] [--runs R] [--delay-us N] [--carries N]
// bench_stationwindow --core-host --image PATH
//             (the core's links, one for each pseudo-terminal path read from stdin)
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "station.h"

namespace {

using bench::median;

// The settings the operator saved: the window starts with them chosen.
bool writechoices(const bench::stationsetup& s, const std::string& settings) {
    const std::string folder = settings + "/download";
    mkdir(settings.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream out(folder + "/station.ini");
    out << "product=Morvik\nimage=" << s.image << "\nports=" << s.slots << "/slot*\nlog=" << s.log
        << "\nrestart=1\n";
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    bench::stationsetup s;
    bench::stationoptions o;
    if (!bench::stationargs(argc, argv, "--host", s, o)) return 2;
    if (o.corehost) return bench::corehostmain(o.image);
    if (!bench::stationfolder(s, "/tmp/bench-stationwindow-XXXXXX", o.size)) return 2;
    const std::string settings = s.dir + "/config";
    if (!writechoices(s, settings)) return 2;
    // The window reads its settings from here and draws offscreen unless told otherwise.
    setenv("XDG_CONFIG_HOME", settings.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bench::precisetimers();
    std::printf("INFO station window: %d devices over %.1f s, %ld-byte image, protocol 3, "
                "256-byte blocks; the machine carries %d ports\n",
                s.devices, s.over, o.size, o.carries);

    // Side by side: the window's slots and as many links of the core, at the same moments;
    // then memory and CPU, one slot against all of them.
    bool ok = bench::besiderows(s, o.carries, o.beside);
    bool pairsok = true;
    bench::pairrows(s, o.runs, pairsok);
    std::error_code gone;
    std::filesystem::remove_all(s.dir, gone);
    return ok && pairsok ? 0 : 1;
}
