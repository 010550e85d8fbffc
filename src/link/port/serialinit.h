// Opening the port the settings name: the window's port at start-up and after the port choice.
#pragma once

#include <QString>

class QSerialPort;
class QThread;

namespace serialsr {

// Line settings, buffers, the saved port, then the background thread. False when the saved
// port is listed but would not open; detail then says why (openfaultdetail).
bool serialinit(QSerialPort& port, QThread& thread, QString* detail = nullptr);
// Closes port and opens the port whose name the settings hold under "port02name". False when
// that port is listed but would not open, with detail as above; true also when no port is
// saved or listed.
bool enableport(QSerialPort& port, QString* detail = nullptr);

} // namespace serialsr
