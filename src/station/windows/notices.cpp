#include "station/system/notices.h"

#include <QObject>
#include <windows.h>

#include <cfgmgr32.h>

namespace station::sys {

namespace {
// GUID_DEVINTERFACE_COMPORT: the interface every serial port's driver offers.
const GUID comport = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

using registerfn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                      PHCMNOTIFICATION);
using unregisterfn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

// Looked up when the run starts: a system without them (Wine, older Windows) has no notices.
template <typename F> F entry(const char* name) {
    HMODULE cm = ::GetModuleHandleW(L"cfgmgr32.dll");
    if (!cm) cm = ::LoadLibraryW(L"cfgmgr32.dll");
    if (!cm) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(cm, name)));
}
} // namespace

// Windows: the device notifications of the serial-port interface. Windows calls back on a
// thread of its own; the notice is handed to this object's thread by Qt's queue.
struct notices::impl {
    std::function<void()> onchange;
    QObject here; // lives on the thread that made it; what is queued for it goes with it
    HCMNOTIFICATION handle = nullptr;
    unregisterfn unregister = nullptr;
    bool tried = false;

    ~impl() {
        if (handle && unregister) unregister(handle); // waits for callbacks under way
    }

    static DWORD CALLBACK told(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                               PCM_NOTIFY_EVENT_DATA, DWORD) {
        if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL &&
            action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
            return ERROR_SUCCESS;
        auto* self = static_cast<impl*>(context);
        QMetaObject::invokeMethod(
            &self->here, [self] { self->onchange(); }, Qt::QueuedConnection);
        return ERROR_SUCCESS;
    }

    bool list() {
        if (tried) return handle != nullptr;
        tried = true;
        const auto reg = entry<registerfn>("CM_Register_Notification");
        unregister = entry<unregisterfn>("CM_Unregister_Notification");
        if (!reg || !unregister) return false;
        CM_NOTIFY_FILTER filter{};
        filter.cbSize = sizeof filter;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        filter.u.DeviceInterface.ClassGuid = comport;
        if (reg(&filter, this, &impl::told, &handle) != CR_SUCCESS) handle = nullptr;
        return handle != nullptr;
    }
};

notices::notices(std::function<void()> onchange) : d_(std::make_unique<impl>()) {
    d_->onchange = std::move(onchange);
}

notices::~notices() = default;

// Folders are not watched here: ports are taken by name on Windows.
bool notices::watch(const std::vector<watched>& folders, bool list) {
    const bool told = !list || d_->list();
    return folders.empty() && told;
}

} // namespace station::sys
