// Loaded by the module helper next to libkvnet: fills the proxy registry with a proxy whose
// destruction the helper can see.
#include "KovaProxyDependent.hpp"
#include "KovaProxyDependentContainer.hpp"

namespace {

class ReportingProxy : public KovaNet::KovaProxyDependent {
public:
    ReportingProxy(long hDependent, void (*pfnDestroyed)(long))
        : KovaNet::KovaProxyDependent("pipe:module-test", hDependent),
          m_pfnDestroyed(pfnDestroyed) {}
    ~ReportingProxy() override { m_pfnDestroyed(m_hDependent); }

private:
    void (*m_pfnDestroyed)(long);
};

} // namespace

extern "C" __attribute__((visibility("default"))) void kvtestAddProxy(long hDependent,
                                                                      void (*pfnDestroyed)(long)) {
    KovaNet::KovaProxyDependentContainer::getInstance().add(
        new ReportingProxy(hDependent, pfnDestroyed));
}

extern "C" __attribute__((visibility("default"))) int kvtestRegistrySize() {
    return KovaNet::KovaProxyDependentContainer::getInstance().size();
}
