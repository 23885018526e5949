# The public classes' units (paths relative to kvnet/, so that a target that takes
# the library's SOURCES property can prepend the folder).
set(KVNET_PUBLIC_SOURCES
    src/KovaConnection.cpp
    src/KovaBufferConnection.cpp
    src/KovaIPCServer.cpp
    src/KovaSocketConnection.cpp
    src/KovaServerSocket.cpp
    src/KovaSSLSocketConnection.cpp
    src/KovaSSLServerSocket.cpp
    src/KovaCertificate.cpp
    src/KovaPipeConnection.cpp
    src/KovaPipeServer.cpp
    src/KovaUDPSocketConnection.cpp
    src/KovaUDPServerSocket.cpp
    src/KovaUtilities.cpp
    src/KovaCallbackContainer.cpp
    src/KovaNotificationCallback.cpp
    src/KovaLibraryCallbackSink.cpp
    src/KovaSinkObserver.cpp
    src/KovaSinkStateObserver.cpp
    src/KovaVersion.cpp
    src/KovaProxyDependent.cpp
    src/KovaRefusalException.cpp
    src/KovaProxyDependentContainer.cpp
    src/Module.cpp
    src/TemplateInstantiation.cpp
)
