// KovaUtilities: not written yet.
