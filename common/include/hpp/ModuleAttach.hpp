/// @file
/// The module object of libkvnet: constructed when the library is loaded, it runs the global
/// set-up once; destroyed when the library is unloaded, it tears down the process-wide proxy
/// registry. The library defines the one object g_ModuleData; this header only declares it.
#pragma once

#include "KovaNetExport.hpp"
#include "ModuleData.hpp"

/// The module object of libkvnet; the library's one instance is g_ModuleData.
class KVNET_API Module : public KovaSupport::ModuleData {
public:
    /// With bAutoInit, the first object of a count attaches.
    explicit Module(bool bAutoInit);
    /// With bAutoInit, the last reference of the count detaches.
    ~Module() override;

    /// Runs the global set-up hooks (KNETInitWinsock(), KNETInitSSL()).
    void attach() override;
    /// Destroys the process-wide KovaProxyDependentContainer, then runs the tear-down hooks.
    void detach() override;

    /// Not copyable: there is one module object.
    Module(const Module&) = delete;
    /// Not copyable: there is one module object.
    Module& operator=(const Module&) = delete;
};

/// The library's module object: attaches when libkvnet is loaded, detaches when it is unloaded.
/// Programs do not call it.
extern KVNET_API Module g_ModuleData;

namespace KovaNet {

/// Set-up hook for sockets; nothing to do on Linux. Always true.
KVNET_API bool KNETInitWinsock();
/// Tear-down hook for sockets; does nothing on Linux.
KVNET_API void KNETFinitWinsock();
/// Set-up hook for encryption; does nothing (no encryption is available).
KVNET_API void KNETInitSSL();
/// Tear-down hook for encryption; does nothing.
KVNET_API void KNETFinitSSL();

} // namespace KovaNet
