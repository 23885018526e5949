/*
 * Ties the library's set-up and tear-down to the lifetime of Module objects. Those built with
 * bAutoInit count themselves in m_nAttachCount: the step from 0 to 1 runs attach, the step back to
 * 0 runs detach. The KNET functions do nothing here, so detach's real work is deleting the
 * KovaProxyDependentContainer instance.
 */
#include "ModuleAttach.hpp"

#include "KovaLogging.hpp"
#include "KovaProxyDependentContainer.hpp"

using KovaSupport::endrecord;

namespace KovaNet {

bool KNETInitWinsock() {
    return true;
}

void KNETFinitWinsock() {}

void KNETInitSSL() {}

void KNETFinitSSL() {}

} // namespace KovaNet

Module::Module(bool bAutoInit) : KovaSupport::ModuleData(bAutoInit) {
    if (m_bAutoInit) {
        if (m_nAttachCount == 0) {
            attach();
        }
        ++m_nAttachCount;
    }
}

Module::~Module() {
    if (m_bAutoInit && m_nAttachCount > 0) {
        --m_nAttachCount;
        if (m_nAttachCount == 0) {
            detach();
        }
    }
}

void Module::attach() {
    (void)KovaNet::KNETInitWinsock();
    KovaNet::KNETInitSSL();
}

void Module::detach() {
    KOVA_LOG(9) << "knet::Module::detach: entering" << endrecord;
    KovaNet::KovaProxyDependentContainer::deleteInstance();
    // Reverse order of attach: SSL goes before Winsock.
    KovaNet::KNETFinitSSL();
    KovaNet::KNETFinitWinsock();
    KOVA_LOG(9) << "knet::Module::detach: exiting" << endrecord;
}

// The library's one module object: attaches at load, detaches at unload.
Module g_ModuleData(true);
