# The system layer: system calls and descriptors (paths relative to kvnet/).
set(KVNET_PLATFORM_SOURCES
    src/platform/AcceptErrors.cpp
    src/platform/Descriptor.cpp
    src/platform/Io.cpp
    src/platform/PipeAddress.cpp
    src/platform/PipeDirectory.cpp
    src/platform/PipeNameClaim.cpp
    src/platform/Poller.cpp
    src/platform/ServerCore.cpp
    src/platform/SinkRecord.cpp
    src/platform/Socket.cpp
    src/platform/SocketOps.cpp
    src/platform/Stream.cpp
    src/platform/Wake.cpp
)
