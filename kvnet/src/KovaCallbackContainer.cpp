// KovaCallbackContainer: not written yet.
