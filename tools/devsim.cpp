// devsim: plays a device of protocol 1, 2 or 3 on a pseudo-terminal (or on a real
// serial port), so that the download tool can be tried and tested without hardware.
//
// The simulator answers the tool the way the devices do: for protocols 1 and 3 it asks
// for every piece of the image with a data request, for protocol 2 it acknowledges
// every frame. It checks the checksum of every frame it receives, rebuilds the memory
// image the device would have written, and at the end prints a key=value summary.
//
// stdout carries only machine-readable lines: "PORT <path>" first, then the summary
// (preceded by "HANGUP" when --hangup-after cut the line). Everything else goes to
// stderr, and --quiet silences that.

#include "link/frames.h"
#include "link/link.h"
#include "link/products.h"
#include "simdevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr int exitok = 0;
constexpr int exitmismatch = 1;
constexpr int exitusage = 2;
constexpr int exithangup = 3;

constexpr long firstframewaitms = 30000; // a tool may take a while to open the port
constexpr long byteperiodns = 286458;    // 11 bits at 38400 baud (start, 8 data, parity, stop)
constexpr long splitpausems = 2;
constexpr long restartgracems = 100; // see cut02
constexpr size_t maxnoise = 128;     // keeps a burst well inside the tool's 256-byte ring

struct options {
    int protocol = 0;
    int block = 256;
    std::string port;
    std::string link; // a fixed path that leads to the pseudo-terminal while it serves
    std::string expect;
    bool hasexpect = false;
    std::string out;
    long idlems = 2000;
    long delayus = 0;
    bool pace = false;
    bool pacein = false;
    long noise = 0;
    bool split = false;
    long hangupafter = 0; // 0: never
    long silentafter = 0; // 0: never
    long pauseafter = 0;  // 0: never
    long pausems = 0;
    sim::askkind asks = sim::askkind::b0;
    unsigned long seed = 1;
    bool quiet = false;
};

options opt;
volatile std::sig_atomic_t stopsignal = 0;

void onsignal(int) {
    stopsignal = 1;
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    if (opt.quiet) return;
    std::fputs("devsim: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

const char* usagetext =
    "usage: devsim --protocol 1|2|3 [--block 128|256] [--port DEVICE | --link PATH]\n"
    "              [--expect FILE]\n"
    "              [--out FILE] [--idle-ms N] [--delay-us N] [--pace] [--pace-in]\n"
    "              [--noise N] [--split]\n"
    "              [--hangup-after N] [--silent-after N] [--pause-after N --pause-for S]\n"
    "              [--ask b0|cb|mix] [--seed S]\n"
    "              [--quiet]\n"
    "\n"
    "Plays a device on a new pseudo-terminal (printed as \"PORT <path>\") or on DEVICE\n"
    "(38400 baud, 8 data bits, odd parity, 1 stop bit), and prints a key=value summary.\n"
    "\n"
    "  --link PATH       make the pseudo-terminal appear as PATH, a symbolic link that\n"
    "                    exists while the simulator serves and is removed when it ends:\n"
    "                    a device plugged in and unplugged (printed as \"PORT PATH\")\n"
    "  --protocol P      device protocol: 1 and 3 request data, 2 acknowledges frames\n"
    "  --block B         protocol 3 block size, 128 or 256 (default 256)\n"
    "  --expect FILE     compare the rebuilt image with FILE; exit 0 only when equal\n"
    "  --out FILE        write the rebuilt image to FILE\n"
    "  --idle-ms N       stop when no frame came for N ms (default 2000; the first frame\n"
    "                    is awaited for at least 30 s)\n"
    "  --delay-us N      device processing time before each answer (default 0)\n"
    "  --pace            send bytes no faster than a 38400 baud 8O1 line\n"
    "  --pace-in         take in bytes no faster than that line: each counts once its\n"
    "                    time on the wire is over (for a link that passes them at once,\n"
    "                    such as an emulated USB adapter)\n"
    "  --noise N         send N garbage bytes before each answer (at most 128)\n"
    "  --split           send each frame in two writes, 2 ms apart\n"
    "  --hangup-after N  hang up after the Nth data frame (exit status 3)\n"
    "  --silent-after N  stop asking for data after the Nth data frame; the line stays\n"
    "                    open until --idle-ms runs out\n"
    "  --pause-after N   after the Nth data frame, ask for nothing for --pause-for S\n"
    "                    seconds (a device erasing, say), then ask again; once\n"
    "  --ask KIND        how protocols 1 and 3 ask for data: b0 (11 B0 01 C2, the\n"
    "                    default), cb (10 CB DB), or mix (the two in turn)\n"
    "  --seed S          seed of the noise generator (default 1)\n"
    "  --quiet           no progress messages on stderr\n"
    "\n"
    "Exit status: 0 done (with --expect: image matches), 1 image differs,\n"
    "2 bad usage or port error, 3 hung up on purpose.\n";

[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "devsim: %s\n", why.c_str());
    std::fputs(usagetext, stderr);
    std::exit(exitusage);
}

long number(const std::string& name, const std::string& text, long lo, long hi) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
        usage("bad value for " + name + ": \"" + text + "\"");
    return v;
}

// Seconds, with a fraction if need be, as milliseconds.
long seconds(const std::string& name, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !(v >= 0 && v <= 86400))
        usage("bad value for " + name + ": \"" + text + "\"");
    return static_cast<long>(v * 1000 + 0.5);
}

void parseargs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool inlinevalue = false;
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.erase(eq);
            inlinevalue = true;
        }
        auto arg = [&]() -> std::string {
            if (inlinevalue) return value;
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        auto flag = [&]() {
            if (inlinevalue) usage(a + " takes no value");
        };
        if (a == "--protocol") {
            opt.protocol = static_cast<int>(number(a, arg(), 1, 3));
        } else if (a == "--block") {
            opt.block = static_cast<int>(number(a, arg(), 128, 256));
            if (opt.block != 128 && opt.block != 256) usage("--block must be 128 or 256");
        } else if (a == "--port") {
            opt.port = arg();
        } else if (a == "--link") {
            opt.link = arg();
            if (opt.link.empty()) usage("--link needs a path");
        } else if (a == "--expect") {
            opt.expect = arg();
            opt.hasexpect = true;
        } else if (a == "--out") {
            opt.out = arg();
        } else if (a == "--idle-ms") {
            opt.idlems = number(a, arg(), 1, 86400000);
        } else if (a == "--delay-us") {
            opt.delayus = number(a, arg(), 0, 10000000);
        } else if (a == "--pace") {
            flag();
            opt.pace = true;
        } else if (a == "--pace-in") {
            flag();
            opt.pacein = true;
        } else if (a == "--noise") {
            opt.noise = number(a, arg(), 0, static_cast<long>(maxnoise));
        } else if (a == "--split") {
            flag();
            opt.split = true;
        } else if (a == "--hangup-after") {
            opt.hangupafter = number(a, arg(), 1, 1000000000);
        } else if (a == "--silent-after") {
            opt.silentafter = number(a, arg(), 1, 1000000000);
        } else if (a == "--pause-after") {
            opt.pauseafter = number(a, arg(), 1, 1000000000);
        } else if (a == "--pause-for") {
            opt.pausems = seconds(a, arg());
        } else if (a == "--ask") {
            const std::string k = arg();
            if (k == "b0")
                opt.asks = sim::askkind::b0;
            else if (k == "cb")
                opt.asks = sim::askkind::cb;
            else if (k == "mix")
                opt.asks = sim::askkind::mix;
            else
                usage("--ask must be b0, cb or mix");
        } else if (a == "--seed") {
            opt.seed = static_cast<unsigned long>(number(a, arg(), 0, 2147483647));
        } else if (a == "--quiet") {
            flag();
            opt.quiet = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usagetext, stdout);
            std::exit(exitok);
        } else {
            usage("unknown argument \"" + a + "\"");
        }
    }
    if (opt.protocol == 0) usage("--protocol is required");
    if ((opt.pauseafter > 0) != (opt.pausems > 0))
        usage("--pause-after and --pause-for go together");
    if (!opt.link.empty() && !opt.port.empty())
        usage("--link goes with a pseudo-terminal, not --port");
}

uint8_t at(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// ---- frame cutting ------------------------------------------------------------------
//
// Both cutters take every complete frame off the front of buf and leave an incomplete
// one for the next read; they also serve to check that noise cannot fool the tool.

// P2 frames have no start marker: the byte in front is taken as a header, and a
// checksum mismatch drops just that byte.
std::vector<std::string> cutp2(std::string& buf, uint64_t& bad) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < buf.size()) {
        size_t len = (at(buf, pos) & frames::countmask) + 3u;
        if (buf.size() - pos < len) break;
        std::string cand = buf.substr(pos, len);
        if (frames::validP2(cand)) {
            out.push_back(std::move(cand));
            pos += len;
        } else {
            ++bad;
            ++pos;
        }
    }
    buf.erase(0, pos);
    return out;
}

// 02 frames start at a 0x02 byte; a checksum mismatch drops that start byte.
//
// The tool's restart frame 02 72 04 78 is four bytes long, although its length byte
// would announce four data bytes. The same four bytes also open a data frame of four
// bytes whose first byte is 0x78, so: when eight bytes form a valid frame it is that
// data frame, otherwise the four are the restart frame. With fewer than eight bytes
// there, the cutter waits (waiting is set) until more arrive or the caller, after a
// short pause without bytes, calls again with settle set.
std::vector<std::string> cut02(std::string& buf, uint64_t& bad, bool settle, bool& waiting) {
    static const std::string restart02 = frames::restart(2);
    std::vector<std::string> out;
    waiting = false;
    size_t pos = 0;
    for (;;) {
        while (pos < buf.size() && at(buf, pos) != frames::start02) ++pos;
        size_t left = buf.size() - pos;
        if (left < 3) break;
        if (left >= restart02.size() && buf.compare(pos, restart02.size(), restart02) == 0) {
            bool asdata = left >= 8 && frames::valid02(buf.substr(pos, 8));
            if (!asdata) {
                if (left < 8 && !settle) {
                    waiting = true;
                    break;
                }
                out.push_back(restart02);
                pos += restart02.size();
                continue;
            }
        }
        size_t len = at(buf, pos + 2) + 4u;
        if (left < len) break;
        std::string cand = buf.substr(pos, len);
        if (frames::valid02(cand)) {
            out.push_back(std::move(cand));
            pos += len;
        } else {
            ++bad;
            ++pos;
        }
    }
    buf.erase(0, pos);
    return out;
}

// ---- noise --------------------------------------------------------------------------

// What the tool's receive path makes of bytes: the monitor rows of the frames it accepts,
// or nothing when any byte is left unread.
std::vector<std::string> toolreads(const std::string& bytes) {
    struct rows : serialsr::host {
        std::vector<std::string> seen;
        void monitorrow(const std::string& r) override { seen.push_back(r); }
    } got;
    serialsr::link tool(&got);
    tool.setprotocol(opt.protocol, opt.protocol == 3 ? serialsr::blockmask(opt.block) : 0);
    tool.datain(bytes);
    if (tool.count() != 0) return {};
    return got.seen;
}

// Garbage to send in front of an answer. It must never hold anything the tool could
// take for a frame, and must never leave the tool waiting for bytes that do not come,
// or the transfer would stall for reasons that are not the tool's fault.
//
// For P2 the tool's parser tries every byte as a header, so the burst is built from
// its end: each byte's count must fit in the bytes that follow (the rest of the burst
// and the answer), and the candidate frame it opens must fail its checksum. Then the
// parser drops the burst byte by byte and accepts exactly the answer.
//
// For 02 frames no byte of the burst is 0x02, so the parser skips them all.
std::string makenoise(std::mt19937& rng, size_t n, const std::string& answer) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string burst(n, '\0');
    if (opt.protocol == 2) {
        for (auto& c : burst) {
            int b;
            do b = byte(rng);
            while (b == frames::start02);
            c = static_cast<char>(b);
        }
    } else {
        for (size_t k = n; k-- > 0;) {
            const std::string after = burst.substr(k + 1) + answer;
            for (;;) {
                auto b = static_cast<uint8_t>(byte(rng));
                size_t len = (b & frames::countmask) + 3u;
                if (len > after.size() + 1) continue;
                std::string cand = static_cast<char>(b) + after.substr(0, len - 1);
                if (frames::validP2(cand)) continue;
                burst[k] = static_cast<char>(b);
                break;
            }
        }
    }

    // Run the tool's own parser over it as a final check: the answer, and only the answer,
    // is accepted, and nothing is left waiting.
    if (toolreads(burst + answer) != toolreads(answer)) {
        say("noise burst failed its check; sent without noise");
        return {};
    }
    return burst;
}

// ---- the line -----------------------------------------------------------------------

class line {
  public:
    int fd = -1;
    int keep = -1; // pty: our own descriptor of the slave side, so it never hangs up
    bool down = false;

    bool send(const std::string& frame) {
        if (!opt.split || frame.size() < 2) return put(frame);
        size_t half = frame.size() / 2;
        if (!put(frame.substr(0, half))) return false;
        sleepns(splitpausems * 1000000L);
        return put(frame.substr(half));
    }

    bool put(const std::string& s) {
        if (!opt.pace) return writeall(s.data(), s.size());
        for (char c : s) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (before(nextslot, now)) {
                nextslot = now; // the line was idle
            } else {
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &nextslot, nullptr) ==
                       EINTR) {
                }
            }
            if (!writeall(&c, 1)) return false;
            nextslot.tv_nsec += byteperiodns;
            if (nextslot.tv_nsec >= 1000000000L) {
                nextslot.tv_nsec -= 1000000000L;
                ++nextslot.tv_sec;
            }
        }
        return true;
    }

    // Gives the far side a moment to read what was sent before the line goes away:
    // closing a pty master discards what the slave has not read yet.
    void drain() {
        if (fd < 0 || down) return;
        if (keep < 0) {
            tcdrain(fd);
            return;
        }
        // Bytes just written reach the slave's queue a moment later, not at once.
        sleepns(20 * 1000000L);
        for (int i = 0; i < 100; ++i) {
            int queued = 0;
            if (ioctl(keep, FIONREAD, &queued) != 0 || queued == 0) return;
            sleepns(5 * 1000000L);
        }
    }

    void close() {
        if (fd >= 0) ::close(fd);
        if (keep >= 0) ::close(keep);
        fd = keep = -1;
    }

    static void sleepns(long ns) {
        timespec t{ns / 1000000000L, ns % 1000000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }

  private:
    timespec nextslot{0, 0};

    static bool before(const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }

    bool writeall(const char* p, size_t n) {
        while (n > 0 && !down) {
            ssize_t w = ::write(fd, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pfd{fd, POLLOUT, 0};
                if (poll(&pfd, 1, 5000) == 0) {
                    say("write stalled: the far side reads nothing");
                    down = true;
                }
            } else {
                say("write failed: %s", std::strerror(errno));
                down = true;
            }
        }
        return !down;
    }
};

bool rawmode(int fd, bool realport) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    if (realport) {
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | PARENB | PARODD | CLOCAL | CREAD;
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void openline(line& l) {
    if (opt.port.empty()) {
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "devsim: openpty: %s\n", std::strerror(errno));
            std::exit(exitusage);
        }
        if (!rawmode(master, false) || !rawmode(slave, false))
            say("could not set raw mode on the pseudo-terminal: %s", std::strerror(errno));
        const char* name = ptsname(master);
        if (name == nullptr) {
            std::fprintf(stderr, "devsim: ptsname: %s\n", std::strerror(errno));
            std::exit(exitusage);
        }
        l.fd = master;
        l.keep = slave;
        if (!opt.link.empty()) {
            // An existing file may be another simulator's live link: never replace it.
            if (symlink(name, opt.link.c_str()) != 0) {
                std::fprintf(stderr, "devsim: cannot make the link %s: %s\n", opt.link.c_str(),
                             std::strerror(errno));
                std::exit(exitusage);
            }
            name = opt.link.c_str();
        }
        std::printf("PORT %s\n", name);
    } else {
        l.fd = ::open(opt.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (l.fd < 0) {
            std::fprintf(stderr, "devsim: cannot open %s: %s\n", opt.port.c_str(),
                         std::strerror(errno));
            std::exit(exitusage);
        }
        if (!rawmode(l.fd, true))
            say("could not set 38400 8O1 on %s: %s", opt.port.c_str(), std::strerror(errno));
        tcflush(l.fd, TCIOFLUSH);
        std::printf("PORT %s\n", opt.port.c_str());
    }
    std::fflush(stdout);
    int flags = fcntl(l.fd, F_GETFL);
    if (flags >= 0) fcntl(l.fd, F_SETFL, flags | O_NONBLOCK);
}

// ---- the device ---------------------------------------------------------------------

enum class outcome { serving, restarted, hungup, linklost };

// The simulated device on the line: frames cut from the bytes go to the device model, its
// answers go back with the delays, noise and faults asked for.
class device {
  public:
    explicit device(line& l)
        : model(opt.protocol, static_cast<size_t>(opt.block), opt.asks), io(l),
          rng(static_cast<std::mt19937::result_type>(opt.seed)) {
        model.silentafter = static_cast<uint64_t>(opt.silentafter);
    }

    sim::device model;
    uint64_t frames = 0;
    uint64_t badframes = 0;
    bool awaitingmore = false; // an 02 restart frame may still turn out to be data

    outcome feed(const char* p, size_t n, bool settle) {
        rx.append(p, n);
        auto got =
            opt.protocol == 2 ? cut02(rx, badframes, settle, awaitingmore) : cutp2(rx, badframes);
        for (const auto& f : got) {
            ++frames;
            outcome o = onframe(f);
            if (o != outcome::serving) return o;
        }
        return io.down ? outcome::linklost : outcome::serving;
    }

    // A request held back by --pause-after, and when it goes.
    bool holding() const { return !held.empty(); }
    clk::time_point helduntil() const { return heldtill; }
    void release() {
        if (held.empty()) return;
        say("asking again after the pause");
        answer(held);
        held.clear();
    }

  private:
    line& io;
    std::mt19937 rng;
    std::string rx;
    std::string held;
    clk::time_point heldtill;
    bool paused = false; // the pause has been played (once)

    void answer(const std::string& frame) {
        if (opt.delayus > 0) line::sleepns(opt.delayus * 1000L);
        if (opt.noise > 0) {
            std::string burst = makenoise(rng, static_cast<size_t>(opt.noise), frame);
            if (!burst.empty() && !io.put(burst)) return;
        }
        io.send(frame);
    }

    bool hangupnow() const {
        return opt.hangupafter > 0 && model.data >= static_cast<uint64_t>(opt.hangupafter);
    }

    outcome onframe(const std::string& f) {
        const uint64_t staged = model.staged;
        const uint64_t overruns = model.overruns;
        const sim::device::reaction r = model.take(f);
        switch (r.what) {
        case frames::kind::start:
            say("start");
            break;
        case frames::kind::restart:
            say("restart");
            break;
        case frames::kind::blockwrite:
            say("block write %04X, %llu bytes", frames::decode(3, f).address,
                static_cast<unsigned long long>(staged));
            break;
        case frames::kind::data:
            if (model.overruns != overruns) say("data runs past the %d-byte block; cut", opt.block);
            if (opt.protocol != 2 && hangupnow()) return outcome::hungup;
            break;
        case frames::kind::unknown:
            say("ignored frame %02X %02X %02X", at(f, 0), at(f, 1), f.size() > 2 ? at(f, 2) : 0);
            break;
        }
        const bool asks = r.answer != frames::ack02();
        if (!r.answer.empty() && asks && !paused && opt.pauseafter > 0 &&
            model.data >= static_cast<uint64_t>(opt.pauseafter)) {
            paused = true;
            held = r.answer;
            heldtill = clk::now() + std::chrono::milliseconds(opt.pausems);
            say("pausing after %llu data frames", static_cast<unsigned long long>(model.data));
        } else if (!r.answer.empty()) {
            answer(r.answer);
        } else if ((r.what == frames::kind::data || r.what == frames::kind::blockwrite) &&
                   opt.protocol != 2 && !silent) {
            silent = true;
            say("going silent after %llu data frames", static_cast<unsigned long long>(model.data));
        }
        if (r.what == frames::kind::restart) return outcome::restarted;
        if (r.what == frames::kind::data && hangupnow()) return outcome::hungup;
        return outcome::serving;
    }
    bool silent = false;
};

bool readfile(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The receiving end of a 38400 baud line: bytes that came at once are taken in one after
// another, each when its 11 bits would have arrived.
class intake {
  public:
    void arrive(size_t n) {
        const auto now = clk::now();
        if (due < now) due = now; // the line was idle
        due += std::chrono::nanoseconds(byteperiodns) * static_cast<long>(n);
        std::this_thread::sleep_until(due);
    }

  private:
    clk::time_point due{};
};

long msuntil(clk::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clk::now()).count();
    return left < 0 ? 0 : static_cast<long>(left) + 1;
}

} // namespace

int main(int argc, char** argv) {
    parseargs(argc, argv);

    std::vector<uint8_t> expected;
    if (opt.hasexpect && !readfile(opt.expect, expected)) {
        std::fprintf(stderr, "devsim: cannot read %s\n", opt.expect.c_str());
        return exitusage;
    }

    struct sigaction sa {};
    sa.sa_handler = onsignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    line io;
    openline(io);
    device dev(io);
    say("protocol %d%s serving", opt.protocol,
        opt.protocol == 3 ? (opt.block == 128 ? ", 128-byte blocks," : ", 256-byte blocks,") : "");

    intake wire;
    outcome result = outcome::serving;
    auto lastframe = clk::now();
    auto graceend = clk::time_point::max();
    char buf[4096];
    while (result == outcome::serving && !stopsignal) {
        auto idleend =
            lastframe + std::chrono::milliseconds(
                            dev.frames == 0 ? std::max(opt.idlems, firstframewaitms) : opt.idlems);
        auto wake = std::min(idleend, graceend);
        if (dev.holding()) { // the device is not idle while it holds a request back
            idleend = dev.helduntil() + std::chrono::milliseconds(opt.idlems);
            wake = std::min(graceend, dev.helduntil());
        }
        pollfd pfd{io.fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(std::min(msuntil(wake), 60000L)));
        if (r < 0) {
            if (errno == EINTR) continue;
            say("poll: %s", std::strerror(errno));
            result = outcome::linklost;
            break;
        }
        if (dev.holding() && clk::now() >= dev.helduntil()) {
            dev.release();
            lastframe = clk::now();
            if (r == 0) continue;
        }
        if (r == 0) {
            auto now = clk::now();
            if (dev.awaitingmore && now >= graceend) {
                graceend = clk::time_point::max();
                result = dev.feed(buf, 0, true);
                lastframe = now;
                continue;
            }
            if (now >= idleend) {
                say(dev.frames == 0 ? "no frame arrived; stopping" : "idle; stopping");
                break;
            }
            continue;
        }
        if (pfd.revents & POLLIN) {
            ssize_t n = ::read(io.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                say("line closed%s%s", n < 0 ? ": " : "", n < 0 ? std::strerror(errno) : "");
                result = outcome::linklost;
                break;
            }
            if (opt.pacein) wire.arrive(static_cast<size_t>(n));
            uint64_t before = dev.frames;
            result = dev.feed(buf, static_cast<size_t>(n), false);
            if (dev.frames != before) lastframe = clk::now();
            if (!dev.awaitingmore)
                graceend = clk::time_point::max();
            else if (graceend == clk::time_point::max())
                graceend = clk::now() + std::chrono::milliseconds(restartgracems);
        } else if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            say("line hung up");
            result = outcome::linklost;
            break;
        }
    }

    if (result == outcome::hungup) {
        io.close();
        say("hanging up after %llu data frames", static_cast<unsigned long long>(dev.model.data));
        std::printf("HANGUP\n");
    } else {
        io.drain();
        io.close();
    }
    // Unplugged: the path goes away with the line.
    if (!opt.link.empty() && unlink(opt.link.c_str()) != 0)
        say("cannot remove the link %s: %s", opt.link.c_str(), std::strerror(errno));

    const std::vector<uint8_t>& memory = dev.model.memory();
    if (!opt.out.empty()) {
        std::ofstream out(opt.out, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(memory.data()),
                  static_cast<std::streamsize>(memory.size()));
        if (!out) say("cannot write %s", opt.out.c_str());
    }

    // The tool sends a protocol-2 device only its first data frame, so only the start of
    // the image can arrive.
    const bool match = opt.hasexpect && (opt.protocol == 2 ? dev.model.holdsstart(expected)
                                                           : dev.model.holds(expected));

    std::printf("frames=%llu\n", static_cast<unsigned long long>(dev.frames));
    std::printf("badframes=%llu\n", static_cast<unsigned long long>(dev.badframes));
    std::printf("data=%llu\n", static_cast<unsigned long long>(dev.model.data));
    std::printf("blockwrites=%llu\n", static_cast<unsigned long long>(dev.model.blockwrites));
    std::printf("starts=%llu\n", static_cast<unsigned long long>(dev.model.starts));
    std::printf("bytes=%zu\n", memory.size());
    std::printf("restart=%s\n", dev.model.restarted ? "yes" : "no");
    if (opt.hasexpect) {
        std::printf("match=%s\n", match ? "yes" : "no");
        if (opt.protocol == 2)
            std::printf("note=protocol 2 gets only the first data frame; compared with the "
                        "start of the expected image\n");
    }
    std::fflush(stdout);

    if (result == outcome::hungup) return exithangup;
    if (opt.hasexpect) return match ? exitok : exitmismatch;
    return exitok;
}
