# The callback sink's engine (paths relative to kvnet/).
set(KVNET_SINK_SOURCES
    src/sink/Gathered.cpp
    src/sink/Loop.cpp
    src/sink/Servers.cpp
)
