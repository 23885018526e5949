# The system layer: system calls and descriptors (paths relative to kvnet/).
set(KVNET_PLATFORM_SOURCES
    src/platform/PipeDirectory.cpp
    src/platform/PipeNameClaim.cpp
    src/platform/ServerCore.cpp
    src/platform/SocketOps.cpp
    src/platform/Wake.cpp
)
