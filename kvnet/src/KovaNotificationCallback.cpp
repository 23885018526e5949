// KovaNotificationCallback: not written yet.
