# The callback sink's engine (paths relative to kvnet/).
set(KVNET_SINK_SOURCES
    src/sink/Answers.cpp
    src/sink/Assembly.cpp
    src/sink/ByteBuffer.cpp
    src/sink/Dispatch.cpp
    src/sink/Eviction.cpp
    src/sink/Gathered.cpp
    src/sink/Intake.cpp
    src/sink/Lifecycle.cpp
    src/sink/Loop.cpp
    src/sink/Options.cpp
    src/sink/Reading.cpp
    src/sink/Records.cpp
    src/sink/Servers.cpp
)
