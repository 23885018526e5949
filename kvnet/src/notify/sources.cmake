# The notifier's engine (paths relative to kvnet/).
set(KVNET_NOTIFY_SOURCES
    src/notify/ChannelRegistry.cpp
    src/notify/Connect.cpp
    src/notify/Deadline.cpp
    src/notify/KeptChannel.cpp
    src/notify/KeptQueue.cpp
    src/notify/Outcome.cpp
    src/notify/OwnConnection.cpp
    src/notify/PlainCloser.cpp
    src/notify/ProxyState.cpp
    src/notify/Queued.cpp
    src/notify/Receipts.cpp
)
