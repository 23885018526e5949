# The notifier's engine (paths relative to kvnet/).
set(KVNET_NOTIFY_SOURCES
    src/notify/ContentConnection.cpp
    src/notify/KeptChannel.cpp
    src/notify/PlainCloser.cpp
)
