"""Sets or clears a serial port's low-latency flag, as setserial does: lowlatency.py TTY set|clear"""

import fcntl
import os
import struct
import sys

TIOCGSERIAL, TIOCSSERIAL, ASYNC_LOW_LATENCY = 0x541E, 0x541F, 1 << 13
FLAGS = 16  # struct serial_struct: int type, line; unsigned port; int irq; int flags

fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
ss = bytearray(256)
fcntl.ioctl(fd, TIOCGSERIAL, ss)
(flags,) = struct.unpack_from("i", ss, FLAGS)
flags = flags | ASYNC_LOW_LATENCY if sys.argv[2] == "set" else flags & ~ASYNC_LOW_LATENCY
struct.pack_into("i", ss, FLAGS, flags)
fcntl.ioctl(fd, TIOCSSERIAL, ss)
os.close(fd)
