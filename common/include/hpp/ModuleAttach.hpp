// The module object of libkvnet: constructed when the library is loaded, it runs the global
// set-up once; destroyed when the library is unloaded, it tears down the process-wide proxy
// registry. The library defines the one object g_ModuleData; this header only declares it.
#pragma once

#include "KovaNetExport.hpp"
#include "ModuleData.hpp"

class KVNET_API Module : public KovaSupport::ModuleData {
public:
    // With bAutoInit, the first object of a count attaches.
    explicit Module(bool bAutoInit);
    // With bAutoInit, the last reference of the count detaches.
    ~Module() override;

    void attach() override;
    void detach() override;

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

extern KVNET_API Module g_ModuleData;

namespace KovaNet {

// Set-up and tear-down hooks; on Linux there is nothing to do, and any call is harmless.
KVNET_API bool KNETInitWinsock();
KVNET_API void KNETFinitWinsock();
KVNET_API void KNETInitSSL();
KVNET_API void KNETFinitSSL();

} // namespace KovaNet
