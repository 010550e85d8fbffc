// Opening the main window's port.
#pragma once

#include "link/serialport.h"

namespace serialsr {
void serialinit(); // line settings, buffers, the saved port, the background thread
void enableport(); // (re)opens the port whose name the settings hold under "port02name"
} // namespace serialsr
