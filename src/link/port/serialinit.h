// Opening the port the settings name: the window's port at start-up and after the port choice.
#pragma once

#include <QString>

class QThread;

namespace serialsr {

class portdriver;

// Line settings, buffers, the saved port, then the background thread. False when the saved
// port is listed but would not open; detail then says why (openfaultdetail).
bool serialinit(portdriver& driver, QThread& thread, QString* detail = nullptr);
// Closes the port and opens the one whose name the settings hold under "port02name". False
// when that port is listed but would not open, with detail as above; true also when no port
// is saved or listed.
bool enableport(portdriver& driver, QString* detail = nullptr);

} // namespace serialsr
