#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_transfer into fuzz/corpus/fuzz_transfer/, one file per
scenario, named by what it exercises. Together they take every row of the transfer's table
that a front end can reach (fuzz_transfer prints the rows reached at exit):

    python3 fuzz/corpus/fuzz_transfer.py
    build-fuzz/fuzz_transfer -runs=0 fuzz/corpus/fuzz_transfer

The input format is described at the top of fuzz/fuzz_transfer.cpp; the helpers below spell
its opcodes. Files of an earlier format are removed first."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz_transfer")

# Product rows as the fuzzer numbers them.
NO_ROW, PROMPT, STRELL_128, MORVIK_256, QUENDAL_P1, TESSARO_P2, STRELL_USB_P1 = range(7)


def head(attached=1, block256=False, noport=False, obey=False, stall=8, asks="b0"):
    """Flags and line: the attached device's protocol, the protocol-3 block size, the port."""
    flags = (1 if obey else 0) | (((stall - 8) // 4) & 7) << 1
    flags |= {"b0": 0, "cb": 1, "mix": 2}[asks] << 4
    line = {1: 0, 2: 1, 3: 2}[attached] | (4 if block256 else 0) | (8 if noport else 0)
    return bytes([flags, line])


def product(r):
    return bytes([0, r])


def choose(n, seed=0x12345678):
    """An image of n bytes (xorshift contents from seed)."""
    if n < 64:
        length = bytes([n])
    elif n <= 1024:
        length = bytes([0x40, n >> 8, n & 255])
    elif n == 65536:
        length = bytes([0xFA, 0])
    else:
        raise ValueError(n)
    return bytes([1]) + length + bytes([0]) + seed.to_bytes(4, "big")


def unreadable(bypath=False):
    return bytes([2, 1 if bypath else 0])


def oversize(k=0):
    return bytes([3, k, 0, 0, 0, 0, 1])


SEND = bytes([4])
RESTART = bytes([5])


def ticks(n):
    return bytes([6, n - 1])


STALL = bytes([7])


def ask(split=0):
    return bytes([8, split])


def answers(n=1, together=False):
    return bytes([9, (n - 1) | (0x80 if together else 0)])


def damaged(k, m):
    return bytes([10, k, m])


LOST, SAME, OTHER, NONE = range(4)


def port(what, another=False):
    """The port went away, the same one chosen again, another, one that will not open;
    another: a new unit where a port comes back."""
    return bytes([11, what | (4 if another else 0)])


K_START, K_DATA, K_BLOCKWRITE, K_RESTART, K_ANY = range(5)


def busy(kind, n, forgood=False):
    """The attached device busy after its next frame of the kind, for 1 + n ticks (n below
    the stall length less 2), deaf meanwhile; forgood: and then quiet for ever."""
    return bytes([12, kind | (0x80 if forgood else 0), n])


PULLED = bytes([13])

# "when told": the front end's action inside the next call of a kind.
WHEN_CHANGED, WHEN_ENDED, WHEN_WRITE = range(3)
N_CHOOSE, N_UNREADABLE, N_PRODUCT, N_SEND, N_RESTART, N_LOST, N_CHANGED, N_SAME = range(8)


def when(kind, action=0, arg=0):
    return bytes([14, kind, action, arg])


# ---- ways to each state, protocol 1 (Quendal) unless named ----

P1 = product(QUENDAL_P1)
READY = P1 + choose(20) + ticks(6)  # the start frame out on selection
STARTING = P1 + choose(20) + choose(20) + SEND  # Send while the start frame waits
PRIMED = P1 + choose(20) + SEND  # Send while the wait after the start frame runs
SENDING = P1 + choose(20) + SEND + ticks(6)
CONFIRMING = P1 + choose(5) + SEND + ticks(6)  # the one data frame out
STALLED = SENDING + STALL
ENDED = CONFIRMING + ask()
RESTARTED = ENDED + RESTART
PORTLOST = READY + port(OTHER)
CHOSEN3 = product(STRELL_128) + choose(20)  # protocol 3 starts on Send

# Each state, then every event that leaves it by a choice, a refusal, a product or a port.
# (prefix, the state's name, whether the port rows apply)
STATES = [
    (CHOSEN3, "chosen", False, 3),
    (READY, "ready", True, 1),
    (STARTING, "starting", True, 1),
    (PRIMED, "primed", True, 1),
    (SENDING, "sending", True, 1),
    (CONFIRMING, "confirming", True, 1),
    (STALLED, "stalled", True, 1),
    (ENDED, "ended", True, 1),
    (RESTARTED, "restarted", False, 1),
    (PORTLOST, "portlost", False, 1),
]

SCENARIOS = {
    # ---- protocol 1 ----
    "p1-pass-on-send-then-restart": head()
    + P1
    + choose(20)
    + ticks(6)
    + SEND
    + ticks(6)
    + answers(3)
    + RESTART
    + ticks(6)
    + choose(3),
    "p1-requests-before-send": head() + READY + ask() + ask() + ask() + ask(),
    "p1-empty-image-refused": head() + P1 + choose(0) + ticks(6) + ask() + SEND,
    "p1-send-while-start-waits": head() + STARTING + ticks(6) + ticks(6) + answers(4),
    "p1-one-frame-image": head() + CONFIRMING + ask(),
    "p1-stalls-on-every-step": head()
    + SENDING
    + STALL
    + ask()
    + STALL
    + ask()
    + STALL
    + ask(),
    "p1-cb-device": head(asks="cb") + P1 + choose(30) + ticks(6) + ask() + SEND + ticks(6) + answers(4),
    "p1-erases-after-start-loses-first-frame": head() + P1 + busy(K_START, 4) + choose(30) + ticks(2) + SEND + ticks(8) + answers(4),
    "p1-same-product-while-quiet": head(obey=True) + SENDING + ticks(8) + P1 + choose(20) + ticks(6) + SEND + ticks(6) + answers(4),
    "p1-restart-for-another-unit": head(obey=True) + ENDED + port(LOST) + port(SAME, True) + RESTART + ticks(6),
    "p1-port-goes-as-it-restarts": head() + RESTARTED + ticks(6) + port(LOST),
    "p1-reopened-mid-pass": head() + SENDING + answers(2) + port(SAME) + answers(4) + ticks(6),
    "p1-quiet-for-good": head() + P1 + busy(K_DATA, 2, True) + choose(30) + ticks(6) + SEND + ticks(8) + STALL,
    "p1-mix-device-split-requests": head(asks="mix") + READY + ask(1) + ask(2) + ask(3) + ask(0),
    "p1-backlog-in-one-read": head() + SENDING + ask() + answers(2, together=True),
    "p1-damaged-requests": head() + SENDING + damaged(1, 0x40) + damaged(2, 0) + ask() + answers(3),
    "p1-buttons-obeyed": head(obey=True) + RESTART + SEND + P1 + choose(12) + RESTART + SEND + ticks(6) + ask() + ask() + RESTART + ticks(6),
    "p1-prompt-row-no-product": head(obey=True) + product(PROMPT) + choose(4) + product(NO_ROW) + choose(4) + SEND + ticks(6) + ask(),
    # ---- protocol 3 ----
    "p3-128-pass": head(attached=3) + product(STRELL_128) + choose(300) + SEND + answers(32) + answers(32) + answers(32),
    "p3-128-partial-last-block": head(attached=3) + product(STRELL_128) + choose(130) + SEND,
    "p3-256-whole-blocks": head(attached=3, block256=True) + product(MORVIK_256) + choose(512) + SEND,
    "p3-256-64k": head(attached=3, block256=True) + product(MORVIK_256) + choose(65536) + SEND,
    "p3-empty-image-refused": head(attached=3) + product(STRELL_128) + choose(0) + SEND + answers(),
    "p3-slow-block-write": head(attached=3) + product(STRELL_128) + busy(K_BLOCKWRITE, 6) + choose(300) + SEND + answers(20) + ticks(8) + answers(20),
    "p3-erases-after-start": head(attached=3) + product(STRELL_128) + busy(K_START, 6) + choose(200) + SEND + ticks(8) + answers(20),
    "p3-over-64k-refused": head(attached=3) + product(STRELL_128) + oversize(0) + choose(20) + oversize(0x85),
    "p3-cb-device": head(attached=3, asks="cb") + product(STRELL_128) + choose(200) + SEND,
    "p3-block-size-changed": head(attached=3) + product(MORVIK_256) + choose(200) + SEND + answers(8) + product(STRELL_128) + choose(200) + SEND,
    "p3-send-no-port": head(attached=3, noport=True) + product(STRELL_128) + choose(20) + SEND + port(SAME) + SEND,
    "p3-device-on-p1-product": head(attached=3) + READY + SEND + ticks(6) + answers(8),
    # ---- protocol 2 ----
    "p2-short-image": head(attached=2) + product(TESSARO_P2) + choose(5) + answers() + SEND + ticks(6) + answers(2),
    "p2-long-image-incomplete": head(attached=2) + product(TESSARO_P2) + choose(20) + ticks(6) + SEND + ticks(6) + answers(4),
    "p2-erases-after-start-chosen-twice": head(attached=2) + product(TESSARO_P2) + busy(K_START, 5) + choose(5) + ticks(2) + choose(5) + ticks(6) + answers(4) + SEND + ticks(6) + answers(4) + choose(5) + answers() + SEND + answers(),
    "p2-late-ack-across-reopen": head(attached=2) + product(TESSARO_P2) + choose(8) + answers() + busy(K_DATA, 5) + SEND + ticks(2) + port(SAME) + choose(8) + ticks(6) + answers(2) + SEND + answers(2) + STALL,
    "p2-unanswered-then-acked": head(attached=2) + product(TESSARO_P2) + choose(5) + ticks(6) + SEND + ticks(6) + STALL + answers(4),
    "p2-late-ack-of-earlier-image": head(attached=2) + product(TESSARO_P2) + choose(4) + choose(4) + ticks(6) + answers() + SEND + answers(),
    "p2-extra-acks": head(attached=2) + product(TESSARO_P2) + choose(5) + ask() + ask() + SEND + ticks(6) + answers(4),
    "p2-restart": head(attached=2) + product(TESSARO_P2) + choose(5) + answers() + SEND + ticks(6) + answers() + RESTART + ticks(6) + answers(),
    # ---- the front end acting inside a call of the core ----
    "nested-restart-when-ended": head() + when(WHEN_ENDED, N_RESTART) + CONFIRMING + ask() + ticks(6),
    "nested-port-lost-in-start-frame": head() + P1 + when(WHEN_WRITE) + choose(20) + SEND + ticks(6) + port(SAME) + choose(20) + ticks(6),
    "nested-port-lost-in-data-frame": head() + READY + SEND + when(WHEN_WRITE) + ticks(6) + port(OTHER),
    "nested-same-port-when-sending": head() + READY + when(WHEN_CHANGED, N_SAME) + SEND + ticks(6) + answers(4),
    "nested-send-when-chosen": head(attached=3) + product(STRELL_128) + when(WHEN_CHANGED, N_SEND) + choose(40),
    "nested-choose-when-ended": head() + CONFIRMING + when(WHEN_ENDED, N_CHOOSE, 9) + ask() + ticks(6) + SEND,
    # ---- restarting is left inside the press that entered it, or when no port takes it ----
    "restarting-choose": head() + ENDED + when(WHEN_CHANGED, N_CHOOSE, 10) + RESTART,
    "restarting-refuse": head() + ENDED + when(WHEN_CHANGED, N_UNREADABLE) + RESTART,
    "restarting-product": head() + ENDED + when(WHEN_CHANGED, N_PRODUCT, TESSARO_P2) + RESTART,
    "restarting-port-lost": head() + ENDED + when(WHEN_CHANGED, N_LOST) + RESTART + port(SAME) + RESTART,
    "restarting-port-changed": head() + ENDED + when(WHEN_CHANGED, N_CHANGED, 2) + RESTART,
    "restarting-no-port": head() + ENDED + port(LOST) + RESTART + port(SAME) + RESTART,
    "port-lost-twice": head() + READY + port(LOST) + port(SAME, True) + port(LOST) + port(SAME),
    "pulled-cable-midpass": head() + SENDING + PULLED + ticks(8) + STALL + port(LOST) + port(SAME) + choose(20) + SEND,
}

for prefix, name, ports, proto in STATES:
    other = product(TESSARO_P2) if proto != 2 else product(QUENDAL_P1)
    back = product(STRELL_128) if proto == 3 else P1
    # Ticks first: the wait after the frame before runs out, so each prefix goes its own way.
    again = ticks(8) + ticks(8) + prefix
    body = prefix + choose(9) + again + unreadable(True) + again + other + back
    if ports:
        body += again + port(LOST) + port(SAME) + again + port(OTHER) + again + port(NONE)
    SCENARIOS["from-" + name] = head(attached=proto) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    for f in os.listdir(OUT):
        os.remove(os.path.join(OUT, f))
    for name, data in sorted(SCENARIOS.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(SCENARIOS)} inputs in {os.path.relpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
