// KovaLibraryCallbackSink: not written yet.
#pragma once
