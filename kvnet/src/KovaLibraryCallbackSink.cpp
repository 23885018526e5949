// KovaLibraryCallbackSink: not written yet.
